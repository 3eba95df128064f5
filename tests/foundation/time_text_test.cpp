#include "foundation/time_text.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <regex>
#include <vector>

namespace ptm {
namespace {

struct TextCase {
  int64_t seconds;
  const char* text;
};

constexpr TextCase kTexts[] = {
    {-31536000, "1970-01-01T00:00:00Z"},  // a clock before 1970 counts as the epoch
    {-1, "1970-01-01T00:00:00Z"},
    {0, "1970-01-01T00:00:00Z"},
    {31535999, "1970-12-31T23:59:59Z"},
    {68212800, "1972-02-29T12:00:00Z"},
    {951782399, "2000-02-28T23:59:59Z"},
    {951782400, "2000-02-29T00:00:00Z"},  // 2000 is a leap year, being divisible by 400
    {951868800, "2000-03-01T00:00:00Z"},
    {1234567890, "2009-02-13T23:31:30Z"},
    {1704067199, "2023-12-31T23:59:59Z"},
    {1704067200, "2024-01-01T00:00:00Z"},
    {1709251199, "2024-02-29T23:59:59Z"},
    {1709251200, "2024-03-01T00:00:00Z"},
    {2147483648, "2038-01-19T03:14:08Z"},
    {4107542399, "2100-02-28T23:59:59Z"},  // 2100 is not
    {4107542400, "2100-03-01T00:00:00Z"},
    {253402300799, "9999-12-31T23:59:59Z"},
    {253402300800, "10000-01-01T00:00:00Z"},
};

TEST(TimeText, UtcTextsAtTheEpochLeapDaysAndYearEnds) {
  for (const auto& c : kTexts) {
    EXPECT_EQ(utc_text_from_unix_seconds(c.seconds), c.text) << c.seconds;
    std::string stamp = c.text;
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    EXPECT_EQ(file_stamp_from_unix_seconds(c.seconds), stamp) << c.seconds;
  }
}

TEST(TimeText, FileStampsSortAsTextInTimeOrder) {
  std::vector<std::string> stamps;
  for (const auto& c : kTexts)
    if (c.seconds >= 0 && c.seconds < 253402300800) stamps.push_back(file_stamp_from_unix_seconds(c.seconds));
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
}

// The bounds come from the clock the texts are made from: time() may read a coarser clock that is
// still on the previous second just after a second has begun.
int64_t realtime_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

TEST(TimeText, NowTextsTellTheCurrentTime) {
  const int64_t before = realtime_seconds();
  const std::string text = utc_now_text();
  const std::string stamp = file_stamp();
  const int64_t millis = unix_millis_now();
  const int64_t nanos = unix_nanos_now();
  const int64_t after = realtime_seconds();

  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << text;
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ)"))) << stamp;
  EXPECT_GE(text, utc_text_from_unix_seconds(before));
  EXPECT_LE(text, utc_text_from_unix_seconds(after));
  EXPECT_GE(millis / 1000, before);
  EXPECT_LE(millis / 1000, after);
  EXPECT_GE(nanos / 1000000, millis);
}

}  // namespace
}  // namespace ptm
