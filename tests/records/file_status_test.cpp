#include "records/file_status.h"

#include <gtest/gtest.h>

namespace ptm {
namespace {

// The letters are what records on disk and the page's JSON hold: a wrong one would misread every
// stored version.
TEST(FileStatusLetters, EachStatusHasItsLetterAndReadsBack) {
  const struct {
    FileStatus status;
    const char* letter;
  } cases[] = {
      {FileStatus::Added, "A"},      {FileStatus::Modified, "M"}, {FileStatus::Deleted, "D"},
      {FileStatus::Conflicted, "C"}, {FileStatus::Unsaved, "U"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_letter(c.status), c.letter);
    EXPECT_EQ(parse_status(c.letter), c.status) << c.letter;
    EXPECT_TRUE(has_status(c.letter, c.status)) << c.letter;
  }
}

TEST(FileStatusLetters, OtherTextIsNoStatus) {
  for (const char* text : {"", "a", "d", "AM", "D ", "X", "Added"}) {
    EXPECT_EQ(parse_status(text), std::nullopt) << '"' << text << '"';
    EXPECT_FALSE(has_status(text, FileStatus::Deleted)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace ptm
