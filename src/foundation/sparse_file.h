#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/bytes.h"
#include "foundation/result.h"

namespace ptm {

// A file's bytes at their own offsets in a buffer of the file's size, read only where they are asked
// for. The rest of the buffer is never touched and costs no memory: a caller that needs a few parts
// of a large file reads those alone and still hands out one view of the whole.
//
// Parts that were never loaded read as zeros. The file is read with pread, so its own position stays.
class SparseFile {
 public:
  // A buffer the size of the open regular file `fd`, nothing loaded yet. Io with the system's error
  // when the file cannot be sized or the room cannot be set aside.
  static Result<SparseFile> open(int fd);

  SparseFile(SparseFile&& other) noexcept;
  SparseFile& operator=(SparseFile&& other) noexcept;
  SparseFile(const SparseFile&) = delete;
  SparseFile& operator=(const SparseFile&) = delete;
  ~SparseFile();

  // Reads [offset, offset + length) of the file into its place; what lies past the end of the buffer
  // is left out. Io when the read fails or the file has become shorter.
  Status load(uint64_t offset, uint64_t length);
  Status load_all() { return load(0, size_); }

  ByteView view() const { return ByteView(data_, size_); }
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  SparseFile(int fd, uint8_t* data, uint64_t size) : fd_(fd), data_(data), size_(size) {}

  int fd_ = -1;
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace ptm
