#pragma once

// Artworks made from the shared fixtures for command tests, and small builders of argument objects.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "foundation/json_record.h"
#include "records/commit_record.h"
#include "support/test_support.h"

namespace ptm::test {

// An argument object built key by key, in order.
class Args {
 public:
  Args& text(std::string_view key, std::string_view value) {
    start(key);
    append_json_string(out_, value);
    return *this;
  }
  Args& texts(std::string_view key, std::initializer_list<std::string_view> values) {
    start(key);
    out_ += '[';
    bool first = true;
    for (const auto v : values) {
      if (!first) out_ += ',';
      first = false;
      append_json_string(out_, v);
    }
    out_ += ']';
    return *this;
  }
  // A value written as raw JSON: null, true, 5, [] ...
  Args& raw(std::string_view key, std::string_view json) {
    start(key);
    out_ += json;
    return *this;
  }
  std::string str() const { return out_ + "}"; }
  operator std::string() const { return str(); }  // NOLINT: reads as the argument text

 private:
  void start(std::string_view key) {
    if (out_.size() > 1) out_ += ',';
    append_json_string(out_, key);
    out_ += ':';
  }
  std::string out_ = "{";
};

inline std::string path_args(const std::filesystem::path& artwork) { return Args().text("path", artwork.string()); }

// Small real documents, standing in for six saves of one artwork: commands care that the bytes
// differ, not what was painted.
inline std::filesystem::path doc(int n) {
  static const char* const kDocs[] = {"rgbaf32.kra", "rgba16.kra", "graya8.kra", "edges.kra", "basic-rgba8.kra",
                                      "layers/scene-saved.kra"};
  return fixture(kDocs[(n - 1) % 6]);
}

// Puts the document's bytes at the working path, with a write time a little later than anything
// before, so a scan sees the change whatever the file system's clock resolution.
inline void put_document(const std::filesystem::path& from, const std::filesystem::path& to) {
  static auto stamp = std::filesystem::file_time_type::clock::now();
  stamp += std::chrono::seconds(2);
  std::filesystem::create_directories(to.parent_path());
  write_all(to, read_all(from));
  std::filesystem::last_write_time(to, stamp);
}

// A fresh folder holding one artwork copied from a fixture.
struct Artwork {
  explicit Artwork(const std::filesystem::path& from, std::string name = "art.kra") : path(dir / name) {
    put_document(from, path);
  }
  TempDir dir;
  std::filesystem::path path;
};

// The one repository folder in the artwork's ".ptm" folder (none when there is none or several).
inline std::filesystem::path repo_dir_in(const std::filesystem::path& folder) {
  std::filesystem::path found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder / ".ptm", ec)) {
    if (!entry.is_directory()) continue;
    if (!found.empty()) return {};
    found = entry.path();
  }
  return found;
}
inline std::filesystem::path repo_dir_in(const TempDir& folder) { return repo_dir_in(folder.path()); }

// A reply's value read as a record.
template <class T>
T parsed(std::string_view json) {
  auto value = parse_json<T>(json);
  EXPECT_TRUE(value.ok()) << json;
  return value ? std::move(*value) : T{};
}

}  // namespace ptm::test
