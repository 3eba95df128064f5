#include "foundation/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "foundation/unique_fd.h"
#include "support/test_support.h"

namespace ptm {
namespace {

// More pieces than one system call takes, empty ones among them, and sizes that cross the writeback
// steps: the file holds them joined, in order.
TEST(WritePieces, WritesThePiecesJoinedInOrder) {
  test::TempDir dir;
  std::vector<Bytes> pieces;
  Bytes joined;
  for (size_t i = 0; i < 1500; ++i) {
    Bytes piece(i % 7 == 0 ? 0 : (i * 37) % 5000 + 1);
    for (size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<uint8_t>(i + k);
    joined.insert(joined.end(), piece.begin(), piece.end());
    pieces.push_back(std::move(piece));
  }
  const std::vector<ByteView> views(pieces.begin(), pieces.end());
  for (const uint64_t writeback : {uint64_t{0}, uint64_t{64} << 10}) {
    SCOPED_TRACE(writeback);
    UniqueFd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_pieces(fd.get(), views, writeback).ok());
    ASSERT_EQ(fd.close(), 0);
    EXPECT_TRUE(test::read_all(dir / "out") == joined);
  }
  UniqueFd read_only(::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC));
  const auto refused = write_pieces(read_only.get(), views);
  EXPECT_FALSE(refused.ok()) << "a descriptor open for reading only fails with the system's error";
}

// Written around the page cache, through a buffer of whole blocks, the file holds the pieces joined
// and no more: the padding of the last block is cut off. Where the file system refuses such writes,
// the file is left empty for the usual write. Either way the descriptor's flags are as they were.
TEST(WritePieces, DirectWritesLeaveThePiecesJoinedAndTheFlagsAsTheyWere) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"many small pieces", {}},
      {"two whole buffers", {size_t{256} << 10, size_t{256} << 10}},
      {"a piece across buffers", {100, (size_t{600} << 10) + 3, 4093}},
      {"one short piece", {10}},
      {"nothing", {0}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> sizes = c.sizes;
    if (sizes.empty()) {
      for (size_t i = 0; i < 1500; ++i) sizes.push_back(i % 7 == 0 ? 0 : (i * 37) % 5000 + 1);
    }
    std::vector<Bytes> pieces;
    Bytes joined;
    for (size_t i = 0; i < sizes.size(); ++i) {
      Bytes piece(sizes[i]);
      for (size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<uint8_t>(i * 13 + k);
      joined.insert(joined.end(), piece.begin(), piece.end());
      pieces.push_back(std::move(piece));
    }
    const std::vector<ByteView> views(pieces.begin(), pieces.end());
    UniqueFd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    const auto direct = write_pieces_direct(fd.get(), views);
    ASSERT_TRUE(direct.ok()) << c.what;
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL), flags) << c.what;
    ASSERT_EQ(fd.close(), 0);
    EXPECT_TRUE(test::read_all(dir / "out") == (*direct ? joined : Bytes{})) << c.what << ", direct " << *direct;
  }
  UniqueFd read_only(::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC));
  Bytes some(5000, 1);
  const auto refused = write_pieces_direct(read_only.get(), std::vector<ByteView>{some});
  EXPECT_FALSE(refused.ok()) << "a descriptor open for reading only fails with the system's error";
}

}  // namespace
}  // namespace ptm
