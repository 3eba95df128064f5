/*
 * Parses the layers of two documents and reports how they differ: added and modified layers in the
 * later document's order, followed by removed ones in the earlier document's order. The lookup
 * tables hold views and pointers into the parsed lists, which must stay unchanged while they are
 * in use.
 */
#include "kra/layer_summary.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kra/maindoc.h"

namespace ptm {

namespace {

// Without a uuid the name identifies the layer, so renaming such a layer shows up as one removed
// and one added.
std::string_view layer_key(const LayerNode& layer) { return layer.uuid.empty() ? layer.name : layer.uuid; }

// For example, "opacity", "255" and "128" give "opacity 255 -> 128".
std::string detail(std::string_view what, std::string_view before, std::string_view after) {
  std::string out(what);
  out.append(" ").append(before).append(" -> ").append(after);
  return out;
}

}  // namespace

Result<std::vector<LayerChangeSummary>> summarize_layer_changes(ByteView earlier_maindoc, ByteView later_maindoc) {
  const auto earlier = parse_maindoc_layers(earlier_maindoc);
  if (!earlier) return earlier.error();
  const auto later = parse_maindoc_layers(later_maindoc);
  if (!later) return later.error();

  // When keys repeat, the first earlier layer with the key is the one compared.
  std::unordered_map<std::string_view, const LayerNode*> earlier_by_key;
  for (const LayerNode& e : *earlier) earlier_by_key.emplace(layer_key(e), &e);
  std::unordered_set<std::string_view> later_keys;

  std::vector<LayerChangeSummary> out;
  for (const LayerNode& l : *later) {
    later_keys.insert(layer_key(l));
    const auto found = earlier_by_key.find(layer_key(l));
    if (found == earlier_by_key.end()) {
      out.push_back({l.name, "added", {}});
      continue;
    }
    const LayerNode& e = *found->second;
    std::vector<std::string> details;
    if (e.opacity != l.opacity)
      details.push_back(detail("opacity", std::to_string(e.opacity), std::to_string(l.opacity)));
    if (e.compositeop != l.compositeop) details.push_back(detail("blend", e.compositeop, l.compositeop));
    if (e.name != l.name) details.push_back(detail("renamed", e.name, l.name));
    // A matched layer without differences is left out, and a renamed one is listed under its later
    // name.
    if (!details.empty()) out.push_back({l.name, "modified", std::move(details)});
  }
  for (const LayerNode& e : *earlier)
    if (!later_keys.contains(layer_key(e))) out.push_back({e.name, "removed", {}});
  return out;
}

}  // namespace ptm
