/*
 * Collects damage in a loaded repository into one CheckReport, which the helpers append to in
 * turn. The branch and parent checks use the commits already in memory, while the log check reads
 * commits.log again from disk. A lenient history walk then supplies the live object versions,
 * which are placed in their chains, looked up on disk and, in a scrub, rebuilt. Chain files and
 * packs are found by listing their folders, so they are checked whether or not a live version
 * needs them. Only a failed log read or a failed walk ends the run without a report.
 */
#include "versions/history_verify.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "foundation/files.h"
#include "foundation/unique_fd.h"
#include "records/chain_shard_file.h"
#include "records/commit_record.h"
#include "store/chain_cache.h"
#include "store/loose_objects.h"
#include "store/object_reader.h"
#include "store/pack_file.h"
#include "store/working_scan.h"
#include "versions/history_check.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

// Looked for anywhere in a file name, since more text follows the dash.
constexpr std::string_view kKeptAsideMarker = ".bin.corrupt-";

// Takes the kind as a view and copies it, so the problem owns both of its strings.
void add(CheckReport& report, std::string_view kind, std::string detail) {
  report.problems.push_back(CheckProblem{std::string(kind), std::move(detail)});
}

// Compares ids in memory and reads no file. Parents are checked for every loaded commit, including
// those that no branch reaches.
void check_tips_and_parents(const Repository& repo, CheckReport& report) {
  // Holds views rather than copies, so the commits must not change while the set is in use.
  std::unordered_set<std::string_view> known;
  known.reserve(repo.commits().size());
  for (const Commit& commit : repo.commits()) known.insert(commit.id);
  for (const auto& [name, tip] : repo.branches().branches) {
    // An empty tip names no version and is passed over; only a tip that holds an unknown id is a
    // problem.
    if (!tip.empty() && !known.contains(tip)) {
      add(report, kDanglingTip, "branch '" + name + "' points at unknown version " + tip);
    }
  }
  // Reported under the same kind as a bad tip, although here the branch name itself is missing
  // from the table.
  if (!repo.branches().branches.contains(repo.branches().current)) {
    add(report, kDanglingTip, "current branch '" + repo.branches().current + "' does not exist");
  }
  for (const Commit& commit : repo.commits()) {
    for (const std::string& parent : commit.parents) {
      if (!known.contains(parent)) {
        add(report, kMissingParent,
            "version " + commit.id + " builds on " + parent + ", which the history doesn't have");
      }
    }
  }
}

// Every line of commits.log as it stands, including the blank and torn lines that loading passes
// over; a version naming a path the repository does not track is as unusable as an unreadable one.
Status check_log_lines(const Repository& repo, CheckReport& report) {
  const fs::path log = repo.repo_dir() / "commits.log";
  // A log that is absent or not a regular file gives no problem and no error; only a failed read
  // of a regular file does.
  if (!is_regular_no_follow(log)) return {};
  auto bytes = read_regular_file(log);
  if (!bytes) return std::move(bytes).error();
  std::string_view rest = as_text(*bytes);
  for (uint64_t number = 1; !rest.empty(); ++number) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a newline is still checked: find gives npos, substr takes the whole
    // remainder, and the emptied rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    const auto commit = parse_commit(line);
    if (!commit || !names_tracked_paths(repo, *commit)) {
      add(report, kBadLogLine, "commits.log line " + std::to_string(number) + " is unreadable");
    }
  }
  return {};
}

// A live pair with its place in its key's chain; none when the chain lacks it.
struct PlacedRef {
  // Both pointers lead into the HistoryWalk, so it must outlive this value and its sets and chains
  // must stay unchanged. The version and position are set together or not at all.
  const ObjectRef* ref = nullptr;
  const ObjectVersion* version = nullptr;
  std::optional<size_t> position;
};

// Oldest first within each key, so a scrub's read cache holds the base of the next patch.
std::vector<PlacedRef> place_in_chains(const HistoryWalk& walk) {
  std::vector<PlacedRef> out;
  out.reserve(walk.live_objects.size());
  for (const ObjectRef& ref : walk.live_objects) {
    // Starts as not found and stays so when the key has no chain or the chain lacks the hash;
    // check_objects turns that into a problem.
    PlacedRef placed{&ref, nullptr, std::nullopt};
    const auto chain = walk.chains.find(ref.first);
    if (chain != walk.chains.end()) {
      const auto found = std::find_if(chain->second.begin(), chain->second.end(),
                                      [&](const ObjectVersion& v) { return v.hash == ref.second; });
      if (found != chain->second.end()) {
        placed.version = &*found;
        placed.position = static_cast<size_t>(found - chain->second.begin());
      }
    }
    out.push_back(placed);
  }
  // An empty optional sorts before any value, so places 2, none and 0 of one key come out as none,
  // 0, 2. The hash settles the order of pairs that have no place.
  std::sort(out.begin(), out.end(), [](const PlacedRef& a, const PlacedRef& b) {
    if (a.ref->first != b.ref->first) return a.ref->first < b.ref->first;
    if (a.position != b.position) return a.position < b.position;  // none before any place
    return a.ref->second < b.ref->second;
  });
  return out;
}

// Each live pair goes through up to three stages: a place in its chain, a file on disk and, in a
// scrub, a rebuild. A failure at one stage adds one problem and skips the later stages for that
// pair.
void check_objects(Repository& repo, const HistoryWalk& walk, bool scrub, CheckReport& report) {
  // Stays alive for the whole loop so that the reads below run under the chosen setting, which is
  // restored when the function returns.
  const VerifyScope verify(repo.objects(), scrub);
  // Shared by all pairs, which is what makes the oldest-first order pay off.
  RebuiltCache cache;
  for (const PlacedRef& placed : place_in_chains(walk)) {
    const auto& [key, hash] = *placed.ref;
    if (!placed.version) {
      add(report, kBrokenChain, "no stored version for " + key + "@" + hash);
      continue;
    }
    const std::string name = stored_file_name(*placed.version);
    // Counted before the file lookup, so a version whose file is missing still counts as checked,
    // while one without a place in its chain does not.
    ++report.objects_checked;
    if (!object_file_exists(repo, name)) {
      add(report, kMissingObject, name + " (needed by " + key + ")");
      continue;
    }
    if (!scrub) continue;
    auto rebuilt = read_object_cached(repo, key, hash, cache);
    if (rebuilt) {
      ++report.versions_scrubbed;
    } else if (rebuilt.error().is(CoreError::CorruptObject)) {
      // This error's text is used as it stands; other errors get the key and hash put in front so
      // that the report says which version failed.
      add(report, kCorruptContent, rebuilt.error().text());
    } else {
      add(report, kCorruptContent, key + "@" + hash + ": " + core_error_message(rebuilt.error()));
    }
  }
}

// The names of a folder's entries; empty when it cannot be listed, entries that fail are skipped.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error while stepping ends the listing, and the names gathered so far are still returned.
    if (ec) break;
    out.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the files be visited in the same order on
  // each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Decodes each chain file from disk instead of relying on the chains the walk holds. A folder that
// can't be listed yields no names and so no problem.
void check_chain_files(const Repository& repo, CheckReport& report) {
  const fs::path folder = repo.objects().chains().chains_dir();
  for (const std::string& name : entry_names(folder)) {
    // Tested before the extension, because a name like "x.bin.corrupt-1" has the extension
    // ".corrupt-1" and would otherwise be passed over in silence.
    if (name.find(kKeptAsideMarker) != std::string::npos) {
      add(report, kBadChains,
          name + " couldn't be decoded and was kept aside; the versions it recorded can't be rebuilt from it");
    } else if (fs::path(name).extension() == ".bin" && !decode_shard_file(folder / name)) {
      add(report, kBadChains, name + " is unreadable");
    }
  }
}

void check_packs(const Repository& repo, CheckReport& report) {
  const fs::path folder = pack_folder(repo.objects().objects_dir());
  for (const std::string& name : entry_names(folder)) {
    if (fs::path(name).extension() != ".pack") continue;
    const auto fd = open_regular_file(folder / name);
    // The descriptor is tested first, so open_pack runs only on a file that did open. Either
    // failure gives the same report line.
    if (!fd || !open_pack(fd->get())) add(report, kBadPack, name + " is unreadable");
  }
}

}  // namespace

// The walk has to come before check_objects, which works from its live objects and chains. The
// other checks don't depend on each other, and the final sort makes the order of problems
// independent of the order of checks.
Result<CheckReport> verify_history(Repository& repo, bool scrub) {
  CheckReport report;
  report.scrub_performed = scrub;
  check_tips_and_parents(repo, report);
  if (auto st = check_log_lines(repo, report); !st) return std::move(st).error();
  // Lenient, so manifests that don't load come back as a list and become problems below, instead
  // of stopping the check at the first one.
  auto walk = check_history(repo, true);
  if (!walk) return std::move(walk).error();
  for (const auto& [path, message] : walk->manifest_problems) add(report, kBrokenChain, path + ": " + message);
  check_objects(repo, *walk, scrub, report);
  check_chain_files(repo, report);
  check_packs(repo, report);
  // Uses the member-wise comparison of CheckProblem, so problems of one kind stand together.
  std::sort(report.problems.begin(), report.problems.end());
  // Includes reached ids that the history lacks, so it can exceed the number of commits that could
  // be loaded.
  report.commits_checked = walk->live_commits.size();
  return report;
}

}  // namespace ptm
