/*
 * Roots a store's objects and chains in two folders of the repository.
 */
#include "store/objects.h"

namespace ptm {

ObjectStore::ObjectStore(const std::filesystem::path& repo_dir)
    : objects_dir_(repo_dir / "objects"), chains_(repo_dir / "chains") {}

}  // namespace ptm
