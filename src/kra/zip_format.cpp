/*
 * Turns Unix seconds into packed MS-DOS date and time through the C library's UTC calendar split.
 */
#include "kra/zip_format.h"

#include <ctime>

namespace ptm {

DosTime dos_time_from_unix(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm utc {};
  if (gmtime_r(&t, &utc) == nullptr) return DosTime{};
  const int year = utc.tm_year + 1900;
  // Seven bits hold the year, so 2107 - 1980 = 127 is the last that fits.
  if (year < 1980 || year > 2107) return DosTime{};
  DosTime out;
  out.time = static_cast<uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
  // Months count from 0 in tm_mon but from 1 here: 2024-03-15 packs 44, 3, 15 into 0x586F.
  out.date = static_cast<uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
  return out;
}

DosTime dos_time_now() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return dos_time_from_unix(now.tv_sec);
}

}  // namespace ptm
