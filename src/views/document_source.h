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
#include "render/layer_render.h"
#include "store/object_reader.h"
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

// The picture of the layer "{image name}/layers/{layer file}" at the document size, from the store
// (through the memo) or from the working file, kept in the repository's image cache. None for an
// empty file name or a layer without tile data. Call inside the CPU pool.
Result<std::optional<LayerRender>> source_layer_pixels(const DocumentSource& source, Repository& repo,
                                                       std::string_view tracked_path, std::string_view image_name,
                                                       std::string_view layer_file, int64_t width, int64_t height,
                                                       const LayerOffset& offset, ObjectMemo& memo,
                                                       const std::atomic<bool>* stop = nullptr);

// The working file's half of source_layer_pixels. A low-memory document reads the member again: a
// read failure or a damaged tile block is an error, a member that is no tile block gives none.
Result<std::optional<LayerRender>> read_working_layer(const ParsedKra& kra, std::string_view member, int64_t width,
                                                      int64_t height, const LayerOffset& offset,
                                                      const std::filesystem::path& cache_folder,
                                                      const std::atomic<bool>* stop = nullptr);

// The document's palette members, in archive or manifest order.
std::vector<std::string> source_entry_keys(const DocumentSource& source);

// Every member name of the document, duplicates included, borrowed from it; nothing is read.
std::vector<std::string_view> source_member_names(const DocumentSource& source);

// A working file's members are read as they are first asked for. These give the failure that
// opening the whole file at once would have given (its first in archive order): for the members of
// one name, once any of them fails, and for the whole document. A saved version never fails here.
// Call inside the CPU pool.
Status source_member_ready(const DocumentSource& source, std::string_view name);
// For a layer's member and its default pixel.
Status source_layer_ready(const DocumentSource& source, std::string_view member);
Status source_fully_read(const DocumentSource& source);

// The names that are palette members: anything below a "palettes/" folder (letter case ignored)
// whatever its ending, and a palette file anywhere.
std::vector<std::string> document_palette_names(const std::vector<std::string>& names);

// True when the ASCII-lower-cased name ends with ".gpl", ".kpl", ".aco" or ".ase".
bool is_palette_file(std::string_view name);

}  // namespace ptm
