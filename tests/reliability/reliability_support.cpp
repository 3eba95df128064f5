/*
 * Saves versions for the test scenes and checks a repository against an expected state.
 * soundness_problems loads it, verifies its history, then takes each known version through
 * version_content and rebuilt_document to compare documents, and last looks at the working file
 * and the ptm check. Problems are collected as text, so one call can report several.
 */
#include "reliability/reliability_support.h"

#include <algorithm>

#include "versions/commit.h"

namespace ptm::test {

// A failed save is recorded as a test failure but does not stop the test; the caller then gets an
// empty id.
std::string Scene::commit(const std::string& message) {
  auto made = with_repo([&](Repository& repo) { return commit_changes(repo, message, "Ada", std::nullopt, std::nullopt); });
  EXPECT_TRUE(made) << core_error_message(made.error());
  return made ? made->id : std::string();
}

std::string version_content(const Repository& repo, const std::string& id, const std::string& doc_path) {
  // When the version's full state can be worked out, its answer is final: a path that is absent or
  // has no content gives an empty id without trying the fallback below.
  if (const auto state = version_state(repo.commits(), id)) {
    auto it = state->find(doc_path);
    return it == state->end() || !it->second.content ? std::string() : *it->second.content;
  }
  // A version whose earlier versions are gone still names what it stored itself.
  const Commit* commit = find_commit(repo.commits(), id);
  if (!commit) return {};
  for (const CommittedFile& file : commit->files)
    if (file.path == doc_path && file.content) return *file.content;
  return {};
}

Document rebuilt_document(Repository& repo, const std::string& doc_path, const std::string& content_id,
                          const std::filesystem::path& scratch) {
  auto written = cpu_pool()->run([&] { return restore_kra_atomically(scratch, repo, doc_path, content_id); });
  // A failed rebuild comes back as a Document with a fault. Such a document equals nothing, not
  // even itself, so callers can simply compare.
  if (!written) {
    Document out;
    out.fault = "cannot rebuild: " + core_error_message(written.error());
    return out;
  }
  return document_of(scratch);
}

std::vector<std::string> soundness_problems(Scene& scene, const SoundState& want, bool run_ptm_check) {
  std::vector<std::string> out;
  auto repo = load_repository(scene.art());
  // Every later step needs the loaded repository, so this problem is reported alone.
  if (!repo) {
    out.push_back("the repository does not load: " + core_error_message(repo.error()));
    return out;
  }
  if (repo->note()) out.push_back("loaded with a note: " + *repo->note());
  auto report = cpu_pool()->run([&] { return verify_history(*repo, true); });
  if (!report) out.push_back("the check fails: " + core_error_message(report.error()));
  else
    for (const CheckProblem& p : report->problems) out.push_back("check: " + p.kind + ": " + p.detail);

  TempDir scratch;
  for (const KnownVersion& version : want.versions) {
    const std::string content = version_content(*repo, version.id, scene.doc_path());
    // Only ids in may_vanish may be missing. One that is still there gets no leniency and must
    // rebuild to its document like the rest.
    if (content.empty()) {
      if (std::find(want.may_vanish.begin(), want.may_vanish.end(), version.id) == want.may_vanish.end())
        out.push_back("version " + version.id + " is gone");
      continue;
    }
    const Document got = rebuilt_document(*repo, scene.doc_path(), content, scratch / "rebuilt.kra");
    if (!(got == version.document)) out.push_back("version " + version.id + " rebuilds to other content " + got.fault);
  }

  // An empty list means the caller expects nothing in particular of the working file, so it is not
  // read.
  if (!want.working.empty()) {
    const Document now = document_of(scene.art());
    if (std::find(want.working.begin(), want.working.end(), now) == want.working.end())
      out.push_back("the working file is neither the old nor the new document " + now.fault);
  }

  if (run_ptm_check && ptm_has_command("check")) {
    const ChildResult run = run_ptm({"check", "--repo", scene.art_text()});
    // Both tests are needed, because the check can exit successfully and still print "ok":false.
    if (!run.ok() || run.out.find("\"ok\":true") == std::string::npos) out.push_back("ptm check: " + run.describe());
  }
  return out;
}

}  // namespace ptm::test
