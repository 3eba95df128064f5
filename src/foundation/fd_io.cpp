#include "foundation/fd_io.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace ptm {

IoStatus write_all_at(int fd, ByteView bytes, std::optional<uint64_t> offset) {
  size_t done = 0;
  while (done < bytes.size()) {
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
    if (writeback_every > 0 && written - handed_back >= writeback_every) {
      (void)::sync_file_range(fd, static_cast<off_t>(handed_back), static_cast<off_t>(written - handed_back),
                              SYNC_FILE_RANGE_WRITE);
      handed_back = written;
    }
  }
  return {};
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
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace ptm
