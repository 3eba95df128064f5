/*
 * Checks what append_ops_log leaves on disk: the exact line it writes, the trim once the log has
 * reached kOpsLogTrimBytes, and the cases where it must refuse. The fixture gives each test its
 * own folder, and the log is looked at as raw text after the appends.
 */
#include "records/ops_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "foundation/time_text.h"
#include "record_test_support.h"
#include "support/test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::text_of;
using test::write_all;

class OpsLog : public ::testing::Test {
 protected:
  fs::path log() const { return dir_ / "ops.log"; }
  Status append(std::string detail = "d") {
    return append_ops_log(dir_.path(), "main", "discard", "abc", "abc", std::move(detail));
  }
  test::TempDir dir_;
};

TEST_F(OpsLog, TheFirstAppendCreatesOneCompactLine) {
  // Clock readings on both sides of the call bound the written tsMs without a fixed clock.
  const int64_t before = unix_millis_now();
  ASSERT_TRUE(append_ops_log(dir_.path(), "side \"b\"", "undo", std::string("c1"), std::nullopt,
                             R"(undid "fix \ lines")"));
  const int64_t after = unix_millis_now();
  const std::string text = text_of(log());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex(R"(\{"tsMs":(\d+),"op":"undo","branch":"side \\"b\\"",)"
                                          R"("tipBefore":"c1","tipAfter":null,)"
                                          R"("detail":"undid \\"fix \\\\ lines\\""\}\n)")))
      << text;
  const int64_t ts = std::stoll(m[1]);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  ASSERT_TRUE(append());
  const std::string two = text_of(log());
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2);
}

// `count` numbered lines, padded so that the whole text has `total` bytes.
std::string numbered_lines(int count, size_t total, const char* ending = "\n") {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    std::string line = "line" + std::to_string(i) + " ";
    // Sharing the remaining bytes among the remaining lines makes the sum exact: 102 bytes in 5
    // lines give 20, 20, 20, 21, 21. A share must have room for the number and the ending, or the
    // unsigned subtraction below wraps around.
    const size_t want = (total - out.size()) / static_cast<size_t>(count - i + 1);
    const size_t end_len = std::char_traits<char>::length(ending);
    line.append(want - line.size() - end_len, 'x');
    out += line + ending;
  }
  return out;
}

TEST_F(OpsLog, ALogAtTheLimitKeepsItsNewerHalfThenAddsTheLine) {
  struct Case {
    int lines;
    size_t size;
    const char* ending;
    int first_kept;  // 1 when nothing is dropped
  };
  // A log exactly at the limit is trimmed, one byte less is not. Five lines lose two and keep 3 to
  // 5; four lines lose two as well.
  const Case cases[] = {
      {5, kOpsLogTrimBytes - 1, "\n", 1},
      {5, kOpsLogTrimBytes, "\n", 3},
      {4, kOpsLogTrimBytes + 10, "\r\n", 3},
  };
  for (const auto& c : cases) {
    const std::string old = numbered_lines(c.lines, c.size, c.ending);
    ASSERT_EQ(old.size(), c.size);
    write_all(log(), old);
    ASSERT_TRUE(append("new"));
    const std::string text = text_of(log());
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
      const size_t nl = text.find('\n', pos);
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    // The kept lines plus the new one: 5 - 3 + 2 = 4 after a trim, 5 - 1 + 2 = 6 without one.
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.lines - c.first_kept + 2)) << c.size;
    EXPECT_TRUE(lines.front().starts_with("line" + std::to_string(c.first_kept) + " ")) << c.size;
    if (c.first_kept > 1) {
      EXPECT_FALSE(lines.front().ends_with("\r")) << "carriage returns go with the trim";
    }
    EXPECT_NE(lines.back().find("\"detail\":\"new\""), std::string::npos);
  }
}

TEST_F(OpsLog, ALargeLogThatIsNotTextRefusesTheLineAndStaysAsItIs) {
  std::string old(kOpsLogTrimBytes, 'x');
  // The byte 0xff occurs nowhere in valid UTF-8, and the size is at the limit, so the append meets
  // it while trimming.
  old[10] = '\xff';
  write_all(log(), old);
  const Status st = append();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(CoreError::IoAt));
  EXPECT_EQ(st.error().path(), log());
  EXPECT_EQ(text_of(log()), old);
  EXPECT_FALSE(fs::exists(dir_ / "ops.log.ptmtmp"));
}

TEST_F(OpsLog, AnUnwritableLogIsAnError) {
  // A folder under the log's name cannot be opened for writing, whatever the user's permissions.
  fs::create_directory(log());
  const Status st = append();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().path(), log());
}

}  // namespace
}  // namespace ptm
