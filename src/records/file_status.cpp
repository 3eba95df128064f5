/*
 * Converts a file status to its letter and back through one array, whose order has to follow the
 * enum: Deleted is 2 and finds "D".
 */
#include "records/file_status.h"

#include <array>

namespace ptm {

namespace {

// Indexed by the enum's value.
constexpr std::array<std::string_view, 5> kLetters = {"A", "M", "D", "C", "U"};

}  // namespace

std::string status_letter(FileStatus status) { return std::string(kLetters[static_cast<size_t>(status)]); }

std::optional<FileStatus> parse_status(std::string_view letter) {
  for (size_t i = 0; i < kLetters.size(); ++i) {
    // Only an exact match counts, so "m" and "" give none.
    if (kLetters[i] == letter) return static_cast<FileStatus>(i);
  }
  return std::nullopt;
}

bool has_status(std::string_view text, FileStatus status) { return text == kLetters[static_cast<size_t>(status)]; }

}  // namespace ptm
