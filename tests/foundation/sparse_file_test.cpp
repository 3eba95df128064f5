/*
 * Checks a view of a file that is filled range by range. The view has the file's full size from
 * the start, loaded ranges show the file's bytes at their own offsets, and the rest reads as zero
 * until load_all fills it. Files cut short after opening, folders and empty files are covered too.
 */
#include "foundation/sparse_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/unique_fd.h"
#include "support/test_support.h"

namespace ptm {
namespace {

Bytes pattern(size_t size) {
  Bytes out(size);
  // Values run from 1 to 251 and are never 0, so a byte left unloaded cannot pass for a loaded
  // one. Index 250 gives 251 and index 251 gives 1 again.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i % 251 + 1);
  return out;
}

TEST(SparseFile, HoldsWhatWasLoadedInPlaceAndZerosElsewhere) {
  test::TempDir dir;
  const Bytes bytes = pattern(3 << 20);
  test::write_all(dir / "f", bytes);
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  auto file = SparseFile::open(fd.get());
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->size(), bytes.size());

  struct Part {
    uint64_t offset, length;
  };
  // A small part, a large one (its pages brought in whole), and one that runs past the end.
  for (const Part part : {Part{10, 100}, Part{1 << 20, 1 << 20}, Part{bytes.size() - 5, 1000}}) {
    ASSERT_TRUE(file->load(part.offset, part.length).ok());
  }
  const ByteView view = file->view();
  auto loaded = [](size_t i) {
    return (i >= 10 && i < 110) || (i >= (1 << 20) && i < (2 << 20)) || i >= (3 << 20) - 5;
  };
  size_t wrong = 0;
  for (size_t i = 0; i < bytes.size(); ++i) wrong += view[i] != (loaded(i) ? bytes[i] : 0);
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(file->load(bytes.size() + 10, 10).ok()) << "past the end there is nothing to load";

  ASSERT_TRUE(file->load_all().ok());
  // The view was taken before load_all, so the new bytes must appear in the same memory.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), view.begin(), view.end()));
}

TEST(SparseFile, FailsWhenTheFileBecameShorterAndRefusesWhatIsNoFile) {
  test::TempDir dir;
  test::write_all(dir / "f", pattern(10000));
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  auto file = SparseFile::open(fd.get());
  ASSERT_TRUE(file.ok());
  // The file had 10000 bytes when opened, so loading 4000 to 6000 looks in range but finds only
  // 1000 bytes.
  ASSERT_EQ(::truncate((dir / "f").c_str(), 5000), 0);
  const auto st = file->load(4000, 2000);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), CoreError::Io);

  // Opening a folder read-only succeeds, so the refusal has to come from SparseFile::open.
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(SparseFile::open(folder.get()).ok());

  test::write_all(dir / "empty", "");
  UniqueFd empty(::open((dir / "empty").c_str(), O_RDONLY | O_CLOEXEC));
  auto none = SparseFile::open(empty.get());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->view().size(), 0u);
  EXPECT_TRUE(none->load_all().ok());
}

}  // namespace
}  // namespace ptm
