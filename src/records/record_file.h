#pragma once

// Repository files that hold one JSON record: reading with the error forms every loader shows,
// the atomic rewrite, and the ".bak" copy kept beside the files that have one.

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/files.h"
#include "foundation/json_record.h"
#include "foundation/result.h"

namespace ptm {

// True when the path names a regular file, links followed; any failure to inspect it is false.
bool is_plain_file(const std::filesystem::path& path);

// The name beside `path` with ".bak" appended to the whole name.
std::filesystem::path bak_path(const std::filesystem::path& path);

// CorruptIndex "{path}: {reader's message}".
CoreError corrupt_file_error(const std::filesystem::path& path, const JsonError& error);

// Creates the file afresh (create_fresh_file) and writes the bytes, without a temporary file or a
// flush.
Status write_file_in_place(const std::filesystem::path& path, ByteView bytes);


// The compact JSON of a record; a writer failure becomes CorruptIndex with its message alone.
template <class T>
Result<std::string> record_json(const T& value) {
  std::string out;
  JsonWriter w(out);
  JsonCodec<T>::write(w, value);
  if (w.failed()) return CoreError(CoreError::CorruptIndex, w.failure());
  return out;
}

// Reads the whole file and parses it as one T: map_io_error on an input/output failure (a missing
// file, a link and anything but a regular file included), CorruptIndex naming the file when the
// content is not a T.
template <class T>
Result<T> read_record_file(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return std::move(bytes).error();
  auto parsed = parse_json<T>(as_text(*bytes));
  if (!parsed) return corrupt_file_error(path, parsed.error());
  return std::move(*parsed);
}

// The main file; only when it is corrupt, its ".bak" copy if that is a plain file and reads;
// otherwise the main file's own error, read again. An input/output error never falls back.
template <class T>
Result<T> read_record_file_or_bak(const std::filesystem::path& path) {
  auto main = read_record_file<T>(path);
  if (main || !main.error().is(CoreError::CorruptIndex)) return main;
  const auto bak = bak_path(path);
  if (is_plain_file(bak)) {
    auto copy = read_record_file<T>(bak);
    if (copy) return copy;
  }
  return read_record_file<T>(path);
}

// Serialises the record and replaces the file with write_atomic.
template <class T>
Status write_record_file(const std::filesystem::path& path, const T& value) {
  auto json = record_json(value);
  if (!json) return std::move(json).error();
  return write_atomic(path, as_bytes(*json));
}

// Refreshes "{path}.bak" from the current file, but only when that file still reads as a T: a
// damaged main file must not overwrite the last good copy. Failures are ignored; the copy is a
// convenience, never a reason to refuse a save.
void refresh_bak_copy(const std::filesystem::path& path, bool (*reads_back)(std::string_view));

template <class T>
bool reads_as(std::string_view text) {
  return parse_json<T>(text).ok();
}

// Serialises first, then refreshes the ".bak" copy from a main file that parses, then replaces
// the main file atomically; a failed save leaves at least one good copy.
template <class T>
Status save_record_file_with_bak(const std::filesystem::path& path, const T& value) {
  auto json = record_json(value);
  if (!json) return std::move(json).error();
  refresh_bak_copy(path, &reads_as<T>);
  return write_atomic(path, as_bytes(*json));
}

}  // namespace ptm
