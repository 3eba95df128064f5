/*
 * Checks how a repository read is repeated when the branch table's generation changes while it
 * runs. The read callbacks save the table themselves, playing a concurrent writer, and count their
 * calls. A read is accepted once the generation is the same before and after it, and the third
 * attempt is answered regardless.
 */
#include "commands/consistent_read.h"

#include <gtest/gtest.h>

#include <vector>

#include "records/branches.h"
#include "support/test_support.h"

namespace ptm {
namespace {

struct ConsistentCase {
  const char* name;
  bool table_at_start;
  // Holds one entry per expected attempt; at() throws if the read runs more often than listed.
  std::vector<bool> changes_during_read;  // per attempt: the read saves the branch table meanwhile
  int value;                              // the attempt whose value is answered
};

TEST(ReadConsistent, AnswersTheFirstReadThatSawOneGenerationElseTheThird) {
  const ConsistentCase cases[] = {
      {"no branch table: both generations read 0", false, {false}, 1},
      {"an unchanged table", true, {false}, 1},
      {"a table that changes during the first read only", true, {true, false}, 2},
      {"a table created during the first read", false, {true, false}, 2},
      {"a table that changes during every read", true, {true, true, true}, 3},
  };
  for (const auto& c : cases) {
    test::TempDir repo;
    Branches table = default_branches();
    if (c.table_at_start) {
      ASSERT_TRUE(save_branches(repo.path(), table).ok());
    }
    int reads = 0;
    // The read returns its own attempt number, so the value shows which attempt was answered. With
    // {true, false} the first read saves the table, the second leaves it alone, and both value and
    // count are 2.
    const Result<int> got = read_consistent(repo.path(), [&]() -> Result<int> {
      ++reads;
      if (c.changes_during_read.at(reads - 1)) {
        EXPECT_TRUE(save_branches(repo.path(), table).ok());
      }
      return reads;
    });
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.value) << c.name;
    EXPECT_EQ(reads, c.value) << c.name;
  }
}

TEST(ReadConsistent, AFailedReadEndsAtOnce) {
  test::TempDir repo;
  Branches table = default_branches();
  int reads = 0;
  const Result<int> got = read_consistent(repo.path(), [&]() -> Result<int> {
    // The first read succeeds but creates the table, which forces a second. That one fails, and
    // its error must come back without a third attempt.
    if (++reads == 1) {
      EXPECT_TRUE(save_branches(repo.path(), table).ok());
      return 1;
    }
    return CoreError(CoreError::NotTracked, "/art/a.kra");
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(core_error_message(got.error()), "not tracked yet: /art/a.kra");
  EXPECT_EQ(reads, 2);
}

TEST(ReadConsistent, AnUnreadableTableCountsAsGenerationZero) {
  test::TempDir repo;
  test::write_all(repo / "branches.json", "{not json");
  EXPECT_EQ(branches_generation_or_zero(repo.path()), 0u);
  int reads = 0;
  // The generation reads as 0 both before and after, so the two match and one read is enough.
  const Result<int> got = read_consistent(repo.path(), [&]() -> Result<int> { return ++reads; });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace ptm
