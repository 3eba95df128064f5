#pragma once

// What the change views say about one layer: its state, the kinds of change, its earlier
// attributes, pictures and the highlighted areas. Plain values, owned by whoever receives them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/layer_tiles.h"
#include "kra/maindoc.h"

namespace ptm {

// A highlighted area as fractions of the later document's width (x, w) and height (y, h).
struct Region {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  std::optional<std::string> label;
  bool operator==(const Region&) const = default;
};

// The extent of a layer's tiles on the canvas, in document pixels.
using Bounds = ChangedBox;

// The matched earlier layer's attributes.
struct LayerPrev {
  std::string name;
  int64_t opacity = 0;  // percent
  std::string blend_mode;
  std::string blend_op;
  bool visible = true;
  std::optional<std::string> parent_id;
  std::optional<std::string> parent_name;
  bool operator==(const LayerPrev&) const = default;
};

struct LayerChange {
  std::string id;
  std::string top_level_id;
  std::optional<std::string> parent_id;
  std::string name;
  int64_t opacity = 0;  // percent
  std::string blend_mode;
  std::string blend_op;
  std::string change;                // "added", "modified", "unchanged" or "removed"
  std::vector<std::string> changes;  // "pixels", "visibility", "moved", "opacity", "blend", "renamed"
  std::optional<LayerPrev> prev;
  bool visible = true;
  std::string layer_type;
  std::optional<Bounds> bounds;
  std::optional<std::string> before;  // SVG image fragments
  std::optional<std::string> after;
  std::optional<std::string> before_thumb;
  std::optional<std::string> after_thumb;
  std::optional<std::string> diff_image;
  std::optional<std::string> diff_outline;
  std::vector<Region> regions;
  bool operator==(const LayerChange&) const = default;
};

// The uuid when it is not empty, else the name: how layers of two versions are matched.
std::string_view layer_identity(const MaindocLayer& layer);

// The identity of the layer at the parent index, when that index lies within the list.
std::optional<std::string> parent_identity(const std::vector<MaindocLayer>& layers, const MaindocLayer& layer);
// The identity of the layer at the top-level index within the list, else the layer's own.
std::string top_level_identity(const std::vector<MaindocLayer>& layers, const MaindocLayer& layer);

// The 0..255 opacity as a percentage, rounded half away from zero, saturating, NaN giving 0.
int64_t opacity_percent(int64_t opacity);

// "{image name}/layers/{file name}".
std::string layer_member_path(std::string_view image_name, std::string_view file_name);

// An independent deep copy (a plain copy: every field is a value).
LayerChange clone_layer_change(const LayerChange& record);

}  // namespace ptm
