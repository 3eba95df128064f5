#pragma once

// The page's files as the program carries them: each brotli-compressed inside one blob that the
// build embeds, listed by path in ascending byte order. The build also finds the inline scripts of
// index.html and records their hashes for the content security policy.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ptm {

struct PageFileEntry {
  const char* path;  // relative to the page's root, "/" between folders, e.g. "assets/main.js"
  const char* mime;
  uint64_t offset;  // of the compressed bytes in the blob
  uint64_t compressed_size;
  uint64_t size;
};

class PageFiles {
 public:
  // `script_hashes`: one "'sha256-{base64}'" source per inline script of index.html, blank-separated.
  PageFiles(std::span<const PageFileEntry> entries, const uint8_t* blob, std::string_view script_hashes)
      : entries_(entries), blob_(blob), script_hashes_(script_hashes) {}

  // Byte-exact lookup; none for a path the page does not have.
  const PageFileEntry* find(std::string_view path) const;
  // The file's bytes; none when the embedded data does not decompress to its recorded size.
  std::optional<std::string> contents(const PageFileEntry& entry) const;

  std::span<const PageFileEntry> entries() const { return entries_; }
  std::string_view script_hashes() const { return script_hashes_; }

 private:
  std::span<const PageFileEntry> entries_;
  const uint8_t* blob_;
  std::string_view script_hashes_;
};

// The page a program embeds: defined by the file the build generates for that program.
const PageFiles& embedded_page_files();

// The page file a request path names: the path without its leading "/" characters, query or
// fragment, percent escapes decoded; "index.html" for the root.
std::string page_file_path(std::string_view request_path);

}  // namespace ptm
