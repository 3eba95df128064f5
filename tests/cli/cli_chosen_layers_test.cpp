#include <gtest/gtest.h>

#include <string>

#include "cli/cli_test_support.h"

namespace ptm::test {
namespace {

using ChosenLayersTest = CliTest;

// A layer's visible name where it has a uuid names no layer: the save is refused and the history
// stays as it was.
TEST_F(ChosenLayersTest, AnIdNamingNoLayerIsRefused) {
  commit_from(fixture("layers/scene-saved.kra"), "scene");
  put(fixture("layers/scene-working.kra"));
  const std::string log = text_of(file("commits.log"));
  EXPECT_EQ(ptm({"commit", "--repo", art(), "--message", "m", "--author", "Ada", "--layers", R"(["Sun"])"}).error(),
            "couldn't save just those layers: no layer Sun in this artwork");
  EXPECT_EQ(text_of(file("commits.log")), log);
}

}  // namespace
}  // namespace ptm::test
