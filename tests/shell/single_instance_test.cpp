/*
 * Tests how several starts of the program settle which one is first: claim takes a lock in a
 * directory, the first holder listens, and later starts hand it their files and working directory
 * through tell_first. Guards within one process stand in for separate starts.
 */
#include "shell/single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace ptm {
namespace {

TEST(SingleInstance, TheFirstHoldsTheLockAndHearsEachLaterStart) {
  test::TempDir dir;
  InstanceGuard first = InstanceGuard::claim(dir.path() / "run");
  ASSERT_EQ(first.role(), InstanceGuard::Role::First);
  int visits = 0;
  ASSERT_TRUE(first.listen([&] { ++visits; }));

  for (int start = 1; start <= 2; ++start) {
    InstanceGuard later = InstanceGuard::claim(dir.path() / "run");
    ASSERT_EQ(later.role(), InstanceGuard::Role::Second);
    std::atomic<int> told{-1};
    // tell_first runs on its own thread so that this one can keep turning the default main context
    // for the listener. The loop waits for both the answer and the visit, as either may come
    // first; -1 means no answer yet.
    std::thread teller([&] { told = later.tell_first({"/art/cat.kra"}, "/art") ? 1 : 0; });
    while (told.load() < 0 || visits < start) g_main_context_iteration(nullptr, FALSE);
    teller.join();
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(visits, start);
  }
}

TEST(SingleInstance, ALockLeftByAnEndedStartIsFree) {
  test::TempDir dir;
  { InstanceGuard gone = InstanceGuard::claim(dir.path()); ASSERT_EQ(gone.role(), InstanceGuard::Role::First); }
  EXPECT_EQ(InstanceGuard::claim(dir.path()).role(), InstanceGuard::Role::First);
  // A name of 300 characters is over the usual Linux limit of 255, so the directory cannot be made
  // and the role stays Unknown instead of Second.
  EXPECT_EQ(InstanceGuard::claim(dir.path() / "not" / "creatable" / std::string(300, 'x')).role(),
            InstanceGuard::Role::Unknown);
}

TEST(SingleInstance, ALaterStartGivesUpWhenNobodyListens) {
  test::TempDir dir;
  InstanceGuard first = InstanceGuard::claim(dir.path());
  InstanceGuard later = InstanceGuard::claim(dir.path());
  ASSERT_EQ(later.role(), InstanceGuard::Role::Second);
  EXPECT_FALSE(later.tell_first({}, "/"));  // after a few seconds of retrying
}

}  // namespace
}  // namespace ptm
