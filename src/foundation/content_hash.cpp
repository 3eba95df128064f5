#include "foundation/content_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "foundation/content_hasher.h"
#include "foundation/cpu_pool.h"
#include "foundation/fd_io.h"
#include "foundation/huge_pages.h"
#include "foundation/unique_fd.h"

namespace ptm {

namespace {

// A file is hashed through one buffer of this size: every piece still splits across the workers, and
// the whole file is never held. Against 16 MiB, switching the Krita-made 2400 x 2400 painting back
// to its first save, which hashes the rewritten file, peaked at 26.8 MiB instead of 34.6 MiB, in the
// same time (0.17 s, medians of 9 alternating runs, 8 processors).
constexpr size_t kFileBufferBytes = 4u << 20;
// Below this, splitting the tree costs more than it saves (tiles, keys, records).
constexpr size_t kParallelMinBytes = 1u << 20;

ContentHash to_hex(const uint8_t* digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  ContentHash out(BLAKE3_OUT_LEN * 2, '0');
  for (size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

ContentHasher::ContentHasher() : ContentHasher(on_cpu_pool_worker()) {}

ContentHasher::ContentHasher(bool split) : split_(split) {
  if (!split_) blake3_hasher_init(&one_thread_);
}

void ContentHasher::update(ByteView bytes) {
  if (split_) {
    tree_.update(bytes);
  } else {
    blake3_hasher_update(&one_thread_, bytes.data(), bytes.size());
  }
}

ContentHash ContentHasher::finish() const {
  if (split_) return to_hex(tree_.finalize().data());
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&one_thread_, digest, BLAKE3_OUT_LEN);
  return to_hex(digest);
}

ContentHash content_hash(ByteView bytes) {
  ContentHasher hasher(bytes.size() >= kParallelMinBytes && on_cpu_pool_worker());
  hasher.update(bytes);
  return hasher.finish();
}

Result<ContentHash> file_content_hash(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return map_io_error(path, IoError::from_last_errno());
  // One buffer per call whatever the file's size; every piece but the last fills it.
  auto buffer = allocate_large(kFileBufferBytes);
  ContentHasher hasher;
  for (;;) {
    const auto filled = read_full(fd.get(), buffer.get(), kFileBufferBytes);
    if (!filled) return map_io_error(path, filled.error());
    hasher.update(ByteView(buffer.get(), *filled));
    if (*filled < kFileBufferBytes) break;
  }
  return hasher.finish();
}

bool is_content_hash_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace ptm
