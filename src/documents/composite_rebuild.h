#pragma once

// The flattened image of a stored version, put back together from its tiles.

#include <string_view>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "kra/composite_png.h"
#include "records/kra_manifest.h"
#include "store/repository.h"

namespace ptm {

// The PNG of a CompositePng entry: its tiles fetched from the store in parallel (call inside the CPU
// pool), laid onto a zero-filled canvas and encoded with the entry's size, colour and sRGB intent.
// Errors: CorruptIndex "not a composite entry" for any other entry, CorruptIndex for a tile hash that
// is not a content hash (before anything is read); the first read error of the store, unchanged; the
// errors of assemble_composite_png.
Result<Bytes> rebuild_composite_png(Repository& repo, std::string_view doc_path, const KraEntry& entry);
// The same PNG in the consecutive parts assemble_composite_png_parts gives.
Result<std::vector<Bytes>> rebuild_composite_png_parts(Repository& repo, std::string_view doc_path,
                                                       const KraEntry& entry);

// The samples rebuild_composite_png would encode, with the same errors.
Result<DecodedComposite> rebuild_composite_samples(Repository& repo, std::string_view doc_path,
                                                   const KraEntry& entry);

// The stored bytes of one tile of the composite member.
Result<Bytes> fetch_composite_tile(Repository& repo, std::string_view doc_path, std::string_view member,
                                   const TileRef& tile);

}  // namespace ptm
