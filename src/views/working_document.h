#pragma once

// The comparisons behind the desktop's document views: the working file against its last saved
// version, one saved version against its parent, and the small look-ups around them. Also the
// process's memo of the last opened working document: the page asks for the file list and then,
// moments later, for the layer list of the same unchanged file, and the memo lets the second
// request reuse the document the first one parsed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "documents/working_kra.h"
#include "foundation/bytes.h"
#include "foundation/core_error.h"
#include "foundation/result.h"
#include "records/commit_record.h"
#include "store/repository.h"
#include "views/document_diff.h"
#include "views/layer_diff.h"

namespace ptm {

using SharedWorkingDocument = std::shared_ptr<const ParsedKra>;

// One slot holding the last working document opened for a file list, keyed by the file's path (as
// a path: doubled separators do not matter; "\" is an ordinary character in a name here), size,
// last-write time and the low-memory flag it was opened with. A stored entry is released by a
// detached thread once the eviction delay has passed unless it was taken or replaced before.
// The process's memo is never destroyed, so a sleeping eviction thread always wakes on a live mutex.
class WorkingDocumentMemo {
 public:
  static constexpr std::chrono::nanoseconds kDefaultEvictionDelay = std::chrono::seconds(10);

  static WorkingDocumentMemo& instance();

  WorkingDocumentMemo(const WorkingDocumentMemo&) = delete;
  WorkingDocumentMemo& operator=(const WorkingDocumentMemo&) = delete;

  // The document of that file: the held one when the key matches (taken out of the slot with
  // `take`), else read and opened anew, then stored (without `take`) or not kept at all (with it,
  // and the slot is emptied). A call for the key of a read in progress waits for that read and
  // shares its outcome instead of reading the file again (the page sends the file list and the
  // layer list of one file at once); the document is then stored only when neither call takes it.
  // Read twice, the changes screen of the generated 3000 x 3000 artwork showed its rows 1156 ms
  // after the rescan instead of 962 ms without the layer list beside the comparison; read once,
  // 1018 ms against 1018 ms (medians of 5 alternating cold rounds, load average 2 to 4, 8 cores).
  // The lock is never held while the file is read or opened; a failure leaves the slot as it was.
  // The document's members are read as they are asked for (open_working_kra_lazily). Errors:
  // map_io_error on the path for the metadata or the read; CorruptKra for a file that is no archive.
  Result<SharedWorkingDocument> load(const std::filesystem::path& path, bool low_memory, bool take);

  // Empties the slot when it still holds the very document the reference was made from.
  void evict(const std::weak_ptr<const ParsedKra>& stored);

  // The document in the slot, for looking at only; null when the slot is empty.
  const ParsedKra* held() const;

  // How long a stored entry lives; entries stored from now on use the new delay.
  void set_eviction_delay(std::chrono::nanoseconds delay);
  std::chrono::nanoseconds eviction_delay() const;

 private:
  struct Key {
    std::filesystem::path path;
    uint64_t size = 0;
    uint64_t mtime = 0;
    bool low_memory = false;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    SharedWorkingDocument document;
  };
  // The read in progress that calls for the same key wait for.
  struct Reading {
    Key key;
    bool taken = false;  // a call sharing it takes the document
    std::optional<Result<SharedWorkingDocument>> outcome;
  };

  WorkingDocumentMemo() = default;
  ~WorkingDocumentMemo() = default;

  void start_eviction(const SharedWorkingDocument& document);
  Result<SharedWorkingDocument> read_and_open(const std::shared_ptr<Reading>& reading);

  mutable std::mutex mutex_;
  std::condition_variable read_done_;
  std::optional<Entry> slot_;
  std::shared_ptr<Reading> reading_;
  std::atomic<int64_t> delay_ns_{kDefaultEvictionDelay.count()};
};

// The working document of the file through the process's memo (see WorkingDocumentMemo::load).
Result<SharedWorkingDocument> load_working_document(const std::filesystem::path& path, bool low_memory, bool take);

// The eviction thread's work: waits out the delay, then empties the memo if it still holds that
// document.
void evict_working_document_memo(const std::weak_ptr<const ParsedKra>& stored);

// The working file `file` (repository-relative, as the page names it) against its version on the
// tip of the current branch ("A" without one, "M" with one). The document is taken out of the memo,
// so it is released when the comparison ends. Errors: UnsafePath for a path that could leave the
// document folder; those of load_working_document, load_manifest and diff_document.
Result<FileDiff> diff_working_file(Repository& repo, std::string_view file, bool images,
                                   const LayerCallback& callback,
                                   DocumentPictures pictures = DocumentPictures::Make);

// A saved version's file against the parent's entry of it (null, or one without content: no earlier
// side). Errors: FileNotTracked "{path} (no content)" for a later file without content; those of
// load_manifest and diff_document.
Result<FileDiff> diff_committed_file(Repository& repo, const CommittedFile& later, const CommittedFile* earlier,
                                     bool images, const LayerCallback& callback,
                                     DocumentPictures pictures = DocumentPictures::Make);

// The entry of `file` in the current branch's tip version; none without a tip, for an id the
// history lacks and for a path the version does not hold (deleted paths included).
std::optional<CommittedFile> last_committed_file(const Repository& repo, std::string_view file);

// What the file list shows for a working document it cannot compare: a "text" record with status "M".
FileDiff file_status_record(std::string_view file);

// The bytes of "maindoc.xml" of `file` in one version. Errors: NoSuchCommit with the id,
// FileNotTracked with the path for a path the version lacks and "{path} (deleted)" for one without
// content, no_maindoc_error for a document without the member; those of load_manifest and
// read_stored_member.
Result<Bytes> layer_change_job(Repository& repo, std::string_view file, std::string_view version_id);

}  // namespace ptm
