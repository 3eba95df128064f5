/*
 * Builds the change record of a layer by matching it to the earlier layer of the same identity,
 * asking the tile comparison whether its pixels changed, and comparing the attributes. When
 * pictures are wanted it then renders one or both sides and lays a change mask over them, taken
 * from the image cache if it is there. The parallel entry point runs this for a whole list with
 * one shared stop flag. A failed read or render fails the layer, while a missing mask does not.
 */
#include "views/layer_diff.h"

#include <tbb/parallel_invoke.h>

#include <optional>

#include "foundation/parallel_stage.h"
#include "render/diff_mask.h"
#include "render/image_cache.h"
#include "render/image_ref.h"
#include "render/pixel_ops.h"
#include "render/rgba_image.h"

namespace ptm {

namespace {

// The first match wins when several earlier layers share an identity. The pointer borrows from the
// earlier list; null means the layer is new or there is no earlier version.
const MaindocLayer* counterpart(const MaindocInfo* earlier, std::string_view identity) {
  if (!earlier) return nullptr;
  for (const MaindocLayer& e : earlier->layers)
    if (layer_identity(e) == identity) return &e;
  return nullptr;
}

// Compares the stored values, not the shown ones: an opacity going from 127 to 128 counts as a
// change although both read as 50 percent. The kinds come out in a fixed order.
std::vector<std::string> change_kinds(const LayerDiffContext& c, const MaindocLayer& later, const MaindocLayer& earlier,
                                      bool pixels) {
  std::vector<std::string> kinds;
  if (pixels) kinds.emplace_back("pixels");
  if (later.visible != earlier.visible) kinds.emplace_back("visibility");
  if (c.moved && c.moved->contains(std::string(layer_identity(later)))) kinds.emplace_back("moved");
  if (later.opacity != earlier.opacity) kinds.emplace_back("opacity");
  if (later.compositeop != earlier.compositeop) kinds.emplace_back("blend");
  if (later.name != earlier.name) kinds.emplace_back("renamed");
  return kinds;
}

LayerPrev prev_of(const MaindocInfo& earlier, const MaindocLayer& e) {
  LayerPrev prev;
  prev.name = e.name;
  prev.opacity = opacity_percent(e.opacity);
  prev.blend_mode = std::string(view_blend_mode(e.compositeop));
  prev.blend_op = e.compositeop;
  prev.visible = e.visible;
  // The parent index belongs to the earlier list and must be resolved there, not in the later one.
  if (e.parent_index && *e.parent_index < earlier.layers.size()) {
    const MaindocLayer& parent = earlier.layers[*e.parent_index];
    prev.parent_id = std::string(layer_identity(parent));
    prev.parent_name = parent.name;
  }
  return prev;
}

// Thumbnails pass through here too and get the document's size, not their own.
std::optional<std::string> fragment(const LayerDiffContext& c, const std::optional<ImageRef>& ref) {
  if (!ref) return std::nullopt;
  return svg_image_fragment(c.width, c.height, *ref);
}

// The picture's pixels as a change mask compares them: those this call rendered, or the cached PNG
// decoded and brought to the limit; none when it cannot be read.
std::optional<RgbaImage> decoded_render(const std::filesystem::path& cache_folder, const LayerRender& render) {
  const std::optional<Bytes> png = render.png ? render.png : read_cached_png(cache_folder, render.key);
  if (!png) return std::nullopt;
  auto image = decode_png_rgba(*png);
  if (!image) return std::nullopt;
  return preview_capped(std::move(*image));
}

// Best effort: any miss leaves the mask out.
void add_change_mask(const LayerDiffContext& c, const LayerRender& before, const LayerRender& after,
                     LayerChange& record) {
  const std::filesystem::path& repo_folder = c.repo->repo_dir();
  const std::filesystem::path cache_folder = image_cache_folder(repo_folder);
  // The key is made from the keys of both pictures, so a pair compared before finds its overlay
  // again.
  const CacheKey key = layerdiff_key(before.key, after.key);
  std::optional<DiffOverlay> overlay = load_diff_overlay(repo_folder, key);
  if (!overlay) {
    // Pixels kept from this call's renders spare decoding both pictures again: the mask of the
    // repainted layer of the generated 3000 x 3000 artwork took 52-77 ms instead of 146-332 ms (five
    // alternating cold runs, load average 24 to 26).
    std::optional<RgbaImage> earlier_decoded, later_decoded;
    if (!before.pixels) earlier_decoded = decoded_render(cache_folder, before);
    // Points either into the render or into the decoded copy declared above, which has to live
    // until the mask is made.
    const RgbaImage* earlier = before.pixels ? &*before.pixels : earlier_decoded ? &*earlier_decoded : nullptr;
    if (!earlier) return;
    if (!after.pixels) later_decoded = decoded_render(cache_folder, after);
    const RgbaImage* later = after.pixels ? &*after.pixels : later_decoded ? &*later_decoded : nullptr;
    if (!later) return;
    auto mask = make_diff_mask(*earlier, *later, 0);
    if (!mask) return;
    write_cached_png(cache_folder, key, mask->png);
    overlay = DiffOverlay{image_ref_for(repo_folder, cache_folder, key, mask->png), std::move(mask->outline),
                          mask->bbox};
  }
  record.diff_image = svg_image_fragment(c.width, c.height, overlay->image);
  record.diff_outline = std::move(overlay->outline);
  // These regions stand only while no tile box is known; diff_layer replaces them afterwards when
  // it has one.
  if (overlay->bbox) record.regions = {Region{overlay->bbox->x, overlay->bbox->y, overlay->bbox->w, overlay->bbox->h, {}}};
}

}  // namespace

Result<LayerChange> diff_layer(const LayerDiffContext& c, const MaindocLayer& layer) {
  const std::string member = layer_member_path(c.later->name, layer.filename);
  // A layer without a file name has no member to read, so there is nothing that could fail here.
  if (!layer.filename.empty()) {
    if (auto ready = source_layer_ready(*c.later_source, member); !ready) return std::move(ready).error();
  }
  const std::string_view identity = layer_identity(layer);
  const MaindocLayer* earlier = counterpart(c.earlier, identity);
  // The tile comparison looks at where the tiles show, so a layer dragged across the canvas (only
  // its offset changed) is among the changed layers too.
  std::optional<ChangedBox> changed_box;
  if (c.tile_run) {
    changed_box = c.tile_run->changed_box(member);
  } else if (c.tiles) {
    if (const auto it = c.tiles->changed_boxes.find(member); it != c.tiles->changed_boxes.end())
      changed_box = it->second;
  }
  // With a member-by-member run, having a box is itself the sign of changed pixels. With a
  // finished comparison the set of changed layers decides, so a layer may count as changed without
  // a box.
  const bool pixels = c.tile_run ? changed_box.has_value() : c.tiles && c.tiles->changed_layers.contains(member);

  LayerChange record;
  record.id = std::string(identity);
  record.top_level_id = top_level_identity(c.later->layers, layer);
  record.parent_id = parent_identity(c.later->layers, layer);
  record.name = layer.name;
  record.opacity = opacity_percent(layer.opacity);
  record.blend_mode = std::string(view_blend_mode(layer.compositeop));
  record.blend_op = layer.compositeop;
  record.visible = layer.visible;
  record.layer_type = layer.nodetype;
  if (const std::optional<TileTable> table = source_tile_table(*c.later_source, member)) {
    if (auto b = layer_table_bounds(*table, c.width, c.height, layer.offset))
      record.bounds = Bounds{b->x, b->y, b->width, b->height};
  }
  if (!earlier) {
    record.change = "added";
  } else {
    record.changes = change_kinds(c, layer, *earlier, pixels);
    record.change = record.changes.empty() ? "unchanged" : "modified";
    // Earlier attributes are attached only when something besides the pixels changed: {"pixels"}
    // gives 1 > 1, false, while {"pixels", "opacity"} gives 2 > 1 and {"renamed"} alone gives 1 >
    // 0.
    const bool beyond_pixels = record.changes.size() > (pixels ? 1u : 0u);
    if (beyond_pixels) record.prev = prev_of(*c.earlier, *earlier);
  }

  if (c.images) {
    // A repainted layer's two pictures are made side by side.
    Result<std::optional<LayerRender>> after = std::optional<LayerRender>();
    Result<std::optional<LayerRender>> made = std::optional<LayerRender>();
    // The earlier side is rendered only for a matched layer with changed pixels; the manifest and
    // the earlier info are both dereferenced in that branch, so both must be present.
    const bool two_sides = pixels && earlier && c.earlier_manifest && c.earlier;
    // Returns after both sides have finished, and each side writes only its own result, so neither
    // needs a lock.
    tbb::parallel_invoke(
        [&] {
          after = source_layer_pixels(*c.later_source, *c.repo, c.tracked_path, c.later->name, layer.filename,
                                      c.width, c.height, layer.offset, *c.memo, c.stop);
        },
        [&] {
          if (two_sides)
            made = render_stored_layer(*c.repo, c.tracked_path, c.earlier_manifest->entries, c.earlier->name,
                                       earlier->filename, c.width, c.height, earlier->offset, *c.memo, c.stop);
        });
    // When both sides fail, the later document's error is the one reported, whichever happened
    // first.
    if (!after) return std::move(after).error();
    if (!made) return std::move(made).error();
    std::optional<LayerRender> before;
    if (two_sides) before = std::move(*made);
    if (*after) {
      record.after = fragment(c, (*after)->image);
      record.after_thumb = fragment(c, (*after)->thumbnail);
    }
    // Unchanged pixels mean the same picture on both sides, so the later fragments are reused and
    // no second render is spent.
    if (earlier && !pixels) {
      record.before = record.after;
      record.before_thumb = record.after_thumb;
    } else if (earlier && before) {
      record.before = fragment(c, before->image);
      record.before_thumb = fragment(c, before->thumbnail);
    }
    // An earlier picture exists only for a layer with changed pixels, so a layer that was merely
    // renamed or hidden gets no mask.
    if (record.change == "modified" && before && *after) add_change_mask(c, *before, **after, record);
  }

  // Has to come after the mask, because the tile box takes precedence over the mask's regions.
  // Without pictures this is the only source of regions.
  if (pixels && changed_box)
    record.regions = {padded_region(changed_box->x, changed_box->y, changed_box->w, changed_box->h, c.width, c.height)};
  // Reached only on success, and in the order layers finish, which in a parallel run need not be
  // the order of the list.
  if (c.callback) c.callback(clone_layer_change(record));
  return record;
}

Result<std::vector<LayerChange>> diff_layers_parallel(const LayerDiffContext& context,
                                                      std::span<const MaindocLayer> layers) {
  std::atomic<bool> stop{false};
  // The context is copied so that the stop pointer can refer to this call's own flag; a flag set
  // by the caller is replaced.
  LayerDiffContext run = context;
  run.stop = &stop;
  return run_parallel_stage<LayerChange>(layers.size(), [&](size_t i) { return diff_layer(run, layers[i]); }, stop);
}

}  // namespace ptm
