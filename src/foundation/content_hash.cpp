#include "foundation/content_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "blake3.h"
#include "foundation/unique_fd.h"

namespace ptm {

namespace {

constexpr size_t kFileBufferBytes = 16u << 20;

ContentHash to_hex(const uint8_t (&digest)[BLAKE3_OUT_LEN]) {
  static constexpr char kHex[] = "0123456789abcdef";
  ContentHash out(BLAKE3_OUT_LEN * 2, '0');
  for (size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

ContentHash content_hash(ByteView bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  return to_hex(digest);
}

Result<ContentHash> file_content_hash(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return map_io_error(path, IoError::from_last_errno());
  auto buffer = std::make_unique<uint8_t[]>(kFileBufferBytes);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (;;) {
    size_t filled = 0;
    while (filled < kFileBufferBytes) {
      const ssize_t n = ::read(fd.get(), buffer.get() + filled, kFileBufferBytes - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return map_io_error(path, IoError::from_last_errno());
      }
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    blake3_hasher_update(&hasher, buffer.get(), filled);
    if (filled < kFileBufferBytes) break;
  }
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  return to_hex(digest);
}

bool is_content_hash_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace ptm
