/*
 * Checks the chain shard file format byte by byte: a five-byte magic, then one zstd frame holding
 * a counted list of keys and their version chains. The helpers build payloads by hand instead of
 * with the encoder, so a mistake shared by encoder and decoder cannot cancel out. The tests cover
 * the exact layout, round trips, damaged or misleading content, and how a missing file differs
 * from an unreadable or undecodable one.
 */
#include "records/chain_shard_file.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <string>

#include "foundation/content_hash.h"
#include "support/test_support.h"

namespace ptm {
namespace {

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Little-endian field builders for hand-written payloads.
void put_u64(Bytes& out, uint64_t v) {
  // Shifting the value puts the lowest byte first on any host, whatever its own byte order.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Text is its length in bytes as eight bytes, then the bytes themselves, without a terminator.
void put_text(Bytes& out, std::string_view s) {
  put_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

Bytes frame(ByteView content) {
  // The buffer starts at zstd's worst-case size and is then cut to what was written. The level
  // matters: the layout test compares compressed bytes, so this must give the same frame as
  // write_shard().
  Bytes out(ZSTD_compressBound(content.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 1));
  return out;
}

Bytes shard_file(ByteView content) {
  Bytes out = to_bytes("PTMC2");
  const Bytes f = frame(content);
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Two keys: "k1" with a full copy, "k2" with a full copy and a patch on it.
ChainShard sample_shard() {
  return {{"k1", {{kHashA, std::nullopt, 0}}}, {"k2", {{kHashA, std::nullopt, 0}, {kHashB, kHashA, 1}}}};
}

// The payload starts with the number of keys. Each key is followed by its number of versions, and
// each version has its hash, a tag byte, the base hash if the tag is 1, and a closing 64-bit
// number.
Bytes sample_payload() {
  Bytes p;
  put_u64(p, 2);
  put_text(p, "k1");
  put_u64(p, 1);
  put_text(p, kHashA);
  p.push_back(0);
  put_u64(p, 0);
  put_text(p, "k2");
  put_u64(p, 2);
  put_text(p, kHashA);
  p.push_back(0);
  put_u64(p, 0);
  put_text(p, kHashB);
  p.push_back(1);
  put_text(p, kHashA);
  put_u64(p, 1);
  return p;
}

TEST(ChainShardFile, WritesTheExactLayout) {
  test::TempDir dir;
  const auto path = dir / "x.bin";
  ASSERT_TRUE(write_shard(path, sample_shard()).ok());
  EXPECT_EQ(test::read_all(path), shard_file(sample_payload()));
  // A full copy takes 8 + 64 for the hash, 1 for the tag and 8 for the number, which is 81. A
  // patch adds 8 + 64 for its base, making 153. The whole sample is 8 + 99 + 252 = 359 bytes.
  EXPECT_EQ(encode_shard(sample_shard()), sample_payload());
  // A full-copy record takes 81 bytes and a patch record 153 with 64-character hashes.
  EXPECT_EQ(sample_payload().size(), 8u + (8 + 2 + 8 + 81) + (8 + 2 + 8 + 81 + 153));
  EXPECT_FALSE(std::filesystem::exists(dir / "x.tmp"));

  ASSERT_TRUE(write_shard(path, {}).ok());
  // An empty shard is still a full file, whose payload is just a key count of zero.
  EXPECT_EQ(test::read_all(path), shard_file(Bytes(8, 0)));
  auto empty = read_shard_file(path);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ChainShardFile, RoundTripsThroughTheFile) {
  test::TempDir dir;
  ChainShard shard = sample_shard();
  // Hashes need not be 64 characters long and may even be empty, and non-ASCII keys must survive.
  // The next line adds an empty key with an empty chain.
  shard["kra:d\xC3\xA9j\xC3\xA0.kra:manifest"] = {{"short", std::nullopt, 0}, {"", std::string("short"), 7}};
  shard[""] = {};
  ASSERT_TRUE(write_shard(dir / "s.bin", shard).ok());
  EXPECT_EQ(decode_shard_file(dir / "s.bin"), shard);
  const auto read = read_shard_file(dir / "s.bin");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, shard);
}

TEST(ChainShardFile, NamesFilesByTheShardKeyDigest) {
  const std::filesystem::path chains = "/r/chains";
  const auto path = shard_file_path(chains, "art.kra");
  EXPECT_EQ(path.parent_path(), chains);
  // The name is built from the first 16 characters of the key's digest, so it has a fixed length
  // and no character of the key ends up in it.
  EXPECT_EQ(path.filename().string(), content_hash(std::string_view("art.kra")).substr(0, 16) + ".bin");
  EXPECT_EQ(path, shard_file_path(chains, "art.kra"));
  EXPECT_NE(path, shard_file_path(chains, "art.kra:x"));
}

TEST(ChainShardFile, RefusesFilesThatAreNotShards) {
  const Bytes good = shard_file(sample_payload());
  struct Case {
    const char* what;
    Bytes file;
  };
  Bytes cut = good;
  cut.resize(good.size() - 3);
  Bytes version1 = good;
  // Index 4 is the last character of the magic, the format's version digit.
  version1[4] = '1';
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the magic", to_bytes("PTMC")},
      {"only the magic", to_bytes("PTMC2")},
      {"other format version", version1},
      {"other magic", to_bytes("XTMC2")},
      {"magic and garbage", to_bytes("PTMC2garbage")},
      {"frame cut short", cut},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_shard(c.file).has_value()) << c.what;
}

// Every shortened payload is wrapped in a complete zstd frame, so decompression succeeds and the
// refusal has to come from the payload's own bounds checks.
TEST(ChainShardFile, RefusesEveryPayloadCutShort) {
  const Bytes payload = sample_payload();
  for (size_t n = 0; n < payload.size(); ++n)
    EXPECT_FALSE(decode_shard(shard_file(ByteView(payload).first(n))).has_value()) << "cut at " << n;
}

// Counts and lengths are read before the data they describe, so they must be checked against the
// bytes that are left. Reserving memory for 2^60 versions on the strength of the count alone would
// fail.
TEST(ChainShardFile, RefusesHostileContentWithoutTrustingItsCounts) {
  struct Case {
    const char* what;
    Bytes payload;
  };
  std::vector<Case> cases;
  {
    Bytes p;
    put_u64(p, ~uint64_t{0});
    cases.push_back({"key count of 2^64-1", p});
  }
  {
    Bytes p;
    put_u64(p, 1);
    put_text(p, "k");
    put_u64(p, uint64_t{1} << 60);
    cases.push_back({"version count of 2^60", p});
  }
  {
    Bytes p;
    put_u64(p, 1);
    // This length is 2^64 - 4. Added to the read position 16 it wraps round to 12, so a check that
    // compares the sum with the size would let it through.
    put_u64(p, ~uint64_t{0} - 3);
    p.push_back('k');
    cases.push_back({"key length beyond the content", p});
  }
  {
    Bytes p;
    put_u64(p, 1);
    put_text(p, "k");
    put_u64(p, 1);
    put_u64(p, uint64_t{1} << 40);
    cases.push_back({"hash length beyond the content", p});
  }
  {
    // The tag sits at offset 98: 8 for the key count, 8 + 2 for the key, 8 for the version count
    // and 8 + 64 for the hash. Only 0 and 1 are valid there.
    Bytes p = sample_payload();
    p[8 + 8 + 2 + 8 + 8 + 64] = 2;  // k1's only base tag
    cases.push_back({"base tag 2", p});
  }
  {
    Bytes p = sample_payload();
    p[8 + 8] = 0xFF;  // first byte of "k1"
    cases.push_back({"key not UTF-8", p});
  }
  {
    Bytes p;
    put_u64(p, 1);
    put_text(p, "k");
    put_u64(p, 1);
    put_text(p, "\xED\xA0\x80");  // an encoded surrogate
    p.push_back(0);
    put_u64(p, 0);
    cases.push_back({"hash not UTF-8", p});
  }
  for (const auto& c : cases) EXPECT_FALSE(decode_shard(shard_file(c.payload)).has_value()) << c.what;
}

TEST(ChainShardFile, DecodesWhatTheFormatLeavesOpen) {
  // Bytes after the last key record are ignored.
  Bytes trailing = sample_payload();
  trailing.insert(trailing.end(), {1, 2, 3});
  EXPECT_EQ(decode_shard(shard_file(trailing)), sample_shard());

  // A key given twice keeps its second chain; keys out of order still land in order.
  Bytes twice;
  put_u64(twice, 3);
  for (const auto& [key, hash] : {std::pair{"z", kHashA}, std::pair{"a", kHashA}, std::pair{"z", kHashB}}) {
    put_text(twice, key);
    put_u64(twice, 1);
    put_text(twice, hash);
    twice.push_back(0);
    put_u64(twice, 0);
  }
  // The order of the keys in the file does not matter, since the shard sorts them; for "z" the
  // chain with the second hash is kept.
  const ChainShard expected = {{"a", {{kHashA, std::nullopt, 0}}}, {"z", {{kHashB, std::nullopt, 0}}}};
  EXPECT_EQ(decode_shard(shard_file(twice)), expected);
}

TEST(ChainShardFile, DecodesChainsLongerThanItReservesAhead) {
  Chain chain;
  // The chain is long enough that a limit on the memory reserved ahead must not become a limit on
  // the versions read.
  for (uint64_t i = 0; i < 20000; ++i) chain.push_back({std::to_string(i), std::nullopt, i % 21});
  const ChainShard shard = {{"kra:a.kra:tile:layers/layer1:0,0", chain}};
  EXPECT_EQ(decode_shard(shard_file(encode_shard(shard))), shard);
}

TEST(ChainShardFile, TellsMissingUnreadableAndUndecodableApart) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "folder.bin");
  // The magic is right but no zstd frame follows, so the file can be read and still not be
  // decoded.
  test::write_all(dir / "bad.bin", "PTMC2 not zstd");
  struct Case {
    const char* name;
    bool ok;
    bool corrupt;
  };
  // A missing file counts as an empty shard, a folder in its place is a failure to read, and only
  // undecodable content is Corrupt. decode_shard_file() makes no such distinction and returns
  // nothing for all three.
  const Case cases[] = {{"missing.bin", true, false}, {"folder.bin", false, false}, {"bad.bin", false, true}};
  for (const auto& c : cases) {
    const auto read = read_shard_file(dir / c.name);
    EXPECT_EQ(read.ok(), c.ok) << c.name;
    if (read.ok()) {
      EXPECT_TRUE(read->empty()) << c.name;
    }
    EXPECT_EQ(!read.ok() && read.error() == ShardReadFailure::Corrupt, c.corrupt) << c.name;
    EXPECT_FALSE(decode_shard_file(dir / c.name).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace ptm
