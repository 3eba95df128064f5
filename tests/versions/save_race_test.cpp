// An artist's save that lands while an operation rebuilds the working file: the operation checks the
// file again in its rename step, stops with the unsaved-changes text, keeps the save, removes its
// temporary file and records nothing.

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "branch_test_support.h"
#include "store/working_scan.h"
#include "versions/branch_merge.h"
#include "versions/stash.h"
#include "versions/stash_apply.h"
#include "versions/undo.h"
#include "support/test_env.h"
#include "versions/worktree_write.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::story;

constexpr std::string_view kUnsaved = "unsaved changes: save or discard your work before switching branches";

fs::path scene(const std::string& name) { return test::fixture("layers/scene-" + name + ".kra"); }

// Saves `source` over the working file the way a painting program does: written beside it, then
// renamed over it, so the file gets a new inode.
void artist_saves(const fs::path& art, const fs::path& source) {
  fs::path beside = art;
  beside += ".saving";
  test::write_all(beside, read_all(source));
  fs::rename(beside, art);
}

// The environment of the operation under test. Its first rename attempt lands the artist's save
// and finds the file busy, as a program that is saving it leaves it; the retry then renames for
// real unless the operation stops first.
class SaveDuringRename final : public ForwardingEnv {
 public:
  SaveDuringRename(fs::path art, fs::path saved)
      : ForwardingEnv(default_env()), art_(std::move(art)), saved_(std::move(saved)) {}
  IoStatus rename(const fs::path& from, const fs::path& to) const override {
    if (attempts_++ == 0) {
      artist_saves(art_, saved_);
      return IoError::from_errno(EBUSY);
    }
    return platform_rename(from, to);
  }
  int attempts() const { return attempts_; }

 private:
  fs::path art_;
  fs::path saved_;
  mutable int attempts_ = 0;
};

class SaveRace : public test::Branching {
 public:
  using Branching::branch;
  using Branching::load;
  using Branching::put;
  using Branching::save;
  using Branching::start_at;
  using Branching::switch_to;

  // The repository files an operation records its work in.
  std::map<std::string, Bytes> records() const {
    std::map<std::string, Bytes> out;
    for (const char* name : {"commits.log", "branches.json", "index.json", "stashes.json"}) {
      if (fs::exists(file(name))) out[name] = read_all(file(name));
    }
    return out;
  }
  Stash set_aside(const fs::path& work) {
    put(work);
    Repository repo = load();
    auto stash = in_pool([&] { return save_stash(repo, "aside", "Ada", std::nullopt); });
    EXPECT_TRUE(stash) << core_error_message(stash.error());
    return stash ? *stash : Stash{};
  }

  std::string id_;  // the version or set-aside entry an operation goes to
};

template <class T>
Status status_of(Result<T> result) {
  return result ? Status() : Status(std::move(result).error());
}

Status roll_back(SaveRace& t, Repository& repo) { return status_of(rollback_to(repo, t.id_, "Ada")); }
Status bring_back(SaveRace& t, Repository& repo) { return status_of(apply_stash(repo, t.id_)); }

struct RaceCase {
  const char* name;
  // Builds the history and the working folder the operation starts from.
  void (*prepare)(SaveRace&);
  // The operation, on a handle whose environment is the racing one.
  Status (*run)(SaveRace&, Repository&);
  bool records_aside = false;  // setting work aside saves its entry before its discard step
};

const RaceCase kRaces[] = {
    {"switching branches",
     [](SaveRace& t) {
       t.id_ = t.save(story(1), "v1").id;
       t.save(story(2), "v2");
       Repository repo = t.load();
       ASSERT_TRUE(t.start_at(repo, "older", t.id_));
       t.switch_to("main");
     },
     [](SaveRace&, Repository& repo) {
       return checkout_branch(repo, "older");
     }},
    {"merging a branch that is ahead",
     [](SaveRace& t) {
       t.save(story(1), "v1");
       t.branch("ahead");
       t.save(story(2), "v2");
       t.switch_to("main");
     },
     [](SaveRace&, Repository& repo) {
       return status_of(merge_branches(repo, "ahead", "Ada"));
     }},
    {"merging branches that both moved",
     [](SaveRace& t) {
       t.save(story(1), "v1");
       t.branch("side");
       t.save(story(2), "side work");
       t.switch_to("main");
       t.save(story(3), "main work");
     },
     [](SaveRace&, Repository& repo) {
       return status_of(merge_branches(repo, "side", "Ada"));
     }},
    {"rolling back",
     [](SaveRace& t) {
       t.id_ = t.save(story(1), "v1").id;
       t.save(story(2), "v2");
     },
     roll_back},
    {"rolling back to the tip",
     [](SaveRace& t) {
       t.id_ = t.save(story(1), "v1").id;
       t.put(story(3));
     },
     roll_back},
    {"discarding changes",
     [](SaveRace& t) {
       t.id_ = t.save(story(1), "v1").id;
       t.put(story(3));
     },
     [](SaveRace& t, Repository& repo) {
       return revert_changes(repo, t.id_, std::nullopt);
     }},
    {"setting work aside",
     [](SaveRace& t) {
       t.save(story(1), "v1");
       t.put(story(3));
     },
     [](SaveRace&, Repository& repo) {
       return status_of(save_stash(repo, "aside", "Ada", std::nullopt));
     },
     true},
    {"bringing work back onto the saved document",
     [](SaveRace& t) {
       t.save(story(1), "v1");
       t.id_ = t.set_aside(story(2)).id;
     },
     bring_back},
    {"bringing work back onto a changed document",
     [](SaveRace& t) {
       t.save(scene("saved"), "v1");
       t.id_ = t.set_aside(scene("aside")).id;
       t.put(scene("meanwhile"));
     },
     bring_back},
};

TEST_F(SaveRace, ASaveLandingBeforeTheRenameStopsEveryOperationThatRewritesTheWorkingFile) {
  for (const RaceCase& c : kRaces) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo_dir().parent_path());
    put(story(1));
    create();
    c.prepare(*this);
    if (HasFatalFailure()) return;
    std::map<std::string, Bytes> before = records();
    const size_t stashes_before = load().stashes().stashes.size();

    SaveDuringRename hook(art_, story(5));
    Repository repo = load();
    repo.set_env(hook);
    const Status st = in_pool([&] { return c.run(*this, repo); });
    if (st) {
      ADD_FAILURE() << "the artist's save was painted over";
      continue;
    }
    EXPECT_EQ(core_error_message(st.error()), kUnsaved);
    EXPECT_EQ(hook.attempts(), 1) << "the retry must not rename";
    EXPECT_TRUE(read_all(art_) == read_all(story(5)));
    expect_no_temp_files();

    // Nothing recorded: no version, branch move or index change, and work brought back stays
    // listed. Setting aside keeps the entry its first save stored before the discard step.
    std::map<std::string, Bytes> after = records();
    Repository again = load();
    if (c.records_aside) {
      EXPECT_EQ(again.stashes().stashes.size(), stashes_before + 1);
      for (auto* files : {&before, &after}) {
        files->erase("stashes.json");
        files->erase("branches.json");
      }
    }
    EXPECT_TRUE(after == before);
    EXPECT_EQ(status(again), (std::vector<std::pair<std::string, std::string>>{{"cat.kra", "M"}}));
  }
}

// The check itself, on each kind of change a scan can miss by size and time alone, and on the
// delete step: an unchanged file passes, every change stops the write before its first rename.
TEST_F(SaveRace, TheFileIsComparedWithWhatTheScanSaw) {
  const CommittedFile v1 = save(story(1), "v1").files.at(0);
  struct Case {
    const char* name;
    bool present_at_scan;
    void (*change)(const fs::path& art);
  };
  const Case cases[] = {
      {"unchanged", true, nullptr},
      {"saved again with the same size and time", true,
       [](const fs::path& art) {
         const uint64_t mtime = test::mtime_nanos(art);
         artist_saves(art, art);
         test::set_mtime(art, static_cast<int64_t>(mtime));
       }},
      {"rewritten in place", true, [](const fs::path& art) { test::write_all(art, read_all(story(2))); }},
      {"deleted", true, [](const fs::path& art) { fs::remove(art); }},
      {"created where there was none", false, [](const fs::path& art) { artist_saves(art, story(2)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool deleting : {false, true}) {
      put(story(1));
      if (!c.present_at_scan) fs::remove(art_);
      const SeenFile seen = see_file(art_);
      if (c.change) c.change(art_);
      const bool present = fs::exists(art_);
      const Bytes kept = present ? read_all(art_) : Bytes();

      int renames = 0;
      test::TestEnv counting;
      counting.on_rename = [&](const fs::path& from, const fs::path& to) {
        ++renames;
        return platform_rename(from, to);
      };
      Repository repo = load();
      repo.set_env(counting);
      Status st = deleting ? delete_working_file(art_, seen) : Status();
      if (!deleting) {
        auto written = in_pool([&] { return write_version_file(repo, v1, art_, seen); });
        if (!written) st = std::move(written).error();
      }
      expect_no_temp_files();
      if (!c.change) {
        EXPECT_TRUE(st) << core_error_message(st.error());
        EXPECT_EQ(fs::exists(art_), !deleting);
        continue;
      }
      ASSERT_FALSE(st) << (deleting ? "deleted" : "written");
      EXPECT_EQ(core_error_message(st.error()), kUnsaved);
      EXPECT_EQ(renames, 0);
      ASSERT_EQ(fs::exists(art_), present);
      if (present) {
        EXPECT_TRUE(read_all(art_) == kept);
      }
    }
  }
}

}  // namespace
}  // namespace ptm
