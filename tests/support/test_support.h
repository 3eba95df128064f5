/*
 * Gives tests a scratch folder and whole-file reads and writes. Writing replaces what the file
 * held, and the text forms go through the byte forms, so neither direction converts line endings
 * or encoding.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "foundation/bytes.h"

namespace ptm::test {

// A fresh folder under the system's temporary folder, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the six X characters in place, so it needs a writable string, and the
    // changed string is the path to keep.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ptm-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Entries cannot be removed from a folder without owner write and search permission, which a
    // test may have taken away. Both calls report through ec, so a failed cleanup does not throw
    // from the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The shared test documents, read in place.
inline std::filesystem::path fixture(const std::string& rel) { return std::filesystem::path(PTM_FIXTURES) / rel; }

// A file that cannot be opened gives the same empty result as an empty file.
inline Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A whole file as text.
inline std::string text_of(const std::filesystem::path& path) {
  const Bytes bytes = read_all(path);
  return std::string(bytes.begin(), bytes.end());
}

inline void write_all(const std::filesystem::path& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_all(const std::filesystem::path& path, std::string_view text) { write_all(path, as_bytes(text)); }

}  // namespace ptm::test
