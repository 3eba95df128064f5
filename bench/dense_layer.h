/*
 * Turns generated pixels into a stored document in four steps: paint RGBA, cut it into compressed
 * tiles, wrap the tiles and a small maindoc in a zip, then snapshot the zip into a repository and
 * read its manifest back. The same side has to be passed to the pixel, tile and zip steps, since
 * the buffer carries no dimensions. Failures while zipping, storing or reading back throw, so a
 * caller gets either a complete layer or an exception.
 */
#pragma once

// A large artwork with one dense paint layer stored in a fresh repository: the input of the cold
// layer render measurements.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "documents/document_objects.h"
#include "documents/snapshot.h"
#include "foundation/cpu_pool.h"
#include "kra/tile_block.h"
#include "kra/tile_codec.h"
#include "kra/zip_writer.h"
#include "records/kra_manifest.h"
#include "store/object_reader.h"
#include "store/repository.h"

namespace ptm::bench {

// These names must agree with the literals in dense_kra: the image name and the layer's filename
// together form the member path art/layers/layer1.
inline constexpr std::string_view kDocPath = "art.kra";
inline constexpr std::string_view kImageName = "art";
inline constexpr std::string_view kLayerFile = "layer1";

// Something like paint: broad gradients, a soft shape and a little grain; opaque.
inline Bytes dense_pixels(uint32_t side) {
  Bytes rgba(uint64_t{side} * side * 4);
  std::mt19937 rng(5);
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      uint8_t* p = rgba.data() + (uint64_t{y} * side + x) * 4;
      const double dx = double(x) - side * 0.4, dy = double(y) - side * 0.55;
      // The shape scales with the picture: its radius is the square root of 0.05, about 0.22 of
      // the side, or some 224 pixels at side 1000.
      const bool blob = dx * dx + dy * dy < side * side * 0.05;
      const uint8_t grain = static_cast<uint8_t>(rng() & 3);
      p[0] = static_cast<uint8_t>((x >> 4) + grain);
      p[1] = static_cast<uint8_t>(blob ? 200 + grain : (y >> 4));
      p[2] = static_cast<uint8_t>(128 + 100 * std::sin(x * 0.003 + y * 0.002));
      p[3] = 255;
    }
  }
  return rgba;
}

// The layer as Krita writes it: 64-pixel tiles of planar B, G, R, A, LZF-compressed.
inline Bytes dense_tile_block(const Bytes& rgba, uint32_t side) {
  TileBlock block;
  // Rounds up so a partial tile still counts: side 3000 gives 3063 / 64 = 47 tiles, the last one
  // holding 56 used columns.
  const uint32_t tiles = (side + 63) / 64;
  block.header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA " + std::to_string(tiles * tiles) + "\n";
  for (uint32_t ty = 0; ty < tiles; ++ty) {
    for (uint32_t tx = 0; tx < tiles; ++tx) {
      Bytes planes(64 * 64 * 4, 0);
      for (uint32_t r = 0; r < 64; ++r) {
        for (uint32_t c = 0; c < 64; ++c) {
          const uint32_t x = tx * 64 + c, y = ty * 64 + r;
          // Samples past the edge keep the zero they were created with, so the unused part of an
          // edge tile is transparent.
          if (x >= side || y >= side) continue;
          const uint8_t* p = rgba.data() + (uint64_t{y} * side + x) * 4;
          // One index serves all four planes, which start 64 * 64 = 4096 bytes apart. The source
          // is RGBA, so p[2] goes first to give blue.
          const uint32_t k = r * 64 + c;
          planes[k] = p[2];
          planes[4096 + k] = p[1];
          planes[8192 + k] = p[0];
          planes[12288 + k] = p[3];
        }
      }
      block.tiles.push_back({int64_t{tx} * 64, int64_t{ty} * 64, "LZF", encode_tile_payload(planes)});
    }
  }
  return write_tile_block(block);
}

inline Bytes dense_kra(const Bytes& rgba, uint32_t side) {
  MemoryZipSink sink;
  ZipWriter zip(sink);
  const auto add = [&](std::string_view name, ByteView bytes, bool stored) {
    if (!zip.add_member(name, bytes, stored, 1).ok()) throw std::runtime_error("zip member");
  };
  // The mimetype goes first and uncompressed, as is the convention for zip-based documents such as
  // OpenDocument.
  add("mimetype", as_bytes("application/x-krita"), true);
  const std::string maindoc = "<?xml version=\"1.0\"?><DOC><IMAGE name=\"art\" width=\"" + std::to_string(side) +
                              "\" height=\"" + std::to_string(side) +
                              "\"><layers><layer name=\"Paint\" filename=\"layer1\" nodetype=\"paintlayer\"/>"
                              "</layers></IMAGE></DOC>";
  add("maindoc.xml", as_bytes(maindoc), false);
  add("art/layers/layer1", dense_tile_block(rgba, side), false);
  // The zip must be finished before the sink's bytes are taken, or the archive would be
  // incomplete.
  if (!zip.finish().ok()) throw std::runtime_error("zip finish");
  return sink.take();
}

// A repository in the folder holding the document as its one stored version.
struct StoredLayer {
  std::unique_ptr<Repository> repo;
  KraManifest manifest;
};

inline StoredLayer store_dense_layer(const std::filesystem::path& folder, const Bytes& kra) {
  StoredLayer out;
  out.repo = std::make_unique<Repository>(folder / "repo");
  // The folder is fresh, so the object and chain folders are made before the snapshot stores
  // anything.
  std::filesystem::create_directories(out.repo->objects().objects_dir());
  std::filesystem::create_directories(out.repo->objects().chains().chains_dir());
  auto id = cpu_pool()->run([&] { return snapshot_kra(*out.repo, kDocPath, kra, nullptr); });
  if (!id) throw std::runtime_error("snapshot");
  // The snapshot gives back an id, so the manifest is read from the store under that id and
  // parsed.
  auto bytes = read_object(*out.repo, manifest_key(kDocPath), *id);
  if (!bytes) throw std::runtime_error("manifest");
  auto manifest = parse_kra_manifest(as_text(*bytes));
  if (!manifest) throw std::runtime_error("manifest json");
  out.manifest = std::move(*manifest);
  return out;
}

}  // namespace ptm::bench
