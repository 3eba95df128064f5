/*
 * Derives everything from the list of commits: ids by hashing a fixed text, file sets by walking
 * first parents back to the root and replaying them forward, and ancestry by following all
 * parents. The two walks share a temporary id lookup in which the last record of an id wins, while
 * find_commit returns the first. tip_state and version_label start from the current branch's tip
 * and build on those walks.
 */
#include "versions/version_identity.h"

#include <unordered_map>

#include "foundation/content_hash.h"
#include "records/file_status.h"

namespace ptm {

namespace {

constexpr size_t kVersionIdLength = 12;

// Id to version over the whole list; a later record of one id replaces an earlier one.
using CommitLookup = std::unordered_map<std::string_view, const Commit*>;

// Keys and pointers refer into the given commits, so the lookup is valid only while that list
// stays alive and unchanged.
CommitLookup lookup_by_id(std::span<const Commit> commits) {
  CommitLookup lookup;
  lookup.reserve(commits.size());
  for (const Commit& commit : commits) lookup.insert_or_assign(commit.id, &commit);
  return lookup;
}

const Commit* find_in(const CommitLookup& lookup, std::string_view id) {
  const auto found = lookup.find(id);
  return found == lookup.end() ? nullptr : found->second;
}

}  // namespace

std::string version_id(std::string_view timestamp, std::string_view message, std::span<const std::string> parents,
                       std::span<const CommittedFile> files) {
  std::string header;
  header.append(timestamp).push_back('\n');
  header.append(message).push_back('\n');
  // With time T, message M and parents a and b, the header is T, M and "a,b" on three lines. A
  // version without parents still gets the third line, left empty.
  for (size_t i = 0; i < parents.size(); ++i) {
    if (i > 0) header.push_back(',');
    header.append(parents[i]);
  }
  header.push_back('\n');
  return finish_version_id(header, files);
}

std::string finish_version_id(std::string_view header, std::span<const CommittedFile> files) {
  std::string text(header);
  for (const CommittedFile& file : files) {
    text.append(file.path).push_back(':');
    // The dash stands for a file without content, so deleting a path and storing it give different
    // ids. The order of files matters as well, since the lines are hashed as they come.
    text.append(file.content ? std::string_view(*file.content) : std::string_view("-"));
    text.push_back('\n');
  }
  return content_hash(text).substr(0, kVersionIdLength);
}

std::optional<VersionState> version_state(std::span<const Commit> commits, std::string_view id) {
  const CommitLookup lookup = lookup_by_id(commits);
  const Commit* version = find_in(lookup, id);
  if (!version) return std::nullopt;

  // A history written by this system cannot loop (an id is a digest over its parents' ids), but a
  // hand-edited one can; coming back to a version already on the line means there is no state.
  std::vector<const Commit*> line{version};
  // Holds the records already on the line. If A names B as first parent and B names A, the line
  // grows to A, B, and the second insert of A fails, which ends the walk instead of looping.
  std::unordered_set<const Commit*> seen{version};
  while (!line.back()->parents.empty()) {
    const Commit* parent = find_in(lookup, line.back()->parents.front());
    if (!parent || !seen.insert(parent).second) return std::nullopt;
    line.push_back(parent);
  }

  VersionState state;
  // Runs from the root to the version, so later entries replace earlier ones. A path added in the
  // first version, deleted in the second and added again in the third ends with the third's entry.
  for (auto it = line.rbegin(); it != line.rend(); ++it) {
    for (const CommittedFile& file : (*it)->files) {
      if (has_status(file.status, FileStatus::Deleted)) state.erase(file.path);
      else state.insert_or_assign(file.path, file);
    }
  }
  return state;
}

VersionState tip_state(const Repository& repo) {
  const std::optional<std::string> tip = current_tip(repo.branches());
  if (!tip) return {};
  // A broken line becomes an empty state here; callers that must tell the two apart need
  // version_state.
  return version_state(repo.commits(), *tip).value_or(VersionState{});
}

std::unordered_set<std::string> ancestors_of(std::span<const Commit> commits, std::string_view id) {
  const CommitLookup lookup = lookup_by_id(commits);
  std::unordered_set<std::string> reached;
  std::vector<std::string_view> pending{id};
  while (!pending.empty()) {
    const std::string_view next = pending.back();
    pending.pop_back();
    // An id reached by two routes is expanded once, which also ends the walk on a looping history.
    if (!reached.emplace(next).second) continue;
    if (const Commit* version = find_in(lookup, next)) {
      for (const std::string& parent : version->parents) pending.push_back(parent);
    }
  }
  return reached;
}

std::string version_label(const Repository& repo, std::string_view id) {
  if (const std::optional<std::string> tip = current_tip(repo.branches())) {
    const std::unordered_set<std::string> line = ancestors_of(repo.commits(), *tip);
    uint64_t counted = 0;
    for (const Commit& commit : repo.commits()) {
      // Versions off the tip's line use up no number. With A, B, C saved in that order and B on
      // another branch, C is "Version 2".
      if (!line.contains(commit.id)) continue;
      if (commit.id == id) return "Version " + std::to_string(counted + 1);
      ++counted;
    }
  }
  return "version " + std::string(id);
}

Result<std::string> file_in_version(const Repository& repo, std::string_view path, std::string_view id) {
  const Commit* version = find_commit(repo.commits(), id);
  if (!version) return CoreError(CoreError::NoSuchCommit, std::string(id));
  for (const CommittedFile& file : version->files) {
    if (file.path != path) continue;
    if (!file.content) return CoreError(CoreError::FileNotTracked, std::string(path) + " (deleted in this commit)");
    return *file.content;
  }
  return CoreError(CoreError::FileNotTracked, std::string(path));
}

// The pointer refers into the given list and is not valid after that list is changed.
const Commit* find_commit(std::span<const Commit> commits, std::string_view id) {
  for (const Commit& commit : commits) {
    if (commit.id == id) return &commit;
  }
  return nullptr;
}

std::vector<std::string> single_parent(std::string_view id) { return {std::string(id)}; }

}  // namespace ptm
