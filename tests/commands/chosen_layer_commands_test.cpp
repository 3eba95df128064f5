/*
 * Saves a whole artwork once, then asks for a version made of chosen layers and checks that the
 * refusal names the bad entry and adds no version.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/command_test_support.h"
#include "commands/driver_session.h"

namespace ptm {
namespace {

using test::Answer;
using test::Args;
using test::Artwork;
using test::path_args;

// A chosen id that names no layer is refused like every other chosen-layer refusal, and the
// version list stays as it was.
TEST(ChosenLayerCommands, AnIdNamingNoLayerIsRefused) {
  test::DriverSession driver;
  Artwork scene(test::fixture("layers/scene-saved.kra"), "scene.kra");
  ASSERT_TRUE(driver.call("init_repository", path_args(scene.path)).ok);
  // The layers go in as raw JSON, so one helper sends both null, for a whole save, and an array of
  // chosen ids.
  const auto save = [&](std::string_view layers) {
    return driver.call("commit_snapshot", Args()
                                              .text("path", scene.path.string())
                                              .text("message", "layers")
                                              .text("author", "Ann")
                                              .raw("layers", layers));
  };
  ASSERT_TRUE(save("null").ok);
  test::put_document(test::fixture("layers/scene-working.kra"), scene.path);
  // Taken just before the refused save, so the two listings can be compared as whole text.
  const std::string listed = driver.call("list_commits", path_args(scene.path)).text;
  // The scene has a layer called Hill, but entries are matched by id, so its name is refused. The
  // error reports this first bad entry, not the second.
  const Answer refused = save(R"(["Hill","{not-a-layer}"])");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "couldn't save just those layers: no layer Hill in this artwork");
  EXPECT_EQ(driver.call("list_commits", path_args(scene.path)).text, listed);
}

}  // namespace
}  // namespace ptm
