/*
 * Maps a path to a MIME type through a fixed table keyed by lower-case extension, with a generic
 * binary type when nothing matches.
 */
#include "shell/mime_types.h"

#include <cctype>
#include <string>

namespace ptm {

namespace {

struct MimeType {
  std::string_view extension;
  std::string_view type;
};

// Extensions must be lower case and have no dot, since the lookup folds only the path's side.
constexpr MimeType kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
};

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name: v1.2/readme has its dot at 2 and its
  // slash at 4, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  // Only the part after the last dot counts, so app.min.JS is looked up as js.
  std::string extension(path.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const MimeType& t : kTypes)
    if (t.extension == extension) return t.type;
  return "application/octet-stream";
}

}  // namespace ptm
