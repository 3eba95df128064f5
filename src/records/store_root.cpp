/*
 * Decides which folder holds an artwork's history and keeps the optional store root that gathers
 * histories in one place. The root lives in a small JSON file; store_root reads it on first use
 * into a process-wide cache, and save_store_root replaces the file and then empties that cache.
 * repo_dir_for derives a folder from the root, or from the artwork's own folder without one, and
 * locate_repository and is_tracked accept it only when it holds a config.json. They ask
 * store_root_is_usable first, because repo_dir_for itself does not refuse a relative root.
 */
#include "records/store_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "foundation/content_hash.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "foundation/unicode_text.h"
#include "foundation/unique_fd.h"
#include "foundation/utf8.h"
#include "records/record_file.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppFolder = "com.tovrik.pentimo";
constexpr std::string_view kSettingsFile = "storeRoot.json";
constexpr size_t kSlugMax = 40;
constexpr std::string_view kRelativeStoreRoot = "the store root must be a full path";
constexpr std::string_view kMissingStoreRoot = "the store root must be an existing folder";
constexpr std::string_view kStoreRootNotFolder = "the store root must be a folder, not a file";
constexpr std::string_view kUnwritableStoreRoot = "the store root must be a folder you can write to";
// As many links in a row as the system itself follows before it gives up.
constexpr int kMaxLinkHops = 40;

constexpr std::string_view kReadme =
    "This folder holds the version history for the artwork in this folder.\n"
    "\n"
    "Each subfolder is one artwork's saved versions. Deleting this folder deletes every version\n"
    "of every artwork here \u2014 the artwork files themselves are not stored in here, but their\n"
    "history is, and it cannot be recovered afterwards.\n"
    "\n"
    "Pentimo creates and manages this folder. You do not need to open it.\n";

// The process-wide store root: not loaded, or loaded with or without a root.
struct StoreRootCache {
  std::shared_mutex mutex;
  // Set even when no root was found, so that a process without the setting does not read the file
  // again on each call.
  bool loaded = false;
  std::optional<fs::path> root;
};

StoreRootCache& store_root_cache() {
  static StoreRootCache cache;
  return cache;
}

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The setting as the file states it: an object whose `root` is a non-blank string.
std::optional<fs::path> read_store_root_setting() {
  const auto file = store_root_file();
  if (!file) return std::nullopt;
  auto bytes = read_file(*file);
  if (!bytes) return std::nullopt;
  JsonReader in(as_text(*bytes));
  if (in.peek() != '{' || !in.begin_object()) return std::nullopt;
  std::optional<std::string> root;
  JsonCursor cursor;
  for (;;) {
    std::string_view key;
    bool done;
    if (!in.next_member(cursor, key, done)) return std::nullopt;
    if (done) break;
    // A repeated `root` is settled by its last occurrence: "/a" followed by null leaves no root,
    // null followed by "/a" leaves "/a".
    if (key == "root" && in.peek() == '"') {
      std::string text;
      if (!in.read_text(text)) return std::nullopt;
      root = std::move(text);
    } else {
      if (key == "root") root.reset();
      if (!in.skip_value()) return std::nullopt;
    }
  }
  // The root counts only once the whole document has been read, so a file broken after that member
  // gives no root at all.
  if (!in.end_document() || !root) return std::nullopt;
  std::string trimmed = trim_unicode_space(*root);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::move(trimmed));
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The artwork's file name, or none for a path that ends in a separator, "." or "..".
std::optional<std::string> file_name_text(const fs::path& artwork) {
  const fs::path name = artwork.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return lossy_utf8(name.native());
}

fs::path folder_of(const fs::path& artwork) {
  const fs::path folder = artwork.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

CoreError relative_store_root(const fs::path& root) {
  return CoreError::io_at(root, IoError::other(std::string(kRelativeStoreRoot)));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file a link leads to, spelled from the link's own folder text so that the folder keeps the
// name the user gave it. Where that spelling reaches another file than the system does (a ".." in
// a target, taken through a linked folder), the system's real path is the answer instead.
fs::path link_target(const fs::path& link) {
  fs::path path = link;
  // The hop limit ends a ring of links. A link "/art/a.psd" with the target "../pool/b.psd"
  // becomes "/pool/b.psd", because a relative target starts at the folder holding the link.
  for (int hop = 0; hop < kMaxLinkHops && is_symbolic_link(path); ++hop) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return link;
    path = (target.is_absolute() ? target : path.parent_path() / target).lexically_normal();
  }
  struct stat reached {};
  struct stat spelled {};
  if (::stat(link.c_str(), &reached) != 0) return path;  // a dangling link: nothing to compare
  if (::stat(path.c_str(), &spelled) == 0 && same_file(reached, spelled) && !is_symbolic_link(path)) return path;
  std::error_code ec;
  fs::path real = fs::canonical(link, ec);
  return ec ? path : real;
}

}  // namespace

std::optional<fs::path> app_data_dir() {
  if (const char* v = env_value("LOCALAPPDATA")) return fs::path(v);
  if (const char* v = env_value("XDG_DATA_HOME")) return fs::path(v);
  if (const char* home = env_value("HOME")) return fs::path(home) / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> store_root_file() {
  auto base = app_data_dir();
  if (!base) return std::nullopt;
  return *base / kAppFolder / kSettingsFile;
}

std::optional<fs::path> store_root() {
  StoreRootCache& cache = store_root_cache();
  {
    // This lock ends with the block, before the exclusive one is taken: a thread that still held
    // it could end up waiting for itself.
    std::shared_lock lock(cache.mutex);
    if (cache.loaded) return cache.root;
  }
  // Read without the lock; two threads may both read, and find the same file.
  auto root = read_store_root_setting();
  std::unique_lock lock(cache.mutex);
  cache.loaded = true;
  cache.root = root;
  return root;
}

Status save_store_root(const std::optional<fs::path>& root) {
  if (root && !root->is_absolute()) return relative_store_root(*root);
  const auto file = store_root_file();
  if (!file) return CoreError(CoreError::CorruptIndex, "no application data directory");
  const fs::path folder = file->parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return map_io_error(folder, IoError::from_errno(ec.value()));
  std::string content;
  JsonWriter w(content);
  w.begin_object();
  if (root) {
    w.key("root");
    w.string(root->native());
  }
  w.end_object();
  // Through a temporary file: a torn settings file would read as "no store root" and hide every
  // history kept under it.
  if (auto st = write_atomic(*file, as_bytes(content)); !st) return st;
  StoreRootCache& cache = store_root_cache();
  std::unique_lock lock(cache.mutex);
  // Reached only after a successful write, so a failed save leaves the cached root in force.
  // Emptying the cache instead of storing `root` makes the next call take the value through the
  // same parsing and trimming as the first read.
  cache.loaded = false;
  cache.root.reset();
  return {};
}

Status check_store_root_folder(const fs::path& root) {
  if (!root.is_absolute()) return relative_store_root(root);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    // Kept at once, because building the messages below may change errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return CoreError::io_at(root, IoError::other(std::string(kMissingStoreRoot)));
    return map_io_error(root, IoError::from_errno(err));
  }
  if (!S_ISDIR(st.st_mode)) return CoreError::io_at(root, IoError::other(std::string(kStoreRootNotFolder)));
  // The mode bits do not say whether this process may write there (a privileged user, a read-only
  // mount, access lists): a file made and removed at once does.
  static std::atomic<unsigned> probes{0};
  const fs::path probe =
      root / (".ptm-write-probe-" + std::to_string(::getpid()) + "-" + std::to_string(probes.fetch_add(1)));
  // O_EXCL refuses a name that already exists, links included, so the unlink below removes only a
  // file made here.
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return CoreError::io_at(root, IoError::other(std::string(kUnwritableStoreRoot)));
  fd.reset();
  ::unlink(probe.c_str());
  return {};
}

Status ensure_store_root_reachable() {
  // Asked first, since is_folder would test a relative root against the current working folder.
  if (auto st = store_root_is_usable(); !st) return st;
  const auto root = store_root();
  if (root && !is_folder(*root)) return CoreError(CoreError::HistoryUnreachable, *root);
  return {};
}

Status store_root_is_usable() {
  const auto root = store_root();
  if (root && !root->is_absolute()) return relative_store_root(*root);
  return {};
}

fs::path resolve_artwork_path(const fs::path& given) {
  if (given.empty()) return given;
  std::error_code ec;
  const fs::path absolute = fs::absolute(given, ec);
  // Done on the text alone: "/art/x/../a.psd" becomes "/art/a.psd" without a look at x. When the
  // absolute form cannot be had, the given text is normalised as it is.
  const fs::path normal = (ec ? given : absolute).lexically_normal();
  return is_symbolic_link(normal) ? link_target(normal) : normal;
}

// Lower-cases ASCII letters, turns characters outside a-z, 0-9 and "_" into hyphens, and trims the
// ends: "My Art.psd" gives "my-art-" and six digits of the digest. The result names a folder on
// disk, so a change to the slug or to the hashed text would lose sight of existing histories.
std::string repo_folder_name(const fs::path& artwork, std::string_view key_prefix) {
  const std::string name = file_name_text(artwork).value_or(std::string());
  // Only the last extension goes, and a leading dot starts none: "a.tar.gz" leaves "a.tar", ".psd"
  // stays whole.
  const size_t dot = name.rfind('.');
  const std::string_view stem =
      (dot == std::string::npos || dot == 0) ? std::string_view(name) : std::string_view(name).substr(0, dot);

  std::string slug;
  for (size_t i = 0; i < stem.size();) {
    const auto c = static_cast<unsigned char>(stem[i]);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') slug += static_cast<char>(c);
      else if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c - 'A' + 'a');
      else slug += '-';
      ++i;
    } else {
      // One hyphen for the whole character.
      size_t len;
      utf8_code_point_at(stem, i, len);
      slug += '-';
      i += len;
    }
  }
  // The slug is ASCII by now, so the cut cannot split a character; trimming comes after it, so a
  // hyphen left at the cut goes too.
  if (slug.size() > kSlugMax) slug.resize(kSlugMax);
  const size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);

  const ContentHash digest = content_hash(lossy_utf8(key_prefix) + name);
  // A stem such as "---" leaves no slug, and the digest alone has to tell such folders apart; it
  // gets twelve digits instead of six.
  if (slug.empty()) return "doc-" + digest.substr(0, 12);
  return slug + "-" + digest.substr(0, 6);
}

// Under a store root the artwork's folder goes into the digest, which keeps files of one name in
// different folders apart. Beside the artwork the prefix is empty, so a folder moved together with
// its ".ptm" still finds its histories.
fs::path repo_dir_for(const fs::path& artwork) {
  if (const auto root = store_root()) return *root / repo_folder_name(artwork, artwork.parent_path().native());
  return folder_of(artwork) / ".ptm" / repo_folder_name(artwork, "");
}

Result<RepoLocation> locate_repository(const fs::path& artwork) {
  if (auto st = store_root_is_usable(); !st) return std::move(st).error();
  const fs::path repo_dir = repo_dir_for(artwork);
  if (is_plain_file(repo_dir / "config.json")) return RepoLocation{folder_of(artwork), repo_dir};
  if (const auto root = store_root(); root && !is_folder(*root)) return CoreError(CoreError::HistoryUnreachable, *root);
  return CoreError(CoreError::NotTracked, artwork);
}

bool is_tracked(const fs::path& artwork) {
  return store_root_is_usable() && is_plain_file(repo_dir_for(artwork) / "config.json");
}

Result<std::string> doc_relpath(const fs::path& artwork) {
  auto name = file_name_text(artwork);
  if (!name) return CoreError(CoreError::UnsafePath, display_path(artwork));
  for (char& c : *name)
    if (c == '\\') c = '/';
  return std::move(*name);
}

void mark_history_folder(const fs::path& folder) {
  const fs::path readme = folder / "README.txt";
  struct stat st {};
  // lstat sees a dangling link too, so the write does not go through one. The result is dropped
  // because the text only informs the user.
  if (::lstat(readme.c_str(), &st) != 0) (void)write_file_in_place(readme, as_bytes(kReadme));
}

bool is_transient_repo_file(std::string_view rel) {
  // `rel` is taken from the repository folder, with "/" between its parts. The slash in "cache/"
  // keeps a file such as "cached.json" from matching, while "ptm.lock" matches any name that
  // begins with it.
  return rel.starts_with("cache/") || rel.starts_with("trash/") || rel.starts_with("ptm.lock") ||
         rel == "worktree.json" || rel.ends_with(".tmp") || rel.ends_with(".ptmtmp");
}

}  // namespace ptm
