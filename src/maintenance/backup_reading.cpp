/*
 * Turns a backup archive into data a restore can be decided on: the manifest, a proposed
 * destination for each entry, and the version list of one history. Both the proposals and the
 * version list start from the manifest, which is read through the opening step that refuses
 * repeated entry names, so a lookup by name has one possible answer. An entry's own names are
 * checked before they are used to probe the disk or to search the archive. The streaming reader
 * stands apart from these queries: it hands member bytes to a callback that decides where they go,
 * as the import does when it writes files.
 */
#include "maintenance/backup_reading.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>

#include "foundation/core_error.h"
#include "foundation/files.h"
#include "foundation/utf8.h"
#include "maintenance/backup_export.h"
#include "records/commit_log.h"
#include "records/store_root.h"
#include "versions/version_identity.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

constexpr size_t kEntryBuffer = size_t{1} << 20;
constexpr std::string_view kImplausiblyLarge = "archive entry is implausibly large (possible decompression bomb)";

std::string quote_text(std::string_view text) { return "\"" + lossy_utf8(text) + "\""; }

CoreError unusable(const BackupEntry& entry, std::string_view what) {
  return CoreError(CoreError::CorruptKra, "unusable backup entry " + quote_text(entry.dir) + ": " + std::string(what));
}

// One name of a folder or file, joined onto a base without leaving it.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it and a name with an embedded NUL would pass.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // The base "/" is only a probe: the joined path is dropped, and what counts is whether safe_join
  // accepts the name by its own rules.
  return safe_join("/", name).ok();
}

bool has_kra_extension(std::string_view name) {
  // A bare ".kra" has no stem and is refused, while "a.kra" is the shortest kind of name that
  // passes.
  if (name.size() <= 4) return false;
  std::string ext(name.substr(name.size() - 4));
  // Taking the character as unsigned char matters, because std::tolower is undefined for the
  // negative values a non-ASCII byte can have as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".kra";
}

bool folder_at(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool regular_file_at(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entry's names, with no proposal.
RestorePlanItem unplanned_item(const BackupEntry& entry) {
  RestorePlanItem item;
  item.dir = entry.dir;
  item.relpath = entry.relpath;
  item.original_dir = entry.original_dir;
  return item;
}

RestorePlanItem plan_item(const BackupEntry& entry, const std::optional<std::string>& fallback) {
  RestorePlanItem item = unplanned_item(entry);
  // An entry that names paths export never writes gets no proposal at all.
  if (backup_entry_problem(entry)) return item;
  // The original folder wins over the fallback whenever it still exists.
  if (folder_at(entry.original_dir)) {
    item.original_dir_exists = true;
    item.dest_dir = entry.original_dir;
  } else if (fallback) {
    // Each entry gets its own subfolder of the fallback, so artworks of the same name don't meet
    // there. With fallback "/restore", dir "cats" and relpath "cat.kra", the artwork goes to
    // "/restore/cats/cat.kra".
    if (auto joined = safe_join(*fallback, entry.dir)) item.dest_dir = joined->string();
  }
  if (auto joined = safe_join(item.dest_dir, entry.relpath)) item.dest_path = joined->string();
  if (!item.dest_path.empty()) {
    item.occupied = regular_file_at(item.dest_path);
    item.tracked = is_tracked(item.dest_path);
  }
  return item;
}

}  // namespace

Result<KraArchive> open_backup_archive(const fs::path& path) {
  auto archive = open_kra_archive_file(path);
  if (!archive) return archive;
  std::unordered_set<std::string> names;
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto info = archive->member_info(i);
    if (!info) return std::move(info).error();
    // Names are compared byte for byte, so two that differ only in case both pass here.
    if (!names.insert(info->name).second) {
      return CoreError(CoreError::CorruptKra, "backup holds the entry " + quote_text(info->name) + " twice");
    }
  }
  return archive;
}

Status stream_backup_entry(KraMember& member, const std::function<Status(ByteView)>& sink) {
  const KraMemberInfo& info = member.info();
  // Only compressed members are capped, since a stored one cannot unpack to more than the bytes it
  // takes up in the archive.
  if (info.method != kZipStored && info.size > MAX_MEMBER_BYTES) {
    return CoreError(CoreError::CorruptKra, std::string(kImplausiblyLarge) + ": " + lossy_utf8(info.name));
  }
  // The buffer is left uninitialised, which is fine because only the first *n bytes of a read are
  // handed on.
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kEntryBuffer);
  uint64_t total = 0;
  for (;;) {
    // Never more than one byte past the recorded size is taken: that byte proves the entry lies.
    const uint64_t allowed = info.size - std::min(total, info.size) + 1;
    // For a recorded size of 10 the first read may take 11 bytes. If it yields 10, the next may
    // take 1: getting 0 ends the loop, getting 1 makes the total 11 and fails.
    auto n = member.read(std::span<uint8_t>(buffer.get(), static_cast<size_t>(std::min<uint64_t>(kEntryBuffer, allowed))));
    if (!n) return CoreError(CoreError::CorruptKra, lossy_utf8(info.name) + ": " + core_error_message(n.error()));
    if (*n == 0) break;
    total += *n;
    // Checked before the sink sees the piece, so surplus bytes are never passed on. Earlier pieces
    // already were, so after a failure the caller has to discard its partial output.
    if (total > info.size) {
      return CoreError(CoreError::CorruptKra, lossy_utf8(info.name) + " holds more than the " +
                                                  std::to_string(info.size) + " bytes its directory records");
    }
    // The view points into the buffer that the next read overwrites, so a sink must use or copy
    // the bytes before it returns.
    if (auto st = sink(ByteView(buffer.get(), *n)); !st) return st;
  }
  if (total != info.size) {
    return CoreError(CoreError::CorruptKra, lossy_utf8(info.name) + " holds " + std::to_string(total) + " of the " +
                                                std::to_string(info.size) + " bytes its directory records");
  }
  return {};
}

// Planning, version listing and import all ask this first, so loosening a rule here loosens it for
// the paths all three build.
std::optional<CoreError> backup_entry_problem(const BackupEntry& entry) {
  if (!is_plain_name(entry.dir)) return unusable(entry, "its folder name must be one plain name");
  if (!is_plain_name(entry.relpath) || !has_kra_extension(entry.relpath)) {
    return unusable(entry, "its artwork name " + quote_text(entry.relpath) + " must be a plain file name ending in .kra");
  }
  if (!fs::path(entry.original_dir).is_absolute()) {
    return unusable(entry, "its original folder " + quote_text(entry.original_dir) + " must be a full path");
  }
  return std::nullopt;
}

const BackupEntry* find_backup_entry(const BackupManifest& manifest, std::string_view dir) {
  // The result points into the manifest's own entries, so the manifest must outlive it and its
  // entries must not change meanwhile.
  for (const BackupEntry& entry : manifest.entries)
    if (entry.dir == dir) return &entry;
  return nullptr;
}

Result<BackupManifest> load_backup_manifest(const fs::path& path) {
  auto archive = open_backup_archive(path);
  if (!archive) return std::move(archive).error();
  const auto index = archive->find_member(kBackupManifestName);
  if (!index) return kra_archive_error(kArchiveEntryNotFound);
  auto member = archive->open_member(*index);
  if (!member) return std::move(member).error();
  auto bytes = read_entry_capped(*member);
  if (!bytes) return std::move(bytes).error();
  auto manifest = parse_backup_manifest(as_text(*bytes));
  if (!manifest) return backup_manifest_error(manifest.error().text());
  return std::move(*manifest);
}

Result<std::vector<RestorePlanItem>> build_restore_plan(const fs::path& archive,
                                                        const std::optional<std::string>& fallback) {
  auto manifest = load_backup_manifest(archive);
  if (!manifest) return std::move(manifest).error();
  std::vector<RestorePlanItem> items;
  items.reserve(manifest->entries.size());
  // Import restores the first entry of a dir; a later entry of the same dir would be shown with its
  // own names and destination but restore the first one's artwork there, so it gets no proposal.
  std::unordered_set<std::string_view> dirs;
  for (const BackupEntry& entry : manifest->entries) {
    // The set holds views of the manifest's strings, which stay put during the loop. For dirs "a",
    // "b", "a" the third item carries names only, yet it is still added, so items and entries keep
    // the same positions.
    const bool repeated = !dirs.insert(entry.dir).second;
    items.push_back(repeated ? unplanned_item(entry) : plan_item(entry, fallback));
  }
  return items;
}

Result<std::vector<VersionSummary>> backup_versions(const fs::path& path, std::string_view dir) {
  auto manifest = load_backup_manifest(path);
  if (!manifest) return std::move(manifest).error();
  const BackupEntry* entry = find_backup_entry(*manifest, dir);
  if (!entry) return CoreError(CoreError::CorruptKra, lossy_utf8(dir) + " is not in this backup");
  if (auto problem = backup_entry_problem(*entry)) return std::move(*problem);
  auto archive = open_backup_archive(path);
  if (!archive) return std::move(archive).error();

  const std::string prefix = entry->dir + "/.ptm/";
  std::optional<uint64_t> log_index;
  for (uint64_t i = 0; i < archive->member_count() && !log_index; ++i) {
    auto info = archive->member_info(i);
    if (!info) return std::move(info).error();
    const std::string_view name = info->name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    const size_t slash = rest.find('/');
    // One folder level below the prefix is skipped whatever its name, as extraction does. With
    // prefix "a/.ptm/", "a/.ptm/x/commits.log" matches but "a/.ptm/x/old/commits.log" does not.
    // The first match ends the search.
    if (slash != std::string_view::npos && rest.substr(slash + 1) == "commits.log") log_index = i;
  }
  if (!log_index) return std::vector<VersionSummary>{};
  auto member = archive->open_member(*log_index);
  if (!member) return std::move(member).error();
  auto bytes = read_entry_capped(*member);
  if (!bytes) return std::move(bytes).error();
  const std::vector<Commit> commits = parse_commits_log(as_text(*bytes)).commits;

  // These pointers refer to elements of `commits`, which must stay alive and unchanged until the
  // summaries are made.
  std::vector<const Commit*> chosen;
  if (entry->tip_commit.empty()) {
    for (const Commit& commit : commits) chosen.push_back(&commit);
  } else {
    chosen = collect_backup_commits(commits, ancestors_of(commits, entry->tip_commit));
  }
  return version_summaries(chosen);
}

std::vector<const Commit*> collect_backup_commits(std::span<const Commit> commits,
                                                  const std::unordered_set<std::string>& ids) {
  std::vector<const Commit*> out;
  // Walking the list rather than the set keeps the log's order, which an unordered set lacks. An
  // id without a commit is simply passed over.
  for (const Commit& commit : commits)
    if (ids.contains(commit.id)) out.push_back(&commit);
  return out;
}

std::vector<VersionSummary> version_summaries(std::span<const Commit* const> commits) {
  std::vector<VersionSummary> out;
  out.reserve(commits.size());
  // Commits c1, c2, c3 come out as c3, c2, c1. The pointers are dereferenced unchecked, so none
  // may be null.
  for (auto it = commits.rbegin(); it != commits.rend(); ++it) out.push_back(version_summary_of(**it));
  return out;
}

VersionSummary version_summary_of(const Commit& commit) {
  // The values are matched by position, so their order must follow the struct's declaration; its
  // fields are all strings, and a swapped pair could go unnoticed by the compiler.
  return VersionSummary{commit.id, commit.message, commit.timestamp, commit.author, commit.branch};
}

}  // namespace ptm
