#pragma once

// Pictures of a whole document for a comparison: the later state's composite, a saved version's
// composite (flattened from its layers when it has none) and the highlight of the pixels that
// changed between the two composites, all kept in the image cache under content keys.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/content_hash.h"
#include "foundation/result.h"
#include "kra/maindoc.h"
#include "records/kra_manifest.h"
#include "render/image_ref.h"
#include "render/layer_render.h"
#include "render/rgba_image.h"
#include "store/object_reader.h"
#include "store/repository.h"
#include "views/document_source.h"

namespace ptm {

// The "mergedimage.png" of both sides of one comparison, each read and decoded at most once
// however many of the pictures below need it: the picture and the change highlight of a side
// share one decode, and a saved version's composite is taken from its stored pixels without a
// PNG in between. For one comparison on one thread; the sources must outlive it.
class CompositeMemo {
 public:
  // A side's picture fit for preview, with its pixels at the preview limit once decoded. A reduced
  // composite read for the highlight alone has its pixels and an empty PNG until its picture is
  // asked for; the PNG may then be encoded on one thread while another reads the pixels.
  struct Side {
    bool read = false;
    std::optional<PreviewComposite> picture;  // none: the side has no such member
  };

  Side earlier;
  Side later;
  // The later state's hash of its "mergedimage.png", once asked for (a working file hashes its
  // bytes, which a low-memory one reads again every time).
  std::optional<std::optional<ContentHash>> later_hash;
};

// When a side's picture is encoded as a PNG: as soon as it is read, or only once the picture is
// asked for (the highlight needs its pixels alone).
enum class SideEncoding { Now, WhenAsked };

// The later state's "mergedimage.png"; none when it has none. Call inside the CPU pool.
Result<std::optional<ImageRef>> source_composite_preview(Repository& repo, std::string_view tracked_path,
                                                         const DocumentSource& later);
Result<std::optional<ImageRef>> source_composite_preview(Repository& repo, std::string_view tracked_path,
                                                         const DocumentSource& later, CompositeMemo& memo);

// A saved version's "mergedimage.png" under the hash its manifest records for it (none: not
// cached, sent inline); none when it has no readable one. Call inside the CPU pool.
Result<std::optional<ImageRef>> composite_preview(Repository& repo, std::string_view tracked_path,
                                                  const std::optional<ContentHash>& hash, const KraManifest& manifest);
// The same as the earlier side of a comparison.
Result<std::optional<ImageRef>> composite_preview(Repository& repo, std::string_view tracked_path,
                                                  const std::optional<ContentHash>& hash, const KraManifest& manifest,
                                                  CompositeMemo& memo);

// source_entry_hash of the later state's "mergedimage.png", computed once per memo.
std::optional<ContentHash> later_composite_hash(const DocumentSource& later, CompositeMemo& memo);

// A saved version flattened from its visible paint layers; always none for a working file.
// Call inside the CPU pool.
Result<std::optional<ImageRef>> render_stack_preview(Repository& repo, std::string_view tracked_path,
                                                     const DocumentSource& source, const MaindocInfo& layers,
                                                     ObjectMemo& memo);

// The fingerprint of every entry of a saved version, tiles in stored order.
std::string stack_render_key(const KraManifest& manifest);

// One layer of a flattening, bottom first.
struct StackLayer {
  std::string filename;
  LayerOffset offset;
  float opacity = 1.0f;
  std::string blend_mode;
};

struct StackLayerPixels {
  std::optional<LayerRender> render;
  float opacity = 1.0f;
  std::string blend_mode;
};

// The layers' renders in parallel, in the order given; the first failure wins. Call inside the CPU pool.
Result<std::vector<StackLayerPixels>> layer_pixels_parallel(const std::vector<StackLayer>& layers,
                                                            const DocumentSource& source, Repository& repo,
                                                            std::string_view tracked_path, const MaindocInfo& info,
                                                            ObjectMemo& memo);

struct CompositeOverlay {
  ImageRef image;
  std::optional<std::string> outline;
};

// Whether the change highlight of the two composites still has to be made: both hashes known and
// no cached highlight under their key.
bool composite_overlay_due(Repository& repo, const std::optional<ContentHash>& earlier_hash,
                           const std::optional<ContentHash>& later_hash);

// Reads one side of the comparison into the memo, unless it holds that side already, and decodes
// its pixels, as the highlight will need them; a reduced composite is not encoded yet. A side whose picture came from the cache is otherwise read only when the highlight asks,
// after the other side; read here, it goes beside it.
// Best effort: a side that fails here is tried again, and its error reported, by the highlight.
// Call inside the CPU pool.
void read_overlay_side(Repository& repo, std::string_view tracked_path, const DocumentSource& source,
                       CompositeMemo::Side& side);

// The mask of the composite pixels that changed by more than 16 in some channel; none when either
// hash is unknown or either picture is absent or does not decode. Call inside the CPU pool.
Result<std::optional<CompositeOverlay>> composite_diff_overlay(Repository& repo, std::string_view tracked_path,
                                                               const std::optional<ContentHash>& earlier_hash,
                                                               const std::optional<ContentHash>& later_hash,
                                                               const KraManifest* earlier_manifest,
                                                               const DocumentSource& later);
Result<std::optional<CompositeOverlay>> composite_diff_overlay(Repository& repo, std::string_view tracked_path,
                                                               const std::optional<ContentHash>& earlier_hash,
                                                               const std::optional<ContentHash>& later_hash,
                                                               const KraManifest* earlier_manifest,
                                                               const DocumentSource& later, CompositeMemo& memo);

}  // namespace ptm
