#pragma once

#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"

namespace ptm {

// One layer that was added, removed or changed between two versions of a document.
struct LayerChangeSummary {
  std::string name;                  // the later name, or the earlier one for "removed"
  std::string change;                // "added", "modified" or "removed"
  std::vector<std::string> details;  // "modified" only: "opacity {} -> {}", "blend {} -> {}", "renamed {} -> {}"

  bool operator==(const LayerChangeSummary&) const = default;
};

// Compares the layer attributes (never the pixels) of two maindoc.xml texts. Layers are matched by uuid, or by
// name when they have none. The added and modified layers come first in the later document's order, then the
// removed ones in the earlier document's order. Fails with the CorruptKra of the first text that cannot be read.
Result<std::vector<LayerChangeSummary>> summarize_layer_changes(ByteView earlier_maindoc, ByteView later_maindoc);

}  // namespace ptm
