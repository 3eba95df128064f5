#pragma once

#include <string_view>

#include "records/object_version.h"

namespace ptm {

// Object keys take three forms, where {doc} is the document's tracked path:
//   "kra:{doc}:manifest"                 the manifest of a stored version of the document
//   "kra:{doc}:entry:{entry name}"       one archive member stored whole
//   "kra:{doc}:tile:{entry name}:{x},{y}" one tile of a member stored tile by tile
// Any other text is accepted as a key too. Both functions return a view into their argument.

// The shard a key's chain lives in: a tile key's member ("kra:{doc}:tile:{entry name}"), so every
// tiled member has a shard of its own; any other key its document-level shard key.
std::string_view shard_key_of(std::string_view key);

// The document-level shard key ("{doc}" for the three forms), the only shard of the earlier
// one-file-per-document layout; a key without the "kra:" prefix is its own shard key.
std::string_view legacy_shard_key_of(std::string_view key);

// True when the shard is non-empty and its smallest key's document-level shard key is the shard key:
// document-level shards and shards of unprefixed keys, never tile shards.
bool is_document_shard(std::string_view shard_key, const ChainShard& shard);

}  // namespace ptm
