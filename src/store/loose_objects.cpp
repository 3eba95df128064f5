#include "store/loose_objects.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/content_hash.h"
#include "foundation/files.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFullSuffix = ".full";
constexpr std::string_view kPatchSuffix = ".patch";
constexpr size_t kHashLength = 64;

// Anything under the name, a link included (its target is never looked at).
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool is_stored_file_name(std::string_view name) {
  if (name.size() == kHashLength + kFullSuffix.size())
    return name.ends_with(kFullSuffix) && is_content_hash_text(name.substr(0, kHashLength));
  if (name.size() == 2 * kHashLength + 1 + kPatchSuffix.size())
    return name.ends_with(kPatchSuffix) && name[kHashLength] == '.' &&
           is_content_hash_text(name.substr(0, kHashLength)) &&
           is_content_hash_text(name.substr(kHashLength + 1, kHashLength));
  return false;
}

fs::path loose_object_path(const fs::path& objects_dir, std::string_view name) {
  return objects_dir / std::string(name.substr(0, 2)) / std::string(name);
}

Status write_loose_object(const fs::path& objects_dir, std::string_view name, ByteView bytes) {
  if (!is_stored_file_name(name)) return CoreError(CoreError::UnsafePath, std::string(name));
  const fs::path path = loose_object_path(objects_dir, name);
  if (path_exists(path)) {
    // A link or a folder under an object's name is no stored object: the store fails naming it
    // rather than taking it for the content (and leaves it for the check to report).
    auto existing = open_regular_file(path);
    if (!existing) return std::move(existing).error();
    return {};
  }

  const fs::path folder = path.parent_path();
  std::error_code ec;
  const bool created = fs::create_directories(folder, ec);
  if (ec) return map_io_error(folder, IoError::from_errno(ec.value()));
  if (created) sync_folder(objects_dir);

  fs::path tmp = path;
  tmp += ".tmp";
  if (auto st = write_file_synced(tmp, bytes); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (auto renamed = rename_no_replace_with_retry(tmp, path); !renamed) {
    ::unlink(tmp.c_str());
    // Someone put the file there meanwhile; an existing file is left as it is.
    if (renamed.error().kind() == IoError::Kind::AlreadyExists) return {};
    return map_io_error(path, std::move(renamed).error());
  }
  sync_folder(folder);
  return {};
}

bool object_file_exists(Repository& repo, std::string_view name) {
  if (!is_stored_file_name(name)) return false;
  const auto index = repo.objects().packs().pack_index(repo.objects().objects_dir());
  if (index->contains(name)) return true;
  return path_exists(loose_object_path(repo.objects().objects_dir(), name));
}

Result<Bytes> read_object_file(Repository& repo, std::string_view name) {
  if (!is_stored_file_name(name)) return CoreError(CoreError::ObjectMissing, std::string(name));
  const auto index = repo.objects().packs().pack_index(repo.objects().objects_dir());
  if (const auto it = index->find(name); it != index->end()) {
    auto packed = read_pack_entry(it->second);
    // An entry cut short in its pack may still exist loose.
    if (packed || !packed.error().is(CoreError::ObjectMissing)) return packed;
  }
  auto loose = read_regular_file(loose_object_path(repo.objects().objects_dir(), name));
  if (!loose && loose.error().io_error() && loose.error().io_error()->not_found())
    return CoreError(CoreError::ObjectMissing, std::string(name));
  return loose;
}

}  // namespace ptm
