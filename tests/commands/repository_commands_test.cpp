/*
 * Drives the tracking, configuration, store root, deletion and CPU budget commands of a real
 * driver process, and checks their exact answers along with the files they leave on disk. Settings
 * last across the calls of a session: a store root set by one call decides where later calls look
 * for histories until it is replaced or reset, so the order of calls within a test matters. Where
 * a busy repository is needed, the test process takes the lock itself, which the driver then sees
 * as held by another process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "commands/command_test_support.h"
#include "commands/driver_session.h"
#include "records/repo_lock.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::Args;
using test::Artwork;
using test::DriverSession;
using test::fixture;
using test::path_args;

// What a freshly tracked artwork answers. It is compared as text, so the order of the keys and the
// lack of spaces count too.
constexpr std::string_view kNewConfig =
    R"({"version":2,"deltaChainMax":20,"tileSize":64,"cacheMaxBytes":268435456,"tilePixelDeltas":false,"lowMemoryDiff":false})";

TEST(RepositoryCommands, TrackingAnArtworkFromUntrackedToOpenWithItsNewSettings) {
  DriverSession driver;
  Artwork art(fixture("basic-rgba8.kra"));
  // Answers are JSON text: a boolean arrives as the word false or true, and a command without a
  // result as null.
  EXPECT_EQ(driver.call("is_repository", path_args(art.path)).text, "false");
  EXPECT_FALSE(fs::exists(art.dir / ".ptm")) << "asking created something";

  EXPECT_EQ(driver.call("get_repo_config", path_args(art.path)).text, "not tracked yet: " + art.path.string());
  EXPECT_EQ(driver.call("open_repository", path_args(art.path)).text, "not tracked yet: " + art.path.string());

  const auto init = driver.call("init_repository", path_args(art.path));
  EXPECT_TRUE(init.ok) << init;
  EXPECT_EQ(init.text, "null");
  EXPECT_EQ(driver.call("is_repository", path_args(art.path)).text, "true");
  EXPECT_EQ(driver.call("open_repository", path_args(art.path)).text, "null");
  EXPECT_EQ(driver.call("get_repo_config", path_args(art.path)).text, kNewConfig);
  // Tracking twice is an error rather than a silent success, and the history made by the first
  // call is the one that stays.
  EXPECT_EQ(driver.call("init_repository", path_args(art.path)).text, "already tracked: " + art.path.string());
}

TEST(RepositoryCommands, InitRefusesWhatIsNoTrackableDocument) {
  struct InitCase {
    const char* name;  // the file made in the folder, or "" for none
    const char* target;
    const char* outcome;  // "null", or the error text before the path
  };
  // Letter case doesn't matter: CAPITALS.KRA is taken, while cat.KRA-autosave.KRA is refused like
  // its lower-case form although it also ends in .KRA. A missing file with a good name gets a
  // different text from a file with a wrong name.
  const InitCase cases[] = {
      {"cat-autosave.kra", "cat-autosave.kra", "only Krita documents (.kra) can be tracked: "},
      {"cat.KRA-autosave.KRA", "cat.KRA-autosave.KRA", "only Krita documents (.kra) can be tracked: "},
      {"cat.png", "cat.png", "only Krita documents (.kra) can be tracked: "},
      {"", "missing.kra", "not tracked yet: "},
      {"CAPITALS.KRA", "CAPITALS.KRA", "null"},
  };
  DriverSession driver;
  for (const auto& c : cases) {
    test::TempDir dir;
    // The same document goes in under each name, even cat.png, so only the name can decide the
    // outcome.
    if (*c.name) test::put_document(fixture("graya8.kra"), dir / c.name);
    const fs::path target = dir / c.target;
    const auto answer = driver.call("init_repository", path_args(target));
    // Success has no path in its answer, whereas each error text ends with the target's path.
    const std::string expected = std::string(c.outcome) == "null" ? "null" : c.outcome + target.string();
    EXPECT_EQ(answer.text, expected) << c.target;
  }
}

TEST(RepositoryCommands, SetRepoConfigReplacesTheThreeSettingsAndRewritesTheFileWhole) {
  DriverSession driver;
  Artwork art(fixture("graya8.kra"));
  ASSERT_TRUE(driver.call("init_repository", path_args(art.path)).ok);
  const fs::path config = test::repo_dir_in(art.dir) / "config.json";
  // A hand-made file: other limits, and a key this system does not know.
  test::write_all(config, R"({"version":2,"deltaChainMax":7,"tileSize":32,"extra":1})");
  // Settings absent from the file come back with the same values as in kNewConfig, the limits 7
  // and 32 are kept, and the unknown key isn't shown.
  EXPECT_EQ(driver.call("get_repo_config", path_args(art.path)).text,
            R"({"version":2,"deltaChainMax":7,"tileSize":32,"cacheMaxBytes":268435456,"tilePixelDeltas":false,"lowMemoryDiff":false})");

  const std::string set = Args()
                              .text("path", art.path.string())
                              .raw("cacheMaxBytes", "0")
                              .raw("tilePixelDeltas", "true")
                              .raw("lowMemoryDiff", "true");
  EXPECT_EQ(driver.call("set_repo_config", set).text, "null");
  const std::string now =
      R"({"version":2,"deltaChainMax":7,"tileSize":32,"cacheMaxBytes":0,"tilePixelDeltas":true,"lowMemoryDiff":true})";
  EXPECT_EQ(driver.call("get_repo_config", path_args(art.path)).text, now);
  // The file now holds exactly what get_repo_config answers. The unknown key is gone, but the
  // limits 7 and 32, which the call doesn't carry, had to be read from the old file and written
  // back.
  EXPECT_EQ(test::text_of(config), now);

  // All three settings are required; a bad one is refused before the lock is even asked for.
  const std::string missing = Args().text("path", art.path.string()).raw("cacheMaxBytes", "5").raw("tilePixelDeltas", "false");
  EXPECT_EQ(driver.call("set_repo_config", missing).text,
            "invalid args `lowMemoryDiff` for command `set_repo_config`: command set_repo_config missing required key "
            "lowMemoryDiff");
  // The cache size takes whole numbers from 0 up: 0 was accepted above, while a negative number
  // and a fraction are refused as the arguments are read.
  for (const char* bad : {"-1", "1.5"}) {
    const auto answer = driver.call("set_repo_config", Args()
                                                           .text("path", art.path.string())
                                                           .raw("cacheMaxBytes", bad)
                                                           .raw("tilePixelDeltas", "false")
                                                           .raw("lowMemoryDiff", "false"));
    EXPECT_FALSE(answer.ok) << bad;
    EXPECT_TRUE(answer.text.starts_with("invalid args `cacheMaxBytes` for command `set_repo_config`: ")) << answer;
  }
  // None of the three refused calls, one with a missing key and two with a bad number, has touched
  // the file.
  EXPECT_EQ(test::text_of(config), now);
}

TEST(RepositoryCommands, StoreRootIsTrimmedAndBlankMeansNone) {
  DriverSession driver;
  // The driver keeps this setting below LOCALAPPDATA, which the session points at its own folder,
  // so the test can read the file directly.
  const fs::path file = driver.app_data() / "com.tovrik.pentimo" / "storeRoot.json";
  EXPECT_EQ(driver.call("get_store_root").text, "null");
  test::TempDir folders;
  const std::string spaced = (folders / "art histories").string();
  const std::string plain = (folders / "x").string();
  fs::create_directories(spaced);
  fs::create_directories(plain);

  struct RootCase {
    std::string args;
    std::string file;
    std::string answer;
  };
  const RootCase cases[] = {
      {Args().text("path", " \t" + spaced + "\u3000"), R"({"root":")" + spaced + R"("})", "\"" + spaced + "\""},
      {Args().text("path", "  "), "{}", "null"},
      {Args().text("path", plain), R"({"root":")" + plain + R"("})", "\"" + plain + "\""},
      {Args().raw("path", "null"), "{}", "null"},
      {"{}", "{}", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driver.call("set_store_root", c.args).text, "null") << c.args;
    EXPECT_EQ(test::text_of(file), c.file) << c.args;
    EXPECT_EQ(driver.call("get_store_root").text, c.answer) << c.args;
  }
  // A value of the wrong type is an error, unlike null, which counts as no root.
  EXPECT_FALSE(driver.call("set_store_root", R"({"path":3})").ok);
}

// A folder this process cannot create files in. Mode bits do not stop a privileged user, so then
// the process's own entry of /proc stands in: nobody can create files there.
fs::path unwritable_folder(const test::TempDir& dir) {
  const fs::path locked = dir / "locked";
  fs::create_directories(locked);
  // Read and execute stay on, so the folder still passes as an existing one and only the missing
  // write permission can be the reason for a refusal.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path probe = locked / "probe";
  if (std::FILE* f = std::fopen(probe.c_str(), "w")) {
    std::fclose(f);
    fs::remove(probe);
    return "/proc/self";
  }
  return locked;
}

TEST(RepositoryCommands, SetStoreRootTakesOnlyAnExistingWritableFolder) {
  DriverSession driver;
  test::TempDir dir;
  const fs::path file = driver.app_data() / "com.tovrik.pentimo" / "storeRoot.json";
  // An accepted root comes first, so that each refusal below has a setting in force that it must
  // leave alone.
  const fs::path earlier = dir / "earlier";
  fs::create_directories(earlier);
  ASSERT_EQ(driver.call("set_store_root", Args().text("path", earlier.string())).text, "null");
  const std::string kept = test::text_of(file);

  test::write_all(dir / "notes.txt", "a file");
  const fs::path fine = dir / "histories";
  fs::create_directories(fine);
  const fs::path locked = unwritable_folder(dir);
  struct RootCase {
    const char* name;
    fs::path root;
    std::string refusal;  // empty: taken
  };
  // The order counts: the refusals are each compared with the earlier root, so "fine", which
  // replaces that root, has to come last. A path below a plain file can't exist and gets the same
  // text as a missing folder, while the file itself gets a text of its own.
  const RootCase cases[] = {
      {"missing", dir / "no such folder", (dir / "no such folder").string() + ": the store root must be an existing folder"},
      {"below a file", dir / "notes.txt" / "x", (dir / "notes.txt" / "x").string() + ": the store root must be an existing folder"},
      {"a file", dir / "notes.txt", (dir / "notes.txt").string() + ": the store root must be a folder, not a file"},
      {"not writable", locked, locked.string() + ": the store root must be a folder you can write to"},
      {"relative", "histories", "histories: the store root must be a full path"},
      {"fine", fine, ""},
  };
  for (const auto& c : cases) {
    const auto answer = driver.call("set_store_root", Args().text("path", c.root.string()));
    if (c.refusal.empty()) {
      EXPECT_EQ(answer.text, "null") << c.name;
      EXPECT_EQ(driver.call("get_store_root").text, "\"" + c.root.string() + "\"") << c.name;
      EXPECT_TRUE(fs::is_empty(c.root)) << c.name << ": the probe stays behind";
      continue;
    }
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.text, c.refusal) << c.name;
    // Both the stored file and the answer are compared, so a refusal may change neither what is on
    // disk nor what the driver uses.
    EXPECT_EQ(test::text_of(file), kept) << c.name << ": a refused root must not replace the one in force";
    EXPECT_EQ(driver.call("get_store_root").text, "\"" + earlier.string() + "\"") << c.name;
  }
  EXPECT_EQ(driver.call("set_store_root", "{}").text, "null") << "resetting needs no folder";
}

TEST(RepositoryCommands, AnUnusableSettingsFileMeansNoStoreRoot) {
  // Each text is wrong in its own way: a root that is a number, a blank root, an array at the top
  // level, and no JSON at all. They all read as no root instead of making the command fail.
  for (const char* content : {R"({"root":5})", R"({"root":"  "})", R"(["/srv/x"])", "not json"}) {
    test::TempDir app_data;
    fs::create_directories(app_data / "com.tovrik.pentimo");
    test::write_all(app_data / "com.tovrik.pentimo/storeRoot.json", content);
    // A LOCALAPPDATA passed in here wins, because the session fills in its own folder only when
    // the key is absent. app_data is declared first and so outlives the driver that reads from it.
    DriverSession driver({{"LOCALAPPDATA", app_data.path().string()}});
    EXPECT_EQ(driver.call("get_store_root").text, "null") << content;
  }
}

TEST(RepositoryCommands, UnderAStoreRootHistoriesAreLookedForThereOnly) {
  DriverSession driver;
  Artwork art(fixture("graya8.kra"));
  // This first history is made beside the artwork while no root is set. The roots chosen below
  // hide it but don't move or delete it, which the last lines rely on.
  ASSERT_TRUE(driver.call("init_repository", path_args(art.path)).ok);

  // A root that has gone since it was chosen: nothing is tracked and nothing can start.
  const fs::path gone = art.dir / "unplugged";
  // The folder must exist while it is being set, since a missing one would be refused; only
  // afterwards is it taken away.
  fs::create_directories(gone);
  EXPECT_EQ(driver.call("set_store_root", Args().text("path", gone.string())).text, "null");
  fs::remove(gone);
  EXPECT_EQ(driver.call("is_repository", path_args(art.path)).text, "false");
  // Falling back to the folder beside the artwork would answer "already tracked", so this text
  // shows that the driver holds on to the chosen root even when it is gone.
  EXPECT_EQ(driver.call("init_repository", path_args(art.path)).text,
            "history isn't reachable: the version history is kept in " + gone.string() +
                ", which isn't available right now");

  const fs::path root = art.dir / "histories";
  fs::create_directories(root);
  EXPECT_EQ(driver.call("set_store_root", Args().text("path", root.string())).text, "null");
  // The history beside the artwork still exists, but with a root in force it doesn't count, so the
  // same artwork can be tracked a second time.
  EXPECT_EQ(driver.call("is_repository", path_args(art.path)).text, "false");
  EXPECT_EQ(driver.call("init_repository", path_args(art.path)).text, "null");
  EXPECT_EQ(driver.call("is_repository", path_args(art.path)).text, "true");
  // Something in the root shows that the second history was really made there and not beside the
  // artwork.
  EXPECT_FALSE(fs::is_empty(root));

  // Back to histories beside the artworks: the first one is found again.
  EXPECT_EQ(driver.call("set_store_root", "{}").text, "null");
  EXPECT_EQ(driver.call("is_repository", path_args(art.path)).text, "true");
}

TEST(RepositoryCommands, DeleteRepositoryTrashesTheHistoryAndTidiesTheHistoryFolder) {
  DriverSession driver;
  test::TempDir folder;
  const fs::path cat = folder / "cat.kra";
  const fs::path dog = folder / "dog.kra";
  test::put_document(fixture("graya8.kra"), cat);
  test::put_document(fixture("rgba16.kra"), dog);
  // Both artworks lie in one folder and so share its .ptm folder, each with a history of its own
  // inside.
  ASSERT_TRUE(driver.call("init_repository", path_args(cat)).ok);
  ASSERT_TRUE(driver.call("init_repository", path_args(dog)).ok);

  // Another artwork's history keeps the .ptm folder; the last one takes it along.
  EXPECT_EQ(driver.call("delete_repository", path_args(cat)).text, "true");
  EXPECT_EQ(driver.call("is_repository", path_args(cat)).text, "false");
  EXPECT_TRUE(fs::exists(folder / ".ptm"));
  EXPECT_EQ(driver.call("delete_repository", path_args(dog)).text, "true");
  EXPECT_FALSE(fs::exists(folder / ".ptm"));
  EXPECT_TRUE(fs::exists(cat) && fs::exists(dog)) << "the artworks themselves stay";
  // XDG_DATA_HOME is the session's folder, so its trash is there too, with the trashed items under
  // files. The answer true above stands for this outcome; false would mean deleted for good.
  EXPECT_FALSE(fs::is_empty(driver.app_data() / "Trash" / "files"));

  // Never tracked: the lock file cannot be made in a folder that does not exist.
  const auto untracked = driver.call("delete_repository", path_args(cat));
  EXPECT_FALSE(untracked.ok);
  // The artwork still exists but .ptm went with the last history, so the call fails at the lock
  // and never gets as far as "not tracked yet". The inner regex_replace puts a backslash before
  // each special character of the folder's path, so a dot matches only a dot: /tmp/a.b/.ptm
  // becomes /tmp/a\.b/\.ptm. The history folder's own name is left open.
  EXPECT_TRUE(std::regex_match(untracked.text,
                               std::regex(std::regex_replace((folder / ".ptm").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                          R"(/[^/]+/ptm\.lock: No such file or directory \(os error 2\))")))
      << untracked;
}

TEST(RepositoryCommands, DeleteRepositoryLeavesTheStoreRootFolderEvenWhenEmpty) {
  DriverSession driver;
  Artwork art(fixture("graya8.kra"));
  const fs::path root = art.dir / "histories";
  fs::create_directories(root);
  ASSERT_EQ(driver.call("set_store_root", Args().text("path", root.string())).text, "null");
  ASSERT_TRUE(driver.call("init_repository", path_args(art.path)).ok);
  EXPECT_EQ(driver.call("delete_repository", path_args(art.path)).text, "true");
  // A .ptm folder goes with its last history, but a chosen root must stay. Without it the setting
  // would point at a missing folder, and the next init_repository would answer that the history
  // isn't reachable.
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));
}

TEST(RepositoryCommands, DeleteRepositoryDeletesForGoodWhenTheTrashRefuses) {
  test::TempDir data;
  // A plain file called Trash makes it impossible to create folders below it, so moving to the
  // trash fails for any user, whatever the permissions.
  test::write_all(data / "Trash", "a file where the trash folder should be");
  DriverSession driver({{"XDG_DATA_HOME", data.path().string()}});
  Artwork art(fixture("graya8.kra"));
  ASSERT_TRUE(driver.call("init_repository", path_args(art.path)).ok);
  // Here false is a result and not an error: the history is gone but didn't reach the trash.
  EXPECT_EQ(driver.call("delete_repository", path_args(art.path)).text, "false");
  EXPECT_FALSE(fs::exists(art.dir / ".ptm"));
  EXPECT_TRUE(fs::exists(art.path));
}

TEST(RepositoryCommands, DeleteRepositoryOfAFolderWithoutHistoryKeepsItsNewLockFiles) {
  DriverSession driver;
  Artwork art(fixture("graya8.kra"));
  ASSERT_TRUE(driver.call("init_repository", path_args(art.path)).ok);
  const fs::path repo = test::repo_dir_in(art.dir);
  // Without config.json the folder no longer counts as a history, though its other files are still
  // there.
  fs::remove(repo / "config.json");
  EXPECT_EQ(driver.call("delete_repository", path_args(art.path)).text, "not tracked yet: " + art.path.string());
  // A refused delete tidies nothing away, so both files are still in the folder afterwards.
  EXPECT_TRUE(fs::exists(repo / "ptm.lock"));
  EXPECT_TRUE(fs::exists(repo / "doc.json"));
}

TEST(RepositoryCommands, WritersAnswerBusyAtOnceWhileAnotherProcessHoldsTheLockAndReadersAnswer) {
  DriverSession driver;
  Artwork art(fixture("graya8.kra"));
  ASSERT_TRUE(driver.call("init_repository", path_args(art.path)).ok);
  const fs::path repo = test::repo_dir_in(art.dir);
  const std::string before = test::text_of(repo / "config.json");
  {
    // The label given here comes back in the driver's busy text, and the lock lasts until the end
    // of the block.
    auto held = acquire_repo_lock_in(repo, art.path, "committing");
    ASSERT_TRUE(held.ok());
    // Only the text up to "for " is compared; what follows it is left open.
    const std::string busy = "repository is busy (locked by another process): art.kra \u2014 committing for ";
    const auto set = driver.call("set_repo_config", Args()
                                                        .text("path", art.path.string())
                                                        .raw("cacheMaxBytes", "1")
                                                        .raw("tilePixelDeltas", "true")
                                                        .raw("lowMemoryDiff", "true"));
    EXPECT_TRUE(set.text.starts_with(busy)) << set;
    const auto del = driver.call("delete_repository", path_args(art.path));
    EXPECT_TRUE(del.text.starts_with(busy)) << del;
    // Readers answer while the lock is held. The refused call carried 1, true and true, so a write
    // that slipped through would show as a difference from kNewConfig.
    EXPECT_EQ(driver.call("get_repo_config", path_args(art.path)).text, kNewConfig);
    EXPECT_EQ(driver.call("is_repository", path_args(art.path)).text, "true");
    EXPECT_EQ(driver.call("open_repository", path_args(art.path)).text, "null");
  }
  // Looked at again once the lock is free, so a refused write or delete that took effect late
  // would still be noticed.
  EXPECT_EQ(test::text_of(repo / "config.json"), before);
  EXPECT_TRUE(fs::exists(repo));
}

TEST(RepositoryCommands, OpenRepositoryAcceptsAHistoryWithUnreadableLines) {
  DriverSession driver;
  Artwork art(fixture("graya8.kra"));
  ASSERT_TRUE(driver.call("init_repository", path_args(art.path)).ok);
  // This replaces the whole log, so it holds no readable line at all. Opening succeeds all the
  // same; check_repository is the command that reports such lines as problems.
  test::write_all(test::repo_dir_in(art.dir) / "commits.log", "{broken\n{\"also\":broken}\n");
  EXPECT_EQ(driver.call("open_repository", path_args(art.path)).text, "null");
}

TEST(RepositoryCommands, CpuBudgetTakesAnyByteAndNothingElse) {
  DriverSession driver;
  // 0 and 255 are the two ends of a byte, and values above 100 are taken as well. 75 comes twice
  // because setting the same budget again must also succeed.
  for (const char* ok : {"0", "255", "75", "75", "10"})
    EXPECT_EQ(driver.call("set_cpu_budget", Args().raw("percent", ok)).text, "null") << ok;
  // 256 and -1 lie just outside the byte range; the fraction, the quoted number and null have the
  // wrong form. Each is refused while the arguments are read, with percent named as the culprit.
  for (const char* bad : {"256", "-1", "50.5", "\"75\"", "null"}) {
    const auto answer = driver.call("set_cpu_budget", Args().raw("percent", bad));
    EXPECT_TRUE(answer.text.starts_with("invalid args `percent` for command `set_cpu_budget`: ")) << bad;
  }
}

}  // namespace
}  // namespace ptm
