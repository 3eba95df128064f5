// maindoc.xml: the XML reader and both readers of the image and its layers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "kra/maindoc.h"
#include "kra/xml_tree.h"

// Gives the same bytes to the XML tree parser and to the two maindoc readers, each independent of
// whether the others accept them. Accepted results are checked for offsets and indexes that stay
// in range.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ptm;
  const ByteView input(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto doc = parse_xml(text, CoreError::CorruptKra, "fuzz: ")) {
    // Spans and parents are offsets and indexes that rewriting code cuts at: they must hold.
    for (size_t i = 0; i < doc->size(); ++i) {
      const XmlElement& e = doc->element(i);
      // The start tag may end where the element ends, as in a self-closing one, but it is never
      // empty.
      fuzz::require(e.span.begin < e.span.start_tag_end && e.span.start_tag_end <= e.span.end &&
                        e.span.end <= text.size(),
                    "element span lies inside the text, in order");
      // subtree_end is exclusive, so an element without children at index 4 has 5.
      fuzz::require(e.subtree_end > i && e.subtree_end <= doc->size(), "subtree is numbered after the element");
      fuzz::require(!e.parent || *e.parent < i, "parent comes before the element");
      for (const XmlAttribute& a : e.attributes) {
        // An empty value is allowed, but its end stays before the tag's end, leaving room for the
        // closing quote.
        fuzz::require(a.begin < a.value_begin && a.value_begin <= a.value_end && a.value_end < e.span.start_tag_end,
                      "attribute lies inside its start tag");
      }
      (void)doc->markup(i);
      (void)doc->start_tag(i);
    }
  }

  if (auto info = parse_maindoc_info(input)) {
    for (const MaindocLayer& layer : info->layers) {
      fuzz::require(!layer.top_level_index || *layer.top_level_index < info->layers.size(),
                    "top-level index names a layer");
      fuzz::require(!layer.parent_index || *layer.parent_index < info->layers.size(), "parent index names a layer");
    }
  }
  (void)parse_maindoc_layers(input);
  return 0;
}
