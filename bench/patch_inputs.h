#pragma once

// Inputs shared by the benchmarks of binary patches and of storing objects: pairs of an old and a new
// content of the kinds that make patch building fast or slow.

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include <benchmark/benchmark.h>

#include "foundation/bytes.h"

namespace ptm::bench {

using ptm::Bytes;

inline Bytes random_bytes(size_t n, uint64_t seed) {
  Bytes out(n);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Scattered short replacements, insertions and deletions.
inline Bytes edited(const Bytes& base, size_t edits, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out;
  out.reserve(base.size() + edits * 20);
  size_t from = 0;
  const size_t step = base.size() / (edits + 1);
  for (size_t i = 1; i <= edits; ++i) {
    const size_t at = i * step;
    out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(from), base.begin() + static_cast<ptrdiff_t>(at));
    const Bytes put = random_bytes(8 + rng() % 32, rng());
    out.insert(out.end(), put.begin(), put.end());
    from = std::min(base.size(), at + rng() % 40);
  }
  out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(from), base.end());
  return out;
}

enum Kind { kEdited, kZeroRuns, kRepeatedBlock, kByteRuns, kUnrelated, kPaintedTile };

// A 64 x 64 RGBA tile (16 KiB) with a gradient; painted puts a square stroke over it.
inline Bytes gradient_tile(bool painted, int shade) {
  Bytes px(64 * 64 * 4);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = &px[static_cast<size_t>((y * 64 + x) * 4)];
      const bool in_square = painted && x >= 20 && x < 36 && y >= 10 && y < 26;
      p[0] = in_square ? 200 : static_cast<uint8_t>(x * 4 + shade);
      p[1] = in_square ? 30 : static_cast<uint8_t>(y * 4);
      p[2] = static_cast<uint8_t>(128 + shade);
      p[3] = 255;
    }
  return px;
}

inline std::pair<Bytes, Bytes> inputs(Kind kind, size_t size) {
  switch (kind) {
    case kEdited: {
      Bytes old_content = random_bytes(size, 1);
      return {old_content, edited(old_content, std::max<size_t>(1, size >> 14), 2)};
    }
    case kZeroRuns: {
      // Long runs of equal bytes: the old content all zeros, the new one longer with noise every MiB.
      Bytes new_content(size + size / 100, 0);
      for (size_t at = 4096; at + 1024 <= new_content.size(); at += size_t{1} << 20) {
        const Bytes noise = random_bytes(1024, at);
        std::memcpy(new_content.data() + at, noise.data(), noise.size());
      }
      return {Bytes(size, 0), new_content};
    }
    case kRepeatedBlock: {
      // One 64 KiB block over and over, the new content shifted by an insertion and lightly edited.
      const Bytes block = random_bytes(65536, 3);
      Bytes old_content;
      while (old_content.size() < size) old_content.insert(old_content.end(), block.begin(), block.end());
      old_content.resize(size);
      Bytes new_content = old_content;
      const Bytes ins = random_bytes(13, 4);
      new_content.insert(new_content.begin() + static_cast<ptrdiff_t>(size / 2), ins.begin(), ins.end());
      return {old_content, edited(new_content, 16, 5)};
    }
    case kByteRuns: {
      // Runs of a few byte values whose lengths all change.
      Bytes old_content, new_content;
      std::mt19937_64 rng(6);
      while (old_content.size() < size) {
        const auto value = static_cast<uint8_t>(rng() % 4);
        const size_t len = 1 + rng() % 5000;
        old_content.insert(old_content.end(), len, value);
        new_content.insert(new_content.end(), len + rng() % 7, value);
      }
      return {old_content, new_content};
    }
    case kUnrelated:
      return {random_bytes(size, 7), random_bytes(size, 8)};
    case kPaintedTile:
      return {gradient_tile(false, 0), gradient_tile(true, 1)};
  }
  return {};
}

inline const char* kind_name(Kind kind) {
  switch (kind) {
    case kEdited: return "edited";
    case kZeroRuns: return "zero_runs";
    case kRepeatedBlock: return "repeated_block";
    case kByteRuns: return "byte_runs";
    case kUnrelated: return "unrelated";
    case kPaintedTile: return "painted_tile";
  }
  return "";
}

// Benchmark arguments (kind, size in KiB): 16 KiB tiles, and members of 1, 8 and 50 MiB of every kind.
inline void tile_args(benchmark::internal::Benchmark* b) {
  b->Args({kPaintedTile, 16})->Args({kEdited, 16})->Args({kUnrelated, 16});
}

inline void member_args(benchmark::internal::Benchmark* b) {
  for (int kind : {kEdited, kZeroRuns, kRepeatedBlock, kByteRuns, kUnrelated})
    for (int mib : {1, 8, 50}) b->Args({kind, mib << 10});
}

}  // namespace ptm::bench
