// Document archives: opening one from its bytes and reading every member, capped.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "kra/kra_archive.h"

namespace {

// Small enough to keep each run fast, large enough for the seeds' members; the cap's own code is
// the same at any size.
constexpr uint64_t kMemberCap = uint64_t{16} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ptm;
  auto archive = open_kra_archive(ByteView(data, size));
  if (!archive) return 0;
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto info = archive->member_info(i);
    if (!info) continue;
    (void)info->is_directory();
    (void)archive->find_member(info->name);
    (void)archive->raw_member(i);
    auto member = archive->open_member(i);
    if (!member) continue;
    const auto bytes = detail::read_entry_up_to(*member, kMemberCap);
    fuzz::require(!bytes || bytes->size() <= kMemberCap, "a member read stays within the cap");
  }
  (void)archive->open_member("maindoc.xml");
  return 0;
}
