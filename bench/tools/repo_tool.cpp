// The repository steps the comparison scripts need besides the ptm program:
//
//   repo_tool create ARTWORK          makes the artwork's repository; prints its folder
//   repo_tool usage ARTWORK MEMBER    bytes of the stored files that hold MEMBER over the whole
//                                     history (whole copies, patches and composite tiles alike)
//   repo_tool cleanup ARTWORK         a real storage cleanup under the repository lock; prints
//                                     its report

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "documents/document_objects.h"
#include "documents/manifest_cache.h"
#include "foundation/cpu_pool.h"
#include "foundation/json_record.h"
#include "maintenance/storage_cleanup.h"
#include "records/repo_lock.h"
#include "records/store_root.h"
#include "store/loose_objects.h"
#include "store/repository.h"

namespace {

int fail(const ptm::CoreError& error) {
  std::fprintf(stderr, "repo_tool: %s\n", ptm::core_error_message(error).c_str());
  return 1;
}

// The stored bytes of one version of a key: its own file (a patch's base is counted as a version of
// its own when the history uses it).
uint64_t stored_size(ptm::Repository& repo, const std::string& key, const std::string& hash) {
  auto chain = repo.objects().chains().versions_of(key);
  if (!chain) return 0;
  for (const ptm::ObjectVersion& v : *chain) {
    if (v.hash != hash) continue;
    auto bytes = ptm::read_object_file(repo, ptm::stored_file_name(v));
    return bytes ? bytes->size() : 0;
  }
  return 0;
}

int usage(const char* artwork, const std::string& member) {
  auto repo = ptm::load_repository(artwork);
  if (!repo) return fail(repo.error());
  std::set<std::pair<std::string, std::string>> seen;  // key, hash
  uint64_t total = 0;
  auto count = [&](const std::string& key, const std::string& hash) {
    if (seen.emplace(key, hash).second) total += stored_size(*repo, key, hash);
  };
  for (const ptm::Commit& commit : repo->commits()) {
    for (const ptm::CommittedFile& file : commit.files) {
      if (!file.content || !file.is_kra) continue;
      auto manifest = ptm::load_manifest(*repo, file.path, *file.content);
      if (!manifest) return fail(manifest.error());
      for (const ptm::KraEntry& entry : (*manifest)->entries) {
        if (entry.path() != member) continue;
        if (const auto* raw = std::get_if<ptm::KraEntry::Raw>(&entry.value)) {
          count(ptm::entry_key(file.path, member), raw->blob);
        } else if (const auto* png = std::get_if<ptm::KraEntry::CompositePng>(&entry.value)) {
          for (const ptm::TileRef& t : png->tiles) count(ptm::tile_key(file.path, member, t.x, t.y), t.hash);
        } else if (const auto* tiled = std::get_if<ptm::KraEntry::Tiled>(&entry.value)) {
          for (const ptm::TileRef& t : tiled->tiles) count(ptm::tile_key(file.path, member, t.x, t.y), t.hash);
        }
      }
    }
  }
  std::printf("%llu\n", static_cast<unsigned long long>(total));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  // The artwork as the ptm program takes it, so that both find the same history.
  const std::string artwork = argc > 2 ? ptm::resolve_artwork_path(argv[2]).string() : "";
  if (command == "create" && argc == 3) {
    if (auto st = ptm::create_repository(artwork); !st) return fail(st.error());
    std::printf("%s\n", ptm::repo_dir_for(artwork).c_str());
    return 0;
  }
  if (command == "usage" && argc == 4) {
    return ptm::cpu_pool()->run([&] { return usage(artwork.c_str(), argv[3]); });
  }
  if (command == "cleanup" && argc == 3) {
    auto lock = ptm::acquire_repo_lock(artwork, ptm::lock_holder::kCleaningUpStorage);
    if (!lock) return fail(lock.error());
    auto repo = ptm::load_repository(artwork);
    if (!repo) return fail(repo.error());
    auto report = ptm::cpu_pool()->run([&] { return ptm::cleanup_storage(*repo, false); });
    if (!report) return fail(report.error());
    std::printf("%s\n", ptm::to_json(*report).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: repo_tool create ARTWORK | usage ARTWORK MEMBER | cleanup ARTWORK\n");
  return 2;
}
