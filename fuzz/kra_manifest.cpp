// The stored manifest of a document version.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "records/kra_manifest.h"
#include "records/record_file.h"

// Parses the input as a manifest and, when it is accepted, writes it as JSON and parses that
// again, expecting an equal value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ptm;
  const auto parsed = parse_kra_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  // Building the error text for rejected input puts the message formatting under test too.
  if (!parsed) {
    (void)parsed.error().text();
    return 0;
  }
  for (const KraEntry& e : parsed->entries) (void)e.path();
  auto json = record_json(*parsed);
  fuzz::require(json.ok(), "a manifest that reads can be written");
  auto again = parse_kra_manifest(*json);
  fuzz::require(again.ok(), "a written manifest reads");
  fuzz::require(*again == *parsed, "a written manifest reads as itself");
  return 0;
}
