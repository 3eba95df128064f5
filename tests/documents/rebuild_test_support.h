#pragma once

// Documents stored into a scratch repository and read back, for the tests of writing documents from
// stored versions, rewriting working documents and the tile tables.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "documents/document_objects.h"
#include "documents/manifest_cache.h"
#include "documents/snapshot.h"
#include "documents/snapshot_test_support.h"
#include "foundation/core_error.h"
#include "foundation/cpu_pool.h"
#include "kra/kra_archive.h"
#include "kra/tile_block.h"
#include "kra/zip_writer.h"
#include "store/object_store.h"
#include "store/object_test_support.h"

namespace ptm::test {

// A member of a crafted archive. Members are dated 2001 so that a member the writer stamps anew
// (with the current time) is told apart from one copied as it was.
struct CraftedMember {
  std::string name;
  Bytes bytes;
  bool stored = false;
};

inline DosTime old_time() { return dos_time_from_unix(978307200); }  // 2001-01-01

inline Bytes craft_kra(const std::vector<CraftedMember>& members) {
  MemoryZipSink sink;
  ZipWriter writer(sink);
  for (const auto& m : members) EXPECT_TRUE(writer.add_member(m.name, m.bytes, m.stored, 6, old_time()).ok()) << m.name;
  EXPECT_TRUE(writer.finish().ok());
  return sink.take();
}

inline std::string tile_header(int64_t tile_width, size_t count) {
  return "VERSION 2\nTILEWIDTH " + std::to_string(tile_width) + "\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA " +
         std::to_string(count) + "\n";
}

inline Bytes tile_block_bytes(const std::vector<TileData>& tiles, int64_t tile_width = 64) {
  return write_tile_block(TileBlock{tile_header(tile_width, tiles.size()), tiles});
}

// A payload that is not valid LZF: stored and written back as it is.
inline Bytes opaque_payload(uint8_t fill, size_t n = 40) {
  Bytes b(n, fill);
  b[0] = 7;
  return b;
}

// One member of an archive as written: its directory data, compressed bytes and uncompressed content.
struct ArchivedMember {
  std::string name;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  DosTime time;
  Bytes compressed;
  Bytes content;
};

inline std::vector<ArchivedMember> archived_members(ByteView kra) {
  std::vector<ArchivedMember> out;
  auto archive = open_kra_archive(kra);
  if (!archive) {
    ADD_FAILURE() << core_error_message(archive.error());
    return out;
  }
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto raw = archive->raw_member(i);
    if (!raw) {
      ADD_FAILURE() << core_error_message(raw.error());
      return out;
    }
    auto member = archive->open_member(i);
    auto content = member ? read_entry_capped(std::move(*member)) : Result<Bytes>(member.error());
    if (!content) {
      ADD_FAILURE() << core_error_message(content.error());
      return out;
    }
    out.push_back({raw->name, raw->data.method, raw->data.crc32, raw->data.time,
                   Bytes(raw->data.compressed.begin(), raw->data.compressed.end()), std::move(*content)});
  }
  return out;
}

inline const ArchivedMember* find_archived(const std::vector<ArchivedMember>& members, std::string_view name) {
  for (const auto& m : members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

inline Bytes member_content(ByteView kra, std::string_view name) {
  const auto members = archived_members(kra);
  const ArchivedMember* m = find_archived(members, name);
  EXPECT_TRUE(m != nullptr) << name;
  return m ? m->content : Bytes();
}

inline std::vector<std::string> member_names(const std::vector<ArchivedMember>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.name);
  return out;
}

// A fixture's file name as a test name: letters and digits only.
inline std::string fixture_test_name(const std::filesystem::path& path) {
  std::string name;
  for (char c : path.stem().string()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The content id of the stored document; a failure fails the test and gives an empty id.
inline ContentHash snapshot_id(Repository& repo, ByteView kra, const KraManifest* previous = nullptr) {
  auto id = snapshot(repo, kra, previous);
  EXPECT_TRUE(id.ok()) << core_error_message(id.error());
  return id.ok() ? *id : ContentHash();
}

inline KraManifest manifest_of(Repository& repo, std::string_view id) {
  auto manifest = load_manifest(repo, kDoc, id);
  EXPECT_TRUE(manifest.ok()) << core_error_message(manifest.error());
  return manifest.ok() ? **manifest : KraManifest{};
}

// Stores a manifest made by hand; the objects it names must be stored already.
inline ContentHash store_manifest(Repository& repo, const KraManifest& manifest) {
  auto id = put_object(repo, manifest_key(kDoc), kra_manifest_json(manifest));
  EXPECT_TRUE(id.ok()) << core_error_message(id.error());
  return id.ok() ? *id : ContentHash();
}

inline KraEntry* find_entry(KraManifest& manifest, std::string_view path) {
  return const_cast<KraEntry*>(find_entry(std::as_const(manifest), path));
}

// Drops the chains of these keys from the handle, so any read of them fails: what a rewrite must take
// from the working file can be shown not to come from the store.
inline void forget_keys(Repository& repo, const std::set<std::string>& keys) {
  std::map<ShardKey, ChainShard> shards;
  auto st = repo.objects().chains().with_loaded_shards([&](const LoadedShards& loaded) -> Status {
    for (const auto& [key, shard] : loaded) {
      ChainShard copy = *shard;
      for (const auto& k : keys) copy.erase(k);
      shards.emplace(key, std::move(copy));
    }
    return {};
  });
  EXPECT_TRUE(st.ok());
  repo.objects().chains().replace_shards(std::move(shards));
}

}  // namespace ptm::test
