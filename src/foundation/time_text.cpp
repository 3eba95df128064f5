/*
 * Formats wall-clock time as UTC text and gives it as plain counts. Seconds are split into whole
 * days and the rest of the day, and civil_from_days turns the days into a date by integer
 * arithmetic alone, with no time zone involved. File stamps are derived from the same text, so
 * they share its clamp of negative times.
 */
#include "foundation/time_text.h"

#include <time.h>

#include <cstdio>

namespace ptm {

namespace {

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01, in eras of 400 years starting 1 March.
CivilDate civil_from_days(int64_t days) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last and shifts no
  // other month.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Day 0 gives doe 135080 and yoe 369, so y is 1969; doy 306 makes mp 10, which is January, and
  // the return adds the year back: 1970-01-01.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

int64_t realtime_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

}  // namespace

std::string utc_text_from_unix_seconds(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t days = seconds / 86400;
  const int64_t rem = seconds % 86400;
  const CivilDate date = civil_from_days(days);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(date.year), date.month,
                date.day, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

std::string utc_now_text() { return utc_text_from_unix_seconds(realtime_seconds()); }

std::string file_stamp_from_unix_seconds(int64_t seconds) {
  std::string text = utc_text_from_unix_seconds(seconds);
  for (char& c : text)
    if (c == ':') c = '-';
  return text;
}

std::string file_stamp() { return file_stamp_from_unix_seconds(realtime_seconds()); }

int64_t unix_nanos_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t unix_millis_now() { return unix_nanos_now() / 1000000; }

}  // namespace ptm
