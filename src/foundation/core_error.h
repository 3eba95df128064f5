#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/io_error.h"

namespace ptm {

// The one error type of the core. Every failure reaches the user as core_error_message() of one of these.
class CoreError {
 public:
  enum Kind {
    NotTracked,                 // path
    AlreadyTracked,             // path
    NotKraDocument,             // path
    HistoryUnreachable,         // path
    CorruptKra,                 // text
    MalformedTileBlock,         // text
    ObjectMissing,              // text
    CorruptIndex,               // text
    CorruptObject,              // text
    PermissionDenied,           // path
    FileNotTracked,             // text
    NothingToCommit,            // nothing
    NoSuchCommit,               // text
    UnsavedChanges,             // nothing
    StashConflict,              // text
    NoSuchStash,                // text
    StashMergeFailed,           // text
    LayerCommitFailed,          // text
    NoSuchBranch,               // text
    BranchExists,               // text
    InvalidBranchName,          // text
    NothingToMerge,             // text
    CannotDeleteCurrentBranch,  // nothing
    CannotDeleteMainBranch,     // nothing
    CannotUndo,                 // text
    UnsafePath,                 // text
    RepositoryBusy,             // text
    InsufficientDiskSpace,      // needed, available
    HistoryDamaged,             // text
    IoAt,                       // path, io error
    Io,                         // io error
    Message,                    // text: a failure that is not I/O, worded whole by the code reporting it
  };
  static constexpr int kKindCount = Message + 1;

  // Variants that carry nothing.
  explicit CoreError(Kind kind);
  // Variants that carry a text; for the path variants the text is taken as the path.
  CoreError(Kind kind, std::string text);
  CoreError(Kind kind, const char* text) : CoreError(kind, std::string(text)) {}
  // Variants that carry a path.
  CoreError(Kind kind, const std::filesystem::path& path);
  static CoreError insufficient_disk_space(uint64_t needed, uint64_t available);
  static CoreError io_at(const std::filesystem::path& path, IoError io);
  static CoreError io(IoError io);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  const std::string& text() const { return text_; }  // the carried text, or the path's display text
  const std::filesystem::path& path() const { return path_; }
  uint64_t needed() const { return needed_; }
  uint64_t available() const { return available_; }
  const std::optional<IoError>& io_error() const { return io_; }

 private:
  Kind kind_;
  std::string text_;
  std::filesystem::path path_;
  uint64_t needed_ = 0;
  uint64_t available_ = 0;
  std::optional<IoError> io_;
};

// The user-facing message of an error.
std::string core_error_message(const CoreError& error);

// PermissionDenied naming the path for an access denial, IoAt with the path for everything else.
CoreError map_io_error(const std::filesystem::path& path, IoError io);

}  // namespace ptm
