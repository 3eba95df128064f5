#pragma once

// Pictures of single layers: a layer of a stored version or of the working file drawn onto the
// whole document canvas, reduced to at most 2048 pixels on the longer side, kept in the image cache
// with a thumbnail under a key made of the layer's tiles.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "documents/layer_tiles.h"
#include "documents/working_kra.h"
#include "foundation/bytes.h"
#include "foundation/content_hash.h"
#include "foundation/result.h"
#include "kra/maindoc.h"
#include "kra/tile_block.h"
#include "records/kra_manifest.h"
#include "render/cache_key.h"
#include "render/image_ref.h"
#include "render/rgba_image.h"
#include "store/object_reader.h"
#include "store/repository.h"

namespace ptm {

struct LayerRender {
  ImageRef image;
  CacheKey key;
  std::optional<ImageRef> thumbnail;
  std::optional<Bytes> png;  // only when this call rendered the layer; a cache hit leaves it out
  // With `png`: the pixels it was encoded from, which are what decoding it gives, so that a change
  // mask made next needs no decoding. Large: callers that keep renders let these go.
  std::optional<RgbaImage> pixels;
};

// The layer "{image name}/layers/{layer file}" of a stored version, its tiles moved by the layer's
// offset (maindoc's `x` and `y`); none when the document size is not positive, the file name is empty, no Tiled entry has that path or its header is not one of
// 8-bit RGBA tiles. A tile object that cannot be read fails the render with its error; a payload
// that does not decode leaves a hole. A raised `stop` (parallel work that already failed) ends the
// render between tiles with an error nobody reads. Call inside the CPU pool.
Result<std::optional<LayerRender>> render_stored_layer(Repository& repo, std::string_view tracked_path,
                                                       std::span<const KraEntry> entries, std::string_view image_name,
                                                       std::string_view layer_file, int64_t width, int64_t height,
                                                       const LayerOffset& offset, ObjectMemo& memo,
                                                       const std::atomic<bool>* stop = nullptr);

// A layer of the working file: its header, its tiles and, at the same positions, their hashes (the
// shorter list decides), moved by the layer's offset. Call inside the CPU pool.
Result<std::optional<LayerRender>> render_working_layer(std::string_view member, std::string_view header,
                                                        std::span<const TileData> tiles,
                                                        std::span<const ContentHash> tile_hashes, int64_t width,
                                                        int64_t height, const LayerOffset& offset,
                                                        const std::filesystem::path& cache_folder,
                                                        const std::filesystem::path& repo_folder,
                                                        const std::optional<Rgba>& default_pixel,
                                                        const std::atomic<bool>* stop = nullptr);

// The cached picture render_working_layer would give those tiles, found from their places and hashes
// alone (their payloads are not looked at); none when it is not cached or there would be none.
std::optional<LayerRender> cached_working_layer(std::string_view member, std::string_view header,
                                                std::span<const TileData> tiles,
                                                std::span<const ContentHash> tile_hashes, int64_t width,
                                                int64_t height, const LayerOffset& offset,
                                                const std::filesystem::path& cache_folder,
                                                const std::filesystem::path& repo_folder,
                                                const std::optional<Rgba>& default_pixel);

// How many layer pictures this process has rendered (cache misses of the two renders above).
uint64_t layer_renders_made();

// The cached render of the key, with its thumbnail made again when only that file is gone.
std::optional<LayerRender> load_layer_render(const std::filesystem::path& repo_folder,
                                             const std::filesystem::path& cache_folder, std::string_view key);

// Encodes the pixels, writes them and their thumbnail into the cache and makes the references.
// Fails only when the picture cannot be encoded. Call inside the CPU pool.
Result<LayerRender> store_layer_render(const std::filesystem::path& repo_folder,
                                       const std::filesystem::path& cache_folder, std::string_view key,
                                       ByteView pixels, uint32_t width, uint32_t height);

// A rectangle of document pixels.
struct LayerBounds {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const LayerBounds&) const = default;
};

// The part of the document the member's tiles cover once moved by the layer's offset, whatever
// they hold; none without tiles or when they all lie outside the document.
std::optional<LayerBounds> layer_tile_bounds(const TileIndex& index, std::string_view member, int64_t width,
                                             int64_t height, const LayerOffset& offset);
// The same for one member's table.
std::optional<LayerBounds> layer_table_bounds(const TileTable& table, int64_t width, int64_t height,
                                              const LayerOffset& offset);

// How a layer's pixels are made. The canvas path draws the whole document and reduces it; the
// streaming path sums tile pixels straight into the reduced picture's boxes, which needs tiles on
// the layer's tile grid at distinct positions (wherever the offset puts that grid), and gives the
// same pixels without the full-size canvas.
enum class RenderPath { Canvas, Streaming };

// The largest full-size canvas a render allocates. A layer that would need more and whose tiles
// lie off the grid gets no picture.
inline constexpr uint64_t kMaxRenderCanvasBytes = uint64_t{512} << 20;

// What the pixel paths read of a layer. `positions` are in the layer's own grid and `offset` moves
// them onto the canvas. `decode(i)` gives tile i's tw x th x 4 RGBA bytes, none for a tile that
// does not decode, or an error that stops the render.
struct LayerPixelsSource {
  int64_t width = 0;
  int64_t height = 0;
  int64_t tile_width = 0;
  int64_t tile_height = 0;
  std::optional<Rgba> default_pixel;
  LayerOffset offset;
  std::span<const TilePosition> positions;
  std::function<Result<std::optional<Bytes>>(size_t)> decode;
};

// The path the render takes for that layer, or none when it can take neither.
std::optional<RenderPath> choose_render_path(const LayerPixelsSource& source);

// The layer's picture at the render size by the chosen path, or by `path` when given (the canvas
// path then still refuses a canvas above the cap); none when there is no path. Call inside the CPU
// pool.
Result<std::optional<RgbaImage>> render_layer_pixels(const LayerPixelsSource& source,
                                                     std::optional<RenderPath> path = std::nullopt);

}  // namespace ptm
