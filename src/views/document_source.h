#pragma once

// One state of a document as the change views read it: the working file opened for comparison, or a
// saved version in the store. The views ask for a member's bytes, its content hash or the list of
// palette members and never care which of the two they have.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "documents/working_kra.h"
#include "foundation/bytes.h"
#include "foundation/content_hash.h"
#include "foundation/result.h"
#include "records/kra_manifest.h"
#include "store/repository.h"

namespace ptm {

// Refers to the document data without owning it: the caller keeps the ParsedKra or the KraManifest
// alive for as long as the source is used. Read-only, so threads may share one.
struct DocumentSource {
  struct WorkingFile {
    const ParsedKra* kra = nullptr;
  };
  struct StoredVersion {
    const KraManifest* manifest = nullptr;
  };

  std::variant<WorkingFile, StoredVersion> value;

  static DocumentSource working(const ParsedKra& kra) { return {WorkingFile{&kra}}; }
  static DocumentSource stored(const KraManifest& manifest) { return {StoredVersion{&manifest}}; }
};

// The content hash of the plain member of that name: of the working file's bytes, or as a saved
// version records it (the blob of a raw member, the pixel hash of the composite). Tile-data members
// and absent names give none. For raw members equal hashes mean equal bytes on either side.
std::optional<ContentHash> source_entry_hash(const DocumentSource& source, std::string_view name);

// The member's bytes: the working file's, or a saved version's read from the store (the composite as
// a PNG rebuilt from its pixels). None for a tile-data member or an absent name; only the store's
// failures are errors. `tracked_path` is the document's repository-relative path.
Result<std::optional<Bytes>> source_entry_bytes(const DocumentSource& source, Repository& repo,
                                                std::string_view tracked_path, std::string_view name);

// The document's palette members, in archive or manifest order.
std::vector<std::string> source_entry_keys(const DocumentSource& source);

// The names that are palette members: anything below a "palettes/" folder (letter case ignored)
// whatever its ending, and a palette file anywhere.
std::vector<std::string> document_palette_names(const std::vector<std::string>& names);

// True when the ASCII-lower-cased name ends with ".gpl", ".kpl", ".aco" or ".ase".
bool is_palette_file(std::string_view name);

}  // namespace ptm
