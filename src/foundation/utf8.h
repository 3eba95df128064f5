#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ptm {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The path as UTF-8 text, with bytes that are not valid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Code point of the valid UTF-8 sequence starting at s[i], and its length in bytes.
uint32_t utf8_code_point_at(std::string_view s, size_t i, size_t& len);

// Appends the code point (at most U+10FFFF, no surrogate) in its UTF-8 form.
void append_utf8(std::string& out, uint32_t code_point);

}  // namespace ptm
