/*
 * Cuts the shard key out of an object key as a view, without allocating, so a result is valid only
 * while the key's text lives. shard_key_of handles tile keys itself and hands the rest to
 * legacy_shard_key_of, which is_document_shard also uses to tell which kind of shard it was given.
 */
#include "store/object_key.h"

namespace ptm {

namespace {

constexpr std::string_view kPrefix = "kra:";
constexpr std::string_view kTile = ":tile:";
constexpr std::string_view kEntry = ":entry:";
constexpr std::string_view kManifest = ":manifest";

}  // namespace

std::string_view shard_key_of(std::string_view key) {
  if (key.starts_with(kPrefix) && key.substr(kPrefix.size()).find(kTile) != std::string_view::npos) {
    // The prefix holds a ':', so one is always found; the position "{x},{y}" holds none.
    return key.substr(0, key.rfind(':'));
  }
  return legacy_shard_key_of(key);
}

std::string_view legacy_shard_key_of(std::string_view key) {
  if (!key.starts_with(kPrefix)) return key;
  const std::string_view rest = key.substr(kPrefix.size());
  // The match is cut from the text after the prefix: "kra:a.kra:tile:layer1:3,4" gives "a.kra",
  // while shard_key_of gives "kra:a.kra:tile:layer1".
  if (const auto at = rest.find(kTile); at != std::string_view::npos) return rest.substr(0, at);
  if (const auto at = rest.find(kEntry); at != std::string_view::npos) return rest.substr(0, at);
  if (rest.ends_with(kManifest)) return rest.substr(0, rest.size() - kManifest.size());
  return rest;
}

bool is_document_shard(std::string_view shard_key, const ChainShard& shard) {
  return !shard.empty() && legacy_shard_key_of(shard.begin()->first) == shard_key;
}

}  // namespace ptm
