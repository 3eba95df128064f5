#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ptm {

// The text key of one stored piece of a document; its forms are in store/object_key.h.
using ObjectKey = std::string;
// The name of the shard that a key's chain belongs to.
using ShardKey = std::string;

// One stored version of an object key.
struct ObjectVersion {
  std::string hash;                 // content hash of the version's full content
  std::optional<std::string> base;  // the version this one patches; none for a full copy
  uint64_t depth = 0;               // 0 for a full copy, the base's depth + 1 for a patch

  bool operator==(const ObjectVersion&) const = default;
};

// A key's versions in the order they were recorded, oldest first.
using Chain = std::vector<ObjectVersion>;

// The chains of one shard. std::string orders by unsigned bytes, which is the order the files keep;
// std::less<> lets callers look up by string_view.
using ChainShard = std::map<ObjectKey, Chain, std::less<>>;

}  // namespace ptm
