#include "foundation/sparse_file.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "foundation/core_error.h"
#include "foundation/fd_io.h"
#include "foundation/huge_pages.h"
#include "foundation/io_error.h"

namespace ptm {

namespace {
constexpr uint64_t kPopulateBytes = uint64_t{256} << 10;
}  // namespace

Result<SparseFile> SparseFile::open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return CoreError::io(IoError::from_last_errno());
  if (!S_ISREG(st.st_mode)) return CoreError::io(IoError::from_errno(EINVAL));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return SparseFile(fd, nullptr, 0);
  // Anonymous pages come in (as zeros) only when first touched; nothing is reserved for the rest.
  void* room = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return CoreError::io(IoError::from_last_errno());
  return SparseFile(fd, static_cast<uint8_t*>(room), size);
}

SparseFile::SparseFile(SparseFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SparseFile& SparseFile::operator=(SparseFile&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, static_cast<size_t>(size_));
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SparseFile::~SparseFile() {
  if (data_) ::munmap(data_, static_cast<size_t>(size_));
}

Status SparseFile::load(uint64_t offset, uint64_t length) {
  if (offset >= size_) return {};
  if (length > size_ - offset) length = size_ - offset;
  if (length == 0) return {};
  // A large part has its pages brought in by one call rather than by a fault each as the read fills
  // them, in huge pages where whole ones lie inside it (none reaches past the part).
  if (length >= kPopulateBytes) {
    advise_huge_pages(data_ + offset, static_cast<size_t>(length));
    populate_pages(data_ + offset, static_cast<size_t>(length));
  }
  auto got = read_full(fd_, data_ + offset, static_cast<size_t>(length), offset);
  if (!got) return CoreError::io(std::move(got).error());
  if (*got != length) return CoreError::io(IoError::other("the file became shorter while it was read"));
  return {};
}

}  // namespace ptm
