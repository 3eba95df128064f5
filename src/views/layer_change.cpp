/*
 * Derives the identities, percentages and member paths that layer change records are filled with,
 * from the layer values alone and without shared state.
 */
#include "views/layer_change.h"

#include <cmath>
#include <limits>

namespace ptm {

std::string_view layer_identity(const MaindocLayer& layer) {
  // The view borrows from the layer and must not outlive it.
  return layer.uuid.empty() ? std::string_view(layer.name) : std::string_view(layer.uuid);
}

std::optional<std::string> parent_identity(const std::vector<MaindocLayer>& layers, const MaindocLayer& layer) {
  // The index is checked against the list, so a stray one reads as having no parent.
  if (!layer.parent_index || *layer.parent_index >= layers.size()) return std::nullopt;
  return std::string(layer_identity(layers[*layer.parent_index]));
}

std::string top_level_identity(const std::vector<MaindocLayer>& layers, const MaindocLayer& layer) {
  if (layer.top_level_index && *layer.top_level_index < layers.size())
    return std::string(layer_identity(layers[*layer.top_level_index]));
  return std::string(layer_identity(layer));
}

int64_t opacity_percent(int64_t opacity) {
  // Converting to double first keeps the product from overflowing an integer; 128 gives 50.196, so
  // 50.
  const double value = std::round(static_cast<double>(opacity) * 100.0 / 255.0);
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

std::string layer_member_path(std::string_view image_name, std::string_view file_name) {
  std::string path(image_name);
  path += "/layers/";
  path += file_name;
  return path;
}

LayerChange clone_layer_change(const LayerChange& record) { return record; }

}  // namespace ptm
