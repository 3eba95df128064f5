/*
 * Compares documents with their earlier saved versions and keeps the last opened working document
 * in a single memo slot. A load takes the file's metadata as its key, then uses the slot, joins a
 * matching read in progress or reads the file itself; `mutex_` guards the slot and the shared
 * read, but is not held during the reading. The diff functions turn both sides into sources and
 * hand them to `diff_document` on the CPU pool. The remaining functions look entries up in a
 * version's state, where a missing step ends the look-up.
 */
#include "views/working_document.h"

#include <system_error>
#include <thread>
#include <utility>

#include "documents/kra_rebuild.h"
#include "documents/manifest_cache.h"
#include "foundation/cpu_pool.h"
#include "foundation/files.h"
#include "records/branches.h"
#include "versions/version_identity.h"
#include "versions/working_files.h"

namespace ptm {

namespace {

// Only a weak reference is held during the sleep, so waiting here does not prolong the life of a
// document that was taken or replaced meanwhile.
void evict_after(const std::weak_ptr<const ParsedKra>& stored, std::chrono::nanoseconds delay) {
  std::this_thread::sleep_for(delay);
  WorkingDocumentMemo::instance().evict(stored);
}

}  // namespace

WorkingDocumentMemo& WorkingDocumentMemo::instance() {
  // Made once and never destroyed: eviction threads are detached and may still be asleep when the
  // process ends.
  static WorkingDocumentMemo* const memo = new WorkingDocumentMemo();
  return *memo;
}

Result<SharedWorkingDocument> WorkingDocumentMemo::load(const std::filesystem::path& path, bool low_memory,
                                                        bool take) {
  // The metadata is taken before the bytes are read. If the file is rewritten in between, newer
  // bytes are stored under the older key, and a later call that sees another size or time misses
  // the slot and reads again.
  auto meta = stat_file_meta(path);
  if (!meta) return std::move(meta).error();
  Key key{path, meta->size, meta->mtime, low_memory};

  std::shared_ptr<Reading> reading;
  {
    std::unique_lock lock(mutex_);
    if (slot_ && slot_->key == key) {
      // Copied first, because emptying the slot drops the memo's own reference.
      SharedWorkingDocument document = slot_->document;
      if (take) slot_.reset();
      return document;
    }
    if (reading_ && reading_->key == key) {
      // The local pointer keeps the record alive: the reading thread clears `reading_` before the
      // waiting calls wake.
      const std::shared_ptr<Reading> shared = reading_;
      // Set under the lock before the reader decides about storing. With a file list (`take`
      // false) reading and a layer list (`take` true) joining, `taken` becomes true and the slot
      // stays empty.
      shared->taken = shared->taken || take;
      // Reads that go alone notify the same condition variable, so the test looks at this record's
      // own outcome.
      read_done_.wait(lock, [&] { return shared->outcome.has_value(); });
      return *shared->outcome;
    }
    reading = std::make_shared<Reading>(Reading{std::move(key), take, std::nullopt});
    // Only one read is shared at a time; a read of another file meanwhile goes alone.
    if (!reading_) reading_ = reading;
  }
  return read_and_open(reading);
}

Result<SharedWorkingDocument> WorkingDocumentMemo::read_and_open(const std::shared_ptr<Reading>& reading) {
  // The document keeps the file's bytes and reads each member as it is first asked for, so a layer
  // stream waits only for the members of its first layer: the first of 200 layers of a warm
  // `working_layers` stream came after 17-18 ms instead of 66-69 ms with every member read first
  // (medians of 7 runs, alternating with the earlier build, load average 21 on 8 cores).
  auto opened = [&]() -> Result<ParsedKra> {
    auto bytes = read_file_in_pieces(reading->key.path);
    if (!bytes) return std::move(bytes).error();
    return open_working_kra_lazily(std::move(*bytes), reading->key.low_memory);
  }();
  // Stays null when reading or opening failed; the branches below go by that.
  SharedWorkingDocument document;
  if (opened) document = std::make_shared<const ParsedKra>(std::move(*opened));

  SharedWorkingDocument released;  // whatever leaves the slot is destroyed after the lock is given back
  bool stored = false;
  {
    std::lock_guard lock(mutex_);
    // A read that went alone was never registered and must not clear another thread's record.
    if (reading_ == reading) reading_.reset();
    if (document) {
      reading->outcome = document;
      if (slot_) released = std::move(slot_->document);
      slot_.reset();
      // No call can join once `reading_` is cleared under this lock, so `taken` is final here.
      stored = !reading->taken;
      if (stored) slot_ = Entry{reading->key, document};
    } else {
      // Calls that joined this read get the same error; a later call finds no record and tries
      // afresh.
      reading->outcome = std::move(opened).error();
    }
  }
  read_done_.notify_all();
  // The outcome is written once, above, so it can be read here without the lock.
  if (!document) return *reading->outcome;
  if (stored) start_eviction(document);
  return document;
}

void WorkingDocumentMemo::start_eviction(const SharedWorkingDocument& document) {
  const std::chrono::nanoseconds delay = eviction_delay();
  std::weak_ptr<const ParsedKra> stored = document;
  try {
    std::thread([stored = std::move(stored), delay] { evict_after(stored, delay); }).detach();
  } catch (const std::system_error&) {
    // Without the thread the entry stays until it is replaced or taken.
  }
}

void WorkingDocumentMemo::evict(const std::weak_ptr<const ParsedKra>& stored) {
  // Declared before the lock guard and so destroyed after it: a large document is not freed while
  // other calls wait for the mutex.
  SharedWorkingDocument released;
  std::lock_guard lock(mutex_);
  // owner_before both ways: the same control block, even once the document itself is gone.
  if (!slot_ || slot_->document.owner_before(stored) || stored.owner_before(slot_->document)) return;
  released = std::move(slot_->document);
  slot_.reset();
}

// The pointer owns nothing. It stays valid only while the slot or another owner keeps the
// document, and an eviction may empty the slot as soon as the lock is released.
const ParsedKra* WorkingDocumentMemo::held() const {
  std::lock_guard lock(mutex_);
  return slot_ ? slot_->document.get() : nullptr;
}

void WorkingDocumentMemo::set_eviction_delay(std::chrono::nanoseconds delay) { delay_ns_ = delay.count(); }

std::chrono::nanoseconds WorkingDocumentMemo::eviction_delay() const {
  return std::chrono::nanoseconds(delay_ns_.load());
}

Result<SharedWorkingDocument> load_working_document(const std::filesystem::path& path, bool low_memory, bool take) {
  return WorkingDocumentMemo::instance().load(path, low_memory, take);
}

// Sleeps on the calling thread for the whole delay, unlike `start_eviction`, which gives the same
// work to a detached thread.
void evict_working_document_memo(const std::weak_ptr<const ParsedKra>& stored) {
  evict_after(stored, WorkingDocumentMemo::instance().eviction_delay());
}

Result<FileDiff> diff_working_file(Repository& repo, std::string_view file, bool images,
                                   const LayerCallback& callback, DocumentPictures pictures) {
  auto joined = safe_join(repo.work_dir(), file);
  if (!joined) return std::move(joined).error();
  auto document = load_working_document(*joined, repo.config().low_memory_diff, true);
  if (!document) return std::move(document).error();

  std::string_view status = "A";
  SharedManifest earlier;
  if (const std::optional<CommittedFile> saved = last_committed_file(repo, file)) {
    // An entry without content still gives "M", but leaves `earlier` null, so the comparison has
    // no earlier side.
    status = "M";
    if (saved->content) {
      auto loaded = load_manifest(repo, file, *saved->content);
      if (!loaded) return std::move(loaded).error();
      earlier = std::move(*loaded);
    }
  }
  const DocumentSource later = DocumentSource::working(**document);
  // The lambda borrows the document, the manifest and the status from this frame, so they must
  // live until `run` has returned the result.
  return cpu_pool()->run(
      [&] { return diff_document(repo, file, status, later, earlier.get(), images, callback, pictures); });
}

Result<FileDiff> diff_committed_file(Repository& repo, const CommittedFile& later, const CommittedFile* earlier,
                                     bool images, const LayerCallback& callback, DocumentPictures pictures) {
  if (!later.content) return CoreError(CoreError::FileNotTracked, later.path + " (no content)");
  auto later_manifest = load_manifest(repo, later.path, *later.content);
  if (!later_manifest) return std::move(later_manifest).error();
  SharedManifest earlier_manifest;
  if (earlier && earlier->content) {
    // The earlier manifest is also looked up under the later path; `earlier->path` is not used.
    auto loaded = load_manifest(repo, later.path, *earlier->content);
    if (!loaded) return std::move(loaded).error();
    earlier_manifest = std::move(*loaded);
  }
  const DocumentSource source = DocumentSource::stored(**later_manifest);
  return cpu_pool()->run([&] {
    return diff_document(repo, later.path, later.status, source, earlier_manifest.get(), images, callback, pictures);
  });
}

std::optional<CommittedFile> last_committed_file(const Repository& repo, std::string_view file) {
  const std::optional<std::string> tip = current_tip(repo.branches());
  if (!tip) return std::nullopt;
  const std::optional<VersionState> state = version_state(repo.commits(), *tip);
  if (!state) return std::nullopt;
  const auto found = state->find(std::string(file));
  if (found == state->end()) return std::nullopt;
  // Returns a copy, since the state it was found in ends with this function.
  return found->second;
}

FileDiff file_status_record(std::string_view file) { return text_file_diff(file, "M"); }

Result<Bytes> layer_change_job(Repository& repo, std::string_view file, std::string_view version_id) {
  const std::optional<VersionState> state = version_state(repo.commits(), version_id);
  if (!state) return CoreError(CoreError::NoSuchCommit, std::string(version_id));
  const auto found = state->find(std::string(file));
  if (found == state->end()) return CoreError(CoreError::FileNotTracked, std::string(file));
  const CommittedFile& entry = found->second;
  if (!entry.content) return CoreError(CoreError::FileNotTracked, std::string(file) + " (deleted)");
  auto manifest = load_manifest(repo, file, *entry.content);
  if (!manifest) return std::move(manifest).error();
  auto member = read_stored_member(repo, file, **manifest, "maindoc.xml");
  if (!member) return std::move(member).error();
  // Two levels: the outer result tells whether reading worked, the inner optional whether the
  // document has the member at all.
  if (!*member) return no_maindoc_error();
  return std::move(**member);
}

}  // namespace ptm
