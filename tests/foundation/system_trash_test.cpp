/*
 * Moves real folders and links into trash folders built under temporary directories, then checks
 * the moved entry under files and its .trashinfo record under info. The home trash is steered
 * through XDG_DATA_HOME and HOME, which have to be set before move_to_trash is called. For other
 * volumes, volume_trash first picks and prepares a trash below a top folder, and move_into_trash
 * then moves an entry into the place it returned.
 */
#include "foundation/system_trash.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
  const Bytes b = test::read_all(p);
  return std::string(b.begin(), b.end());
}

// Gives local time without a zone, the form a record's DeletionDate has. The text takes 19
// characters for a four-digit year, so it fits the buffer.
std::string local_time_text(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

TEST(SystemTrash, MovesIntoTheHomeTrashWithItsRecord) {
  test::TempDir tmp;
  // Neither data nor deeper exists yet, so the move has to create the whole chain.
  test::ScopedEnv data("XDG_DATA_HOME", (tmp / "data/deeper").c_str());
  const fs::path folder = tmp / "work/a b \xc3\xa9%";
  fs::create_directories(folder / "objects");
  test::write_all(folder / "objects/one", "1");

  const time_t before = ::time(nullptr);
  // The "./" and the trailing slash must not reach the entry's name or the recorded path. A path
  // ending in a slash has an empty filename(), so the name cannot be taken from it directly.
  ASSERT_TRUE(move_to_trash(tmp / "work/./a b \xc3\xa9%/").ok());
  const time_t after = ::time(nullptr);

  const fs::path trash = tmp / "data/deeper/Trash";
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(text_of(trash / "files/a b \xc3\xa9%/objects/one"), "1");
  const std::string record = text_of(trash / "info/a b \xc3\xa9%.trashinfo");
  // Escaping works byte by byte: a space becomes %20, the two bytes of the accented letter %C3%A9,
  // and the percent sign itself %25, while slashes stay. The temporary folder is made canonical
  // because the record holds the resolved path of the parent.
  const std::string path_line = "Path=" + fs::canonical(tmp.path()).string() + "/work/a%20b%20%C3%A9%25";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(record, m, std::regex("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=(.*)\n")))
      << record;
  EXPECT_EQ("Path=" + m[1].str(), path_line);
  // The second may change during the move, so the reading from either side is accepted.
  EXPECT_TRUE(m[2] == local_time_text(before) || m[2] == local_time_text(after)) << m[2];
  struct stat st {};
  ASSERT_EQ(::stat(trash.c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may enter the trash.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SystemTrash, HomeTrashDefaultsToTheHomeFolderWhenTheDataFolderIsNotUsable) {
  // Unset, empty and relative values must each lead to .local/share under HOME.
  const char* data_values[] = {nullptr, "", "relative/data"};
  for (const char* value : data_values) {
    test::TempDir tmp;
    // HOME points into the temporary folder too, so the fallback does not touch the real home
    // trash.
    test::ScopedEnv home("HOME", (tmp / "home").c_str());
    test::ScopedEnv data("XDG_DATA_HOME", value);
    fs::create_directories(tmp / "x");
    ASSERT_TRUE(move_to_trash(tmp / "x").ok()) << (value ? value : "unset");
    EXPECT_TRUE(fs::is_directory(tmp / "home/.local/share/Trash/files/x")) << (value ? value : "unset");
  }
}

TEST(SystemTrash, TakenNamesAreNeverReused) {
  test::TempDir tmp;
  test::ScopedEnv data("XDG_DATA_HOME", (tmp / "data").c_str());
  const fs::path trash = tmp / "data/Trash";
  fs::create_directories(trash / "files/x.3");  // an entry whose record is lost
  fs::create_directories(trash / "info");
  test::write_all(trash / "info/y.trashinfo", "stale");  // a record whose entry is lost

  // A name counts as taken if either half of it exists. The first x keeps its name and the second
  // becomes x.2; the third skips x.3, which has an entry but no record, and becomes x.4. In the
  // same way y has only a record, so the new one becomes y.2.
  for (const char* from : {"a", "b", "c"}) {
    fs::create_directories(tmp / from / "x");
    test::write_all(tmp / from / "x/which", from);
    ASSERT_TRUE(move_to_trash(tmp / from / "x").ok()) << from;
  }
  fs::create_directories(tmp / "y");
  ASSERT_TRUE(move_to_trash(tmp / "y").ok());

  EXPECT_EQ(text_of(trash / "files/x/which"), "a");
  EXPECT_EQ(text_of(trash / "files/x.2/which"), "b");
  EXPECT_EQ(text_of(trash / "files/x.4/which"), "c");
  EXPECT_TRUE(fs::is_empty(trash / "files/x.3"));
  // Skipping x.3 must not leave a new record beside the old entry.
  EXPECT_FALSE(fs::exists(trash / "info/x.3.trashinfo"));
  EXPECT_TRUE(fs::exists(trash / "info/x.4.trashinfo"));
  EXPECT_EQ(text_of(trash / "info/y.trashinfo"), "stale");
  EXPECT_TRUE(fs::is_directory(trash / "files/y.2"));
  EXPECT_TRUE(fs::exists(trash / "info/y.2.trashinfo"));
}

TEST(SystemTrash, LinkIsTrashedItselfNotItsTarget) {
  test::TempDir tmp;
  test::ScopedEnv data("XDG_DATA_HOME", (tmp / "data").c_str());
  fs::create_directories(tmp / "target");
  test::write_all(tmp / "target/keep", "k");
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  ASSERT_TRUE(move_to_trash(tmp / "link").ok());
  // is_symlink looks at the entry itself, so a moved or copied target folder would not pass.
  EXPECT_TRUE(fs::is_symlink(tmp / "data/Trash/files/link"));
  EXPECT_EQ(text_of(tmp / "target/keep"), "k");
}

TEST(SystemTrash, UnusableHomeTrashFails) {
  test::TempDir tmp;
  test::ScopedEnv data("XDG_DATA_HOME", (tmp / "data").c_str());
  fs::create_directories(tmp / "data");
  // A plain file in this place keeps the files and info folders from being made, and the source
  // must then stay where it was.
  test::write_all(tmp / "data/Trash", "not a folder");
  fs::create_directories(tmp / "x");
  EXPECT_FALSE(move_to_trash(tmp / "x").ok());
  EXPECT_TRUE(fs::is_directory(tmp / "x"));
}

// Which trash a volume offers, by what its top folder holds.
TEST(SystemTrash, VolumeTrashFollowsTheSharedFolderRules) {
  const std::string uid = std::to_string(::getuid());
  const std::string own = ".Trash-" + uid;
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the user's folder name is
    // passed in.
    void (*setup)(const fs::path& top, const std::string& own);
    std::string dir;  // relative to the top folder; empty: refused
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&, const std::string&) {}, own},
      {"sticky shared folder",
       [](const fs::path& top, const std::string&) {
         // The mode is set by a separate chmod because the umask would trim the one given at
         // creation. The leading 1 in 01777 is the sticky bit, which keeps users from removing
         // each other's entries.
         fs::create_directory(top / ".Trash");
         ::chmod((top / ".Trash").c_str(), 01777);
       },
       ".Trash/" + uid},
      {"shared folder without the sticky bit",
       [](const fs::path& top, const std::string&) {
         fs::create_directory(top / ".Trash");
         ::chmod((top / ".Trash").c_str(), 0777);
       },
       own},
      {"shared folder that is a link",
       [](const fs::path& top, const std::string&) {
         // The link's target has the right mode, so the link alone is what rules the shared folder
         // out.
         fs::create_directory(top / "elsewhere");
         ::chmod((top / "elsewhere").c_str(), 01777);
         fs::create_directory_symlink(top / "elsewhere", top / ".Trash");
       },
       own},
      {"user's folder that is a link",
       [](const fs::path& top, const std::string& own) {
         fs::create_directory(top / "elsewhere");
         // Here the user's own folder is the link, and the move is refused instead of falling back
         // further.
         fs::create_directory_symlink(top / "elsewhere", top / own);
       },
       ""},
      {"user's folder that is a file",
       [](const fs::path& top, const std::string& own) { test::write_all(top / own, ""); }, ""},
  };
  for (const auto& c : cases) {
    test::TempDir top;
    c.setup(top.path(), own);
    auto place = volume_trash(top.path());
    if (c.dir.empty()) {
      EXPECT_FALSE(place.ok()) << c.name;
      // A refusal must also leave nothing behind the link, such as files or info folders. Only the
      // link case has this folder.
      if (fs::exists(top / "elsewhere")) {
        EXPECT_TRUE(fs::is_empty(top / "elsewhere")) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(place.ok()) << c.name << ": " << core_error_message(place.error());
    EXPECT_EQ(place->dir, top / c.dir) << c.name;
    EXPECT_EQ(place->top_dir, top.path()) << c.name;
    EXPECT_TRUE(fs::is_directory(top / c.dir / "files")) << c.name;
    EXPECT_TRUE(fs::is_directory(top / c.dir / "info")) << c.name;
  }
}

TEST(SystemTrash, VolumeRecordsNamePathsFromTheTopFolder) {
  test::TempDir top;
  fs::create_directories(top / "art/.ptm/cat-123456");
  auto place = volume_trash(top.path());
  ASSERT_TRUE(place.ok());
  ASSERT_TRUE(move_into_trash(*place, top / "art/.ptm/cat-123456").ok());
  const std::string record = text_of(place->dir / "info/cat-123456.trashinfo");
  // The date varies, so the comparison stops before it. The path is relative to the top folder,
  // without a leading slash, whereas the entry itself is stored under its last component only.
  EXPECT_EQ(record.substr(0, record.find("\nDeletionDate=")), "[Trash Info]\nPath=art/.ptm/cat-123456");
  EXPECT_TRUE(fs::is_directory(place->dir / "files/cat-123456"));
}

}  // namespace
}  // namespace ptm
