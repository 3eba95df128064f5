#pragma once

// One running instance per user without a session bus. The toolkit's own single-instance service
// needs the session bus; where there is none, the first start holds a lock file and listens on a
// Unix socket beside it, and a later start finds the lock taken, tells the first through the socket
// and exits.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/unique_fd.h"

namespace ptm {

// $XDG_RUNTIME_DIR when it is set and a folder, else the application's data folder.
std::optional<std::filesystem::path> instance_folder();

class InstanceGuard {
 public:
  enum class Role { First, Second, Unknown };

  // Takes the lock in the folder, creating it; Unknown when it cannot be opened.
  static InstanceGuard claim(const std::filesystem::path& folder);

  Role role() const { return role_; }

  // First: listens on the main loop; `second_start` runs on the main thread for each later start.
  // False when the socket cannot be opened.
  bool listen(std::function<void()> second_start);

  // Second: hands the first instance the arguments and working folder and waits for its word;
  // false when it cannot be reached within a few seconds.
  bool tell_first(const std::vector<std::string>& args, const std::string& cwd) const;

 private:
  InstanceGuard() = default;

  Role role_ = Role::Unknown;
  UniqueFd lock_;
  std::filesystem::path socket_;
};

}  // namespace ptm
