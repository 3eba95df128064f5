/*
 * Trims and splits UTF-8 by decoding a character at a time and testing it against a fixed set of
 * code points. Both scans move by whole characters, so a multi-byte space goes entirely and no
 * word is cut inside a character. Trimming returns a copy, but the split words are views into the
 * caller's bytes and must not outlive them.
 */
#include "foundation/unicode_text.h"

#include "foundation/utf8.h"

namespace ptm {

namespace {

// The length of the white-space character at s[i], or 0 when the character there is none.
size_t space_length_at(std::string_view s, size_t i) {
  size_t len;
  return is_unicode_space(utf8_code_point_at(s, i, len)) ? len : 0;
}

}  // namespace

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t len = space_length_at(s, begin);
    if (len == 0) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Backs up over continuation bytes to the lead byte: for a trailing U+3000 (E3 80 80) start
    // moves back two.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (space_length_at(s, start) == 0) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  size_t word = 0;
  while (i < s.size()) {
    const size_t space = space_length_at(s, i);
    if (space == 0) {
      size_t len;
      utf8_code_point_at(s, i, len);
      i += len;
      continue;
    }
    if (i > word) words.push_back(s.substr(word, i - word));
    i += space;
    word = i;
  }
  if (s.size() > word) words.push_back(s.substr(word));
  return words;
}

}  // namespace ptm
