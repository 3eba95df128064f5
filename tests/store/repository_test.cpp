/*
 * Checks that a Repository built from a folder path alone places its caches below that folder and
 * starts with no note and no stored bytes.
 */
#include "store/repository.h"

#include <gtest/gtest.h>

namespace ptm {
namespace {

TEST(Repository, OpensEmptyWithItsCachesUnderTheRepositoryFolder) {
  Repository repo("/art/.ptm/cat");
  EXPECT_EQ(repo.objects().chains().chains_dir(), std::filesystem::path("/art/.ptm/cat/chains"));
  EXPECT_EQ(repo.objects().objects_dir(), std::filesystem::path("/art/.ptm/cat/objects"));
  EXPECT_FALSE(repo.note());
  EXPECT_EQ(repo.stored_bytes(), 0u);
}

}  // namespace
}  // namespace ptm
