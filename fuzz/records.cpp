// The JSON records of a repository folder and of a backup, and the lines of the commit log. Every
// reader sees every input: the records share one reader, and a text that one of them accepts is
// a seed for the others.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/json.h"
#include "fuzz_support.h"
#include "records/backup_manifest.h"
#include "records/branches.h"
#include "records/commit_log.h"
#include "records/commit_record.h"
#include "records/record_file.h"
#include "records/repo_records.h"
#include "records/stashes.h"

namespace {

// A record that reads must write, and read back as itself.
template <class T>
void round_trip(const ptm::JsonResult<T>& parsed) {
  if (!parsed) {
    (void)parsed.error().text();
    return;
  }
  auto json = ptm::record_json(*parsed);
  ptm::fuzz::require(json.ok(), "a record that reads can be written");
  auto again = ptm::parse_json<T>(*json);
  ptm::fuzz::require(again.ok(), "a written record reads");
  ptm::fuzz::require(*again == *parsed, "a written record reads as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ptm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(parse_commit(text));
  round_trip(parse_json<Branches>(text));
  round_trip(parse_json<Stashes>(text));
  round_trip(parse_json<Index>(text));
  round_trip(parse_json<Config>(text));
  round_trip(parse_json<DocMeta>(text));
  round_trip(parse_json<Worktree>(text));
  round_trip(parse_backup_manifest(text));

  const CommitLogRead log = parse_commits_log(text);
  for (const Commit& c : log.commits) {
    std::string line;
    commit_json(c, line);
    auto again = parse_commit(line);
    fuzz::require(again.ok() && *again == c, "a logged commit reads as itself");
  }
  return 0;
}
