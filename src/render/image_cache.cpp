/*
 * Keeps PNG files in one folder as a cache whose entries are ordered by modification time. A write
 * goes to a temporary name and is then renamed to the key's name; a read checks both ends of the
 * PNG and refreshes the file's time. Pruning and resetting share one directory listing, collect
 * its entries first and then delete through the same open directory. Two marker files beside the
 * images carry state between runs: one by its time, for the last prune, the other by its text, for
 * the filter in use. Failures surface as a miss, a zero or nothing at all.
 */
#include "render/image_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/core_error.h"
#include "foundation/files.h"
#include "foundation/unique_fd.h"
#include "foundation/utf8.h"
#include "render/cache_key.h"

namespace ptm {

namespace {

constexpr int64_t kDayNanos = int64_t{86400} * 1000000000;

// One signed count, so ages are plain subtractions and a time in the future shows as a negative
// age. 64 bits reach about 292 years either side of 1970.
int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

constexpr int64_t kPruneIntervalNanos = kPruneIntervalSeconds * int64_t{1000000000};
constexpr const char* kLastPrune = ".last-prune";
constexpr const char* kFilterVersionFile = ".filter-version";

// Shared by all threads: with the process id it keeps two writers of the same key from using one
// temporary file.
std::atomic<uint64_t> g_write_counter{0};

std::optional<int64_t> now_nanos() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  return nanos(now);
}

// A name with a "." that is not its first character, and exactly "png" after the last one.
bool is_cache_image_name(std::string_view name) {
  // "ab.png" passes; ".last-prune" fails because its only dot comes first, and "ab.png.12-0.tmp"
  // because its extension is "tmp". Markers and temporary files are therefore neither counted nor
  // pruned.
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "png";
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// One listing of the cache folder, neither the folder nor any entry followed when it is a link.
class CacheListing {
 public:
  explicit CacheListing(const std::filesystem::path& folder) : folder_(folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours and is closed by hand.
    dir_.reset(::fdopendir(fd));
    if (!dir_) ::close(fd);
  }
  bool open() const { return dir_ != nullptr; }
  // Borrowed from the stream, so it must not be closed. Like next() and remove(), it needs open()
  // to be true.
  int fd() const { return ::dirfd(dir_.get()); }

  std::optional<CacheFile> next() {
    while (dirent* entry = ::readdir(dir_.get())) {
      const std::string_view name = entry->d_name;
      if (!is_cache_image_name(name)) continue;
      struct stat st {};
      // An entry that vanished since readdir returned it is skipped, not treated as the end of the
      // listing.
      if (::fstatat(fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      CacheFile file;
      file.path = folder_ / std::string(name);
      file.mtime = st.st_mtim;
      file.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
      return file;
    }
    return std::nullopt;
  }

  // Removes the entry (a link itself, never what it points to); false for a folder or on error.
  bool remove(const CacheFile& file) {
    // Only the last name part is used, relative to the open directory, so the removal stays in the
    // folder that was listed even if its path now leads elsewhere.
    return ::unlinkat(fd(), file.path.filename().c_str(), 0) == 0;
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<DIR, DirClose> dir_;
};

// Reads the listing to its end, so that callers delete only once readdir is done with the
// directory.
std::vector<CacheFile> list_cache_files(CacheListing& listing) {
  std::vector<CacheFile> files;
  while (auto file = listing.next()) files.push_back(std::move(*file));
  return files;
}

// Creates or truncates the file and gives it the current modification time; errors are ignored.
void write_marker(const std::filesystem::path& path, ByteView bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return;
  (void)write_all_fd(fd.get(), bytes);
  // The prune marker is written with no bytes, so its time is set outright instead of relying on a
  // write. The access time stays as it is.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd.get(), times);
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

bool is_whole_png(ByteView bytes) {
  static constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // An empty IEND chunk: zero length, its type, and the CRC of the type.
  static constexpr std::array<uint8_t, 12> kEnd = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  // Needed before the comparisons: with fewer than 20 bytes, the start of the last 12 could lie
  // before the buffer.
  if (bytes.size() < kSignature.size() + kEnd.size()) return false;
  return std::equal(kSignature.begin(), kSignature.end(), bytes.begin()) &&
         std::equal(kEnd.begin(), kEnd.end(), bytes.end() - kEnd.size());
}

void touch_cached_file(const std::filesystem::path& file, const timespec& mtime) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  const int64_t age = nanos(now) - nanos(mtime);
  // A use three hours ago gives 10.8e12 ns, under the 86.4e12 of a day, and writes nothing. A
  // negative age falls through, which brings a future time back to now.
  if (age >= 0 && age < kDayNanos) return;
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return;
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd.get(), times);
}

bool keep_whole_cached_file(const std::filesystem::path& file) {
  bool whole = false;
  {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    // A file that cannot be opened, or is not a regular one, is reported as not whole but left in
    // place; only a failed check of the ends leads to removal.
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Signature and IEND chunk only: the ends of the file are all the check looks at.
    std::array<uint8_t, 20> ends{};
    if (st.st_size >= static_cast<off_t>(ends.size()) && ::pread(fd.get(), ends.data(), 8, 0) == 8 &&
        ::pread(fd.get(), ends.data() + 8, 12, st.st_size - 12) == 12) {
      whole = is_whole_png(ends);
    }
  }
  if (!whole) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  return whole;
}

std::filesystem::path image_cache_folder(const std::filesystem::path& repo_folder) { return repo_folder / "cache"; }

std::filesystem::path cache_file_path(const std::filesystem::path& cache_folder, std::string_view key) {
  std::string name(key);
  name += ".png";
  return cache_folder / name;
}

std::optional<Bytes> read_cached_png(const std::filesystem::path& cache_folder, std::string_view key) {
  const std::filesystem::path path = cache_file_path(cache_folder, key);
  // Taken before the read because touch_cached_file needs the old modification time to decide
  // whether to write a new one.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  if (!is_whole_png(*bytes)) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::nullopt;
  }
  touch_cached_file(path, st.st_mtim);
  return std::move(*bytes);
}

void write_cached_png(const std::filesystem::path& cache_folder, std::string_view key, ByteView png) {
  std::error_code ignored;
  std::filesystem::create_directories(cache_folder, ignored);
  const uint64_t n = g_write_counter.fetch_add(1);
  const std::filesystem::path final_path = cache_file_path(cache_folder, key);
  std::filesystem::path temp = final_path;
  // Gives names like "ab.png.4321-0.tmp" in the cache folder itself, so the rename stays within
  // one folder.
  temp += "." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return;
    // A partial file is removed here, since pruning does not list ".tmp" names and would leave it
    // behind.
    if (!write_all_fd(fd.get(), png)) {
      std::filesystem::remove(temp, ignored);
      return;
    }
  }
  if (!rename_with_retry(temp, final_path)) std::filesystem::remove(temp, ignored);
}

uint64_t prune_image_cache(const std::filesystem::path& cache_folder, uint64_t limit) {
  CacheListing listing(cache_folder);
  if (!listing.open()) return 0;
  std::vector<CacheFile> files = list_cache_files(listing);
  uint64_t total = 0;
  for (const CacheFile& f : files) total += f.size;
  if (total <= limit) return 0;
  // Oldest first; entries with equal times keep their listing order.
  std::stable_sort(files.begin(), files.end(),
                   [](const CacheFile& a, const CacheFile& b) { return nanos(a.mtime) < nanos(b.mtime); });
  const auto now = now_nanos();
  uint64_t removed = 0;
  for (const CacheFile& f : files) {
    if (total <= limit) break;
    // Without a clock every age counts as 0, so all files look recent and nothing is removed.
    const int64_t age = now ? *now - nanos(f.mtime) : 0;
    // Skips rather than stops: files dated in the future sort after the recent ones, have a
    // negative age and may still be removed.
    if (age >= 0 && age < kPruneIntervalNanos) continue;
    // A failed removal leaves the total unchanged, so the next oldest file is tried instead. With
    // a limit of 100 and old files of 60, 50 and 40, removing the first brings 150 down to 90 and
    // the loop ends.
    if (!listing.remove(f)) continue;
    total -= f.size;
    removed += f.size;
  }
  return removed;
}

void prune_image_cache_if_due(const std::filesystem::path& cache_folder, uint64_t limit) {
  const std::filesystem::path marker = cache_folder / kLastPrune;
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) {
    const auto now = now_nanos();
    if (!now) return;
    const int64_t age = *now - nanos(st.st_mtim);
    // A marker dated in the future does not hold pruning back; it is rewritten with the current
    // time below.
    if (age >= 0 && age < kPruneIntervalNanos) return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(cache_folder, ignored);
  // Written first, so that a call arriving while this prune runs finds a fresh marker and returns.
  // The folder has to exist by then, as opening the marker does not create it.
  write_marker(marker, {});
  (void)prune_image_cache(cache_folder, limit);
}

bool image_cache_is_stale(const std::filesystem::path& cache_folder) {
  auto bytes = read_file(cache_folder / kFilterVersionFile);
  if (!bytes) return false;
  const std::string_view text = as_text(*bytes);
  if (!is_valid_utf8(text)) return false;
  return trim_blanks(text) != kFilterVersion;
}

uint64_t reset_stale_image_cache(const std::filesystem::path& cache_folder) {
  uint64_t removed = 0;
  // Images go before the marker is rewritten: if the process stops in between, the old marker
  // still reads as stale and the next call carries on. Without a marker the images stay and only
  // the marker is added.
  if (image_cache_is_stale(cache_folder)) {
    CacheListing listing(cache_folder);
    if (listing.open()) {
      for (const CacheFile& f : list_cache_files(listing)) {
        if (listing.remove(f)) removed += f.size;
      }
    }
  }
  std::error_code ignored;
  std::filesystem::create_directories(cache_folder, ignored);
  write_marker(cache_folder / kFilterVersionFile, as_bytes(kFilterVersion));
  return removed;
}

uint64_t image_cache_size(const std::filesystem::path& cache_folder) {
  CacheListing listing(cache_folder);
  if (!listing.open()) return 0;
  uint64_t total = 0;
  while (auto f = listing.next()) total += f->size;
  return total;
}

}  // namespace ptm
