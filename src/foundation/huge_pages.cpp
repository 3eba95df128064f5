#include "foundation/huge_pages.h"

#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ptm {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Below two huge pages the aligned part is at most one page and the advice is not worth a call.
constexpr size_t kAdviseFrom = size_t{4} << 20;

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kHugePageTunable = "glibc.malloc.hugetlb";
// The restart names the program by this path, which a program started normally never carries.
constexpr const char* kSelf = "/proc/self/exe";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// The kernel setting reads like "always [madvise] never", the bracketed word being in force.
bool kernel_gives_huge_pages() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string setting;
  if (!std::getline(in, setting)) return false;
  return setting.find("[never]") == std::string::npos;
}

}  // namespace

void advise_huge_pages(void* data, size_t bytes) {
  if (data == nullptr || bytes < kAdviseFrom) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end <= begin) return;
  // Advice only: a kernel without huge pages refuses it and the buffer works as before.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::unique_ptr<uint8_t[]> allocate_large(size_t bytes) {
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(bytes);
  advise_huge_pages(buffer.get(), bytes);
  return buffer;
}

void reserve_large(Bytes& bytes, size_t capacity) {
  if (capacity <= bytes.capacity()) return;
  Bytes grown;
  grown.reserve(capacity);
  advise_huge_pages(grown.data(), grown.capacity());
  grown.insert(grown.end(), bytes.begin(), bytes.end());
  bytes.swap(grown);
}

std::optional<std::string> tunables_with_huge_pages(const char* current) {
  std::string tunables = current ? current : "";
  // Present in any form, ours or the user's own choice, it is left as it is.
  if (tunables.find(kHugePageTunable) != std::string::npos) return std::nullopt;
  if (!tunables.empty()) tunables += ':';
  return tunables + kHugePageTunable + "=1";
}

void restart_with_huge_page_allocator(char** argv) {
  if (kOwnAllocator || argv == nullptr || argv[0] == nullptr) return;
  // Started by the restart already: never a second round, whatever the C library made of the setting.
  const auto* started_as = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started_as != nullptr && std::strcmp(started_as, kSelf) == 0) return;
  const char* current = std::getenv(kTunables);
  const auto tunables = tunables_with_huge_pages(current);
  if (!tunables || !kernel_gives_huge_pages()) return;
  const std::optional<std::string> saved = current ? std::optional<std::string>(current) : std::nullopt;
  if (::setenv(kTunables, tunables->c_str(), 1) != 0) return;
  ::execv(kSelf, argv);
  // Still here: the restart failed and the program goes on as it was started.
  if (saved) {
    ::setenv(kTunables, saved->c_str(), 1);
  } else {
    ::unsetenv(kTunables);
  }
}

}  // namespace ptm
