#pragma once

// What happened to a file, as the code reasons about it. Records and JSON hold the one-letter
// form ("A", "M", "D", "C", "U"); the letters are made and read only here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ptm {

enum class FileStatus : uint8_t {
  Added,       // "A": new in this version
  Modified,    // "M": changed
  Deleted,     // "D": gone
  Conflicted,  // "C": a merge kept the source's side over a change of ours
  Unsaved,     // "U": in the working folder, never saved
};

// The letter records and JSON hold for `status`.
std::string status_letter(FileStatus status);

// The status a letter stands for; none for any other text.
std::optional<FileStatus> parse_status(std::string_view letter);

// Whether a status text, as a record holds it, is `status`'s letter.
bool has_status(std::string_view text, FileStatus status);

}  // namespace ptm
