#include "foundation/fd_io.h"

#include <unistd.h>

#include <cerrno>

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
