#pragma once

// The change record of every layer of a document's later state against its counterpart in the
// earlier version, made in parallel on the CPU pool, with pictures and change masks on request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/result.h"
#include "kra/maindoc.h"
#include "records/kra_manifest.h"
#include "store/object_reader.h"
#include "store/repository.h"
#include "views/document_source.h"
#include "views/layer_change.h"
#include "views/tile_comparison.h"

namespace ptm {

// Receives a copy of each finished record, from worker threads, possibly at the same time.
using LayerCallback = std::function<void(LayerChange)>;

// What every layer of one comparison shares; read-only while the layers run.
struct LayerDiffContext {
  const MaindocInfo* later = nullptr;
  const MaindocInfo* earlier = nullptr;  // none without an earlier version or its maindoc.xml
  const TileComparison* tiles = nullptr;  // changed layers and boxes
  // Instead of `tiles`: the comparison made member by member, each layer comparing its own.
  TileComparisonRun* tile_run = nullptr;
  const std::unordered_set<std::string>* moved = nullptr;
  bool images = false;  // pictures, thumbnails and change masks
  const DocumentSource* later_source = nullptr;
  Repository* repo = nullptr;
  std::string_view tracked_path;
  int64_t width = 0;
  int64_t height = 0;
  ObjectMemo* memo = nullptr;
  const KraManifest* earlier_manifest = nullptr;
  LayerCallback callback;  // may be empty
  // Raised by the parallel run when a layer failed; renders check it between tiles.
  const std::atomic<bool>* stop = nullptr;
};

// The record of one layer of the later list. Fails when a render fails, and when the layer's member
// of a working file cannot be read (with the file's first failure). Call inside the CPU pool.
Result<LayerChange> diff_layer(const LayerDiffContext& context, const MaindocLayer& layer);

// diff_layer for every layer, in parallel, in the order of the list; the first failure in time wins,
// stops the layers not yet started and the tile work of those running, and is returned alone.
// Call inside the CPU pool.
Result<std::vector<LayerChange>> diff_layers_parallel(const LayerDiffContext& context,
                                                      std::span<const MaindocLayer> layers);

}  // namespace ptm
