#pragma once

// For tests: when the environment variable PENTIMO_TEST_CALL_LOG names a file, every call the page
// posts to the shell (commands and the shell's own services alike) is appended to it as the JSON
// text the page sent, one line each, before the call is read. A test compares the lines with the
// calls it expected; without the variable nothing is written.

#include <string_view>

namespace ptm {

void record_page_call(std::string_view text);

}  // namespace ptm
