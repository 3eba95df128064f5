#include "kra/maindoc.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "foundation/utf8.h"

namespace ptm {

namespace {

constexpr std::string_view kNonUtf8 = "non-utf8 maindoc";
constexpr std::string_view kParsePrefix = "maindoc: ";
constexpr std::string_view kNoImage = "maindoc: no <IMAGE>";

// An optional "+" or "-" and decimal digits only, fitting in 64 bits; anything else is no number.
std::optional<int64_t> parse_signed(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal floating-point number filling the whole text. Values that are not finite count as no number:
// a resolution of infinity is no resolution, and it could not be written as JSON.
double parse_decimal_or_zero(std::optional<std::string_view> text) {
  if (!text) return 0.0;
  std::string_view s = *text;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return 0.0;
  }
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0.0;
  return v;
}

std::string text_or_empty(const XmlElement& e, std::string_view attribute) {
  return std::string(e.attribute_value(attribute).value_or(std::string_view()));
}

int64_t integer_or(const XmlElement& e, std::string_view attribute, int64_t fallback) {
  const auto value = e.attribute_value(attribute);
  if (!value) return fallback;
  return parse_signed(*value).value_or(fallback);
}

// Both readers start alike: UTF-8 first, then the XML tree.
Result<XmlDocument> read_maindoc_tree(ByteView maindoc) {
  const std::string_view text = as_text(maindoc);
  if (!is_valid_utf8(text)) return CoreError(CoreError::CorruptKra, std::string(kNonUtf8));
  return parse_xml(std::string(text), CoreError::CorruptKra, kParsePrefix);
}

bool is_layer(const XmlElement& e) { return e.local_name() == "layer"; }

MaindocLayer read_layer(const XmlElement& e) {
  MaindocLayer l;
  l.name = text_or_empty(e, "name");
  l.uuid = text_or_empty(e, "uuid");
  l.opacity = integer_or(e, "opacity", 255);
  if (const auto op = e.attribute_value("compositeop")) l.compositeop = std::string(*op);
  const auto visible = e.attribute_value("visible");
  l.visible = !(visible && *visible == "0");
  l.nodetype = text_or_empty(e, "nodetype");
  l.filename = text_or_empty(e, "filename");
  l.offset = {integer_or(e, "x", 0), integer_or(e, "y", 0)};
  l.span = e.span;
  return l;
}

}  // namespace

std::optional<LayerNode> next_layer_node(const XmlDocument& doc, size_t& position) {
  for (; position < doc.size(); ++position) {
    const XmlElement& e = doc.element(position);
    if (!is_layer(e)) continue;
    ++position;
    LayerNode n;
    n.name = text_or_empty(e, "name");
    n.uuid = text_or_empty(e, "uuid");
    n.compositeop = text_or_empty(e, "compositeop");
    n.nodetype = text_or_empty(e, "nodetype");
    n.opacity = integer_or(e, "opacity", 255);
    n.span = e.span;
    return n;
  }
  return std::nullopt;
}

Result<std::vector<LayerNode>> parse_maindoc_layers(ByteView maindoc) {
  auto doc = read_maindoc_tree(maindoc);
  if (!doc) return doc.error();
  std::vector<LayerNode> layers;
  size_t position = 0;
  while (auto node = next_layer_node(*doc, position)) layers.push_back(std::move(*node));
  return layers;
}

Result<MaindocInfo> parse_maindoc_info(ByteView maindoc) {
  auto parsed = read_maindoc_tree(maindoc);
  if (!parsed) return parsed.error();
  const XmlDocument& doc = *parsed;

  const auto image_index = doc.find_first("IMAGE");
  if (!image_index) return CoreError(CoreError::CorruptKra, std::string(kNoImage));
  const XmlElement& image = doc.element(*image_index);

  MaindocInfo info;
  info.width = integer_or(image, "width", 0);
  info.height = integer_or(image, "height", 0);
  if (info.width > kMaxCanvasSide || info.height > kMaxCanvasSide) {
    return CoreError(CoreError::CorruptKra, "maindoc: canvas " + std::to_string(info.width) + "x" +
                                                std::to_string(info.height) + " exceeds the " +
                                                std::to_string(kMaxCanvasSide) + "px limit");
  }
  const auto layer_root = doc.find_child(*image_index, "layers");

  // Position in `layers` of each element that is a layer, by element number.
  std::vector<std::optional<size_t>> layer_of_element(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    if (!is_layer(doc.element(i))) continue;
    layer_of_element[i] = info.layers.size();
    info.layers.push_back(read_layer(doc.element(i)));
  }

  // Each element's ancestor-or-self that stands directly in the layer root, by element number. Parents come
  // before their children, so one pass in document order finds them all; walking up from every layer instead
  // would take time quadratic in the nesting depth of a hostile document.
  std::vector<std::optional<size_t>> below_root(layer_root ? doc.size() : 0);
  for (size_t i = 0; i < below_root.size(); ++i) {
    const auto parent = doc.element(i).parent;
    if (!parent) continue;
    below_root[i] = *parent == *layer_root ? std::optional<size_t>(i) : below_root[*parent];
  }

  for (size_t i = 0; i < doc.size(); ++i) {
    if (!layer_of_element[i]) continue;
    MaindocLayer& layer = info.layers[*layer_of_element[i]];
    const XmlElement& e = doc.element(i);

    if (layer_root && below_root[i]) layer.top_level_index = layer_of_element[*below_root[i]];
    if (e.parent) {
      if (const auto group = doc.element(*e.parent).parent) layer.parent_index = layer_of_element[*group];
    }
  }

  info.name = text_or_empty(image, "name");
  info.x_res = parse_decimal_or_zero(image.attribute_value("x-res"));
  info.colorspacename = text_or_empty(image, "colorspacename");
  info.profile = text_or_empty(image, "profile");
  return info;
}

}  // namespace ptm
