#pragma once

// A small tmpfs mounted over a fresh folder for one test, so a full disk can be made on purpose.
// Mounting needs root (or a namespace that allows it); without it the mount reports why not.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace ptm::test {

class TmpfsMount {
 public:
  explicit TmpfsMount(uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) mounted_ = true;
    else refusal_ = std::strerror(errno);
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why mounting was refused ("Operation not permitted" without root).
  const std::string& refusal() const { return refusal_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;  // declared first: unmounted before it is removed
  bool mounted_ = false;
  std::string refusal_;
};

}  // namespace ptm::test
