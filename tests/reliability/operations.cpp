/*
 * Lists the history-writing commands the reliability tests run and interrupt, and judges what a
 * run left behind. A row's prepare function builds the repository and fills a Baseline with
 * version ids, documents and any stash id; args reads these, so prepare must come before start.
 * Afterwards sound_state turns the same Baseline into expectations for soundness_problems, while
 * lost_work looks for set-aside work that is in neither the working file nor an entry.
 */
#include "reliability/operations.h"

#include "versions/branch_ops.h"
#include "versions/stash.h"
#include "versions/undo.h"

namespace ptm::test {
namespace {

// Appending keeps base.versions in saving order, which the table relies on: rollback takes front()
// as its target and undo lets back() vanish.
void record(Scene& scene, Baseline& base, const std::filesystem::path& doc, const std::string& message) {
  scene.put(doc);
  const std::string id = scene.commit(message);
  base.versions.push_back({id, document_of(doc)});
}

// main: v1, v2; v3 in the working file, unsaved.
void two_versions_and_work(Scene& scene, Baseline& base) {
  scene.create(story(1));
  record(scene, base, story(1), "first");
  record(scene, base, story(2), "painted");
  scene.put(story(3));
}

// main: v1, v2, nothing unsaved.
void two_versions(Scene& scene, Baseline& base) {
  scene.create(story(1));
  record(scene, base, story(1), "first");
  record(scene, base, story(2), "painted");
}

// main: v1, v2, v3, nothing unsaved.
void three_versions(Scene& scene, Baseline& base) {
  two_versions(scene, base);
  record(scene, base, story(3), "highlights");
}

// main: v1, v2; side: v1, v3; main current, nothing unsaved.
void two_branches(Scene& scene, Baseline& base) {
  scene.create(story(1));
  record(scene, base, story(1), "first");
  // start_branch also makes side current, so story 3 is saved there and main must be checked out
  // again before story 2. base.versions ends up as stories 1, 3, 2.
  auto started = scene.with_repo([](Repository& repo) { return start_branch(repo, "side", std::nullopt); });
  ASSERT_TRUE(started) << core_error_message(started.error());
  record(scene, base, story(3), "highlights");
  auto back = scene.with_repo([](Repository& repo) { return checkout_branch(repo, "main"); });
  ASSERT_TRUE(back) << core_error_message(back.error());
  record(scene, base, story(2), "painted");
}

// main: v1, v2; v3 set aside, so the working file holds v2.
void work_set_aside(Scene& scene, Baseline& base) {
  two_versions_and_work(scene, base);
  auto stash = scene.with_repo([](Repository& repo) { return save_stash(repo, "wip", "Ada", std::nullopt); });
  ASSERT_TRUE(stash) << core_error_message(stash.error());
  base.stash_id = stash->id;
}

// main: v1, v2 and set-aside work; side: v1, v3; v4 saved on main and undone, so a cleanup has
// versions and objects to drop and set-aside work and two branches to keep.
void history_to_clean(Scene& scene, Baseline& base) {
  two_branches(scene, base);
  scene.put(story(4));
  auto stash = scene.with_repo([](Repository& repo) { return save_stash(repo, "wip", "Ada", std::nullopt); });
  ASSERT_TRUE(stash) << core_error_message(stash.error());
  base.stash_id = stash->id;
  scene.put(story(5));
  // Saved without record(), so this version is not in base.versions and sound_state does not
  // demand it once the cleanup has dropped it.
  scene.commit("undone");
  auto undone = scene.with_repo([](Repository& repo) { return undo_commit(repo); });
  ASSERT_TRUE(undone) << core_error_message(undone.error());
  scene.put(story(2));
}

// Wraps the fields in braces as a single element, because start() hands only list[0] to the
// driver: "path":"a" becomes {"path":"a"}.
std::vector<std::string> driver_args(const std::string& fields) { return {"{" + fields + "}"}; }

// Story 3 is the unsaved work two_versions_and_work leaves, so it is what stash sets aside and
// stash-pop brings back. The cleanup scene sets story 4 aside instead.
const Document& set_aside_document() {
  static const Document doc = document_of(story(3));
  return doc;
}

}  // namespace

// The argument functions capture nothing and read Scene and Baseline only when called, so one
// shared table serves every test. No prepare function sets base.working; the caller fills it
// before sound_state or lost_work needs it.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> list = {
      {"commit", false, "commit", two_versions_and_work,
       [](const Scene& s, const Baseline&) {
         return std::vector<std::string>{"commit", "--repo", s.art_text(), "--message", "highlights", "--author", "Ada"};
       },
       false, {"nothing to commit"}},
      {"switch", false, "switch", two_branches,
       [](const Scene& s, const Baseline&) {
         return std::vector<std::string>{"switch", "--repo", s.art_text(), "--branch", "side"};
       },
       // Killed after the working file was written but before the repository was saved: the working
       // file holds the new content and reads as an unsaved change (also for roll back and merge).
       false, {"unsaved changes"}},
      {"discard", false, "discard", two_versions_and_work,
       [](const Scene& s, const Baseline&) { return std::vector<std::string>{"discard", "--repo", s.art_text()}; }, false,
       {"nothing to commit"}},
      {"stash", false, "stash", two_versions_and_work,
       [](const Scene& s, const Baseline&) {
         return std::vector<std::string>{"stash", "--repo", s.art_text(), "--author", "Ada", "--label", "wip"};
       },
       false, {"nothing to commit"}},
      {"stash-pop", false, "stash-pop", work_set_aside,
       [](const Scene& s, const Baseline& b) {
         return std::vector<std::string>{"stash-pop", "--repo", s.art_text(), "--id", b.stash_id};
       },
       false, {"no such stash"}},
      {"undo", true, "undo_last_commit", two_versions,
       [](const Scene& s, const Baseline&) { return driver_args("\"path\":" + json_string(s.art_text())); }, true,
       {"cannot undo"}},
      {"rollback", true, "rollback_to_commit", three_versions,
       [](const Scene& s, const Baseline& b) {
         return driver_args("\"path\":" + json_string(s.art_text()) + ",\"commitId\":" + json_string(b.versions.front().id) +
                            ",\"author\":\"Ada\"");
       },
       false, {"already at this version", "unsaved changes"}},
      {"merge", true, "merge_branch", two_branches,
       [](const Scene& s, const Baseline&) {
         return driver_args("\"path\":" + json_string(s.art_text()) + ",\"source\":\"side\",\"author\":\"Ada\"");
       },
       false, {"nothing to merge", "unsaved changes"}},
      {"cleanup", true, "test_cleanup", history_to_clean,
       [](const Scene& s, const Baseline&) { return driver_args("\"path\":" + json_string(s.art_text())); }, false,
       {}},
  };
  return list;
}

bool Operation::available() const { return through_driver ? driver_has_command(command) : ptm_has_command(command); }

// Hands the child back without calling finish(), so the caller can still interrupt the run. A
// driver row's args must return at least one element, or list[0] is out of range.
std::unique_ptr<ChildProcess> Operation::start(const Scene& scene, const Baseline& base) const {
  const auto list = args(scene, base);
  if (through_driver)
    return std::make_unique<ChildProcess>(driver_program(), std::vector<std::string>{}, driver_request(command, list[0]));
  return std::make_unique<ChildProcess>(ptm_program(), list);
}

// A driver run must also have printed its ok reply; a successful exit alone does not show that the
// request was carried out.
bool Operation::succeeded(const ChildResult& run) const { return through_driver ? run.ok() && driver_ok(run) : run.ok(); }

std::string Operation::failure(const ChildResult& run) const { return through_driver ? driver_error(run) : error_text(run); }

SoundState Operation::sound_state(const Baseline& base, const Document& after) const {
  SoundState want;
  want.versions = base.versions;
  // For undo this is story 2, the newer of two versions. A run killed early may still have it, so
  // it may vanish but need not; back() requires at least one recorded version.
  if (removes_last_version) want.may_vanish = {base.versions.back().id};
  // Saving a version never writes the working file.
  want.working = command == "commit" ? std::vector<Document>{base.working} : std::vector<Document>{base.working, after};
  return want;
}

std::vector<std::string> Operation::lost_work(Scene& scene, const Baseline& base, const Document& after) const {
  std::vector<std::string> out;
  // Compares command, not name: the cleanup row's command is test_cleanup. The other rows prepare
  // no set-aside work, so they have none to lose.
  if (command != "stash" && command != "stash-pop" && command != "test_cleanup") return out;
  auto repo = load_repository(scene.art());
  if (!repo) return out;  // the soundness check reports it
  if (command == "test_cleanup") {
    // Cleanup keeps set-aside work whole: the entry is there and rebuilds to what was set aside.
    TempDir scratch;
    static const Document aside = document_of(story(4));
    // Matching the id is not enough: an entry may still be listed while objects it needs were
    // dropped, so its content must also rebuild to story 4.
    for (const Stash& stash : repo->stashes().stashes)
      if (stash.id == base.stash_id)
        for (const CommittedFile& file : stash.files)
          if (file.path == scene.doc_path() && file.content &&
              rebuilt_document(*repo, file.path, *file.content, scratch / "aside.kra") == aside)
            return out;
    out.push_back("the set-aside entry is gone or no longer rebuilds");
    return out;
  }
  const Document now = document_of(scene.art());
  TempDir scratch;
  bool held = false;  // some entry still holds the set-aside document
  // Any entry counts, whatever its id, since base does not know the id a stash run gives its new
  // entry.
  for (const Stash& stash : repo->stashes().stashes)
    for (const CommittedFile& file : stash.files)
      if (file.path == scene.doc_path() && file.content &&
          rebuilt_document(*repo, file.path, *file.content, scratch / "aside.kra") == set_aside_document())
        held = true;
  // A stash killed while the file still holds story 3 has lost nothing; once the file reads story
  // 2, an entry must hold story 3. An unreadable file equals nothing here and is left to the
  // soundness check.
  if (command == "stash" && now == after && !held) out.push_back("the working file was put back but no entry holds the work");
  // The reverse case: the file still holds story 2, so story 3 has not arrived and its entry must
  // remain.
  if (command == "stash-pop" && now == base.working && !held)
    out.push_back("the entry is gone but its work is not in the working file");
  return out;
}

}  // namespace ptm::test
