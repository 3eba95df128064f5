#include "render/image_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "foundation/files.h"
#include "foundation/unique_fd.h"

namespace ptm {

namespace {

constexpr int64_t kDayNanos = int64_t{86400} * 1000000000;

int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

bool is_whole_png(ByteView bytes) {
  static constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // An empty IEND chunk: zero length, its type, and the CRC of the type.
  static constexpr std::array<uint8_t, 12> kEnd = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  if (bytes.size() < kSignature.size() + kEnd.size()) return false;
  return std::equal(kSignature.begin(), kSignature.end(), bytes.begin()) &&
         std::equal(kEnd.begin(), kEnd.end(), bytes.end() - kEnd.size());
}

void touch_cached_file(const std::filesystem::path& file, const timespec& mtime) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  const int64_t age = nanos(now) - nanos(mtime);
  if (age >= 0 && age < kDayNanos) return;
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return;
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd.get(), times);
}

std::optional<Bytes> read_cached_png(const std::filesystem::path& cache_folder, std::string_view key) {
  std::string name(key);
  name += ".png";
  const std::filesystem::path path = cache_folder / name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  if (!is_whole_png(*bytes)) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::nullopt;
  }
  touch_cached_file(path, st.st_mtim);
  return std::move(*bytes);
}

}  // namespace ptm
