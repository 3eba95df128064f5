#include "documents/member_ingest.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "documents/document_objects.h"
#include "foundation/content_hash.h"
#include "foundation/content_hasher.h"
#include "foundation/huge_pages.h"
#include "foundation/parallel_stage.h"
#include "kra/tile_codec.h"

namespace ptm {

namespace {

constexpr std::string_view kStoredMemberName = "mimetype";
constexpr std::string_view kRawTileCompression = "raw";
// Decoded pixels compress well and are patched against their previous version, so they get the
// better level whatever the key.
constexpr int kDecodedTileLevel = 3;
constexpr uint64_t kDecodedTileMinDelta = 0;

Result<StoreItem> prepare_item(const IngestContext& ctx, ObjectKey key, ByteView bytes, uint64_t min_delta,
                               int level) {
  auto prepared = prepare_object(ctx.repo, key, bytes, min_delta, level);
  if (!prepared) return std::move(prepared).error();
  // The object waits in its batch until the whole batch is stored, and compression leaves room for
  // as many bytes as it was given. A batch counts the member bytes read, not the pixels decoded from
  // them, so each object keeps only what it holds: otherwise a small layer of tiles that decode to
  // the largest tile each would hold gigabytes of that room.
  if (auto* made = std::get_if<PreparedObject::New>(&prepared->outcome); made && made->bytes.capacity() > 2 * made->bytes.size()) {
    made->bytes.shrink_to_fit();
  }
  return StoreItem{std::move(key), std::move(*prepared)};
}

// prepare_object as put_object would call it.
Result<StoreItem> prepare_plain(const IngestContext& ctx, ObjectKey key, ByteView bytes) {
  const int level = compression_level_for(key, bytes);
  return prepare_item(ctx, std::move(key), bytes, kMinDeltaSize, level);
}

Result<IngestedMember> ingest_raw(const IngestContext& ctx, ReadMember member) {
  auto object = prepare_plain(ctx, entry_key(ctx.doc_path, member.name), member.bytes);
  if (!object) return std::move(object).error();
  KraEntry::Raw raw;
  raw.blob = object->prepared.hash();
  raw.stored = member.name == kStoredMemberName;
  raw.crc32 = member.crc32;
  raw.size = member.size;
  raw.path = std::move(member.name);
  IngestedMember out{KraEntry{std::move(raw)}, {}};
  out.objects.push_back(std::move(*object));
  return out;
}

// The tiles are read in place from the member's bytes, which are kept until every tile is prepared.
// On the Krita-made 2400 x 2400 painting, whose one-stroke saves rewrite all four paint layers, a
// one-stroke save took 0.233 s instead of 0.239 s, with 7,360 page faults instead of 8,760 and a
// peak of 40.0 MiB instead of 46.2 MiB (medians of nine alternating runs, load average 6 to 11).
Result<IngestedMember> ingest_tiled(const IngestContext& ctx, ReadMember member) {
  auto block = parse_tile_block_view(member.bytes);
  if (!block) return std::move(block).error();
  // Tiles are written back in one form only; a member in any other (bytes after the last tile, a
  // DATA count short of the tiles that follow, "+0" or "007" in a descriptor) is kept whole, so it
  // comes back byte for byte.
  if (!writes_back_exactly(*block, member.bytes)) return ingest_raw(ctx, std::move(member));

  const std::optional<uint64_t> pixel_bytes = tile_pixel_byte_count(block->header);
  const bool deltas = ctx.repo.config().tile_pixel_deltas;
  auto tiles = run_parallel_stage<IngestedTile>(block->tiles.size(), [&](size_t i) {
    return ingest_tile(ctx, member.name, pixel_bytes, deltas, block->tiles[i]);
  });
  if (!tiles) return std::move(tiles).error();

  KraEntry::Tiled tiled;
  tiled.header = std::string(block->header);
  tiled.crc32 = member.crc32;
  tiled.size = member.size;
  tiled.path = std::move(member.name);
  tiled.tiles.reserve(tiles->size());
  IngestedMember out;
  out.objects.reserve(tiles->size());
  for (size_t i = 0; i < tiles->size(); ++i) {
    const TileView& source = block->tiles[i];
    IngestedTile& tile = (*tiles)[i];
    tiled.tiles.push_back({source.x, source.y, std::string(source.compression), tile.object.prepared.hash(), tile.raw});
    out.objects.push_back(std::move(tile.object));
  }
  out.entry.value = std::move(tiled);
  return out;
}

// The tiles of a composite, prepared on the pool while later rows of the image are decoded. Two rows'
// worth of tiles may be under way at once, so that the workers one row leaves idle take up the next;
// past that the decoding waits for the oldest row, which bounds the cut tiles held to about three
// rows. Preparing one row at a time, beside the decoding, the save that hides a layer (every tile
// changed) took 1.06 x the time of cutting the whole decoded canvas at once; two at a time, 0.93 x to
// 1.02 x (separate runs of nine, load average 7 to 12).
//
// The bound counts tiles, not rows: a one-stroke save changes a few tiles, each patched against its
// earlier version (a suffix sort of 256 KiB, about 15 ms), while every other tile is found stored
// in microseconds. Counted by rows, the row of one such tile held up the decoding of the rows after
// it until the patch was done. Counted by tiles, saving the Krita-made 2400 x 2400 painting after one
// stroke took 129 ms instead of 146 ms, after the stroke and a new layer 182 ms instead of 197 ms,
// and after hiding a layer as well the same within the noise (medians of 31 alternating saves on a
// saved first version, 8 processors, quiet machine).
//
// A row is cut once no more than a row's worth of tiles is unfinished, which holds about two rows of
// cut tiles, not three: the save that hides a layer peaked at 34.0 MiB instead of 34.6 MiB in the
// same 0.28 s, a one-stroke save took the same 0.13 s (medians of nine and eleven alternating runs,
// 8 processors, quiet machine). With less than a row's worth the workers began to wait for the
// decoding: 0.33 s for the save that hides a layer.
class CompositeTileJobs {
 public:
  CompositeTileJobs(const IngestContext& ctx, std::string_view member) : ctx_(ctx), member_(member) {}
  CompositeTileJobs(const CompositeTileJobs&) = delete;
  CompositeTileJobs& operator=(const CompositeTileJobs&) = delete;
  // No job outlives the slots and the context it writes to.
  ~CompositeTileJobs() {
    for (auto& row : rows_) row->jobs.wait();
  }

  // Waits, oldest row first, until no more than the tiles allowed are under way; the wait may run
  // their jobs meanwhile.
  void make_room() {
    while (!rows_.empty() && unfinished_.load(std::memory_order_acquire) > kRowsUnderWay * row_tiles_) {
      rows_.front()->jobs.wait();
      rows_.pop_front();
    }
  }

  // The tiles of the row of tiles at `top`, cut from its band of rows beside `also` (which reads the
  // band too), then left to the pool to prepare. Call make_room first. The band is read only until
  // this returns.
  //
  // Cut on the decoding thread alone, one after the other, the tiles' copies and the page faults of
  // their fresh buffers held up the next band. Cut on the pool, with the band's pixel hash taken
  // beside them, a one-stroke save of the Krita-made 2400 x 2400 painting took 0.236 s instead of
  // 0.275 s, its first save 0.419 s instead of 0.443 s, at the same peak (medians of nine and eleven
  // alternating runs, 8 processors, load average 11 to 14).
  void add_row(const DecodedComposite& geometry, uint32_t top, ByteView band, const std::function<void()>& also) {
    const std::vector<CompositeTileOrigin> row_origins = composite_tile_origins(geometry.width, 1);
    std::vector<Bytes> cut(row_origins.size());
    for (Bytes& tile : cut) tile = spare_tile();
    // Isolated, so that waiting for the cuts never takes up a slow job of an earlier row.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke(also, [&] {
        tbb::parallel_for(size_t{0}, cut.size(),
                          [&](size_t i) { cut_composite_band_tile_into(geometry, band, row_origins[i].x, cut[i]); });
      });
    });
    auto row = std::make_unique<Row>();
    row->tiles = std::move(cut);
    row_tiles_ = row_origins.size();
    unfinished_.fetch_add(row_origins.size(), std::memory_order_relaxed);
    for (size_t i = 0; i < row_origins.size(); ++i) {
      const uint32_t x = row_origins[i].x;
      origins_.push_back({x, top});
      std::optional<StoreItem>& slot = slots_.emplace_back();
      row->jobs.run([this, &slot, x, top, &tile = row->tiles[i]] {
        prepare_tile(slot, x, top, tile);
        keep_spare(tile);
        unfinished_.fetch_sub(1, std::memory_order_release);
      });
    }
    rows_.push_back(std::move(row));
  }

  // Waits for every tile; the tile references and objects in row order, or the first error recorded.
  Result<std::pair<std::vector<TileRef>, std::vector<StoreItem>>> finish() {
    for (auto& row : rows_) row->jobs.wait();
    rows_.clear();
    if (first_error_) return std::move(*first_error_);
    std::pair<std::vector<TileRef>, std::vector<StoreItem>> out;
    out.first.reserve(slots_.size());
    out.second.reserve(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) {
      out.first.push_back({origins_[i].x, origins_[i].y, std::string(kRawTileCompression), slots_[i]->prepared.hash(),
                           false});
      out.second.push_back(std::move(*slots_[i]));
    }
    return out;
  }

 private:
  static constexpr size_t kRowsUnderWay = 1;

  // A row's jobs and the tiles cut for them, each let go of as its job ends.
  struct Row {
    tbb::task_group jobs;
    std::vector<Bytes> tiles;
  };

  Bytes spare_tile() {
    std::lock_guard lock(spare_mutex_);
    if (spare_.empty()) return {};
    Bytes tile = std::move(spare_.back());
    spare_.pop_back();
    return tile;
  }

  void keep_spare(Bytes& tile) {
    std::lock_guard lock(spare_mutex_);
    spare_.push_back(std::move(tile));
  }

  void prepare_tile(std::optional<StoreItem>& slot, uint32_t x, uint32_t top, const Bytes& tile) {
    if (stop_.load(std::memory_order_relaxed)) return;
    auto prepared = prepare_plain(ctx_, tile_key(ctx_.doc_path, member_, x, top), tile);
    if (prepared) {
      slot.emplace(std::move(*prepared));
      return;
    }
    std::lock_guard lock(error_mutex_);
    if (!first_error_) first_error_ = std::move(prepared).error();
    stop_.store(true, std::memory_order_relaxed);
  }

  const IngestContext& ctx_;
  std::string_view member_;
  std::vector<CompositeTileOrigin> origins_;
  std::deque<std::optional<StoreItem>> slots_;  // a deque: jobs hold on to their slot while it grows
  std::deque<std::unique_ptr<Row>> rows_;
  size_t row_tiles_ = 0;
  std::atomic<size_t> unfinished_{0};  // tiles cut whose job has not let go of them yet
  std::atomic<bool> stop_{false};
  std::mutex error_mutex_;
  std::optional<CoreError> first_error_;
  // The room of tiles whose job is done, taken up by the next rows' tiles. Against freeing it after
  // every tile and setting it aside anew for the next, the first save of the Krita-made 2400 x 2400
  // painting peaked at 34.7 MiB instead of 35.6 MiB, with 9,424 page faults instead of 9,632, a
  // one-stroke save with 6,077 instead of 6,485 (medians of nine alternating runs, 8 processors).
  std::mutex spare_mutex_;
  std::vector<Bytes> spare_;
};

// The composite cut into tiles while it is decoded, one row of tiles at a time, so that only a band
// of its samples is held at once instead of the whole canvas. On the Krita-made 2400 x 2400
// painting, a one-stroke save took 0.262 s instead of 0.313 s and peaked at 49.1 MiB instead of
// 60.8 MiB, a save that hides a layer 0.546 s instead of 0.586 s at 68.3 MiB instead of 73.1 MiB
// (medians of nine alternating runs, 8 processors, load average 7 to 9).
// Nothing when decode_composite_png would not take the image; the member is then kept whole.
//
// Where the member can be read again, the image data the decoding has passed is let go of as it
// goes, and only an image refused after that is read once more to be kept whole. Held to the end of
// the decoding, the composite's bytes were still there when a save holds the most: the first save
// of the Krita-made 2400 x 2400 painting peaked at 35.6 MiB instead of 38.3 MiB, the save that hides
// a layer at 41.5 MiB instead of 45.7 MiB, in the same time within the noise (medians of nine and
// of 21 alternating runs, 8 processors).
Result<std::optional<IngestedMember>> ingest_composite(const IngestContext& ctx, ReadMember& member) {
  DecodedComposite geometry;
  ContentHasher pixels;
  std::optional<CompositeTileJobs> tiles;
  const auto begin = [&](const DecodedComposite& image) {
    geometry = image;
    return true;
  };
  const auto take = [&](uint32_t top, uint32_t, ByteView band) {
    tiles->make_room();
    tiles->add_row(geometry, top, band, [&] { pixels.update(band); });
    return true;
  };
  bool let_go = false;
  PngPassed passed;
  if (ctx.reread) {
    passed = [&](size_t offset) {
      discard_front_pages(member.bytes, offset);
      let_go = true;
    };
  }
  tiles.emplace(ctx, member.name);
  const bool decoded = decode_composite_png_bands(member.bytes, kCompositeTileSize, begin, take, passed);
  auto made = tiles->finish();
  if (!made) return std::move(made).error();
  if (!decoded) {
    if (let_go) {
      auto again = (*ctx.reread)(member);
      if (!again) return std::move(again).error();
      member.bytes = std::move(*again);
    }
    return std::optional<IngestedMember>();
  }

  KraEntry::CompositePng composite;
  composite.width = geometry.width;
  composite.height = geometry.height;
  composite.color = composite_color(geometry.alpha);
  composite.srgb = geometry.srgb;
  composite.pixels_hash = pixels.finish();
  composite.crc32 = member.crc32;
  composite.size = member.size;
  composite.path = std::move(member.name);
  composite.tiles = std::move(made->first);
  return std::optional<IngestedMember>(IngestedMember{KraEntry{std::move(composite)}, std::move(made->second)});
}

}  // namespace

Result<IngestedMember> ingest_member(const IngestContext& ctx, PendingItem item) {
  if (auto* reused = std::get_if<KraEntry>(&item)) return IngestedMember{std::move(*reused), {}};
  ReadMember member = std::move(std::get<ReadMember>(item));
  if (is_tile_data_block(member.bytes)) return ingest_tiled(ctx, std::move(member));
  if (member.name == kCompositeMemberName) {
    auto composite = ingest_composite(ctx, member);
    if (!composite) return std::move(composite).error();
    if (*composite) return std::move(**composite);
  }
  return ingest_raw(ctx, std::move(member));
}

Result<IngestedTile> ingest_tile(const IngestContext& ctx, std::string_view member,
                                 std::optional<uint64_t> pixel_bytes, bool tile_pixel_deltas, const TileView& tile) {
  ObjectKey key = tile_key(ctx.doc_path, member, tile.x, tile.y);
  if (tile_pixel_deltas && pixel_bytes) {
    // A payload that does not decode is no error: it is kept as the document wrote it.
    if (auto pixels = decode_tile_payload(tile.data, *pixel_bytes)) {
      auto object = prepare_item(ctx, std::move(key), *pixels, kDecodedTileMinDelta, kDecodedTileLevel);
      if (!object) return std::move(object).error();
      return IngestedTile{std::move(*object), true};
    }
  }
  auto object = prepare_plain(ctx, std::move(key), tile.data);
  if (!object) return std::move(object).error();
  return IngestedTile{std::move(*object), false};
}

}  // namespace ptm
