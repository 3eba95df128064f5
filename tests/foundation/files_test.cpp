/*
 * Runs the file helpers against real temporary folders and checks both what is on disk afterwards
 * and which path the error names. Helpers that write or rename take an Env, and the subclasses
 * here override single steps of it: one breaks a chosen step, one notes the order of steps, one
 * fails renames on a clock moved by sleeps. Steps that are not overridden go to the real platform,
 * so the files left behind can be read back. Path joining and opening are checked with tables that
 * pair an input, or an obstacle under the name, with the expected result.
 */
#include "foundation/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/cpu_pool.h"
#include "foundation/utf8.h"
#include "support/test_support.h"
#include "support/test_env.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The view points into the local buffer, so the text is copied into a string before that buffer
// goes away.
std::string read_text(const fs::path& p) {
  const Bytes b = test::read_all(p);
  return std::string(as_text(b));
}

// Only the part after the last dot is replaced, so "/r/a.b.c" gives "/r/a.b.tmp". A leading dot
// starts a name and not an extension: ".hidden" gains ".tmp" as README does. A trailing dot counts
// as an empty extension and goes, so "name." gives "name.tmp".
TEST(AtomicTempPath, ReplacesTheLastExtension) {
  struct Case {
    const char* dest;
    const char* temp;
  };
  const Case cases[] = {
      {"/r/index.json", "/r/index.tmp"},  {"/r/commits.log", "/r/commits.tmp"},
      {"/r/a.b.c", "/r/a.b.tmp"},         {"/r/README", "/r/README.tmp"},
      {"/r/.hidden", "/r/.hidden.tmp"},   {"/r/.hidden.json", "/r/.hidden.tmp"},
      {"/r/name.", "/r/name.tmp"},        {"relative.bin", "relative.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.dest), fs::path(c.temp)) << c.dest;
}

// The leftover is longer than the new content on purpose: were the temporary reused without being
// emptied, its tail would follow "new" into config.json.
TEST(WriteAtomic, ReplacesTheFileAndOverwritesALeftoverTemporary) {
  test::TempDir dir;
  test::write_all(dir / "config.json", "old");
  test::write_all(dir / "config.tmp", "a much longer leftover from an earlier failure");
  ASSERT_TRUE(write_atomic(dir / "config.json", as_bytes("new")).ok());
  EXPECT_EQ(read_text(dir / "config.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "config.tmp"));

  // The sidecar form adds its suffix to the whole name, so ops.log is written through
  // ops.log.ptmtmp and not through ops.tmp.
  ASSERT_TRUE(write_atomic_sidecar(dir / "ops.log", as_bytes("log")).ok());
  EXPECT_EQ(read_text(dir / "ops.log"), "log");
  EXPECT_FALSE(fs::exists(dir / "ops.log.ptmtmp"));
}

// The steps a FailAt can break, one for each Env method it overrides apart from sleep. Flushing
// the folder is not among them.
enum class Step { Create, Write, Flush, Close, Rename };

// Platform steps, except that one of them fails with an I/O error. A failing write first writes
// half the bytes, as a full disk would.
class FailAt final : public Env {
 public:
  // EIO is not one of the codes for which a rename is retried, so by default a broken Rename step
  // comes back after a single attempt.
  FailAt(Step step, int code = EIO) : step_(step), code_(code) {}
  IoResult<UniqueFd> create(const fs::path& p) const override {
    if (step_ == Step::Create) return IoError::from_errno(code_);
    return Env::create(p);
  }
  IoStatus write(int fd, ByteView bytes) const override {
    // With the 10000 bytes used below, 5000 are in the temporary file when the error is returned,
    // so a caller that renamed it anyway would show a cut-off destination.
    if (step_ != Step::Write) return Env::write(fd, bytes);
    (void)Env::write(fd, bytes.first(bytes.size() / 2));
    return IoError::from_errno(code_);
  }
  IoStatus flush(int fd) const override {
    if (step_ == Step::Flush) return IoError::from_errno(code_);
    return Env::flush(fd);
  }
  IoStatus close(UniqueFd& fd) const override {
    if (step_ == Step::Close) {
      // The descriptor is let go although an error is returned, as Linux does when close fails, so
      // the caller has nothing left to close a second time.
      fd.reset();
      return IoError::from_errno(code_);
    }
    return Env::close(fd);
  }
  IoStatus rename(const fs::path& from, const fs::path& to) const override {
    if (step_ == Step::Rename) return IoError::from_errno(code_);
    return Env::rename(from, to);
  }
  // Returns at once, so a code that is retried would not slow the test down.
  void sleep(milliseconds) const override {}

 private:
  Step step_;
  int code_;
};

TEST(WriteAtomic, AFailureAtAnyStepLeavesTheOldContent) {
  struct Case {
    const char* name;
    Step step;
    bool names_destination;  // else the error names the temporary file
  };
  // Up to the close, the file being worked on is the temporary, and the error names it. The rename
  // is the one step whose error names the destination, the file the caller asked for.
  const Case cases[] = {
      {"create", Step::Create, false}, {"write", Step::Write, false}, {"flush", Step::Flush, false},
      {"close", Step::Close, false},   {"rename", Step::Rename, true},
  };
  const std::string fresh(10000, 'n');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each step, so that a temporary left by one failure cannot influence the
    // next case.
    test::TempDir dir;
    const fs::path dest = dir / "index.json";
    test::write_all(dest, "old content");

    const Status atomic = write_atomic(dest, as_bytes(fresh), FailAt(c.step));
    ASSERT_FALSE(atomic.ok());
    EXPECT_EQ(atomic.error().kind(), CoreError::IoAt);
    EXPECT_EQ(atomic.error().path(), c.names_destination ? dest : dir / "index.tmp");
    EXPECT_EQ(read_text(dest), "old content");

    // Runs in the same folder after the failed plain write. The two forms use different temporary
    // names, index.tmp and index.json.ptmtmp, so what the first left behind is not in the way.
    const Status sidecar = write_atomic_sidecar(dest, as_bytes(fresh), FailAt(c.step));
    ASSERT_FALSE(sidecar.ok());
    EXPECT_EQ(sidecar.error().path(), c.names_destination ? dest : dir / "index.json.ptmtmp");
    EXPECT_EQ(read_text(dest), "old content");
    // The sidecar form removes its temporary when it fails. The plain form may leave index.tmp
    // behind, so nothing is asked about that file here.
    EXPECT_FALSE(fs::exists(dir / "index.json.ptmtmp"));

    // The next write of the same file goes through.
    ASSERT_TRUE(write_atomic(dest, as_bytes(fresh)).ok());
    EXPECT_EQ(read_text(dest), fresh);
  }
}

// Records the order of the steps that make a write durable.
class Recorder final : public Env {
 public:
  // Mutable because the Env steps are const methods; the same holds for the state of FlakyRename
  // below.
  mutable std::vector<std::string> log;
  IoResult<UniqueFd> create(const fs::path& p) const override {
    // File names without their folder keep the expected list independent of where the temporary
    // folder lies.
    log.push_back("create " + p.filename().string());
    return Env::create(p);
  }
  IoStatus flush(int fd) const override {
    log.push_back("flush");
    return Env::flush(fd);
  }
  IoStatus close(UniqueFd& fd) const override {
    log.push_back("close");
    return Env::close(fd);
  }
  IoStatus rename(const fs::path& from, const fs::path& to) const override {
    log.push_back("rename " + from.filename().string() + " " + to.filename().string());
    return Env::rename(from, to);
  }
  void flush_folder(const fs::path& folder) const override {
    log.push_back("flush folder " + folder.filename().string());
    Env::flush_folder(folder);
  }
};

// The order matters when the machine stops midway. Content flushed before the rename means the new
// name cannot stand for data that never reached the disk, and flushing the folder afterwards makes
// the rename itself last.
TEST(WriteAtomic, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  test::TempDir dir;
  fs::create_directory(dir / "repo");
  Recorder rec;
  ASSERT_TRUE(write_atomic(dir / "repo" / "branches.json", as_bytes("{}"), rec).ok());
  // The write has no entry because Recorder does not override it; it takes place between the
  // create and the flush.
  const std::vector<std::string> expected = {"create branches.tmp", "flush", "close",
                                             "rename branches.tmp branches.json", "flush folder repo"};
  EXPECT_EQ(rec.log, expected);
}

// A rename that fails with one error a given number of times, on a clock that only sleeps move.
class FlakyRename final : public Env {
 public:
  // The code is returned for the first `failures` attempts; a count of 1000 stands for a holder
  // that does not let go within the schedule.
  FlakyRename(int code, int failures) : code_(code), failures_(failures) {}
  // When each attempt was made, in milliseconds on the simulated clock since the object was built.
  // Its size is also the number of attempts so far.
  mutable std::vector<long> attempts_ms;
  IoStatus rename(const fs::path& from, const fs::path& to) const override {
    attempts_ms.push_back(static_cast<long>(std::chrono::duration_cast<milliseconds>(now_ - start_).count()));
    // The attempt is already counted at this point, so with three failures the attempts 1 to 3
    // fail and the fourth reaches the real rename.
    if (static_cast<int>(attempts_ms.size()) <= failures_) return IoError::from_errno(code_);
    return Env::rename(from, to);
  }
  std::chrono::steady_clock::time_point now() const override { return now_; }
  // The clock moves here and nowhere else, so the recorded times are exact sums of the waits and
  // the test takes no real time. It has to be overridden together with now(), or the retry loop
  // would see two clocks that disagree.
  void sleep(milliseconds d) const override { now_ += d; }

 private:
  int code_;
  int failures_;
  std::chrono::steady_clock::time_point start_{};
  mutable std::chrono::steady_clock::time_point now_{};
};

TEST(RenameWithRetry, KeepsTheScheduleForAboutASecond) {
  FlakyRename steps(EBUSY, 1000);
  // The paths need not exist: with 1000 failures the real rename is not reached.
  const auto renamed = rename_with_retry("/nowhere/a", "/nowhere/b", steps);
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().os_code(), EBUSY);
  // The waits between attempts double from 20 to 160 ms and then stay at 250: 0+20, +40, +80, +160
  // reaches 300, and three more waits of 250 end at 1050. A change to the schedule has to change
  // this list and the count of 8 used in the tests below.
  EXPECT_EQ(steps.attempts_ms, (std::vector<long>{0, 20, 60, 140, 300, 550, 800, 1050}));
}

TEST(RenameWithRetry, RetriesOnlyBusyAndDenied) {
  struct Case {
    int code;
    size_t attempts;
  };
  // 32 is a sharing violation only on Windows; on Linux it is a broken pipe.
  const Case cases[] = {{EACCES, 8}, {EPERM, 8}, {EBUSY, 8}, {ETXTBSY, 8},  {ENOENT, 1},
                        {EXDEV, 1},  {EISDIR, 1}, {EIO, 1},  {EPIPE, 1},   {ENOSPC, 1}};
  // Eight attempts mean the full schedule was used, one means the error was returned at once. In
  // both cases the caller gets the code of the failed rename unchanged.
  for (const auto& c : cases) {
    FlakyRename steps(c.code, 1000);
    const auto renamed = rename_with_retry("/nowhere/a", "/nowhere/b", steps);
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().os_code(), c.code);
    EXPECT_EQ(steps.attempts_ms.size(), c.attempts) << IoError::from_errno(c.code).text();
  }
}

TEST(RenameWithRetry, SucceedsOnceTheHolderLetsGo) {
  test::TempDir dir;
  test::write_all(dir / "a.tmp", "new");
  test::write_all(dir / "a.json", "old");
  // Attempts at 0, 20 and 60 ms are refused and the one at 140 ms goes through, after which no
  // further attempt is made.
  FlakyRename steps(EACCES, 3);
  EXPECT_TRUE(rename_with_retry(dir / "a.tmp", dir / "a.json", steps).ok());
  EXPECT_EQ(steps.attempts_ms, (std::vector<long>{0, 20, 60, 140}));
  EXPECT_EQ(read_text(dir / "a.json"), "new");
}

TEST(RenameWithRetry, WaitsForRealAboutOneSecond) {
  size_t attempts = 0;
  test::TestEnv busy;
  // Only the rename is replaced here; the waits have to be real, since the elapsed time is
  // measured on the system's own clock.
  busy.on_rename = [&](const fs::path&, const fs::path&) {
    ++attempts;
    return IoStatus(IoError::from_errno(ETXTBSY));
  };
  const auto start = std::chrono::steady_clock::now();
  const auto renamed = rename_with_retry("/nowhere/a", "/nowhere/b", busy);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(renamed.ok());
  // The schedule adds up to 1050 ms, so one second is a firm lower bound. The upper bound is
  // loose, and fewer than eight attempts are accepted, because sleeps on a loaded machine run
  // longer than asked.
  EXPECT_GE(elapsed, milliseconds(1000));
  EXPECT_LT(elapsed, milliseconds(2500));
  EXPECT_GE(attempts, 5u);
  EXPECT_LE(attempts, 8u);
}

TEST(WriteAtomic, HeldDestinationFailsNamingItAfterTheRetries) {
  struct Case {
    int code;
    CoreError::Kind kind;
    // Only the end is compared, as the message starts with the path of the temporary folder. For
    // EACCES it ends with the path itself: the kind already says what went wrong, and no system
    // text follows.
    const char* message_end;
  };
  const Case cases[] = {
      {EBUSY, CoreError::IoAt, "index.json: Device or resource busy (os error 16)"},
      {EACCES, CoreError::PermissionDenied, "index.json"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path dest = dir / "index.json";
    test::write_all(dest, "old");
    FlakyRename steps(c.code, 1000);
    const Status st = write_atomic(dest, as_bytes("new"), steps);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), c.kind);
    EXPECT_EQ(st.error().path(), dest);
    EXPECT_TRUE(core_error_message(st.error()).ends_with(c.message_end)) << core_error_message(st.error());
    EXPECT_EQ(steps.attempts_ms.size(), 8u);
    EXPECT_EQ(read_text(dest), "old");
    EXPECT_EQ(read_text(dir / "index.tmp"), "new");  // left for the next write to reuse

    // A new object is needed because the attempts and the clock carry over from one call to the
    // next. Here the sidecar form gives up as well but clears its temporary away, unlike the plain
    // form just above.
    FlakyRename again(c.code, 1000);
    EXPECT_FALSE(write_atomic_sidecar(dest, as_bytes("new"), again).ok());
    EXPECT_FALSE(fs::exists(dir / "index.json.ptmtmp"));
  }
}

// Backslashes separate parts just as slashes do, on Linux too. Empty and "." parts are dropped
// once a first name has been seen, but a leading "." is refused, and so is ".." anywhere, even in
// "a/../b", which would stay inside the base. A start that is absolute on either system, a
// separator or a letter with a colon, is refused as well.
TEST(SafeJoin, KeepsPlainNamesAndRefusesEverythingThatLeavesTheBase) {
  struct Case {
    // A std::string and not a C string, because two cases hold a NUL byte. The lengths 12 and 10
    // given there keep the bytes after it, which would otherwise be cut off, leaving the harmless
    // looking names "a" and "a.kra".
    std::string rel;
    const char* joined;  // nullptr: refused
  };
  const Case cases[] = {
      {"a/b.kra", "/base/a/b.kra"},
      {"a//b/", "/base/a/b"},
      {"a/./b", "/base/a/b"},
      {"a\\b.kra", "/base/a/b.kra"},
      {"a\\\\b\\", "/base/a/b"},
      {"art.kra", "/base/art.kra"},
      {".a", "/base/.a"},
      {"...", "/base/..."},
      {"a/C:b", "/base/a/C:b"},    // a colon after the first character is only a name
      {"a/b:stream", "/base/a/b:stream"},
      {"con", "/base/con"},        // reserved device names are not examined
      {"1:x", "/base/1:x"},        // a digit is no drive letter
      {"", nullptr},
      {".", nullptr},
      {"./a", nullptr},
      {".\\a", nullptr},
      {"..", nullptr},
      {"../a", nullptr},
      {"a/../b", nullptr},
      {"a\\..\\b", nullptr},
      {"a/..", nullptr},
      {"/a", nullptr},
      {"\\a", nullptr},
      {"//server/share/a", nullptr},
      {"\\\\server\\share\\a", nullptr},
      {"\\\\?\\C:\\a", nullptr},
      {"\\\\.\\COM1", nullptr},
      {"C:a", nullptr},
      {"C:\\a", nullptr},
      {"c:/a", nullptr},
      {"z:", nullptr},
      {std::string("a\0/../../etc", 12), nullptr},
      {std::string("a.kra\0.png", 10), nullptr},
  };
  for (const auto& c : cases) {
    const auto r = safe_join("/base", c.rel);
    if (c.joined != nullptr) {
      ASSERT_TRUE(r.ok()) << c.rel;
      EXPECT_EQ(*r, fs::path(c.joined)) << c.rel;
    } else {
      ASSERT_FALSE(r.ok()) << c.rel;
      EXPECT_EQ(r.error().kind(), CoreError::UnsafePath) << c.rel;
      // The error carries the name exactly as it was passed in, separators and NUL bytes included.
      EXPECT_EQ(r.error().text(), c.rel);
    }
  }
}

TEST(FreeDiskSpace, KnownForAFolderAndUnknownForAMissingOne) {
  test::TempDir dir;
  const auto here = free_disk_space(dir.path());
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0u);
  // A missing folder gives no value instead of 0, so a caller can tell "unknown" from "full".
  EXPECT_FALSE(free_disk_space(dir / "missing").has_value());
}

// Both readers: the plain one, and the one that reads large files in 8 MiB pieces side by side.
TEST(ReadFile, ReadsWholeFilesOfAnySize) {
  test::TempDir dir;
  struct Reader {
    const char* name;
    // A plain function pointer is enough for both readers, since the lambda that runs the second
    // one inside the pool captures nothing.
    Result<Bytes> (*read)(const std::filesystem::path&);
  };
  const Reader readers[] = {{"read_file", read_file},
                            {"read_file_in_pieces", [](const std::filesystem::path& p) {
                               return cpu_pool()->run([&] { return read_file_in_pieces(p); });
                             }}};
  // Sizes around the read buffer's and the pieces', and content that does not repeat within a few
  // megabytes, so a chunk placed at the wrong offset shows.
  constexpr size_t kPiece = size_t{8} << 20;
  // 65535 to 65537 lie around 64 KiB. 2 * kPiece - 1 leaves the second piece one byte short, 2 *
  // kPiece fills both, and 3 * kPiece + 5 needs a fourth piece of only five bytes.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000},
                      size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{5} << 19) + 3, 2 * kPiece - 1, 2 * kPiece,
                      3 * kPiece + 5}) {
    Bytes data(size);
    // Takes bits 24 to 31 of the product, so the first bytes are 0, 158 and 60.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    test::write_all(dir / "f", data);
    for (const Reader& r : readers) {
      const auto read = r.read(dir / "f");
      ASSERT_TRUE(read.ok()) << r.name;
      EXPECT_EQ(*read, data) << r.name << " " << size;
    }
  }
  for (const Reader& r : readers) {
    // Files the system reports as empty can still have content.
    const auto status = r.read("/proc/self/status");
    ASSERT_TRUE(status.ok()) << r.name;
    EXPECT_TRUE(as_text(*status).starts_with("Name:")) << r.name;

    const auto missing = r.read(dir / "missing");
    ASSERT_FALSE(missing.ok()) << r.name;
    EXPECT_EQ(missing.error().kind(), CoreError::IoAt) << r.name;
  }
}

// Files a history folder may hold in place of one of its own, and what reading them gives.
TEST(ReadRegularFile, RefusesAnythingButARegularFileNamingIt) {
  test::TempDir dir;
  // What the first link points to. Had a reader followed the link, it would have returned this
  // text instead of an error.
  test::write_all(dir / "outside", "outside");
  struct Case {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& outside);
    const char* message;  // after "{path}: "
  };
  // Reading through the link to /dev/zero would never reach an end, and a plain open of the fifo
  // would wait for a writer, so these cases also show that the refusal comes without reading or
  // waiting.
  const Case cases[] = {
      {"link", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
       "is a symbolic link"},
      {"link to a device", [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); },
       "is a symbolic link"},
      {"dangling link", [](const fs::path& at, const fs::path&) { fs::create_symlink("nowhere", at); },
       "is a symbolic link"},
      {"fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       "not a regular file"},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       "Is a directory (os error 21)"},
      {"missing", [](const fs::path&, const fs::path&) {}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = dir / "index.json";
    // Removes what the previous case made. A link is removed as such, so the file it points to
    // stays.
    fs::remove_all(at);
    c.make(at, dir / "outside");
    const auto read = read_regular_file(at);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), CoreError::IoAt);
    EXPECT_EQ(core_error_message(read.error()), display_path(at) + ": " + c.message);
    EXPECT_FALSE(open_regular_file(at).ok());
    // Compared as a string, because comparing two character pointers would compare addresses. A
    // missing file must stay recognisable as such, apart from a name that holds the wrong kind of
    // thing.
    if (std::string(c.name) == "missing") {
      EXPECT_TRUE(read.error().io_error()->not_found());
    }
  }
  fs::remove_all(dir / "index.json");
  test::write_all(dir / "index.json", "{}");
  // The result is a temporary that lives to the end of this statement, long enough for the view
  // into it.
  EXPECT_EQ(as_text(*read_regular_file(dir / "index.json")), "{}");
}

// Whatever stands under a temporary's or a copy's name, writing it never changes another file.
TEST(CreateFreshFile, ReplacesLinksAndSecondNamesInsteadOfWritingThroughThem) {
  test::TempDir dir;
  const fs::path outside = dir / "outside";
  struct Case {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& outside);
  };
  const Case cases[] = {
      {"link", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
      {"hard link", [](const fs::path& at, const fs::path& outside) { fs::create_hard_link(outside, at); }},
      {"fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"leftover", [](const fs::path& at, const fs::path&) { test::write_all(at, "a longer leftover"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_all(outside, "outside");
    const fs::path dest = dir / "index.json";
    // Without a destination from the round before, the text read back below can only come from
    // this write.
    fs::remove(dest);
    // Puts the obstacle under the name write_atomic uses as its temporary for index.json.
    c.make(dir / "index.tmp", outside);
    ASSERT_TRUE(write_atomic(dest, as_bytes("new")).ok());
    EXPECT_EQ(read_text(dest), "new");
    EXPECT_FALSE(fs::is_symlink(dest));
    // symlink_status looks at the name itself. A plain exists() follows links and would report a
    // dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "index.tmp")));

    fs::remove(dir / "index.json.bak");
    // The same obstacle again, now under the name that is given to create_fresh_file directly.
    c.make(dir / "index.json.bak", outside);
    auto fd = create_fresh_file(dir / "index.json.bak");
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(write_all_fd(fd->get(), as_bytes("copy")).ok());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "index.json.bak")));
    // Covers both writes of this round. A hard link is a second name for the same file, so
    // emptying and rewriting it in place would have changed this content too.
    EXPECT_EQ(read_text(outside), "outside");
    fs::remove(dir / "index.json.bak");
  }
  // A folder under the name stays and is reported, naming the temporary file.
  fs::create_directory(dir / "index.tmp");
  const Status refused = write_atomic(dir / "index.json", as_bytes("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().path(), dir / "index.tmp");
}

TEST(OpenForAppend, AppendsToARegularFileOnly) {
  test::TempDir dir;
  const fs::path log = dir / "commits.log";
  test::write_all(dir / "outside", "outside\n");
  fs::create_symlink(dir / "outside", log);
  const auto linked = open_for_append(log);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(core_error_message(linked.error()), display_path(log) + ": is a symbolic link");
  fs::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
  // Nobody reads from the fifo, and a blocking open for writing would wait for a reader, so the
  // refusal has to come without waiting.
  EXPECT_EQ(core_error_message(open_for_append(log).error()), display_path(log) + ": not a regular file");
  fs::remove(log);
  {
    // No file stands under the name any more, so this call creates it. The block's end closes the
    // descriptor before the second opening.
    auto fresh = open_for_append(log);
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(write_all_fd(fresh->get(), as_bytes("a\n")).ok());
  }
  {
    // Opened anew, the file keeps "a" and the write lands behind it.
    auto again = open_for_append(log);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(write_all_fd(again->get(), as_bytes("b\n")).ok());
  }
  EXPECT_EQ(read_text(log), "a\nb\n");
  EXPECT_EQ(read_text(dir / "outside"), "outside\n");
}

}  // namespace
}  // namespace ptm
