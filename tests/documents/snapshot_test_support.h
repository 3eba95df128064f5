/*
 * Helpers for tests that snapshot a KRA document and then examine what reached the object store.
 * One group runs the snapshot and reads manifests or objects back, the other builds deterministic
 * input: pixels, tile blocks and raw ZIP archives. Snapshotting and manifest reading default to
 * the same document name, so a test that overrides it for one must do so for the other. Read
 * failures are recorded as test failures and yield an empty value, so the calling test keeps
 * running.
 */
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "documents/document_objects.h"
#include "documents/snapshot.h"
#include "foundation/cpu_pool.h"
#include "kra/tile_block.h"
#include "kra/tile_codec.h"
#include "records/kra_manifest.h"
#include "store/object_reader.h"
#include "store/object_test_support.h"

namespace ptm::test {

inline constexpr std::string_view kDoc = "art/cat.kra";

inline Result<ContentHash> snapshot(Repository& repo, ByteView document, const KraManifest* previous = nullptr,
                                    std::string_view doc = kDoc) {
  return cpu_pool()->run([&] { return snapshot_kra(repo, doc, document, previous); });
}

// The stored manifest read straight from the store, bypassing any cache.
inline KraManifest stored_manifest(Repository& repo, std::string_view id, std::string_view doc = kDoc) {
  auto bytes = read_object(repo, manifest_key(doc), id);
  if (!bytes) {
    // ADD_FAILURE is non-fatal and, unlike FAIL, can be used in a function that returns a value.
    // Callers must therefore expect an empty manifest after a failure.
    ADD_FAILURE() << core_error_message(bytes.error());
    return {};
  }
  auto manifest = parse_kra_manifest(as_text(*bytes));
  if (!manifest) {
    ADD_FAILURE() << manifest.error().text();
    return {};
  }
  return std::move(*manifest);
}

inline Bytes read_stored(Repository& repo, std::string_view key, std::string_view hash) {
  auto bytes = read_object(repo, key, hash);
  if (!bytes) {
    ADD_FAILURE() << key << ": " << core_error_message(bytes.error());
    return {};
  }
  return std::move(*bytes);
}

// The result points into the manifest's own entries, so the manifest must outlive it and its
// entries must not be reallocated. If a path repeats, the first entry wins; null means no match.
inline const KraEntry* find_entry(const KraManifest& manifest, std::string_view path) {
  for (const auto& e : manifest.entries)
    if (e.path() == path) return &e;
  return nullptr;
}

// Ends right after "DATA " so that the tile count and a newline can be appended: two tiles give
// "DATA 2\n".
inline constexpr std::string_view kTileHeader4 = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA ";

// 64 x 64 planar BGRA pixels of a smooth gradient with a little noise, which LZF compresses somewhat.
inline Bytes painted_tile_pixels(uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes pixels(64 * 64 * 4);
  const uint8_t base = static_cast<uint8_t>(rng());
  for (size_t plane = 0; plane < 4; ++plane) {
    for (size_t i = 0; i < 64 * 64; ++i) {
      const uint8_t grain = (rng() % 8 == 0) ? static_cast<uint8_t>(rng() & 3) : 0;
      // Planes lie one after another, 4096 bytes each, and i / 64 is the row. With base 10, plane
      // 2 and i = 130 the value is 10 + 80 + 2 = 92, plus grain of 0 to 3; sums past 255 wrap. The
      // last plane is constant.
      pixels[plane * 4096 + i] = plane == 3 ? 255 : static_cast<uint8_t>(base + plane * 40 + i / 64 + grain);
    }
  }
  return pixels;
}

// A tile-data block of 64 x 64 RGBA tiles at the given origins, each from its own seed.
inline Bytes tile_block_of(const std::vector<std::pair<int64_t, int64_t>>& origins, uint64_t seed,
                           std::string_view header = {}) {
  TileBlock block;
  // A caller's header is used verbatim, so its count may disagree with the tiles.
  block.header = header.empty() ? std::string(kTileHeader4) + std::to_string(origins.size()) + "\n" : std::string(header);
  for (size_t i = 0; i < origins.size(); ++i) {
    // Seed 3 gives tile 2 the pixel seed 3002, so neighbouring tiles differ yet repeat between
    // runs.
    block.tiles.push_back(
        {origins[i].first, origins[i].second, "LZF", encode_tile_payload(painted_tile_pixels(seed * 1000 + i))});
  }
  return write_tile_block(block);
}

// A stored (uncompressed) ZIP archive written by hand, so that names our own writer refuses (empty,
// repeated) can be tried.
inline Bytes crafted_zip(const std::vector<std::pair<std::string, Bytes>>& members) {
  Bytes out, directory;
  auto u16 = [](Bytes& b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
  auto u32 = [&](Bytes& b, uint32_t v) { u16(b, v & 0xFFFF), u16(b, v >> 16); };
  for (const auto& [name, data] : members) {
    const uint32_t crc = static_cast<uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size())));
    // Taken before the local header is written, because the directory entry must point at that
    // header's start.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    u32(out, 0x04034b50), u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0x21);
    u32(out, crc), u32(out, uint32_t(data.size())), u32(out, uint32_t(data.size()));
    u16(out, uint32_t(name.size())), u16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    u32(directory, 0x02014b50), u16(directory, 20), u16(directory, 20), u16(directory, 0), u16(directory, 0);
    u16(directory, 0), u16(directory, 0x21), u32(directory, crc), u32(directory, uint32_t(data.size()));
    u32(directory, uint32_t(data.size())), u16(directory, uint32_t(name.size())), u16(directory, 0);
    u16(directory, 0), u16(directory, 0), u16(directory, 0), u32(directory, 0), u32(directory, offset);
    directory.insert(directory.end(), name.begin(), name.end());
  }
  // Must be read before the directory is appended, which changes the size.
  const uint32_t directory_offset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, uint32_t(members.size())), u16(out, uint32_t(members.size()));
  u32(out, uint32_t(directory.size())), u32(out, directory_offset), u16(out, 0);
  return out;
}

}  // namespace ptm::test
