#pragma once

// What a version is called and what it holds: its id, the full file set it describes, the
// versions it builds on and its number in the current branch's line. Pure reads of a loaded
// history; nothing here writes or caches.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/result.h"
#include "records/commit_record.h"
#include "store/repository.h"

namespace ptm {

// Every file of one version: path to the entry of the version that last wrote it along the
// first-parent line, as that version recorded it. Paths removed and not written again are absent.
using VersionState = std::map<std::string, CommittedFile>;

// The 12-character id of a version: its time stamp, message and comma-joined parents, one line
// each, then the file lines of finish_version_id.
std::string version_id(std::string_view timestamp, std::string_view message, std::span<const std::string> parents,
                       std::span<const CommittedFile> files);

// The header followed by one "{path}:{content or -}" line per file, hashed, cut to 12 characters.
std::string finish_version_id(std::string_view header, std::span<const CommittedFile> files);

// The file set of a version, replaying its first-parent line from the root. None when the id names
// no version, when a first parent is missing, or when the line comes back to a version already on
// it (a hand-edited history). Where two versions share an id, the later one counts.
std::optional<VersionState> version_state(std::span<const Commit> commits, std::string_view id);

// The file set of the current branch's tip; empty when the branch has no version or its line is broken.
VersionState tip_state(const Repository& repo);

// The id and every id reachable from it through any parent, each once (ids naming no version included).
std::unordered_set<std::string> ancestors_of(std::span<const Commit> commits, std::string_view id);

// "Version {n}" with the version's place among those the current tip builds on, in saving order
// from 1; "version {id}" for a version outside that line.
std::string version_label(const Repository& repo, std::string_view id);

// The content id that this very version stored for the path. NoSuchCommit for an unknown id,
// FileNotTracked when the version did not write the path or deleted it.
Result<std::string> file_in_version(const Repository& repo, std::string_view path, std::string_view id);

// The first version in history order with exactly this id, or null.
const Commit* find_commit(std::span<const Commit> commits, std::string_view id);

// The parents of a version saved on top of the given tip.
std::vector<std::string> single_parent(std::string_view id);

}  // namespace ptm
