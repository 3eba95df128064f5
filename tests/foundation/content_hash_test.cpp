/*
 * Checks that content_hash, file_content_hash and Blake3Tree agree on the BLAKE3 digest of the
 * same bytes, whatever their size, the calling thread or the way they are cut up. The b3sum
 * program, which must be installed, gives the expected digests for memory and files; content_hash
 * then serves as the reference for the incremental tree. The last tests cover the errors for
 * unreadable paths and the check of a hash's text form.
 */
#include "foundation/content_hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <numeric>
#include <sstream>
#include <vector>

#include "foundation/blake3_tree.h"
#include "foundation/cpu_pool.h"
#include "support/test_support.h"

namespace ptm {
namespace {

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * 1024;

// Repeatable pseudo-random bytes: the same seed gives the same data in each run, so a failing size
// can be run again. A 64-bit counter is stepped and mixed for each group of eight bytes.
Bytes random_bytes(size_t n, uint64_t seed = 0x9e3779b97f4a7c15) {
  Bytes out(n);
  uint64_t x = seed;
  for (size_t i = 0; i < n; i += 8) {
    x += 0x9e3779b97f4a7c15;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    // The last group may be shorter: for n = 13 the second step copies only 5 bytes, which keeps
    // the write inside out.
    std::memcpy(out.data() + i, &z, std::min<size_t>(8, n - i));
  }
  return out;
}

// Two lower-case digits a byte, high half first, so 0xaf becomes "af". This is the form
// content_hash returns, which lets the two be compared as text.
std::string hex(const Blake3Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Digests of the files by the independent b3sum program, in order.
std::vector<std::string> b3sum(const std::vector<std::filesystem::path>& files) {
  std::string cmd = "b3sum --no-names";
  // The quotes keep a path with spaces together as one argument.
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  // An empty list stands for failure. The caller compares the count with its files, which also
  // catches a shell that finds no b3sum and prints nothing to the pipe.
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  // A read can end in the middle of a line, so the output is gathered whole and split afterwards.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ContentHash, EmptyInputGivesThePublishedDigest) {
  const std::string kEmpty = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  test::TempDir dir;
  test::write_all(dir / "empty", std::string_view());
  EXPECT_EQ(content_hash(ByteView()), kEmpty);
  EXPECT_EQ(*file_content_hash(dir / "empty"), kEmpty);
  cpu_pool()->run([&] {
    EXPECT_EQ(content_hash(ByteView()), kEmpty);
    EXPECT_EQ(*file_content_hash(dir / "empty"), kEmpty);
  });
}

// Sizes around single blocks and chunks, the split into subtrees and task leaves, the 1 MiB line
// where hashing on the pool splits, and the 16 MiB pieces in which files are read.
constexpr size_t kOracleSizes[] = {
    1,         63,           64,        65,           1023,     1024,          1025,          2048,
    2049,      3 * KiB - 1,  64 * KiB,  64 * KiB + 1, 65 * KiB, 128 * KiB - 1, 128 * KiB + 1, MiB - 1,
    MiB,       MiB + 1,      MiB + KiB, 3 * MiB / 2 + 17, 2 * MiB, 3 * MiB - 1, 5 * MiB + 333, 16 * MiB,
    16 * MiB + 1, 17 * MiB + KiB + 3, 64 * MiB,
};

TEST(ContentHash, MatchesB3sumOnAndOffThePool) {
  // As long as the largest entry of kOracleSizes; each size is tested on a prefix of this one
  // buffer.
  const Bytes data = random_bytes(64 * MiB);
  test::TempDir dir;
  std::vector<std::filesystem::path> files;
  for (size_t size : kOracleSizes) {
    files.push_back(dir / std::to_string(size));
    test::write_all(files.back(), ByteView(data.data(), size));
  }
  const auto expected = b3sum(files);
  ASSERT_EQ(expected.size(), files.size()) << "b3sum did not run";

  const auto pool = cpu_pool();
  for (size_t i = 0; i < files.size(); ++i) {
    const ByteView bytes(data.data(), kOracleSizes[i]);
    SCOPED_TRACE(kOracleSizes[i]);
    EXPECT_EQ(content_hash(bytes), expected[i]);
    EXPECT_EQ(*file_content_hash(files[i]), expected[i]);
    pool->run([&] {
      // Makes sure the hashing below really takes place on a worker, since the same calls just
      // above ran off the pool.
      ASSERT_TRUE(on_cpu_pool_worker());
      EXPECT_EQ(content_hash(bytes), expected[i]);
      EXPECT_EQ(*file_content_hash(files[i]), expected[i]);
    });
  }
}

// One way of cutting the input: the lengths are passed to the tree in turn, and a length of 0 is
// an empty update.
struct PiecesCase {
  const char* name;
  std::vector<size_t> pieces;
};

TEST(Blake3Tree, SameDigestWhateverThePieces) {
  // Must be at least as long as the sum of any case's pieces; the longest is 16 MiB + 16 MiB + 1
  // byte.
  const Bytes data = random_bytes(33 * MiB);
  const std::vector<PiecesCase> cases = {
      {"one chunk", {1024}},
      {"two chunks", {2048}},
      {"chunk then chunk", {1024, 1024}},
      {"single bytes", std::vector<size_t>(3 * KiB + 5, 1)},
      {"chunk by chunk", std::vector<size_t>(300, 1024)},
      {"uneven", {1, 1023, 1024, 1, 2047, 64 * KiB, 3 * MiB, 2 * MiB + 333}},
      {"misaligned large", {1000, 4 * MiB, 4 * MiB + 7}},
      {"empty pieces between", {0, 5000, 0, 0, MiB, 0}},
      {"file pieces", {16 * MiB, 16 * MiB, 1}},
      {"file pieces ending on a piece", {16 * MiB, 16 * MiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Blake3Tree tree;
    size_t at = 0;
    for (size_t n : c.pieces) {
      tree.update(ByteView(data.data() + at, n));
      at += n;
    }
    // at is now the sum of the pieces, so the reference hashes the same bytes in one go: {1024,
    // 1024} is compared with the digest of the first 2048.
    EXPECT_EQ(hex(tree.finalize()), content_hash(ByteView(data.data(), at)));
  }
}

TEST(ContentHash, FileFailuresNameThePath) {
  test::TempDir dir;
  const auto missing = file_content_hash(dir / "missing.kra");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), CoreError::IoAt);
  EXPECT_EQ(missing.error().path(), dir / "missing.kra");

  // The folder exists but has no file contents to hash; it must give the same kind of error as a
  // missing file, with its own path.
  const auto folder = file_content_hash(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), CoreError::IoAt);
  EXPECT_EQ(folder.error().path(), dir.path());
}

TEST(ContentHash, OnlyLowerCaseHexOfSixtyFourNamesAFile) {
  const std::string good(64, 'a');
  struct Case {
    std::string text;
    bool ok;
  };
  // The bad characters sit at the edges of the allowed ranges: '/' is just before '0' and 'g' just
  // after 'f' in ASCII. Lengths of 63 and 65 bracket the one that is accepted.
  const Case cases[] = {
      {good, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "A", false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + "/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_content_hash_text(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace ptm
