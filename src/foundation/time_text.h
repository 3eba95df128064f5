#pragma once

#include <cstdint>
#include <string>

namespace ptm {

// UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string utc_now_text();
std::string utc_text_from_unix_seconds(int64_t seconds);  // times before 1970 give the epoch

// utc_now_text with hyphens for colons, for file and folder names; sorts as text in time order.
std::string file_stamp();
std::string file_stamp_from_unix_seconds(int64_t seconds);

// Wall-clock time in milliseconds and nanoseconds since 1970.
int64_t unix_millis_now();
int64_t unix_nanos_now();

}  // namespace ptm
