#pragma once

#include <string>
#include <string_view>

namespace ptm {

// The text with only A to Z lower-cased: member names are compared this way, whatever other
// letters they hold.
inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace ptm
