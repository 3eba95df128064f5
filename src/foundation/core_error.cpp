/*
 * Builds error values and turns them into user-facing text. Constructors and factories store a
 * kind with its text, path, sizes or I/O error; core_error_message later picks the template by
 * using the kind as an index into kMessages. The table must therefore follow the order of
 * CoreError::Kind exactly: a swapped entry still compiles, and a missing last one becomes an empty
 * message.
 */
#include "foundation/core_error.h"

#include <array>
#include <string_view>

#include "foundation/utf8.h"

namespace ptm {

namespace {

// Message templates, by kind; "{}" is replaced by the carried value.
constexpr std::array<std::string_view, CoreError::kKindCount> kMessages = {
    "not tracked yet: {}",
    "already tracked: {}",
    "only Krita documents (.kra) can be tracked: {}",
    "history isn't reachable: the version history is kept in {}, which isn't available right now",
    "corrupted or unreadable .kra archive: {}",
    "malformed Krita tile block: {}",
    "stored object missing from objects/: {}",
    "corrupted repository index: {}",
    "corrupted stored object: {}",
    "permission denied accessing {}",
    "file not tracked: {}",
    "nothing to commit",
    "no such commit: {}",
    "unsaved changes: save or discard your work before switching branches",
    "stash conflict: {} changed since you set this aside \u2014 save or discard first",
    "no such stash: {}",
    "couldn't merge set-aside work: {}",
    "couldn't save just those layers: {}",
    "no such branch: {}",
    "branch already exists: {}",
    "invalid branch name: {}",
    "nothing to merge: {}",
    "cannot delete the branch you are working on",
    "cannot delete the main branch",
    "cannot undo: {}",
    "unsafe path outside the repository: {}",
    "repository is busy (locked by another process): {}",
    "not enough free disk space: this needs about {} bytes, {} available",
    "version history is damaged: {}. Run Check for problems (Settings \u2192 Storage) to see what's wrong",
    "{}: {}",
    "{}",
    "{}",
};

// Decides whether the text constructor also fills path_. A path kind left out here would still
// print correctly, but its path() would be empty when built from text.
bool carries_path(CoreError::Kind kind) {
  switch (kind) {
    case CoreError::NotTracked:
    case CoreError::AlreadyTracked:
    case CoreError::NotKraDocument:
    case CoreError::HistoryUnreachable:
    case CoreError::PermissionDenied:
    case CoreError::IoAt:
      return true;
    default:
      return false;
  }
}

// The first "{}" takes `first` and any later one takes `second`. Only the template is scanned, so
// braces inside an inserted file name stay as they are.
std::string fill(std::string_view tmpl, std::string_view first, std::string_view second = {}) {
  std::string out;
  out.reserve(tmpl.size() + first.size() + second.size());
  int filled = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      // With needed 500 and available 20, the disk space template yields "this needs about 500
      // bytes, 20 available".
      out += filled++ == 0 ? first : second;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

}  // namespace

CoreError::CoreError(Kind kind) : kind_(kind) {}

CoreError::CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
  // Reads text_, because the parameter has already been moved from.
  if (carries_path(kind)) path_ = text_;
}

CoreError::CoreError(Kind kind, const std::filesystem::path& path)
    : kind_(kind), text_(display_path(path)), path_(path) {}

CoreError CoreError::insufficient_disk_space(uint64_t needed, uint64_t available) {
  CoreError e(InsufficientDiskSpace);
  e.needed_ = needed;
  e.available_ = available;
  return e;
}

CoreError CoreError::io_at(const std::filesystem::path& path, IoError io) {
  CoreError e(IoAt, path);
  e.io_ = std::move(io);
  return e;
}

CoreError CoreError::io(IoError io) {
  CoreError e(Io);
  e.io_ = std::move(io);
  return e;
}

std::string core_error_message(const CoreError& error) {
  const std::string_view tmpl = kMessages[error.kind()];
  switch (error.kind()) {
    case CoreError::InsufficientDiskSpace:
      return fill(tmpl, std::to_string(error.needed()), std::to_string(error.available()));
    case CoreError::IoAt:
      // An IoAt made through a plain constructor holds no I/O error, so the part after the colon
      // is then empty.
      return fill(tmpl, error.text(), error.io_error() ? error.io_error()->text() : std::string());
    case CoreError::Io:
      return error.io_error() ? error.io_error()->text() : std::string();
    default:
      return fill(tmpl, error.text());
  }
}

CoreError map_io_error(const std::filesystem::path& path, IoError io) {
  // The kind alone tells the denial, so the I/O error is dropped here; io_at keeps it for the
  // message.
  if (io.permission_denied()) return CoreError(CoreError::PermissionDenied, path);
  return CoreError::io_at(path, std::move(io));
}

}  // namespace ptm
