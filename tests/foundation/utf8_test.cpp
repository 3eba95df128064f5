#include <gtest/gtest.h>

#include <string>

#include "foundation/utf8.h"

namespace ptm {
namespace {

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string ascii16 = "0123456789abcdef";
  const Case cases[] = {
      {"", true},
      {ascii16 + ascii16, true},
      {ascii16 + "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA8", true},
      {ascii16 + "\xFF", false},                   // after a run of whole words
      {"012345678\x80", false},                    // inside the tail
      {"0123456\xC3", false},                      // cut off at the end
      {"\xC0\xAF", false},                         // overlong
      {"\xED\xA0\x80", false},                     // surrogate
      {"\xF4\x90\x80\x80", false},                 // above U+10FFFF
      {ascii16.substr(0, 8) + "\xC3\xA9" + ascii16, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace ptm
