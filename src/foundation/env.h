#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "foundation/unique_fd.h"

namespace ptm {

// What operations ask of the platform at the points where a test has to step in: the steps of
// writing a file, one rename attempt, the free space of a volume, the clock and waiting. Everything
// runs on default_env(); a test overrides single calls to show what a failure at that point leaves
// behind, how little room is refused, or a retry schedule without waiting for it. Calls are const,
// because the worker pool's threads share one environment.
class Env {
 public:
  virtual ~Env() = default;

  // Creates the file afresh for writing, as create_fresh_file does.
  virtual IoResult<UniqueFd> create(const std::filesystem::path& path) const;
  // Writes all bytes.
  virtual IoStatus write(int fd, ByteView bytes) const;
  // Flushes the file's data to disk.
  virtual IoStatus flush(int fd) const;
  virtual IoStatus close(UniqueFd& fd) const;
  // One rename attempt, replacing an existing destination file.
  virtual IoStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Flushes a folder's entries so that a rename into it survives a crash; failures are ignored.
  virtual void flush_folder(const std::filesystem::path& folder) const;
  virtual void remove(const std::filesystem::path& path) const;
  // Bytes available to this user on the volume holding `folder`; nothing when unknown.
  virtual std::optional<uint64_t> free_space(const std::filesystem::path& folder) const;

  virtual std::chrono::steady_clock::time_point now() const;
  virtual void sleep(std::chrono::milliseconds delay) const;
};

// The platform itself.
const Env& default_env();

// An environment that hands every call to another one; decorators override what they change.
class ForwardingEnv : public Env {
 public:
  explicit ForwardingEnv(const Env& base) : base_(base) {}

  IoResult<UniqueFd> create(const std::filesystem::path& path) const override { return base_.create(path); }
  IoStatus write(int fd, ByteView bytes) const override { return base_.write(fd, bytes); }
  IoStatus flush(int fd) const override { return base_.flush(fd); }
  IoStatus close(UniqueFd& fd) const override { return base_.close(fd); }
  IoStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) const override {
    return base_.rename(from, to);
  }
  void flush_folder(const std::filesystem::path& folder) const override { base_.flush_folder(folder); }
  void remove(const std::filesystem::path& path) const override { base_.remove(path); }
  std::optional<uint64_t> free_space(const std::filesystem::path& folder) const override {
    return base_.free_space(folder);
  }
  std::chrono::steady_clock::time_point now() const override { return base_.now(); }
  void sleep(std::chrono::milliseconds delay) const override { base_.sleep(delay); }

 protected:
  const Env& base() const { return base_; }

 private:
  const Env& base_;
};

}  // namespace ptm
