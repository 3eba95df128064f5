#include "views/image_roots.h"

#include <gtest/gtest.h>

#include <string>

namespace ptm {
namespace {

TEST(ImageRoots, OnlyRegisteredFoldersByteForByte) {
  // The set lives as long as the process: a fresh folder name for every run of this test.
  static int run = 0;
  const std::string folder = "/art/.ptm/cat-" + std::to_string(++run);
  EXPECT_FALSE(is_image_root(folder));
  register_image_root(folder);
  register_image_root(folder);
  EXPECT_TRUE(is_image_root(folder));
  for (const std::string& other : {folder + "/", folder + "/cache", std::string("/art/.ptm"), std::string("/Art") + folder.substr(4), std::string()})
    EXPECT_FALSE(is_image_root(other)) << other;
}

}  // namespace
}  // namespace ptm
