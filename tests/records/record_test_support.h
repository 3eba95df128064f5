#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "support/test_support.h"

namespace ptm::test {

inline constexpr int kAtEnd = -1;

// One text given to a record reader: it reads when `message` is empty, else it fails with that
// message at line 1 and `column` (kAtEnd: the text's last byte, where a record's closing
// bracket is).
struct ReadCase {
  std::string text;
  std::string message;
  int column = kAtEnd;
};

template <class Parse>
void expect_read_cases(const std::vector<ReadCase>& cases, Parse parse) {
  for (const auto& c : cases) {
    auto result = parse(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(result.ok()) << c.text << "\n  -> " << (result.ok() ? "" : result.error().text());
      continue;
    }
    if (result.ok()) {
      ADD_FAILURE() << c.text << "\n  read, but should fail with: " << c.message;
      continue;
    }
    const size_t column = c.column == kAtEnd ? c.text.size() : static_cast<size_t>(c.column);
    EXPECT_EQ(result.error().text(), c.message + " at line 1 column " + std::to_string(column)) << c.text;
  }
}

}  // namespace ptm::test
