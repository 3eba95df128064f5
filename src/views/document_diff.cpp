#include "views/document_diff.h"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <functional>
#include <span>
#include <map>
#include <unordered_map>

#include "documents/kra_rebuild.h"
#include "render/image_ref.h"
#include "render/layer_render.h"
#include "render/pixel_ops.h"
#include "views/composite_preview.h"

namespace ptm {

namespace {

constexpr std::string_view kMaindoc = "maindoc.xml";
constexpr std::string_view kMergedImage = "mergedimage.png";

const MaindocLayer* first_with_identity(const MaindocInfo& info, std::string_view identity) {
  for (const MaindocLayer& l : info.layers)
    if (layer_identity(l) == identity) return &l;
  return nullptr;
}

// Marks every member of one sibling group outside a longest run of increasing earlier positions.
void mark_reordered(const std::vector<std::pair<std::string, size_t>>& group,
                    std::unordered_set<std::string>& moved) {
  const size_t n = group.size();
  std::vector<size_t> len(n, 1);
  std::vector<std::optional<size_t>> pred(n);
  for (size_t j = 0; j < n; ++j) {
    for (size_t k = 0; k < j; ++k) {
      if (group[k].second < group[j].second && len[k] + 1 > len[j]) {
        len[j] = len[k] + 1;
        pred[j] = k;
      }
    }
  }
  if (n == 0) return;
  size_t m = 0;
  for (size_t j = 0; j < n; ++j)
    if (len[j] >= len[m]) m = j;
  std::vector<bool> kept(n, false);
  for (std::optional<size_t> at = m; at; at = pred[*at]) kept[*at] = true;
  for (size_t j = 0; j < n; ++j)
    if (!kept[j]) moved.insert(group[j].first);
}

// Each later layer's offset and its earlier counterpart's, so that the tiles are compared where
// they show on the canvas; a layer without a counterpart lay at 0, 0 before.
LayerPlacements layer_placements(const MaindocInfo& later, const MaindocInfo* earlier) {
  LayerPlacements out;
  for (const MaindocLayer& layer : later.layers) {
    if (layer.filename.empty()) continue;
    LayerPlacement placement{LayerOffset{}, layer.offset};
    if (const MaindocLayer* e = earlier ? first_with_identity(*earlier, layer_identity(layer)) : nullptr)
      placement.earlier = e->offset;
    out.insert_or_assign(layer_member_path(later.name, layer.filename), placement);
  }
  return out;
}

LayerChange removed_record(const MaindocInfo& earlier, const MaindocLayer& layer, const TileIndex& tiles,
                           int64_t width, int64_t height) {
  LayerChange r;
  r.id = std::string(layer_identity(layer));
  r.top_level_id = top_level_identity(earlier.layers, layer);
  r.parent_id = parent_identity(earlier.layers, layer);
  r.name = layer.name;
  r.opacity = opacity_percent(layer.opacity);
  r.blend_mode = std::string(view_blend_mode(layer.compositeop));
  r.blend_op = layer.compositeop;
  r.change = "removed";
  r.visible = layer.visible;
  r.layer_type = layer.nodetype;
  if (auto b = layer_tile_bounds(tiles, layer_member_path(earlier.name, layer.filename), width, height, layer.offset))
    r.bounds = Bounds{b->x, b->y, b->width, b->height};
  return r;
}

// The whole-document pictures of a comparison.
struct CompositePictures {
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> diff;
  std::optional<std::string> outline;
};

// Either side's composite, made fit for preview, or the stack of its layers where a saved version
// has none; then the highlight of the two. The sides are read side by side.
Result<CompositePictures> composite_pictures(Repository& repo, std::string_view path, const DocumentSource& later,
                                             const MaindocInfo& later_info, const KraManifest* earlier,
                                             const MaindocInfo* earlier_info, ObjectMemo& memo) {
  const int64_t width = later_info.width, height = later_info.height;
  CompositeMemo composites;
  const std::optional<ContentHash> later_hash = later_composite_hash(later, composites);
  const std::optional<ContentHash> earlier_hash = earlier ? find_merged_image_entry(*earlier) : std::nullopt;
  // A side whose picture was cached is still read for the highlight, beside the other side rather
  // than after it. In the window the version list has cached the saved version's picture by the
  // time the changes screen compares the working file with it: the cold `working_diff` of the
  // generated 3000 x 3000 artwork's one-stroke save then answered after about 650 ms instead of
  // 1070 ms, and the changes screen showed its rows 1120 ms after the rescan instead of 1353 ms
  // (medians of 3 alternating rounds in the real window, load average under 1 on 8 cores).
  //
  // With the highlight due, both sides' pixels are read first, and their pictures are encoded
  // beside the highlight rather than before it (or not at all when they are cached): the changes
  // screen of that one-stroke save showed its rows after 935 ms instead of 1096 ms, its first
  // changed layer's picture after 1101 ms instead of 1261 ms and every picture after 1625 ms
  // instead of 1778 ms (medians of 7 alternating cold rounds in the window, load average 2 to 3 on
  // 8 cores).
  const bool overlay_due = composite_overlay_due(repo, earlier_hash, later_hash);
  Result<std::optional<ImageRef>> after = std::optional<ImageRef>();
  Result<std::optional<ImageRef>> before = std::optional<ImageRef>();
  const auto later_picture = [&] {
    after = source_composite_preview(repo, path, later, composites);
    if (after && !*after) after = render_stack_preview(repo, path, later, later_info, memo);
  };
  const auto earlier_picture = [&] {
    if (!earlier) return;
    before = composite_preview(repo, path, earlier_hash, *earlier, composites);
    if (before && !*before && earlier_info)
      before = render_stack_preview(repo, path, DocumentSource::stored(*earlier), *earlier_info, memo);
  };
  if (overlay_due) {
    tbb::parallel_invoke([&] { read_overlay_side(repo, path, later, composites.later); },
                         [&] { read_overlay_side(repo, path, DocumentSource::stored(*earlier), composites.earlier); });
  }
  Result<std::optional<CompositeOverlay>> overlay = std::optional<CompositeOverlay>();
  const auto highlight = [&] {
    overlay = composite_diff_overlay(repo, path, earlier_hash, later_hash, earlier, later, composites);
  };
  // The highlight goes beside the pictures only once both sides and their pixels are in the memo:
  // the two would otherwise read or decode a side into it at the same time.
  const auto ready = [](const CompositeMemo::Side& side) { return side.read && (!side.picture || side.picture->pixels); };
  if (ready(composites.earlier) && ready(composites.later)) {
    tbb::parallel_invoke(later_picture, earlier_picture, highlight);
  } else {
    tbb::parallel_invoke(later_picture, earlier_picture);
    highlight();
  }
  if (!after) return std::move(after).error();
  if (!before) return std::move(before).error();
  CompositePictures pictures;
  if (*after) pictures.after = svg_image_fragment(width, height, **after);
  if (*before) pictures.before = svg_image_fragment(width, height, **before);

  if (!overlay) return std::move(overlay).error();
  if (*overlay) {
    pictures.diff = svg_image_fragment(width, height, (*overlay)->image);
    pictures.outline = std::move((*overlay)->outline);
  }
  return pictures;
}

// The records of the later layers, in list order, with the composite pictures made beside them
// from the start. The layers up to the first with a file of its own go first, so that a record goes
// out after one layer's work instead of when all the layers sharing the pool finish together; the
// other layers follow. With the repainted layer's two pictures made side by side too, the cold
// comparison of the generated 3000 x 3000 artwork's one-stroke pair took 1208 ms instead of 1408 ms
// and its first record came after 127 ms instead of 176 ms (medians of 9 alternating rounds, load
// average 13 on 8 cores), when the layer listings still made the composites and these started after
// the first layer. Only the diff commands make them now, and they send no record before their
// whole answer, so the composites' serial decode no longer waits for the first layer.
Result<std::vector<LayerChange>> layers_and_composites(const LayerDiffContext& context,
                                                       const std::function<Result<CompositePictures>()>& composites,
                                                       CompositePictures& pictures) {
  const std::span<const MaindocLayer> layers(context.later->layers);
  const auto with_file =
      std::find_if(layers.begin(), layers.end(), [](const MaindocLayer& l) { return !l.filename.empty(); });
  const size_t first = with_file == layers.end() ? layers.size() : static_cast<size_t>(with_file - layers.begin()) + 1;
  Result<std::vector<LayerChange>> records = std::vector<LayerChange>();
  Result<CompositePictures> made = CompositePictures{};
  tbb::parallel_invoke(
      [&] {
        records = diff_layers_parallel(context, layers.first(first));
        if (!records) return;
        auto rest = diff_layers_parallel(context, layers.subspan(first));
        if (!rest) {
          records = std::move(rest);
          return;
        }
        for (LayerChange& r : *rest) records->push_back(std::move(r));
      },
      [&] { made = composites(); });
  if (!records) return records;
  if (!made) return std::move(made).error();
  pictures = std::move(*made);
  return records;
}

}  // namespace

std::optional<ContentHash> find_entry_by_name(const KraManifest& manifest, std::string_view name) {
  for (const KraEntry& e : manifest.entries) {
    if (e.path() != name) continue;
    if (const auto* raw = std::get_if<KraEntry::Raw>(&e.value)) return raw->blob;
    if (const auto* png = std::get_if<KraEntry::CompositePng>(&e.value)) return png->pixels_hash;
  }
  return std::nullopt;
}

std::optional<ContentHash> find_merged_image_entry(const KraManifest& manifest) {
  return find_entry_by_name(manifest, kMergedImage);
}

std::optional<std::pair<std::string, std::string>> next_layer_path(const MaindocInfo& later,
                                                                   const MaindocInfo& earlier, size_t& position) {
  while (position < later.layers.size()) {
    const MaindocLayer& layer = later.layers[position++];
    if (layer.filename.empty()) continue;
    std::string earlier_path;
    const MaindocLayer* e = first_with_identity(earlier, layer_identity(layer));
    if (e && !e->filename.empty()) earlier_path = layer_member_path(earlier.name, e->filename);
    return std::pair{layer_member_path(later.name, layer.filename), std::move(earlier_path)};
  }
  return std::nullopt;
}

std::unordered_set<std::string> moved_layers(const MaindocInfo& later, const MaindocInfo& earlier) {
  std::unordered_set<std::string> moved;
  struct Earlier {
    size_t position;
    std::optional<std::string> parent;
  };
  std::unordered_map<std::string, Earlier> index;
  for (size_t i = 0; i < earlier.layers.size(); ++i)
    index.insert_or_assign(std::string(layer_identity(earlier.layers[i])),
                           Earlier{i, parent_identity(earlier.layers, earlier.layers[i])});
  // Groups by parent identity; the top level is the group without one.
  std::map<std::optional<std::string>, std::vector<std::pair<std::string, size_t>>> groups;
  for (const MaindocLayer& layer : later.layers) {
    std::string identity(layer_identity(layer));
    const auto it = index.find(identity);
    if (it == index.end()) continue;
    std::optional<std::string> parent = parent_identity(later.layers, layer);
    if (parent != it->second.parent) {
      moved.insert(std::move(identity));
      continue;
    }
    groups[parent].emplace_back(std::move(identity), it->second.position);
  }
  for (const auto& [parent, group] : groups) mark_reordered(group, moved);
  return moved;
}

CoreError no_maindoc_error() { return CoreError(CoreError::CorruptKra, "no maindoc.xml"); }

FileDiff text_file_diff(std::string_view path, std::string_view status) {
  FileDiff diff;
  diff.kind = std::string(kFileDiffText);
  diff.path = std::string(path);
  diff.status = std::string(status);
  return diff;
}

FileDiff palette_file_diff(PaletteRecord record) {
  FileDiff diff;
  diff.kind = std::string(kFileDiffPalette);
  diff.path = std::move(record.path);
  diff.status = std::move(record.status);
  diff.columns = record.columns;
  diff.swatches = std::move(record.swatches);
  return diff;
}

Result<FileDiff> diff_document(Repository& repo, std::string_view path, std::string_view status,
                               const DocumentSource& later, const KraManifest* earlier, bool images,
                               const LayerCallback& callback, DocumentPictures document_pictures) {
  if (auto ready = source_member_ready(later, kMaindoc); !ready) return std::move(ready).error();
  auto later_doc = source_entry_bytes(later, repo, path, kMaindoc);
  if (!later_doc) return std::move(later_doc).error();
  if (!*later_doc) return no_maindoc_error();
  auto later_info = parse_maindoc_info(**later_doc);
  if (!later_info) return std::move(later_info).error();
  const int64_t width = later_info->width, height = later_info->height;

  std::optional<MaindocInfo> earlier_info;
  if (earlier) {
    auto bytes = read_stored_member(repo, path, *earlier, kMaindoc);
    if (!bytes) return std::move(bytes).error();
    if (*bytes) {
      auto parsed = parse_maindoc_info(**bytes);
      if (!parsed) return std::move(parsed).error();
      earlier_info = std::move(*parsed);
    }
  }

  LayerPathMap pairs;
  if (earlier_info) {
    size_t position = 0;
    while (auto pair = next_layer_path(*later_info, *earlier_info, position))
      pairs.insert_or_assign(std::move(pair->first), std::move(pair->second));
  }
  ObjectMemo memo;
  TileComparison tiles;
  const std::optional<DocumentSource> earlier_source =
      earlier ? std::optional<DocumentSource>(DocumentSource::stored(*earlier)) : std::nullopt;
  // Each layer compares its own member's tiles in its job, so the first layer is reported without
  // waiting for the tiles of all the others; the members no layer names are compared afterwards.
  // In a warm stream of a 200-layer document this brought the first layer message from 113 ms to
  // 61-67 ms (medians of 7 runs, two alternating rounds, load average 3 to 4 on 8 cores; 254-312 ms
  // to 87-133 ms at load 24-26).
  const LayerPlacements placements = layer_placements(*later_info, earlier_info ? &*earlier_info : nullptr);
  std::optional<TileComparisonRun> tile_run;
  if (earlier_source) tile_run.emplace(repo, path, *earlier_source, later, pairs, width, height, memo, placements);
  std::unordered_set<std::string> moved;
  if (earlier_info) moved = moved_layers(*later_info, *earlier_info);

  LayerDiffContext context;
  context.later = &*later_info;
  context.earlier = earlier_info ? &*earlier_info : nullptr;
  context.tiles = &tiles;
  context.tile_run = tile_run ? &*tile_run : nullptr;
  context.moved = &moved;
  context.images = images;
  context.later_source = &later;
  context.repo = &repo;
  context.tracked_path = path;
  context.width = width;
  context.height = height;
  context.memo = &memo;
  context.earlier_manifest = earlier;
  context.callback = callback;
  CompositePictures pictures;
  const MaindocInfo* earlier_layers = earlier_info ? &*earlier_info : nullptr;
  auto layers = layers_and_composites(
      context,
      [&]() -> Result<CompositePictures> {
        if (document_pictures == DocumentPictures::Leave) return CompositePictures{};
        return composite_pictures(repo, path, later, *later_info, earlier, earlier_layers, memo);
      },
      pictures);
  if (!layers) return std::move(layers).error();
  // A working file is read member by member as the layers ask, so that the first layer is reported
  // without waiting for the whole file; a member no layer asked for can still fail it here.
  if (auto read = source_fully_read(later); !read) return std::move(read).error();
  if (tile_run) tiles = tile_run->finish();

  if (earlier && earlier_info) {
    const TileIndex earlier_tiles = stored_tile_index(*earlier);
    std::unordered_set<std::string_view> later_ids;
    for (const MaindocLayer& l : later_info->layers) later_ids.insert(layer_identity(l));
    for (const MaindocLayer& e : earlier_info->layers) {
      if (later_ids.contains(layer_identity(e))) continue;
      LayerChange record = removed_record(*earlier_info, e, earlier_tiles, width, height);
      if (images) {
        auto render = render_stored_layer(repo, path, earlier->entries, earlier_info->name, e.filename, width, height,
                                          e.offset, memo);
        if (!render) return std::move(render).error();
        if (*render) {
          record.before = svg_image_fragment(width, height, (*render)->image);
          if ((*render)->thumbnail) record.before_thumb = svg_image_fragment(width, height, *(*render)->thumbnail);
        }
      }
      if (callback) callback(clone_layer_change(record));
      layers->push_back(std::move(record));
    }
  }
  std::reverse(layers->begin(), layers->end());

  FileDiff diff;
  diff.path = std::string(path);
  diff.status = std::string(status);
  diff.width = static_cast<uint32_t>(std::clamp<int64_t>(width, 0, UINT32_MAX));
  diff.height = static_cast<uint32_t>(std::clamp<int64_t>(height, 0, UINT32_MAX));
  diff.dpi = later_info->x_res;
  diff.color_model = later_info->colorspacename;
  diff.color_profile = later_info->profile;
  diff.layers = std::move(*layers);

  diff.before_image = std::move(pictures.before);
  diff.after_image = std::move(pictures.after);
  diff.diff_image = std::move(pictures.diff);
  diff.diff_outline = std::move(pictures.outline);
  if (tiles.region) diff.regions.push_back(*tiles.region);
  return diff;
}

}  // namespace ptm
