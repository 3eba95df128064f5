#pragma once

// Unicode white space as settings, names and text palettes are
// trimmed and split.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ptm {

// White space as Unicode defines it (the White_Space property).
bool is_unicode_space(uint32_t code_point);

// Valid UTF-8 text without the white space at either end.
std::string trim_unicode_space(std::string_view text);

// The words of valid UTF-8 text: the pieces between runs of white space, none of them empty.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace ptm
