#pragma once

// Shared set-up of the reliability tests: repositories on copies of the real fixtures, the ptm
// program and the command driver run as child processes, seeded and bounded loops, and the check
// that a repository is sound after whatever was done to it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "documents/kra_rebuild.h"
#include "foundation/cpu_pool.h"
#include "kra/composite_png.h"
#include "kra/kra_archive.h"
#include "records/repo_lock.h"
#include "records/store_root.h"
#include "reliability/tree_digest.h"
#include "store/repository.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "versions/history_verify.h"
#include "versions/version_identity.h"

namespace ptm::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline std::filesystem::path story(int n) { return fixture("sequence/story-v" + std::to_string(n) + ".kra"); }

// ---- Bounded, reproducible loops ----------------------------------------------------------------

// PTM_RELIABILITY_ROUNDS=<n> runs every loop n times instead of its short default (fewer still
// under the sanitizers); PTM_RELIABILITY_SEED=<n> repeats a run whose seed a failure printed.
inline int rounds(int normal) {
  if (const char* text = std::getenv("PTM_RELIABILITY_ROUNDS")) {
    const int n = std::atoi(text);
    if (n > 0) return n;
  }
  return kSanitized ? std::max(2, normal / 3) : normal;
}

inline uint64_t reliability_seed() {
  if (const char* text = std::getenv("PTM_RELIABILITY_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

// Every loop stops at this wall-clock budget even when rounds remain, so a slow machine stays in time.
inline std::chrono::seconds loop_budget() {
  return std::getenv("PTM_RELIABILITY_ROUNDS") ? std::chrono::seconds(3600) : std::chrono::seconds(kSanitized ? 40 : 20);
}

// ---- Documents compared member by member --------------------------------------------------------

// What a document holds: its members in order, each uncompressed; the flattened image as pixels,
// since a rebuilt image may be encoded differently.
struct Document {
  std::vector<std::string> order;
  std::map<std::string, Bytes> members;
  std::string fault;  // why the bytes are no readable document; empty when they are one

  bool readable() const { return fault.empty(); }
  bool operator==(const Document& other) const {
    return fault.empty() && other.fault.empty() && order == other.order && members == other.members;
  }
};

inline Document document_of_bytes(ByteView data) {
  Document out;
  auto archive = open_kra_archive(data);
  if (!archive) {
    out.fault = core_error_message(archive.error());
    return out;
  }
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto member = archive->open_member(i);
    if (!member) {
      out.fault = core_error_message(member.error());
      return out;
    }
    const std::string name = member->info().name;
    auto bytes = read_entry_capped(*member);
    if (!bytes) {
      out.fault = name + ": " + core_error_message(bytes.error());
      return out;
    }
    if (name == "mergedimage.png") {
      if (auto image = decode_composite_png(*bytes)) {
        Bytes pixels = std::move(image->pixels);
        const std::string size = std::to_string(image->width) + "x" + std::to_string(image->height);
        pixels.insert(pixels.begin(), size.begin(), size.end());
        *bytes = std::move(pixels);
      }
    }
    out.order.push_back(name);
    out.members[name] = std::move(*bytes);
  }
  return out;
}

inline Document document_of(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    Document out;
    out.fault = "no file at " + path.string();
    return out;
  }
  const Bytes bytes = read_all(path);
  return document_of_bytes(bytes);
}

// ---- The programs -------------------------------------------------------------------------------

inline const std::string& ptm_program() {
  static const std::string path = PTM_PROGRAM;
  return path;
}
inline const std::string& driver_program() {
  static const std::string path = PTM_COMMAND_DRIVER;
  return path;
}

inline ChildResult run_ptm(const std::vector<std::string>& args) { return ChildProcess(ptm_program(), args).finish(); }

// The message of a failed ptm run: the text of its one {"error": ...} line.
inline std::string error_text(const ChildResult& run) {
  const std::string key = "{\"error\":\"";
  if (run.err.rfind(key, 0) != 0) return {};
  const size_t end = run.err.rfind("\"}");
  return end == std::string::npos ? std::string() : run.err.substr(key.size(), end - key.size());
}

// The ptm program knows this command (not every command exists in every build yet).
inline bool ptm_has_command(const std::string& command) {
  static std::map<std::string, bool> known;
  auto it = known.find(command);
  if (it != known.end()) return it->second;
  const ChildResult run = run_ptm({command});
  return known[command] = error_text(run).rfind("unknown command", 0) != 0;
}

// One request line for the command driver.
inline std::string driver_request(const std::string& command, const std::string& args_json) {
  return "{\"id\":1,\"command\":\"" + command + "\",\"args\":" + args_json + "}\n";
}

inline ChildResult run_driver(const std::string& command, const std::string& args_json) {
  return ChildProcess(driver_program(), {}, driver_request(command, args_json)).finish();
}

// The driver's reply line for the request (id 1): {"id":1,"ok":...} or {"id":1,"error":"..."}.
inline bool driver_ok(const ChildResult& run) { return run.out.find("{\"id\":1,\"ok\":") != std::string::npos; }
inline std::string driver_error(const ChildResult& run) {
  const std::string key = "{\"id\":1,\"error\":\"";
  const size_t at = run.out.find(key);
  if (at == std::string::npos) return {};
  const size_t end = run.out.find("\"}", at);
  return run.out.substr(at + key.size(), end - at - key.size());
}

inline bool driver_has_command(const std::string& command) {
  static std::map<std::string, bool> known;
  auto it = known.find(command);
  if (it != known.end()) return it->second;
  if (driver_program().empty()) return known[command] = false;
  const ChildResult run = run_driver(command, "{}");
  return known[command] = driver_error(run).find("not found") == std::string::npos && !run.out.empty();
}

inline std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The message of a busy repository, as every refused writer reports it.
inline bool is_busy_message(const std::string& text) {
  return text.rfind("repository is busy (locked by another process): ", 0) == 0;
}

// ---- Repositories on copies of the fixtures -----------------------------------------------------

// A tracked artwork "story.kra" in a work folder; the library sets it up in this process, the
// programs under test then run on it as child processes (inheriting the application-data folder).
class Scene {
 public:
  explicit Scene(std::filesystem::path work) : work_(std::move(work)), art_(work_ / "story.kra") {}

  const std::filesystem::path& work() const { return work_; }
  const std::filesystem::path& art() const { return art_; }
  std::string art_text() const { return art_.string(); }
  std::filesystem::path repo_dir() const { return repo_dir_for(art_); }
  std::string doc_path() const { return "story.kra"; }

  // Starts the history with `first` as the working document.
  void create(const std::filesystem::path& first) {
    std::filesystem::create_directories(work_);
    put(first);
    auto made = create_repository(art_);
    ASSERT_TRUE(made) << core_error_message(made.error());
  }

  void put(const std::filesystem::path& source) {
    std::filesystem::remove(art_);
    write_all(art_, read_all(source));
  }

  // Runs `body` on the loaded repository under the lock, on the worker pool, as a writer would.
  template <class F>
  auto with_repo(F&& body) -> decltype(body(std::declval<Repository&>())) {
    auto lock = acquire_repo_lock(art_, "preparing a test");
    EXPECT_TRUE(lock) << core_error_message(lock.error());
    auto repo = load_repository(art_);
    EXPECT_TRUE(repo) << core_error_message(repo.error());
    if (!repo) return CoreError(CoreError::NotTracked, art_.string());
    return cpu_pool()->run([&] { return body(*repo); });
  }

  // Saves the working document through the library and returns the new version's id.
  std::string commit(const std::string& message);

  // What the repository folder and the working folder hold, lock files aside.
  TreeDigest digest() const { return digest_tree(work_); }

 private:
  std::filesystem::path work_;
  std::filesystem::path art_;
};

// A version and the document it must rebuild to.
struct KnownVersion {
  std::string id;
  Document document;
};

// What a sound repository must show after an operation ran, failed or was killed.
struct SoundState {
  std::vector<KnownVersion> versions;     // each must still be there and rebuild to its document
  std::vector<std::string> may_vanish;    // ids the operation itself may remove (undo)
  std::vector<Document> working;          // the working file must be one of these
};

// The problems found in the scene's repository against the expected state; empty when sound.
std::vector<std::string> soundness_problems(Scene& scene, const SoundState& want, bool run_ptm_check = true);

// The document that the stored content id rebuilds to.
Document rebuilt_document(Repository& repo, const std::string& doc_path, const std::string& content_id,
                          const std::filesystem::path& scratch);

// The content id of the document in version `id`, or empty when the version or the file is missing.
std::string version_content(const Repository& repo, const std::string& id, const std::string& doc_path);

// Copies a whole folder tree.
inline void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// The test base: the application-data folder in a temporary folder, no store root, and a scratch
// folder for rebuilt documents.
class ReliabilityTest : public ::testing::Test {
 protected:
  ReliabilityTest() : env_("LOCALAPPDATA", app_.path().c_str()) {}
  void SetUp() override { ASSERT_TRUE(save_store_root(std::nullopt)); }
  void TearDown() override { ASSERT_TRUE(save_store_root(std::nullopt)); }

  // The seed of this test's random moments, printed so that a failure can be repeated.
  uint64_t seed() {
    if (!seed_) {
      seed_ = reliability_seed();
      std::cout << "[ seed     ] PTM_RELIABILITY_SEED=" << *seed_ << "\n";
      RecordProperty("seed", std::to_string(*seed_));
    }
    return *seed_;
  }

  TempDir app_;
  ScopedEnv env_;
  TempDir root_;
  std::optional<uint64_t> seed_;
};

}  // namespace ptm::test
