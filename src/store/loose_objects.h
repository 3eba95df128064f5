#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "store/repository.h"

namespace ptm {

// Every stored version lives in one stored file, named "{hash}.full" (one zstd frame of the content)
// or "{hash}.{base}.patch" (a binary patch from the base version's content), either loose under
// objects/{first two characters}/ or as an entry of a pack. The names come from chain records, which
// an import or damage may have filled with anything, so only names of exactly these two forms, with
// 64 lower-case hexadecimal digits per hash, are ever turned into paths.

// True for "{64 hex}.full" and "{64 hex}.{64 hex}.patch".
bool is_stored_file_name(std::string_view name);

// objects_dir / {first two characters of name} / name. Only for names that is_stored_file_name accepts.
std::filesystem::path loose_object_path(const std::filesystem::path& objects_dir, std::string_view name);

// Writes one loose file unless a file of that name is there already, whatever that file holds. The
// bytes go to "{name}.tmp" beside it first and are moved into place without replacing anything, so a
// reader sees the whole file or none. Errors: UnsafePath for a name that is not a stored file name;
// PermissionDenied or IoAt naming the folder, the temporary file or the final path. A failed write
// leaves neither the temporary nor the final file.
Status write_loose_object(const std::filesystem::path& objects_dir, std::string_view name, ByteView bytes);

// True when the name is in the repository's pack index or its loose path exists (even as a folder);
// false on any error and for names that are not stored file names.
bool object_file_exists(Repository& repo, std::string_view name);

// The stored file's bytes: the pack entry when the name is packed, unless that entry runs past the end
// of its pack, else the loose file. ObjectMissing with the name alone when it is found nowhere (or is
// not a stored file name); PermissionDenied or IoAt with the loose path for other read failures; the
// pack's own error for a pack entry that fails otherwise.
Result<Bytes> read_object_file(Repository& repo, std::string_view name);

}  // namespace ptm
