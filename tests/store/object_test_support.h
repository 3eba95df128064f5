#pragma once

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "foundation/bytes.h"
#include "foundation/content_hash.h"
#include "store/loose_objects.h"
#include "store/repository.h"
#include "support/test_support.h"

namespace ptm::test {

inline Bytes random_bytes(size_t n, uint64_t seed) {
  Bytes out(n);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

// The content with a few bytes near `at` overwritten: a small change a patch captures cheaply.
inline Bytes touched(Bytes content, size_t at, uint64_t seed) {
  const Bytes put = random_bytes(16, seed);
  for (size_t i = 0; i < put.size() && at + i < content.size(); ++i) content[at + i] = put[i];
  return content;
}

// A repository handle over a fresh folder with its objects and chains folders, as a created
// repository has them.
class RepoDir {
 public:
  RepoDir() : repo_(std::make_unique<Repository>(dir_.path() / "repo")) {
    std::filesystem::create_directories(repo_->objects().objects_dir());
    std::filesystem::create_directories(repo_->objects().chains().chains_dir());
  }

  Repository& repo() { return *repo_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path loose(const std::string& name) const {
    return loose_object_path(repo_->objects().objects_dir(), name);
  }
  // Loose object files and pack files under objects/, counted by walking the folder.
  size_t loose_count() const { return count(false); }
  size_t pack_count() const { return count(true); }

 private:
  size_t count(bool packs) const {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(repo_->objects().objects_dir())) {
      if (!e.is_regular_file()) continue;
      const bool is_pack = e.path().extension() == ".pack";
      if (is_pack == packs && (packs || is_stored_file_name(e.path().filename().string()))) ++n;
    }
    return n;
  }

  TempDir dir_;
  std::unique_ptr<Repository> repo_;
};

}  // namespace ptm::test
