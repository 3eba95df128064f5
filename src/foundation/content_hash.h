#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/result.h"

namespace ptm {

// BLAKE3 digest of the bytes as 64 lower-case hexadecimal digits.
using ContentHash = std::string;

ContentHash content_hash(ByteView bytes);
inline ContentHash content_hash(std::string_view text) { return content_hash(as_bytes(text)); }
Result<ContentHash> file_content_hash(const std::filesystem::path& path);

// True for exactly 64 lower-case hexadecimal digits: the only hash text that may name a file.
bool is_content_hash_text(std::string_view text);

}  // namespace ptm
