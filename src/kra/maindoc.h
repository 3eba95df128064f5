#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "kra/xml_tree.h"

namespace ptm {

// The widest and tallest canvas read; a larger one is taken for a damaged or hostile document, since every
// consumer sizes its buffers from these numbers.
inline constexpr int64_t kMaxCanvasSide = 32768;

// Where a layer's own pixel grid lies on the canvas: the layer's pixel (px, py) shows at
// (px + x, py + y). Krita keeps tile positions in the layer's grid and writes a moved layer's
// offset into maindoc.xml.
struct LayerOffset {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const LayerOffset&) const = default;
};

// One `layer` element of maindoc.xml.
struct MaindocLayer {
  std::string name;
  std::string uuid;
  int64_t opacity = 255;  // maindoc units, nominally 0..255; kept as written, not clamped
  std::string compositeop = "normal";
  bool visible = true;
  std::string nodetype;
  std::string filename;  // the layer's pixel member under "{image name}/layers/"
  LayerOffset offset;    // its `x` and `y`; 0 where missing or unreadable
  std::optional<size_t> top_level_index;  // its top-level ancestor in MaindocInfo::layers; none outside the tree
  std::optional<size_t> parent_index;     // the group holding it; none for a top-level layer
  XmlSpan span;                           // where the element stands in the text
};

// The image of a maindoc.xml and all its layers.
struct MaindocInfo {
  std::string name;  // the folder of the layer members in the archive
  std::string colorspacename;
  std::string profile;
  std::vector<MaindocLayer> layers;  // every `layer` element in document order, groups before their children
  int64_t width = 0;                 // as written: may be zero or negative
  int64_t height = 0;
  double x_res = 0.0;

  // Zero or negative sides: nothing to draw, and nothing may be allocated for it.
  bool canvas_is_empty() const { return width <= 0 || height <= 0; }
};

// One `layer` element as the layer change summary compares it.
struct LayerNode {
  std::string name;
  std::string uuid;
  std::string compositeop;  // empty when missing
  std::string nodetype;
  int64_t opacity = 255;
  XmlSpan span;
};

// Reads the image and its layers. Fails with CorruptKra: "non-utf8 maindoc", "maindoc: {reader's text}",
// "maindoc: no <IMAGE>", or "maindoc: canvas {w}x{h} exceeds the 32768px limit".
Result<MaindocInfo> parse_maindoc_info(ByteView maindoc);

// Every `layer` element in document order. Fails only with "non-utf8 maindoc" or "maindoc: {reader's text}".
Result<std::vector<LayerNode>> parse_maindoc_layers(ByteView maindoc);

// The next `layer` element at or after element `position`, or none; `position` moves past the element found.
std::optional<LayerNode> next_layer_node(const XmlDocument& doc, size_t& position);

}  // namespace ptm
