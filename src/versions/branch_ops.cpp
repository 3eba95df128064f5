/*
 * Checks branch names and moves a repository between lines of work by editing its branch table, in
 * which an empty string stands for a tip without a version. Operations that change the shown files
 * first resolve the target to a file set, then require a clean working folder and switch it, and
 * only then edit the table and save the repository. That order matters because the starting file
 * set is taken from the current tip, and because a failed check or switch returns with the table
 * unedited. Starting at the current tip and deleting a branch leave the working folder alone and
 * save just the table.
 */
#include "versions/branch_ops.h"

#include <cstdint>
#include <utility>

#include "foundation/core_error.h"
#include "foundation/utf8.h"
#include "records/branches.h"
#include "versions/worktree_write.h"

namespace ptm {

namespace {

// Compared with the byte length of the trimmed name, so twenty three-byte characters (60) pass and
// twenty-one (63) are refused.
constexpr size_t kMaxBranchNameBytes = 60;
constexpr std::string_view kBranchDeleteOp = "branch_delete";

// One code point of text already known to be valid UTF-8, with its length in bytes.
std::pair<char32_t, size_t> decode_at(std::string_view text, size_t i) {
  // Plain char may be signed; without the cast a lead byte such as 0xC2 could turn negative and
  // pass for ASCII in the comparisons below.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // Bytes C2 A0 give 2 << 6 | 0x20 = 0xA0, the no-break space, with length 2. The following bytes
  // are read without a bounds check, which is why the text must be valid UTF-8.
  if (lead < 0xE0) return {char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  if (lead < 0xF0) return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
  return {char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 |
              (byte(3) & 0x3F),
          4};
}

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Control characters, and the characters that paths and file names reserve.
bool is_forbidden(char32_t c) {
  // Tab and line breaks count as white space too, so they are trimmed at the ends of a name but
  // refused inside it.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, len] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  // The end of the last character that is not white space, found walking forwards, since UTF-8 is
  // decoded from each character's first byte.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    const auto [c, len] = decode_at(text, i);
    i += len;
    // For two spaces, "a b" and one space, begin is 2 and end moves to 3 after "a" and to 5 after
    // "b", so the inner space stays and the last one is cut. Text of white space alone leaves end
    // at begin and yields an empty view.
    if (!is_white_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

CoreError invalid_name(std::string_view reason) { return CoreError(CoreError::InvalidBranchName, std::string(reason)); }

// Moves the working folder and the index from the current tip's files to `to`, once the working
// folder is found clean. Runs before the branch table changes, while the current branch still names
// what the working folder shows.
Status switch_from_current_tip(Repository& repo, const VersionState& to) {
  // What the clean check saw of the file is handed on to the switch, which ties the replacement to
  // the state that was checked.
  auto seen = require_clean_worktree(repo);
  if (!seen) return std::move(seen).error();
  return switch_worktree(repo, tip_state(repo), to, *seen);
}

}  // namespace

Result<std::string> check_branch_name(std::string_view name) {
  // Must come first, since trimming and the loop below decode without checking.
  if (!is_valid_utf8(name)) return invalid_name(kBranchNameCharacters);
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > kMaxBranchNameBytes) return invalid_name(kBranchNameLength);
  for (size_t i = 0; i < trimmed.size();) {
    const auto [c, len] = decode_at(trimmed, i);
    if (is_forbidden(c)) return invalid_name(kBranchNameCharacters);
    i += len;
  }
  return std::string(trimmed);
}

Result<VersionState> branch_tip_state(const Repository& repo, const std::string& tip) {
  if (tip.empty()) return VersionState{};
  std::optional<VersionState> state = version_state(repo.commits(), tip);
  // The note is consulted only when the rebuild fails, so a handle that lacks part of its history
  // can still reach tips whose file sets can be rebuilt.
  if (state) return std::move(*state);
  if (repo.note()) return CoreError(CoreError::HistoryDamaged, *repo.note());
  return CoreError(CoreError::NoSuchCommit, tip);
}

Status start_branch(Repository& repo, std::string_view name, const std::optional<std::string>& base) {
  auto checked = check_branch_name(name);
  if (!checked) return std::move(checked).error();
  std::string branch = std::move(*checked);
  // Tested with the trimmed name, so "main" with spaces around it collides with an existing
  // "main".
  if (repo.branches().branches.contains(branch)) return CoreError(CoreError::BranchExists, branch);

  if (!base || *base == repo.branches().current) {
    // The new branch starts at the version already checked out: nothing in the working folder, the
    // index or the history changes.
    repo.edit_branches().branches[branch] = current_tip(repo.branches()).value_or(std::string());
    // Moved only after it has served as the table key in the line before.
    repo.edit_branches().current = std::move(branch);
    if (repo.note()) return CoreError(CoreError::HistoryDamaged, *repo.note());
    return save_branches(repo.repo_dir(), repo.edit_branches());
  }

  const auto from = repo.branches().branches.find(*base);
  // A base without a version is refused here, whereas checkout_branch accepts such a branch and
  // switches to an empty file set.
  if (from == repo.branches().branches.end() || from->second.empty()) return CoreError(CoreError::NoSuchBranch, *base);
  const std::string tip = from->second;
  auto to = branch_tip_state(repo, tip);
  if (!to) return std::move(to).error();
  if (auto st = switch_from_current_tip(repo, *to); !st) return st;
  repo.edit_branches().branches[branch] = tip;
  repo.edit_branches().current = std::move(branch);
  return save_repository(repo);
}

Status start_branch_at(Repository& repo, std::string_view name, std::string_view version_id) {
  auto checked = check_branch_name(name);
  if (!checked) return std::move(checked).error();
  std::string branch = std::move(*checked);
  if (repo.branches().branches.contains(branch)) return CoreError(CoreError::BranchExists, branch);
  const std::optional<VersionState> to = version_state(repo.commits(), version_id);
  if (!to) return CoreError(CoreError::NoSuchCommit, std::string(version_id));
  if (auto st = switch_from_current_tip(repo, *to); !st) return st;
  repo.edit_branches().branches[branch] = std::string(version_id);
  repo.edit_branches().current = std::move(branch);
  return save_repository(repo);
}

Status checkout_branch(Repository& repo, std::string_view name) {
  const auto target = repo.branches().branches.find(std::string(name));
  if (target == repo.branches().branches.end()) return CoreError(CoreError::NoSuchBranch, std::string(name));
  // Returns before the clean check, so naming the current branch succeeds even with unsaved
  // changes.
  if (name == repo.branches().current) return {};
  auto to = branch_tip_state(repo, target->second);
  if (!to) return std::move(to).error();
  if (auto st = switch_from_current_tip(repo, *to); !st) return st;
  repo.edit_branches().current = std::string(name);
  return save_repository(repo);
}

Status remove_branch(Repository& repo, std::string_view name) {
  if (name == kMainBranch) return CoreError(CoreError::CannotDeleteMainBranch);
  if (name == repo.branches().current) return CoreError(CoreError::CannotDeleteCurrentBranch);
  const auto found = repo.branches().branches.find(std::string(name));
  if (found == repo.branches().branches.end()) return CoreError(CoreError::NoSuchBranch, std::string(name));
  // Copied because erasing the entry invalidates `found`, and the log line below still needs the
  // tip.
  const std::string removed_tip = found->second;
  repo.edit_branches().branches.erase(found);
  if (repo.note()) return CoreError(CoreError::HistoryDamaged, *repo.note());
  if (auto st = save_branches(repo.repo_dir(), repo.edit_branches()); !st) return st;
  // The deletion is saved; a log that cannot be written does not undo it.
  (void)append_ops_log(repo, kBranchDeleteOp, removed_tip.empty() ? std::nullopt : std::optional(removed_tip),
                       std::nullopt, "deleted \"" + std::string(name) + "\"");
  return {};
}

std::vector<BranchInfo> branch_list(const Repository& repo) {
  std::vector<BranchInfo> out;
  out.reserve(repo.branches().branches.size());
  for (const auto& [name, tip] : repo.branches().branches) {
    // The table's empty string becomes nullopt here, so callers need not know that convention.
    out.push_back(BranchInfo{name, tip.empty() ? std::nullopt : std::optional(tip), name == repo.branches().current});
  }
  return out;
}

}  // namespace ptm
