/*
 * Lets a test take over renames and free-space queries: each override runs the test's function
 * when one is set and otherwise forwards to the base class, which is built over default_env().
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "foundation/env.h"

namespace ptm::test {

// The platform, but for the calls a test replaces with its own function.
class TestEnv final : public ForwardingEnv {
 public:
  using RenameStep = std::function<IoStatus(const std::filesystem::path&, const std::filesystem::path&)>;
  using FreeSpaceStep = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;

  TestEnv() : ForwardingEnv(default_env()) {}

  RenameStep on_rename;
  FreeSpaceStep on_free_space;

  // Once on_rename is set nothing is forwarded, so a function that also wants the real rename has
  // to call it itself.
  IoStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) const override {
    return on_rename ? on_rename(from, to) : ForwardingEnv::rename(from, to);
  }
  std::optional<uint64_t> free_space(const std::filesystem::path& folder) const override {
    return on_free_space ? on_free_space(folder) : ForwardingEnv::free_space(folder);
  }
};

}  // namespace ptm::test
