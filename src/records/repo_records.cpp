/*
 * Ties the index, config and document records to the generic JSON file helpers, which do the
 * parsing, replacing and error reporting. Only the index is loaded and saved with a backup copy
 * here; the others have just the main file.
 */
#include "records/repo_records.h"

#include "records/record_file.h"

namespace ptm {

namespace fs = std::filesystem;

Status write_index(const fs::path& path, const Index& index) { return write_record_file(path, index); }

Result<Index> read_index(const fs::path& path) { return read_record_file<Index>(path); }

Result<Index> load_index(const fs::path& repo_dir) { return read_record_file_or_bak<Index>(repo_dir / "index.json"); }

Status save_index(const fs::path& repo_dir, const Index& index) {
  return save_record_file_with_bak(repo_dir / "index.json", index);
}

// The values come from Config's member initialisers, such as a tile size of 64.
Config default_config() { return Config{}; }

Result<std::string> config_fields_json(const Config& config) { return record_json(config); }

Status write_config(const fs::path& path, const Config& config) {
  // Serialising comes first, so a failure here leaves the existing file untouched.
  auto json = config_fields_json(config);
  if (!json) return std::move(json).error();
  return write_atomic(path, as_bytes(*json));
}

Result<Config> read_config(const fs::path& path) { return read_record_file<Config>(path); }

Status write_doc_meta(const fs::path& path, const DocMeta& meta) { return write_record_file(path, meta); }

Result<DocMeta> read_doc_meta(const fs::path& repo_dir) { return read_record_file<DocMeta>(repo_dir / "doc.json"); }

}  // namespace ptm
