#pragma once

// The small records of a repository folder: index.json, config.json, doc.json and worktree.json.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "foundation/json_record.h"
#include "foundation/result.h"

namespace ptm {

// What was last saved under one path.
struct TrackedFile {
  std::string hash;
  bool is_kra = false;
  uint64_t size = 0;   // of the working file when recorded
  uint64_t mtime = 0;  // its last-write time, nanoseconds since 1970
  bool partial = false;

  bool operator==(const TrackedFile&) const = default;
};

struct Index {
  std::map<std::string, TrackedFile> files;  // repository-relative path, in byte order

  bool operator==(const Index&) const = default;
};

struct Config {
  uint32_t version = 2;
  uint64_t delta_chain_max = 20;
  uint32_t tile_size = 64;
  uint64_t cache_max_bytes = 268435456;
  bool tile_pixel_deltas = false;
  bool low_memory_diff = false;

  bool operator==(const Config&) const = default;
};

struct DocMeta {
  std::string relpath;
  std::string display_name;
  std::string created_at;

  bool operator==(const DocMeta&) const = default;
};

// worktree.json, the digest cache of the working file: a cache, so a failure to read it only means
// it is not used. Read and written with parse_json and to_json.
struct Worktree {
  std::string rel;
  uint64_t size = 0;
  uint64_t mtime = 0;
  std::string hash;

  bool operator==(const Worktree&) const = default;
};

template <>
struct JsonRecord<TrackedFile> {
  static constexpr std::string_view kName = "TrackedFile";
  static constexpr auto kFields = std::make_tuple(
      json_field("hash", &TrackedFile::hash), json_field("isKra", &TrackedFile::is_kra),
      json_field("size", &TrackedFile::size, JsonUse::Optional),
      json_field("mtime", &TrackedFile::mtime, JsonUse::Optional),
      json_field("partial", &TrackedFile::partial, JsonUse::Optional));
};

template <>
struct JsonRecord<Index> {
  static constexpr std::string_view kName = "Index";
  static constexpr auto kFields = std::make_tuple(json_field("files", &Index::files));
};

template <>
struct JsonRecord<Config> {
  static constexpr std::string_view kName = "Config";
  static constexpr auto kFields = std::make_tuple(
      json_field("version", &Config::version), json_field("deltaChainMax", &Config::delta_chain_max),
      json_field("tileSize", &Config::tile_size),
      json_field("cacheMaxBytes", &Config::cache_max_bytes, JsonUse::Optional),
      json_field("tilePixelDeltas", &Config::tile_pixel_deltas, JsonUse::Optional),
      json_field("lowMemoryDiff", &Config::low_memory_diff, JsonUse::Optional));
};

template <>
struct JsonRecord<DocMeta> {
  static constexpr std::string_view kName = "DocMeta";
  static constexpr auto kFields =
      std::make_tuple(json_field("relpath", &DocMeta::relpath), json_field("displayName", &DocMeta::display_name),
                      json_field("createdAt", &DocMeta::created_at));
};

template <>
struct JsonRecord<Worktree> {
  static constexpr std::string_view kName = "Worktree";
  static constexpr auto kFields =
      std::make_tuple(json_field("rel", &Worktree::rel), json_field("size", &Worktree::size),
                      json_field("mtime", &Worktree::mtime), json_field("hash", &Worktree::hash));
};

// index.json. The writers replace the file with write_atomic and keep no copy; the readers give
// map_io_error for an unreadable file and CorruptIndex "{path}: {message}" for bad content.
Status write_index(const std::filesystem::path& path, const Index& index);
Result<Index> read_index(const std::filesystem::path& path);
// "{repo_dir}/index.json", or its ".bak" copy when the main file is corrupt.
Result<Index> load_index(const std::filesystem::path& repo_dir);
// Refreshes index.json.bak from an index.json that still reads, then write_index.
Status save_index(const std::filesystem::path& repo_dir, const Index& index);

// config.json.
Config default_config();
Result<std::string> config_fields_json(const Config& config);
Status write_config(const std::filesystem::path& path, const Config& config);
Result<Config> read_config(const std::filesystem::path& path);

// doc.json.
Status write_doc_meta(const std::filesystem::path& path, const DocMeta& meta);
Result<DocMeta> read_doc_meta(const std::filesystem::path& repo_dir);


}  // namespace ptm
