// Several ptm runs (and the desktop commands through the driver) on one repository at once:
// writers exclude each other with the busy message, readers always answer with whole records, and
// every version and set-aside entry that a run reported is in the history afterwards and rebuilds
// to a whole document.

#include <regex>

#include "reliability/reliability_support.h"
#include "versions/branch_ops.h"

namespace ptm::test {
namespace {

// A failure message prints the role as its number, counted from zero in this order, so "role 3" is
// Switch. Inserting a value in the middle changes what the printed numbers mean.
enum class Role { Commit, DriverCommit, Stash, Switch, Status, Check, Branches, StashList, DriverListCommits, DriverListBranches };

struct Job {
  Role role;
  // Selects the rules for the result: a writer may be turned away with one of the accepted
  // messages, while a reader has to succeed.
  bool writer;
  std::unique_ptr<ChildProcess> process;
};

// Returns the first value of `key` that is exactly twelve lowercase hex digits, with no space
// around the colon, or an empty string when there is none. The key goes into the pattern
// unescaped, so it must hold no regex characters. Callers store the result unchecked, so an empty
// one is only met by the lookups at the end.
std::string captured(const std::string& json, const std::string& key) {
  std::smatch m;
  const std::regex pattern("\"" + key + "\":\"([0-9a-f]{12})\"");
  return std::regex_search(json, m, pattern) ? m[1].str() : std::string();
}

class ConcurrencyTest : public ReliabilityTest {};

TEST_F(ConcurrencyTest, WritersExcludeEachOtherAndReadersSeeWholeRecords) {
  Scene scene(root_.path() / "work");
  scene.create(story(1));
  scene.commit("first");
  // The switch jobs need a second branch to go to, so it has to exist before the first round.
  auto started = scene.with_repo([](Repository& repo) { return start_branch(repo, "side", std::nullopt); });
  ASSERT_TRUE(started) << core_error_message(started.error());

  std::vector<Document> documents;  // every state a version or an entry may hold
  // Stories 1 to 6 are the same range the rounds draw from. A story put in place outside it would
  // make the final comparison fail for a sound version.
  for (int n = 1; n <= 6; ++n) documents.push_back(document_of(story(n)));

  // Asked once, before the loop. Commands this build lacks are left out of each round instead of
  // failing the test.
  const bool has_switch = ptm_has_command("switch");
  const bool has_check = ptm_has_command("check");
  const bool has_driver_commit = driver_has_command("commit_snapshot");
  const bool has_driver_lists = driver_has_command("list_commits") && driver_has_command("list_branches");
  const std::string art = scene.art_text();
  const std::string path_args = "{\"path\":" + json_string(art) + "}";

  // One generator picks both the story and the starting order, so a seed repeats those choices,
  // though not how the processes interleave.
  std::mt19937_64 random(seed());
  std::vector<std::string> commit_ids, stash_ids;
  int runs = 0, busy = 0, refused_unsaved = 0, nothing = 0;
  const int count = rounds(8);
  // The time limit is looked at only between rounds, so a round that has begun is carried through.
  const auto give_up = std::chrono::steady_clock::now() + loop_budget();
  for (int round = 0; round < count && std::chrono::steady_clock::now() < give_up; ++round) {
    // Done before any process of the round is created. The same story can be drawn twice running,
    // which is one way a commit may find nothing to save.
    scene.put(story(1 + static_cast<int>(random() % 6)));
    std::vector<Job> jobs;
    auto add = [&](Role role, bool writer, std::unique_ptr<ChildProcess> process) {
      jobs.push_back({role, writer, std::move(process)});
    };
    auto ptm = [&](std::vector<std::string> args) { return std::make_unique<ChildProcess>(ptm_program(), args); };
    const std::string message = "round " + std::to_string(round);
    // Two commits and two status runs let a command meet itself as well as the others. These seven
    // jobs become twelve when every optional command is there.
    std::vector<Role> order = {Role::Commit, Role::Commit, Role::Stash, Role::Status, Role::Status, Role::Branches,
                               Role::StashList};
    if (has_switch) order.push_back(Role::Switch);
    if (has_driver_commit) order.push_back(Role::DriverCommit);
    if (has_check) order.push_back(Role::Check);
    if (has_driver_lists) order.insert(order.end(), {Role::DriverListCommits, Role::DriverListBranches});
    std::shuffle(order.begin(), order.end(), random);
    for (Role role : order) {
      switch (role) {
        case Role::Commit: add(role, true, ptm({"commit", "--repo", art, "--message", message, "--author", "Ada"})); break;
        case Role::DriverCommit:
          add(role, true,
              std::make_unique<ChildProcess>(
                  driver_program(), std::vector<std::string>{},
                  driver_request("commit_snapshot", "{\"path\":" + json_string(art) + ",\"message\":" +
                                                        json_string(message) + ",\"author\":\"Cy\"}")));
          break;
        case Role::Stash: add(role, true, ptm({"stash", "--repo", art, "--author", "Bo", "--label", message})); break;
        case Role::Switch:
          // Even rounds ask for "side" and odd ones for "main", so the target changes each round.
          add(role, true, ptm({"switch", "--repo", art, "--branch", round % 2 ? "main" : "side"}));
          break;
        case Role::Status: add(role, false, ptm({"status", "--repo", art})); break;
        case Role::Check: add(role, false, ptm({"check", "--repo", art})); break;
        case Role::Branches: add(role, false, ptm({"branches", "--repo", art})); break;
        case Role::StashList: add(role, false, ptm({"stash-list", "--repo", art})); break;
        case Role::DriverListCommits:
          add(role, false,
              std::make_unique<ChildProcess>(driver_program(), std::vector<std::string>{},
                                             driver_request("list_commits", path_args)));
          break;
        case Role::DriverListBranches:
          add(role, false,
              std::make_unique<ChildProcess>(driver_program(), std::vector<std::string>{},
                                             driver_request("list_branches", path_args)));
          break;
      }
    }
    // Results are collected only after the whole round has been created; finishing each job as it
    // was added would leave nothing to overlap. The loop also waits for all of them before the
    // next round replaces the working file.
    for (Job& job : jobs) {
      const ChildResult run = job.process->finish();
      ++runs;
      const bool driver = job.role == Role::DriverListCommits || job.role == Role::DriverListBranches ||
                          job.role == Role::DriverCommit;
      const std::string where = "round " + std::to_string(round) + ", role " + std::to_string(int(job.role));
      ASSERT_EQ(run.signal, 0) << where << ": " << run.describe();
      if (!job.writer) {
        // Readers take no lock and must never meet a half-written file.
        if (driver) EXPECT_TRUE(driver_ok(run)) << where << ": " << run.describe();
        else EXPECT_TRUE(run.ok() && run.out.rfind("{", 0) == 0) << where << ": " << run.describe();
        // A check can exit normally and still report problems, so its answer is read too.
        if (job.role == Role::Check) {
          EXPECT_NE(run.out.find("\"ok\":true"), std::string::npos) << where << ": " << run.out;
        }
        continue;
      }
      if (job.role == Role::DriverCommit) {
        // The driver is expected to exit normally even when the command is refused. The refusal is
        // in its reply, which is why the two are tested separately.
        EXPECT_TRUE(run.ok()) << where << ": " << run.describe();
        if (driver_ok(run)) {
          commit_ids.push_back(captured(run.out, "id"));
          continue;
        }
        const std::string text = driver_error(run);
        if (is_busy_message(text)) ++busy;
        else if (text == "nothing to commit") ++nothing;
        else ADD_FAILURE() << where << ": unexpected failure " << run.describe();
        continue;
      }
      // A successful switch reports no id to look up later, so it is only counted as a run.
      if (run.ok()) {
        if (job.role == Role::Commit) commit_ids.push_back(captured(run.out, "id"));
        if (job.role == Role::Stash) stash_ids.push_back(captured(run.out, "id"));
        continue;
      }
      const std::string text = error_text(run);
      EXPECT_EQ(run.exit_code, 1) << where << ": " << run.describe();
      // The unsaved-changes message is matched by its beginning, so its remaining text may vary,
      // while "nothing to commit" must match exactly. Any other text fails the test.
      if (is_busy_message(text)) ++busy;
      else if (text == "nothing to commit") ++nothing;
      else if (text.rfind("unsaved changes", 0) == 0) ++refused_unsaved;
      else ADD_FAILURE() << where << ": unexpected failure " << run.describe();
    }
  }

  // Nothing a run reported is lost, and everything rebuilds to one of the documents put in place.
  auto repo = load_repository(scene.art());
  ASSERT_TRUE(repo) << core_error_message(repo.error());
  // The note is dereferenced only when the expectation fails, which is when there is one.
  EXPECT_FALSE(repo->note()) << *repo->note();
  auto report = cpu_pool()->run([&] { return verify_history(*repo, true); });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->problems, std::vector<CheckProblem>{});
  TempDir scratch;
  // Ids from both programs are looked up by id alone, whichever branch was current when the
  // version was saved.
  for (const std::string& id : commit_ids) {
    const std::string content = version_content(*repo, id, scene.doc_path());
    ASSERT_FALSE(content.empty()) << "version " << id << " was reported saved but is not in the history";
    const Document got = rebuilt_document(*repo, scene.doc_path(), content, scratch / "v.kra");
    // Racing jobs leave it open which story a version caught, so any of the six is accepted. A
    // mixture of two stories equals none of them.
    EXPECT_NE(std::find(documents.begin(), documents.end(), got), documents.end()) << id << " " << got.fault;
  }
  for (const std::string& id : stash_ids) {
    const Stash* found = nullptr;
    for (const Stash& stash : repo->stashes().stashes)
      if (stash.id == id) found = &stash;
    ASSERT_NE(found, nullptr) << "set-aside entry " << id << " was reported but is not kept";
    for (const CommittedFile& file : found->files) {
      // An entry's file without content has nothing to rebuild.
      if (!file.content) continue;
      const Document got = rebuilt_document(*repo, file.path, *file.content, scratch / "s.kra");
      EXPECT_NE(std::find(documents.begin(), documents.end(), got), documents.end()) << id << " " << got.fault;
    }
  }
  // These counts are printed, not checked: a run in which no writer was ever refused still passes.
  std::cout << "[ figures  ] " << runs << " runs: " << commit_ids.size() << " versions saved, " << stash_ids.size()
            << " entries set aside, " << busy << " busy refusals, " << nothing << " found nothing to save, "
            << refused_unsaved << " switches refused for unsaved work\n";
}

}  // namespace
}  // namespace ptm::test
