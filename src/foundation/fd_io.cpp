/*
 * Moves whole buffers through a descriptor by counting the bytes each system call reports and
 * asking again for the rest. Gathered writes batch the pieces into iovec arrays, while direct
 * writes copy them through one aligned buffer. The direct path uses positional writes, so the file
 * position stays put and write_pieces can follow on the same descriptor after a refusal.
 */
#include "foundation/fd_io.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace ptm {

IoStatus write_all_at(int fd, ByteView bytes, std::optional<uint64_t> offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    // With offset 100 and a first call that takes 30 of 80 bytes, the next one asks for 50 bytes
    // at 130.
    const ssize_t n = offset ? ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(*offset + done))
                             : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_last_errno();
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

namespace {
// Must stay within the system's limit on iovecs per writev (1024 on Linux), past which the call
// fails with EINVAL.
constexpr size_t kPiecesPerCall = 512;
}  // namespace

IoStatus write_pieces(int fd, std::span<const ByteView> pieces, uint64_t writeback_every) {
  std::vector<iovec> calls;
  calls.reserve(std::min(pieces.size(), kPiecesPerCall));
  uint64_t written = 0, handed_back = 0;
  size_t next = 0;
  while (next < pieces.size()) {
    calls.clear();
    for (; next < pieces.size() && calls.size() < kPiecesPerCall; ++next) {
      // An empty entry at the end of a batch would make writev return 0 without moving `first`,
      // and the loop below would never finish.
      if (pieces[next].empty()) continue;
      calls.push_back({const_cast<uint8_t*>(pieces[next].data()), pieces[next].size()});
    }
    size_t first = 0;
    while (first < calls.size()) {
      const ssize_t n = ::writev(fd, calls.data() + first, static_cast<int>(calls.size() - first));
      if (n < 0) {
        if (errno == EINTR) continue;
        return IoError::from_last_errno();
      }
      written += static_cast<uint64_t>(n);
      // Past the pieces written whole, into the one written in part.
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        // For entries of 10, 20 and 30 bytes and n = 25, the first is passed, `left` drops to 15,
        // and the second keeps its last 5 bytes.
        if (left >= calls[first].iov_len) {
          left -= calls[first].iov_len;
          ++first;
        } else {
          calls[first].iov_base = static_cast<uint8_t*>(calls[first].iov_base) + left;
          calls[first].iov_len -= left;
          left = 0;
        }
      }
    }
    // Tested once per batch, so a range may be much longer than writeback_every. The call's result
    // is ignored because it only gives the disk a head start.
    if (writeback_every > 0 && written - handed_back >= writeback_every) {
      (void)::sync_file_range(fd, static_cast<off_t>(handed_back), static_cast<off_t>(written - handed_back),
                              SYNC_FILE_RANGE_WRITE);
      handed_back = written;
    }
  }
  return {};
}

namespace {

constexpr size_t kDirectBlock = 4096;
// Has to be a multiple of kDirectBlock, so that full chunks keep the file offset aligned and a
// padded tail still fits the buffer.
constexpr size_t kDirectChunk = size_t{256} << 10;

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

// The file's status flags with O_DIRECT added, put back as they were when it goes.
class DirectMode {
 public:
  // The flag belongs to the open file description, so duplicates of the descriptor see it too. The
  // descriptor must stay open until the destructor has restored the flags.
  explicit DirectMode(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    on_ = flags_ >= 0 && ::fcntl(fd, F_SETFL, flags_ | O_DIRECT) == 0;
  }
  ~DirectMode() {
    if (on_) (void)::fcntl(fd_, F_SETFL, flags_);
  }
  DirectMode(const DirectMode&) = delete;
  DirectMode& operator=(const DirectMode&) = delete;
  bool on() const { return on_; }

 private:
  int fd_;
  int flags_;
  bool on_ = false;
};

}  // namespace

IoResult<bool> write_pieces_direct(int fd, std::span<const ByteView> pieces) {
  DirectMode direct(fd);
  if (!direct.on()) return false;
  std::unique_ptr<uint8_t, FreeDeleter> buffer(static_cast<uint8_t*>(std::aligned_alloc(kDirectBlock, kDirectChunk)));
  if (!buffer) return false;
  // `at` is the file offset of the next block, `total` counts the pieces' bytes without padding,
  // and `used` is what waits in the buffer.
  uint64_t at = 0, total = 0;
  size_t used = 0;
  bool refused = false;
  // The buffer's first `length` bytes at `at`; a refusal of the direct write itself is no error.
  const auto write_block = [&](size_t length) -> IoStatus {
    for (size_t done = 0; done < length;) {
      const ssize_t n = ::pwrite(fd, buffer.get() + done, length - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EINVAL) {
        refused = true;
        return {};
      }
      if (n <= 0) return IoError::from_last_errno();
      done += static_cast<size_t>(n);
    }
    at += length;
    used = 0;
    return {};
  };
  for (const ByteView piece : pieces) {
    total += piece.size();
    // After a refusal `used` stays at kDirectChunk, so `take` would be 0 forever without the test
    // of `refused`.
    for (size_t from = 0; from < piece.size() && !refused;) {
      const size_t take = std::min(kDirectChunk - used, piece.size() - from);
      std::memcpy(buffer.get() + used, piece.data() + from, take);
      used += take;
      from += take;
      if (used == kDirectChunk) {
        if (auto st = write_block(kDirectChunk); !st) return std::move(st).error();
      }
    }
  }
  if (used > 0 && !refused) {
    // 5000 bytes left over become 8192, the last 3192 of them zeros.
    const size_t padded = (used + kDirectBlock - 1) / kDirectBlock * kDirectBlock;
    std::memset(buffer.get() + used, 0, padded - used);
    if (auto st = write_block(padded); !st) return std::move(st).error();
  }
  // Drops the padding, or whatever was written before a refusal.
  if (::ftruncate(fd, refused ? 0 : static_cast<off_t>(total)) != 0) return IoError::from_last_errno();
  return !refused;
}

IoResult<size_t> read_full(int fd, uint8_t* out, size_t size, std::optional<uint64_t> offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = offset ? ::pread(fd, out + done, size - done, static_cast<off_t>(*offset + done))
                             : ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_last_errno();
    }
    // End of file is no error, so the caller has to compare the count with `size`.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace ptm
