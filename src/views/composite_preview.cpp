/*
 * Produces whole-document pictures for a comparison and keeps them in the image cache under keys
 * made from content hashes. A preview or highlight is looked up there first; on a miss, load_side
 * reads the needed side into a CompositeMemo, so that both can share one read and one decode. For
 * the highlight, composite_overlay_due tells whether there is work, read_overlay_side can fill a
 * side ahead of time, and composite_diff_overlay builds the mask. render_stack_preview takes
 * another path: it flattens the layers of a stored version and leaves the CompositeMemo alone.
 */
#include "views/composite_preview.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "documents/composite_rebuild.h"
#include "documents/kra_rebuild.h"
#include "foundation/parallel_stage.h"
#include "render/cache_key.h"
#include "render/diff_mask.h"
#include "render/image_cache.h"
#include "render/pixel_ops.h"
#include "render/rgba_image.h"

namespace ptm {

namespace {

constexpr std::string_view kMergedImage = "mergedimage.png";
// Composite pictures differ by rounding in the flattening; only real changes are highlighted.
constexpr int32_t kCompositeThreshold = 16;

// Looks the picture up by its key, else loads, reduces and caches it (inline without a key).
template <class Load>
Result<std::optional<ImageRef>> preview(Repository& repo, const std::optional<ContentHash>& hash, Load&& load) {
  const std::filesystem::path cache_folder = image_cache_folder(repo.repo_dir());
  std::optional<CacheKey> key;
  // Without a hash there is nothing to name the picture by, so the cache is neither read nor
  // written and the PNG goes out as a data URI.
  if (hash) {
    key = composite_key(*hash);
    if (auto hit = cached_image_ref(repo.repo_dir(), cache_folder, *key)) return hit;
  }
  // Runs only on a cache miss, so a hit leaves the memo unread. The loader must return a picture
  // with its PNG encoded, which is why the callers ask for SideEncoding::Now. An error is passed
  // on, while a null pointer means that the side has no picture.
  Result<const PreviewComposite*> picture = load();
  if (!picture) return std::move(picture).error();
  if (!*picture) return std::optional<ImageRef>();
  const Bytes& png = (*picture)->png;
  if (!key) return std::optional<ImageRef>(png_data_uri(png));
  write_cached_png(cache_folder, *key, png);
  return std::optional<ImageRef>(image_ref_for(repo.repo_dir(), cache_folder, *key, png));
}

// A side's "mergedimage.png" made fit for preview. A saved version's composite kept as pixel tiles
// is reduced straight from its samples: rebuilding its PNG only to decode it again cost about as
// much as the rest of the picture.
Result<std::optional<PreviewComposite>> read_preview_composite(Repository& repo, std::string_view tracked_path,
                                                               const DocumentSource& source, SideEncoding encoding) {
  // A stored version has two routes: a composite kept as samples is worked on directly, and one
  // kept in another form is read back as PNG bytes. A working file, further down, has its member's
  // bytes at hand.
  if (const auto* stored = std::get_if<DocumentSource::StoredVersion>(&source.value)) {
    const KraManifest& manifest = *stored->manifest;
    const auto entry = std::find_if(manifest.entries.begin(), manifest.entries.end(),
                                    [](const KraEntry& e) { return e.path() == kMergedImage; });
    if (entry != manifest.entries.end() && std::holds_alternative<KraEntry::CompositePng>(entry->value)) {
      auto samples = rebuild_composite_samples(repo, tracked_path, *entry);
      if (!samples) return std::move(samples).error();
      // When only pixels are wanted, the reduced samples are returned with an empty PNG, which
      // load_side can fill in later. If the reduction gives nothing, control falls through to the
      // full normalization, so the shortcut cannot lose a picture.
      if (encoding == SideEncoding::WhenAsked) {
        if (auto reduced = reduce_composite_samples(*samples))
          return std::optional<PreviewComposite>(PreviewComposite{Bytes(), std::move(reduced)});
      }
      auto picture = normalize_composite_samples(*samples);
      if (!picture) return std::move(picture).error();
      return std::optional<PreviewComposite>(std::move(*picture));
    }
    auto bytes = read_stored_member(repo, tracked_path, manifest, kMergedImage);
    if (!bytes) return std::move(bytes).error();
    // A missing member is a normal outcome, kept apart from a read error: the result is a success
    // that holds no picture.
    if (!*bytes) return std::optional<PreviewComposite>();
    return std::optional<PreviewComposite>(normalize_composite(**bytes));
  }
  // The source must be a working file by now; std::get would throw for anything else.
  const auto& working = std::get<DocumentSource::WorkingFile>(source.value);
  const auto bytes = find_working_member(*working.kra, kMergedImage);
  if (!bytes) return std::optional<PreviewComposite>();
  if (encoding == SideEncoding::WhenAsked) {
    if (auto reduced = reduce_composite(bytes->bytes()))
      return std::optional<PreviewComposite>(PreviewComposite{Bytes(), std::move(reduced)});
  }
  return std::optional<PreviewComposite>(normalize_composite(bytes->bytes()));
}

// The side's picture, read the first time; with SideEncoding::Now its PNG is there too.
Result<const PreviewComposite*> load_side(CompositeMemo::Side& side, Repository& repo, std::string_view tracked_path,
                                          const DocumentSource& source, SideEncoding encoding) {
  // `read` is set only after a successful read. A failure is therefore tried again by the next
  // caller, while a side found to have no picture is remembered as such and not looked up twice.
  if (!side.read) {
    auto picture = read_preview_composite(repo, tracked_path, source, encoding);
    if (!picture) return std::move(picture).error();
    side.picture = std::move(*picture);
    side.read = true;
  }
  // Covers a side first read with WhenAsked and now wanted as a picture: it has pixels but an
  // empty PNG. Only the PNG is filled in; the pixels stay where they are, so pointers to them
  // remain valid.
  if (encoding == SideEncoding::Now && side.picture && side.picture->png.empty() && side.picture->pixels) {
    const RgbaImage& pixels = *side.picture->pixels;
    auto png = encode_png(pixels.pixels, pixels.width, pixels.height);
    if (!png) return std::move(png).error();
    side.picture->png = std::move(*png);
  }
  // The pointer leads into the memo's side, so it must not be used after the memo is gone.
  return side.picture ? &*side.picture : nullptr;
}

// The side's pixels at the preview limit, decoded from its PNG the first time they are needed;
// null when the picture does not decode.
const RgbaImage* side_pixels(PreviewComposite& picture) {
  // Pixels that came from a reduction are already present and skip the decode. A failed decode
  // stores nothing, so a later call tries it again.
  if (!picture.pixels) {
    auto image = decode_png_rgba(picture.png);
    if (!image) return nullptr;
    picture.pixels = preview_capped(std::move(*image));
  }
  return &*picture.pixels;
}

void append_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

std::optional<ContentHash> later_composite_hash(const DocumentSource& later, CompositeMemo& memo) {
  // The outer optional says whether the hash was asked for, the inner one whether there is a hash.
  // A result of none is thus remembered too, and is not computed again.
  if (!memo.later_hash) memo.later_hash = source_entry_hash(later, kMergedImage);
  return *memo.later_hash;
}

Result<std::optional<ImageRef>> source_composite_preview(Repository& repo, std::string_view tracked_path,
                                                         const DocumentSource& later, CompositeMemo& memo) {
  return preview(repo, later_composite_hash(later, memo),
                 [&] { return load_side(memo.later, repo, tracked_path, later, SideEncoding::Now); });
}

Result<std::optional<ImageRef>> source_composite_preview(Repository& repo, std::string_view tracked_path,
                                                         const DocumentSource& later) {
  // A memo for this one call: the returned image reference is made before it goes away, so nothing
  // points into it afterwards.
  CompositeMemo memo;
  return source_composite_preview(repo, tracked_path, later, memo);
}

Result<std::optional<ImageRef>> composite_preview(Repository& repo, std::string_view tracked_path,
                                                  const std::optional<ContentHash>& hash, const KraManifest& manifest,
                                                  CompositeMemo& memo) {
  // `hash` becomes the cache key without being compared with the manifest. It must belong to this
  // manifest's composite, or the picture would be stored, and later found, under the key of
  // another one.
  return preview(repo, hash,
                 [&] {
                   // The source is a temporary that lasts just for this call; the memo keeps the
                   // picture, not the source.
                   return load_side(memo.earlier, repo, tracked_path, DocumentSource::stored(manifest),
                                    SideEncoding::Now);
                 });
}

Result<std::optional<ImageRef>> composite_preview(Repository& repo, std::string_view tracked_path,
                                                  const std::optional<ContentHash>& hash, const KraManifest& manifest) {
  CompositeMemo memo;
  return composite_preview(repo, tracked_path, hash, manifest, memo);
}

std::string stack_render_key(const KraManifest& manifest) {
  Bytes descriptor;
  for (const KraEntry& entry : manifest.entries) {
    // A zero byte opens each entry and each tile. An entry "b" with one tile at x 0, y 64 and hash
    // h adds \0 b \0 0,64,h. Changing this layout changes the keys, so stacks cached earlier would
    // no longer be found.
    descriptor.push_back(0);
    append_text(descriptor, entry.path());
    if (const auto* raw = std::get_if<KraEntry::Raw>(&entry.value)) {
      append_text(descriptor, raw->blob);
    } else if (const auto* tiled = std::get_if<KraEntry::Tiled>(&entry.value)) {
      // Tiles go in as stored, without sorting, so the same tiles in another order give another
      // key.
      for (const TileRef& t : tiled->tiles) {
        descriptor.push_back(0);
        append_text(descriptor, std::to_string(t.x) + "," + std::to_string(t.y) + "," + t.hash);
      }
    } else if (const auto* png = std::get_if<KraEntry::CompositePng>(&entry.value)) {
      append_text(descriptor, png->pixels_hash);
    }
  }
  return content_hash(descriptor);
}

Result<std::vector<StackLayerPixels>> layer_pixels_parallel(const std::vector<StackLayer>& layers,
                                                            const DocumentSource& source, Repository& repo,
                                                            std::string_view tracked_path, const MaindocInfo& info,
                                                            ObjectMemo& memo) {
  // Each result belongs to the layer of the same index, and the blending order depends on that. A
  // layer without a render keeps its place with an empty `render`, which the caller skips; only an
  // error fails the stage.
  return run_parallel_stage<StackLayerPixels>(layers.size(), [&](size_t i) -> Result<StackLayerPixels> {
    auto render = source_layer_pixels(source, repo, tracked_path, info.name, layers[i].filename, info.width,
                                      info.height, layers[i].offset, memo);
    if (!render) return std::move(render).error();
    if (*render) (*render)->pixels.reset();  // the stack is drawn from the PNGs
    return StackLayerPixels{std::move(*render), layers[i].opacity, layers[i].blend_mode};
  });
}

Result<std::optional<ImageRef>> render_stack_preview(Repository& repo, std::string_view tracked_path,
                                                     const DocumentSource& source, const MaindocInfo& info,
                                                     ObjectMemo& memo) {
  const auto* stored = std::get_if<DocumentSource::StoredVersion>(&source.value);
  if (!stored) return std::optional<ImageRef>();
  const std::filesystem::path cache_folder = image_cache_folder(repo.repo_dir());
  // The key covers every entry of the manifest, not just the drawn layers, so a change in any
  // member leads to a new flattening. It is looked up before any layer is rendered.
  const CacheKey key = stack_key(stack_render_key(*stored->manifest));
  if (auto hit = cached_image_ref(repo.repo_dir(), cache_folder, key)) return hit;

  // Only the layer and its top-level ancestor count; groups in between play no part.
  std::vector<StackLayer> stack;
  const size_t count = info.layers.size();
  // Walks from the last layer to the first, because the stack is built bottom first. The test
  // reads n before lowering it, so three layers give 2, 1, 0 and an empty list ends at once
  // without wrapping the unsigned counter.
  for (size_t n = count; n-- > 0;) {
    const MaindocLayer& layer = info.layers[n];
    // Entries without a file have no pixels to draw, but can still count below as the top-level
    // ancestor of another layer.
    if (layer.filename.empty()) continue;
    float factor = 1.0f;
    // The ancestor counts only if it is known, is not the layer itself and lies inside the list.
    // In the other cases the layer's own visibility and opacity decide alone.
    if (layer.top_level_index && *layer.top_level_index != n && *layer.top_level_index < count) {
      const MaindocLayer& top = info.layers[*layer.top_level_index];
      if (!layer.visible || !top.visible) continue;
      factor = static_cast<float>(top.opacity) / 255.0f;
    } else if (!layer.visible) {
      continue;
    }
    // Maps 0..255 to 0..1 and multiplies by the ancestor's share: a layer at 128 under an ancestor
    // at 128 ends near 0.25.
    const float opacity = (static_cast<float>(layer.opacity) / 255.0f) * factor;
    // Layers with no opacity left are dropped here, which spares rendering them.
    if (!(opacity > 0.0f)) continue;
    stack.push_back({layer.filename, layer.offset, opacity, std::string(view_blend_mode(layer.compositeop))});
  }
  auto renders = layer_pixels_parallel(stack, source, repo, tracked_path, info, memo);
  if (!renders) return std::move(renders).error();
  std::vector<CompositeLayer> layers;
  for (StackLayerPixels& r : *renders) {
    if (!r.render) continue;
    std::optional<Bytes> png = std::move(r.render->png);
    // A render may carry just its key; its PNG is then taken from the cache under that key.
    if (!png) png = read_cached_png(cache_folder, r.render->key);
    if (!png) continue;
    layers.push_back({std::move(*png), std::move(r.blend_mode), r.opacity});
  }
  auto flat = composite_layers(layers);
  // A flattening that yields nothing is reported as no picture, not as an error, and is not
  // cached.
  if (!flat) return std::optional<ImageRef>();
  write_cached_png(cache_folder, key, *flat);
  return std::optional<ImageRef>(image_ref_for(repo.repo_dir(), cache_folder, key, *flat));
}

bool composite_overlay_due(Repository& repo, const std::optional<ContentHash>& earlier_hash,
                           const std::optional<ContentHash>& later_hash) {
  if (!earlier_hash || !later_hash) return false;
  // The hashes must go in as earlier, then later, just as in composite_diff_overlay; otherwise
  // this would look for a file under a key that function does not write.
  const CacheKey key = diffmask_key(*earlier_hash, *later_hash);
  std::error_code ec;
  // With the error_code overload a filesystem error does not throw; it reads as no file, so the
  // highlight counts as due.
  return !std::filesystem::is_regular_file(cache_file_path(image_cache_folder(repo.repo_dir()), key), ec);
}

void read_overlay_side(Repository& repo, std::string_view tracked_path, const DocumentSource& source,
                       CompositeMemo::Side& side) {
  auto read = load_side(side, repo, tracked_path, source, SideEncoding::WhenAsked);
  // The returned pointer is ignored because the decoded pixels stay in the side, where
  // composite_diff_overlay finds them.
  if (read && *read) side_pixels(*side.picture);
}

Result<std::optional<CompositeOverlay>> composite_diff_overlay(Repository& repo, std::string_view tracked_path,
                                                               const std::optional<ContentHash>& earlier_hash,
                                                               const std::optional<ContentHash>& later_hash,
                                                               const KraManifest* earlier_manifest,
                                                               const DocumentSource& later, CompositeMemo& memo) {
  if (!earlier_hash || !later_hash) return std::optional<CompositeOverlay>();
  const CacheKey key = diffmask_key(*earlier_hash, *later_hash);
  if (auto hit = load_diff_overlay(repo.repo_dir(), key))
    return std::optional<CompositeOverlay>(CompositeOverlay{std::move(hit->image), std::move(hit->outline)});
  const PreviewComposite* before = nullptr;
  // Without an earlier manifest `before` stays null and the result is none, but the later side is
  // still read first, so an error there is reported.
  if (earlier_manifest) {
    auto read = load_side(memo.earlier, repo, tracked_path, DocumentSource::stored(*earlier_manifest),
                          SideEncoding::WhenAsked);
    if (!read) return std::move(read).error();
    before = *read;
  }
  auto after = load_side(memo.later, repo, tracked_path, later, SideEncoding::WhenAsked);
  if (!after) return std::move(after).error();
  if (!before || !*after) return std::optional<CompositeOverlay>();
  // The sides were loaded through this memo, which owns them.
  const RgbaImage* a = side_pixels(*memo.earlier.picture);
  // The later side is decoded only if the earlier one could be, since the mask needs both.
  const RgbaImage* b = a ? side_pixels(*memo.later.picture) : nullptr;
  if (!a || !b) return std::optional<CompositeOverlay>();
  // With the threshold at 16, a channel going from 100 to 116 is left unmarked, while 100 to 117
  // is highlighted.
  auto mask = make_diff_mask(*a, *b, kCompositeThreshold);
  if (!mask) return std::optional<CompositeOverlay>();
  const std::filesystem::path cache_folder = image_cache_folder(repo.repo_dir());
  // Stored under the key that composite_overlay_due checks, so the same pair of hashes is not due
  // again while the file exists.
  write_cached_png(cache_folder, key, mask->png);
  return std::optional<CompositeOverlay>(
      CompositeOverlay{image_ref_for(repo.repo_dir(), cache_folder, key, mask->png), std::move(mask->outline)});
}

Result<std::optional<CompositeOverlay>> composite_diff_overlay(Repository& repo, std::string_view tracked_path,
                                                               const std::optional<ContentHash>& earlier_hash,
                                                               const std::optional<ContentHash>& later_hash,
                                                               const KraManifest* earlier_manifest,
                                                               const DocumentSource& later) {
  CompositeMemo memo;
  return composite_diff_overlay(repo, tracked_path, earlier_hash, later_hash, earlier_manifest, later, memo);
}

}  // namespace ptm
