#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "records/object_version.h"

namespace ptm {

// The decompressed content of a shard file may not exceed this; a longer one is treated as damage
// rather than inflated into memory.
inline constexpr uint64_t kMaxShardContentBytes = uint64_t{1} << 30;

// chains_dir / "{first 16 hex digits of content_hash(shard_key)}.bin".
std::filesystem::path shard_file_path(const std::filesystem::path& chains_dir, std::string_view shard_key);

// The uncompressed encoding of a shard: key count, then per key its text and its chain.
Bytes encode_shard(const ChainShard& shard);

// Writes "PTMC2" and the encoding as one zstd frame (level 1) through write_atomic. The chain folder
// must exist.
Status write_shard(const std::filesystem::path& path, const ChainShard& shard);

// The shard held by a whole file's bytes, or none when they are not a valid shard file.
std::optional<ChainShard> decode_shard(ByteView bytes);

// decode_shard of the file's bytes; none also when the file cannot be read.
std::optional<ChainShard> decode_shard_file(const std::filesystem::path& path);

// Why a shard file gives no shard: it could not be read at all, or it was read but does not decode.
enum class ShardReadFailure : uint8_t { Unreadable, Corrupt };

// The shard a file holds (empty for a missing file), or why there is none.
Result<ChainShard, ShardReadFailure> read_shard_file(const std::filesystem::path& path);

}  // namespace ptm
