#pragma once

// How the pieces of a stored document version are named in the object store, and the manifest text
// whose hash is the version's content id.

#include <cstdint>
#include <string_view>

#include "foundation/bytes.h"
#include "records/kra_manifest.h"
#include "records/object_version.h"

namespace ptm {

// The member name of the flattened image, kept as tiles of pixels when it can be.
inline constexpr std::string_view kCompositeMemberName = "mergedimage.png";

// "kra:{doc}:manifest", where {doc} is the document's repository-relative path as its version records it.
ObjectKey manifest_key(std::string_view doc_path);
// "kra:{doc}:entry:{member}": a member stored whole.
ObjectKey entry_key(std::string_view doc_path, std::string_view member);
// "kra:{doc}:tile:{member}:{x},{y}": one tile of a member, with x and y as signed decimals.
ObjectKey tile_key(std::string_view doc_path, std::string_view member, int64_t x, int64_t y);

// The manifest's compact JSON text. Equal manifests give the same bytes, so its hash names the version.
Bytes kra_manifest_json(const KraManifest& manifest);

// True when every hash the entry names (blob, pixels hash, tile hashes) is 64 lower-case hexadecimal
// digits. A manifest read back from the store may hold anything; only such entries are used to find
// stored content.
bool entry_hashes_are_valid(const KraEntry& entry);

}  // namespace ptm
