/*
 * Encodes the chains of a shard as length-prefixed binary, compresses them and stores them behind
 * a short magic; reading undoes these steps in reverse. encode_shard and decode_content mirror
 * each other and must change together. Decoding checks the counts and tags it reads, and the first
 * value that fails drops the whole shard instead of giving part of it. read_shard_file also tells
 * a missing, an unreadable and a damaged file apart.
 */
#include "records/chain_shard_file.h"

#include <algorithm>
#include <string>

#include "foundation/byte_codec.h"
#include "foundation/content_hash.h"
#include "foundation/files.h"
#include "foundation/zstd_frame.h"

namespace ptm {

namespace {

constexpr std::string_view kMagic = "PTMC2";
constexpr int kCompressionLevel = 1;
// Room reserved ahead for one chain; longer chains grow as they are read.
constexpr uint64_t kReservedVersions = 18724;
// The smallest encodings: a key is a length and a version count; a version a hash length, the
// base tag and the depth.
constexpr size_t kMinKeyRecord = 8 + 8;
constexpr size_t kMinVersionRecord = 8 + 1 + 8;

std::optional<ChainShard> decode_content(ByteView content) {
  ByteReader in(content);
  const auto key_count = in.u64();
  // A damaged count is refused before it drives the loop: with 160 bytes left, 10 keys of at least
  // 16 bytes can fit, 11 cannot.
  if (!key_count || !in.could_hold(*key_count, kMinKeyRecord)) return std::nullopt;
  ChainShard shard;
  for (uint64_t k = 0; k < *key_count; ++k) {
    auto key = in.text();
    if (!key) return std::nullopt;
    const auto version_count = in.u64();
    if (!version_count || !in.could_hold(*version_count, kMinVersionRecord)) return std::nullopt;
    Chain chain;
    // A version takes more room in memory than its minimum of 17 bytes in the file, so a large
    // count reserves 18724 slots at most and push_back grows the rest.
    chain.reserve(static_cast<size_t>(std::min(*version_count, kReservedVersions)));
    for (uint64_t v = 0; v < *version_count; ++v) {
      ObjectVersion version;
      auto hash = in.text();
      if (!hash) return std::nullopt;
      version.hash = std::move(*hash);
      const auto tag = in.u8();
      if (!tag || *tag > 1) return std::nullopt;
      if (*tag == 1) {
        auto base = in.text();
        if (!base) return std::nullopt;
        version.base = std::move(*base);
      }
      const auto depth = in.u64();
      if (!depth) return std::nullopt;
      version.depth = *depth;
      chain.push_back(std::move(version));
    }
    // A key met twice keeps its later chain. Keys come in order, so the end is the right hint.
    shard.insert_or_assign(shard.end(), std::move(*key), std::move(chain));
  }
  return shard;
}

}  // namespace

std::filesystem::path shard_file_path(const std::filesystem::path& chains_dir, std::string_view shard_key) {
  // Hashing gives a name of fixed length whatever characters the shard key contains.
  return chains_dir / (content_hash(shard_key).substr(0, 16) + ".bin");
}

Bytes encode_shard(const ChainShard& shard) {
  Bytes out;
  ByteWriter w(out);
  // One key with one version and no base takes 8 + 16 + 17 = 41 bytes plus the text of the key and
  // the hash.
  w.u64(shard.size());
  for (const auto& [key, chain] : shard) {
    w.text(key);
    w.u64(chain.size());
    for (const auto& version : chain) {
      w.text(version.hash);
      if (version.base) {
        w.u8(1);
        w.text(*version.base);
      } else {
        w.u8(0);
      }
      w.u64(version.depth);
    }
  }
  return out;
}

Status write_shard(const std::filesystem::path& path, const ChainShard& shard) {
  auto frame = zstd_compress(encode_shard(shard), kCompressionLevel);
  if (!frame) return frame.error();
  // The magic stays outside the frame, so decode_shard can turn down a foreign file before
  // decompressing anything.
  Bytes file = to_bytes(kMagic);
  file.insert(file.end(), frame->begin(), frame->end());
  return write_atomic(path, file);
}

std::optional<ChainShard> decode_shard(ByteView bytes) {
  if (bytes.size() < kMagic.size() || as_text(bytes.first(kMagic.size())) != kMagic) return std::nullopt;
  auto content = zstd_decompress(bytes.subspan(kMagic.size()), kMaxShardContentBytes);
  if (!content) return std::nullopt;
  return decode_content(*content);
}

std::optional<ChainShard> decode_shard_file(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return std::nullopt;
  return decode_shard(*bytes);
}

Result<ChainShard, ShardReadFailure> read_shard_file(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) {
    const auto& io = bytes.error().io_error();
    // Only a missing file counts as an empty shard; another read error must not pass for one.
    if (io && io->not_found()) return ChainShard{};
    return ShardReadFailure::Unreadable;
  }
  auto shard = decode_shard(*bytes);
  if (!shard) return ShardReadFailure::Corrupt;
  return std::move(*shard);
}

}  // namespace ptm
