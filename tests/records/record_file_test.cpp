// The ".bak" rule, the same for the three files that keep a copy: the copy is read only when the
// main file is corrupt, and refreshed only from a main file that still reads.

#include "foundation/utf8.h"
#include "records/record_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "record_test_support.h"
#include "records/branches.h"
#include "records/repo_records.h"
#include "records/stashes.h"
#include "support/test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::TempDir;
using test::text_of;
using test::write_all;

// One kind of file: how a repository loads and saves it, and two different valid contents.
struct BakKind {
  const char* file;
  std::function<Result<std::string>(const fs::path& repo)> load;  // the loaded record as JSON
  std::function<Status(const fs::path& repo, const std::string& json)> save;
  std::string first;
  std::string second;
  bool missing_reads_empty;  // set-aside work: a missing file is an empty list
};

template <class T>
Result<std::string> as_json(Result<T> r) {
  if (!r) return std::move(r).error();
  return to_json(*r);
}

template <class T>
T from(const std::string& json) {
  return *parse_json<T>(json);
}

std::vector<BakKind> kinds() {
  return {
      {"index.json", [](const fs::path& r) { return as_json(load_index(r)); },
       [](const fs::path& r, const std::string& j) { return save_index(r, from<Index>(j)); },
       R"({"files":{"a.kra":{"hash":"h1","isKra":true,"size":1,"mtime":2,"partial":false}}})",
       R"({"files":{"a.kra":{"hash":"h2","isKra":true,"size":3,"mtime":4,"partial":true}}})", false},
      {"branches.json", [](const fs::path& r) { return as_json(read_branches(r / "branches.json")); },
       [](const fs::path& r, const std::string& j) {
         Branches b = from<Branches>(j);
         --b.generation;  // save_branches raises it again
         return save_branches(r, b);
       },
       R"({"current":"main","branches":{"main":"a"},"generation":3})",
       R"({"current":"main","branches":{"main":"b"},"generation":4})", false},
      {"stashes.json", [](const fs::path& r) { return as_json(load_stashes(r)); },
       [](const fs::path& r, const std::string& j) { return write_stashes(r / "stashes.json", from<Stashes>(j)); },
       R"({"stashes":[{"id":"s1","label":"l","author":"a","timestamp":"t","branch":"main","files":[]}]})",
       R"({"stashes":[]})", true},
  };
}

TEST(BakCopy, IsReadOnlyWhenTheMainFileIsCorrupt) {
  for (const BakKind& k : kinds()) {
    SCOPED_TRACE(k.file);
    TempDir dir;
    const fs::path main = dir / k.file;
    const fs::path bak = bak_path(main);

    write_all(main, k.first);
    write_all(bak, k.second);
    auto loaded = k.load(dir.path());
    ASSERT_TRUE(loaded) << core_error_message(loaded.error());
    EXPECT_EQ(*loaded, k.first);

    write_all(main, "{garbage");
    loaded = k.load(dir.path());
    ASSERT_TRUE(loaded) << core_error_message(loaded.error());
    EXPECT_EQ(*loaded, k.second);
    EXPECT_EQ(text_of(main), "{garbage");  // nothing is repaired by reading
    EXPECT_EQ(text_of(bak), k.second);

    // A copy that does not read, or is not a plain file, leaves the main file's own error.
    write_all(bak, "[]x");
    loaded = k.load(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is(CoreError::CorruptIndex));
    EXPECT_EQ(loaded.error().text(), display_path(main) + ": key must be a string at line 1 column 2");
    fs::remove(bak);
    fs::create_directory(bak);
    loaded = k.load(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), display_path(main) + ": key must be a string at line 1 column 2");
  }
}

TEST(BakCopy, IsNeverReadForAMissingOrUnreadableMainFile) {
  for (const BakKind& k : kinds()) {
    SCOPED_TRACE(k.file);
    TempDir dir;
    const fs::path main = dir / k.file;
    write_all(bak_path(main), k.second);
    auto loaded = k.load(dir.path());
    if (k.missing_reads_empty) {
      ASSERT_TRUE(loaded);
      EXPECT_EQ(*loaded, R"({"stashes":[]})");
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().is(CoreError::IoAt));
      EXPECT_EQ(loaded.error().path(), main);
    }
    // A main file that cannot even be inspected: a loop of links.
    fs::create_symlink(k.file, main);
    loaded = k.load(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is(CoreError::IoAt));
  }
}

TEST(BakCopy, IsRefreshedFromTheReplacedFileOnSave) {
  for (const BakKind& k : kinds()) {
    SCOPED_TRACE(k.file);
    TempDir dir;
    const fs::path main = dir / k.file;
    // No main file yet: no copy either.
    ASSERT_TRUE(k.save(dir.path(), k.first));
    EXPECT_EQ(text_of(main), k.first);
    EXPECT_FALSE(fs::exists(bak_path(main)));

    ASSERT_TRUE(k.save(dir.path(), k.second));
    EXPECT_EQ(text_of(main), k.second);
    EXPECT_EQ(text_of(bak_path(main)), k.first);
  }
}

// A damaged main file is not copied over the last good copy, so a save that fails afterwards
// still leaves one readable version.
TEST(BakCopy, IsNotOverwrittenByACorruptMainFile) {
  for (const BakKind& k : kinds()) {
    SCOPED_TRACE(k.file);
    TempDir dir;
    const fs::path main = dir / k.file;
    write_all(main, "{garbage");
    write_all(bak_path(main), k.first);
    ASSERT_TRUE(k.save(dir.path(), k.second));
    EXPECT_EQ(text_of(main), k.second);
    EXPECT_EQ(text_of(bak_path(main)), k.first);

    // The write fails (its temporary name is taken by a folder): the copy is still good.
    write_all(main, "{garbage");
    fs::create_directory(atomic_temp_path(main));
    ASSERT_FALSE(k.save(dir.path(), k.second));
    EXPECT_EQ(text_of(main), "{garbage");
    EXPECT_EQ(text_of(bak_path(main)), k.first);
    auto loaded = k.load(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, k.first);
  }
}

}  // namespace
}  // namespace ptm
