// The backup steps for the comparison script bench/backup_compare:
//
//   backup_tool export DEST ARTWORK...   writes the backup; prints the artworks passed over
//   backup_tool verify ARCHIVE           reads the finished archive back as export does
//   backup_tool import ARCHIVE FOLDER    restores every artwork of the backup below FOLDER

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/cpu_pool.h"
#include "maintenance/backup_export.h"
#include "maintenance/backup_import.h"
#include "maintenance/backup_reading.h"
#include "records/store_root.h"

namespace {

int fail(const ptm::CoreError& error) {
  std::fprintf(stderr, "backup_tool: %s\n", ptm::core_error_message(error).c_str());
  return 1;
}

int run(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "export" && argc >= 4) {
    std::vector<std::filesystem::path> arts;
    for (int i = 3; i < argc; ++i) arts.push_back(ptm::resolve_artwork_path(argv[i]));
    auto passed = ptm::export_backup(arts, std::filesystem::absolute(argv[2]));
    if (!passed) return fail(passed.error());
    for (const std::string& p : *passed) std::printf("%s\n", p.c_str());
    return 0;
  }
  if (command == "verify" && argc == 3) {
    auto archive = ptm::open_backup_archive(argv[2]);
    if (!archive) return fail(archive.error());
    if (auto st = ptm::verify_backup(argv[2], archive->member_count()); !st) return fail(st.error());
    return 0;
  }
  if (command == "import" && argc == 4) {
    auto manifest = ptm::load_backup_manifest(argv[2]);
    if (!manifest) return fail(manifest.error());
    const std::filesystem::path folder = std::filesystem::absolute(argv[3]);
    std::vector<ptm::ImportItem> items;
    for (const ptm::BackupEntry& e : manifest->entries) items.push_back({e.dir, (folder / e.dir).string()});
    auto results = ptm::import_backup(argv[2], items);
    if (!results) return fail(results.error());
    for (const ptm::ImportResult& r : *results) {
      if (r.error) {
        std::fprintf(stderr, "backup_tool: %s: %s\n", r.dir.c_str(), r.error->c_str());
        return 1;
      }
    }
    return 0;
  }
  std::fprintf(stderr, "usage: backup_tool export DEST ARTWORK... | verify ARCHIVE | import ARCHIVE FOLDER\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  return ptm::cpu_pool()->run([&] { return run(argc, argv); });
}
