#pragma once

#include <filesystem>

#include "foundation/result.h"

namespace ptm {

// True when the listing holds no entry named anything but "README.txt" (exactly, case included), so an
// empty listing gives true; false at the first other entry or the first listing error.
bool only_readme_left(std::filesystem::directory_iterator listing);

// Deletes a file or folder with everything in it. Links are removed themselves, never followed, also
// when one replaces a folder while the removal runs. What was deleted before a failure stays deleted.
Status remove_tree(const std::filesystem::path& path);

// Removes the repository folder `repo_dir`: into the trash when it can go there (true), else deleted
// permanently (false; a failure of that is the error, mapped for the folder). Afterwards its parent, when
// named ".ptm" and left holding only its README.txt, goes too; failures of that tidying are ignored.
// The caller holds the repository's lock, whose file lies inside the folder.
Result<bool> delete_history_at(const std::filesystem::path& repo_dir);

// Removes the artwork's history as above; an untracked artwork fails with NotTracked and nothing changes.
Result<bool> delete_history(const std::filesystem::path& artwork);

}  // namespace ptm
