/*
 * Exercises verify_history on real repository folders: one without versions, a healthy history,
 * and that history after one kind of damage at a time. The damage fixture builds its history in
 * SetUp and keeps a copy, which is put back before each case so that no damage carries over. A
 * case changes files on disk and returns the problems it expects; the repository is then loaded
 * afresh and checked, with or without a scrub of the stored content. The order matters: what was
 * loaded before the damage stays in memory and can hide it.
 */
#include "versions/history_verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "documents/document_objects.h"
#include "foundation/zstd_frame.h"
#include "records/chain_shard_file.h"
#include "store/chain_files.h"
#include "store/loose_objects.h"
#include "store/object_key.h"
#include "store/pack_file.h"
#include "versions/stash.h"
#include "versions_test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::story;
using test::write_all;

class Verify : public test::VersionsTest {
 protected:
  Result<CheckReport> verify(Repository& repo, bool scrub) {
    return in_pool([&] { return verify_history(repo, scrub); });
  }
  // A failed check is recorded as a test failure and becomes an empty report, so callers can go on
  // reading fields. The text after << is built only when the expectation fails, so report.error()
  // isn't touched on success.
  CheckReport verify_ok(Repository& repo, bool scrub) {
    auto report = verify(repo, scrub);
    EXPECT_TRUE(report) << core_error_message(report.error());
    return report ? std::move(*report) : CheckReport{};
  }
};

TEST_F(Verify, ARepositoryWithoutVersionsIsClean) {
  Repository repo = load();
  for (const bool scrub : {false, true}) {
    const CheckReport report = verify_ok(repo, scrub);
    // The fields are commits checked, objects checked, scrub performed, versions scrubbed and
    // problems. The scrub flag comes back as requested even with nothing to read.
    EXPECT_EQ(report, (CheckReport{0, 0, scrub, 0, {}}));
  }
}

TEST(CheckReportJson, KeysInTheirOrder) {
  // The counts 3, 10 and 9 all differ, so two swapped counters would show in the JSON text, which
  // is compared whole.
  const CheckReport report{3, 10, true, 9, {{"badPack", "x.pack is unreadable"}}};
  EXPECT_EQ(to_json(report),
            "{\"commitsChecked\":3,\"objectsChecked\":10,\"scrubPerformed\":true,\"versionsScrubbed\":9,"
            "\"problems\":[{\"kind\":\"badPack\",\"detail\":\"x.pack is unreadable\"}]}");
}

// A real history (three versions on two branches, one set-aside entry), checked again after each
// kind of damage done to a fresh copy of its folder.
class VerifyDamage : public Verify {
 protected:
  void SetUp() override {
    Verify::SetUp();
    save(story(1), "v1");
    save(story(2), "v2");
    Repository branching = load();
    // 'side' starts at v2 and stays there while v3 moves the current branch on. Both branches
    // share v1 and v2, so the expected count of 3 holds only if a version reachable twice counts
    // once.
    branching.edit_branches().branches["side"] = *current_tip(branching.branches());
    ASSERT_TRUE(save_repository(branching));
    save(story(3), "v3");
    // Placed in the working folder without a save, so that save_stash has a change to set aside.
    put(story(4));
    Repository aside = load();
    auto stash = in_pool([&] { return save_stash(aside, "later", "Ada", std::nullopt); });
    ASSERT_TRUE(stash) << core_error_message(stash.error());
    // Copied last, so the copy holds the branches and the set-aside entry as well.
    fs::copy(repo_dir(), pristine_.path() / "repo", fs::copy_options::recursive);
  }

  // The folder is removed first because files that a case added, such as a pack or a renamed chain
  // file, would outlive a copy on top of it. fs::copy without an overwrite option also fails on
  // files that already exist.
  void restore() {
    fs::remove_all(repo_dir());
    fs::copy(pristine_.path() / "repo", repo_dir(), fs::copy_options::recursive);
  }

  // A live tile version stored loose, that no other live key shares a file with.
  struct LooseTile {
    std::string key;
    ObjectVersion version;
    fs::path file;
  };
  // Works in two passes over the chains: the first counts how many versions use each stored file,
  // the second returns the first tile version whose file exists loose, has a count of 1 and has no
  // base. With a count of 2, damaging the file would hit another version too, and the expected
  // problem could name the wrong key.
  LooseTile loose_tile(Repository& repo) {
    const ChainScan scan = scan_chain_files(repo.objects().chains());
    std::map<std::string, int> users;
    for (const auto& [key, chain] : scan.chains) {
      for (const ObjectVersion& v : chain) ++users[stored_file_name(v)];
    }
    for (const auto& [key, chain] : scan.chains) {
      if (key.find(":tile:") == std::string::npos) continue;
      for (const ObjectVersion& v : chain) {
        const fs::path path = loose_object_path(repo.objects().objects_dir(), stored_file_name(v));
        if (fs::exists(path) && users[stored_file_name(v)] == 1 && !v.base) return {key, v, path};
      }
    }
    // This failure doesn't stop the test; the caller goes on with an empty key and path.
    ADD_FAILURE() << "no loose tile";
    return {};
  }

  test::TempDir pristine_;
};

TEST_F(VerifyDamage, AHealthyHistoryHasNoProblems) {
  for (const bool flag : {false, true}) {
    Repository repo = load();
    // Sets read verification to a known value for this pass. The checks after each run then show
    // that verify_history leaves the caller's setting as it found it, with and without a scrub.
    const VerifyScope chosen(repo.objects(), flag);
    const CheckReport plain = verify_ok(repo, false);
    EXPECT_EQ(repo.objects().verifies_reads(), flag);
    const CheckReport scrubbed = verify_ok(repo, true);
    EXPECT_EQ(repo.objects().verifies_reads(), flag);

    EXPECT_EQ(plain.commits_checked, 3u);
    EXPECT_GT(plain.objects_checked, 100u);
    EXPECT_FALSE(plain.scrub_performed);
    EXPECT_EQ(plain.versions_scrubbed, 0u);
    EXPECT_TRUE(plain.problems.empty()) << to_json(plain);
    EXPECT_TRUE(scrubbed.scrub_performed);
    // A scrub looks at the same objects as a plain check and also reads them, so in a healthy
    // history its scrubbed count equals its checked count.
    EXPECT_EQ(scrubbed.objects_checked, plain.objects_checked);
    EXPECT_EQ(scrubbed.versions_scrubbed, scrubbed.objects_checked);
    EXPECT_TRUE(scrubbed.problems.empty()) << to_json(scrubbed);
  }
}

TEST_F(VerifyDamage, FindsEachKindOfDamage) {
  const Repository pristine = load();
  // Taken before any damage, so cases can still name ids that they remove from the log. The order
  // is that of the log: versions[1] builds on versions[0].
  const std::vector<Commit> versions = pristine.commits();
  const std::string doc_shard =
      shard_file_path(repo_dir() / "chains", shard_key_of(manifest_key("cat.kra"))).filename().string();
  struct Damage {
    std::vector<CheckProblem> expected;     // each must be reported
    std::set<std::string_view> also = {};   // other kinds that may come with them
  };
  struct Case {
    const char* name;
    bool scrub;
    // A function rather than a ready value, because the damage must be done after restore() and
    // often needs a repository loaded from the restored folder.
    std::function<Damage()> damage;
    uint64_t commits_checked = 3;
  };
  const fs::path log = file("commits.log");
  const auto log_lines = [&] {
    std::vector<std::string> lines;
    std::string text = test::text_of(log);
    // Cuts off one line at a time; text after the last newline would be dropped.
    for (size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) lines.push_back(text.substr(0, at));
    return lines;
  };
  const Case cases[] = {
      {"dangling tip", false,
       [&] {
         // The expected count is 4 here: the three real versions and the unknown id that 'lost'
         // points at.
         Repository repo = load();
         repo.edit_branches().branches["lost"] = "aaaaaaaaaaaa";
         repo.edit_branches().current = "gone";
         EXPECT_TRUE(save_repository(repo));
         return Damage{{{"danglingTip", "branch 'lost' points at unknown version aaaaaaaaaaaa"},
                        {"danglingTip", "current branch 'gone' does not exist"}}};
       },
       4},
      {"missing parent", false,
       [&] {
         // Only two lines stay in the log, yet 3 is still expected, since the absent parent's id
         // counts too.
         const auto lines = log_lines();
         write_all(log, lines[1] + "\n" + lines[2] + "\n");
         return Damage{{{"missingParent", "version " + versions[1].id + " builds on " + versions[0].id +
                                              ", which the history doesn't have"}}};
       }},
      {"unreadable log lines", false,
       [&] {
         // Gives seven lines: 1, 2 and 5 are good, 3 is empty, 4 is cut-off JSON, 6 holds only
         // spaces and 7 lacks its newline. The empty line isn't among the expected problems but
         // the one with spaces is, and the numbers count every line, empty ones included.
         const auto lines = log_lines();
         write_all(log, lines[0] + "\n" + lines[1] + "\n\n{\"id\":\n" + lines[2] + "\n   \n{\"torn");
         return Damage{{{"badLogLine", "commits.log line 4 is unreadable"},
                        {"badLogLine", "commits.log line 6 is unreadable"},
                        {"badLogLine", "commits.log line 7 is unreadable"}}};
       }},
      {"a version naming a path the repository does not track", false,
       [&] {
         auto lines = log_lines();
         // The line stays well-formed JSON; only the added path makes it unacceptable, so this
         // covers more than a parse error.
         auto forged = parse_commit(lines[2]);
         EXPECT_TRUE(forged);
         forged->files.push_back(CommittedFile{"keep/important.txt", "D", std::nullopt, false, std::nullopt, 0});
         lines[2].clear();
         commit_json(*forged, lines[2]);
         write_all(log, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
         // Loading drops that version too, so the branch at it points at nothing the history has.
         return Damage{{{"badLogLine", "commits.log line 3 is unreadable"},
                        {"danglingTip", "branch 'main' points at unknown version " + versions[2].id}}};
       }},
      {"broken chain", false,
       [&] {
         // This chain file records the document's manifest, so each of the three versions loses
         // its way to cat.kra and is expected with two problems.
         fs::remove(file("chains") / doc_shard);
         Damage d;
         for (const Commit& v : versions) {
           d.expected.push_back({"brokenChain", "cat.kra: file not tracked: kra:cat.kra:manifest"});
           d.expected.push_back({"brokenChain", "no stored version for kra:cat.kra:manifest@" + *v.files[0].content});
         }
         return d;
       }},
      {"missing object", true,
       [&] {
         Repository repo = load();
         const LooseTile tile = loose_tile(repo);
         // The chain still records the version, so only the scrub's read is expected to find the
         // file gone.
         fs::remove(tile.file);
         return Damage{{{"missingObject", stored_file_name(tile.version) + " (needed by " + tile.key + ")"}}};
       }},
      {"content that no longer matches", true,
       [&] {
         Repository repo = load();
         const LooseTile tile = loose_tile(repo);
         fs::remove(tile.file);
         // A valid frame with other bytes: it decompresses, so the damage shows only against the
         // recorded hash. The expected detail therefore ends at the hash, with no error message.
         write_all(tile.file, zstd_compress(as_bytes(std::string_view("other pixels")), 3).value());
         return Damage{{{"corruptContent", tile.key + "@" + tile.version.hash}}};
       }},
      {"content that cannot be rebuilt", true,
       [&] {
         Repository repo = load();
         const LooseTile tile = loose_tile(repo);
         fs::remove(tile.file);
         write_all(tile.file, std::string_view("not a frame"));
         // Here decompression itself fails, and the detail goes on with an error text. The closing
         // ": " makes the comparison below accept whatever follows.
         return Damage{{{"corruptContent", tile.key + "@" + tile.version.hash + ": "}}};
       }},
      {"kept-aside chain file", false,
       [&] {
         Repository repo = load();
         // The tile is picked while its chain file can still be read; afterwards its key and hash
         // couldn't be found.
         const LooseTile tile = loose_tile(repo);
         const fs::path shard = shard_file_path(file("chains"), shard_key_of(tile.key));
         const std::string aside = shard.filename().string() + ".corrupt-2024-05-01T10-00-00Z";
         fs::rename(shard, shard.parent_path() / aside);
         return Damage{{{"badChains", aside + " couldn't be decoded and was kept aside; the versions it recorded "
                                              "can't be rebuilt from it"},
                        {"brokenChain", "no stored version for " + tile.key + "@" + tile.version.hash}},
                       {"brokenChain"}};
       }},
      {"undecodable chain file", false,
       [&] {
         Repository repo = load();
         const LooseTile tile = loose_tile(repo);
         const fs::path shard = shard_file_path(file("chains"), shard_key_of(tile.key));
         // The file keeps its name but can't be decoded, so it is reported under that name, and
         // the versions it recorded are missing as well.
         write_all(shard, std::string_view("PTMC2 but nothing after"));
         return Damage{{{"badChains", shard.filename().string() + " is unreadable"},
                        {"brokenChain", "no stored version for " + tile.key + "@" + tile.version.hash}},
                       {"brokenChain"}};
       }},
      {"bad pack", false,
       [&] {
         const fs::path folder = pack_folder(file("objects"));
         fs::create_directories(folder);
         // A file of zero bytes with the pack extension; the text file beside it isn't expected in
         // the report.
         write_all(folder / "empty.pack", std::string_view());
         write_all(folder / "notes.txt", std::string_view("not a pack"));
         return Damage{{{"badPack", "empty.pack is unreadable"}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    const Damage damage = c.damage();
    // Loaded after the damage, so that loading meets it too.
    Repository repo = load();
    const CheckReport report = verify_ok(repo, c.scrub);
    EXPECT_FALSE(repo.objects().verifies_reads());
    EXPECT_EQ(report.commits_checked, c.commits_checked);
    EXPECT_TRUE(std::is_sorted(report.problems.begin(), report.problems.end()));
    for (const CheckProblem& want : damage.expected) {
      // An expected problem may sit anywhere in the report, among others.
      const bool found = std::any_of(report.problems.begin(), report.problems.end(), [&](const CheckProblem& p) {
        // A detail that ends in ": " stands for any error message after it.
        return p.kind == want.kind && (want.detail.ends_with(": ") ? p.detail.starts_with(want.detail)
                                                                  : p.detail == want.detail);
      });
      EXPECT_TRUE(found) << want.kind << " " << want.detail << "\n" << to_json(report);
    }
    // The reverse check: beyond the expected problems, only their kinds and those in `also` may
    // appear, so unrelated false alarms fail the case.
    std::set<std::string_view> allowed = damage.also;
    for (const CheckProblem& want : damage.expected) allowed.insert(want.kind);
    for (const CheckProblem& p : report.problems) EXPECT_TRUE(allowed.contains(p.kind)) << p.kind << " " << p.detail;
    if (c.scrub) {
      const auto unbuilt = std::count_if(report.problems.begin(), report.problems.end(), [](const CheckProblem& p) {
        return p.kind == kMissingObject || p.kind == kCorruptContent;
      });
      // Each checked object is either scrubbed or reported once as missing or corrupt: with one
      // bad tile among 200 objects, 199 would be scrubbed. An object that is skipped silently or
      // reported twice breaks the sum.
      EXPECT_EQ(report.versions_scrubbed + static_cast<uint64_t>(unbuilt), report.objects_checked);
    }
  }
}

TEST_F(VerifyDamage, WithoutAScrubContentIsNotRead) {
  Repository repo = load();
  const LooseTile tile = loose_tile(repo);
  fs::remove(tile.file);
  // The same damage that a scrub reports as corruptContent. The file still exists, so a plain
  // check has nothing to report.
  write_all(tile.file, std::string_view("not a frame"));
  Repository damaged = load();
  const CheckReport report = verify_ok(damaged, false);
  EXPECT_TRUE(report.problems.empty()) << to_json(report);
}

TEST_F(VerifyDamage, AMissingLogLeavesTheLoadedHistoryToCheck) {
  Repository repo = load();
  // Removed after loading, so the commits are still in memory: all three are checked, and the
  // absent log is not itself a problem.
  fs::remove(file("commits.log"));
  const CheckReport report = verify_ok(repo, false);
  EXPECT_EQ(report.commits_checked, 3u);
  EXPECT_TRUE(report.problems.empty()) << to_json(report);
}

}  // namespace
}  // namespace ptm
