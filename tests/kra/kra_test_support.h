#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/core_error.h"
#include "kra/kra_archive.h"
#include "kra/zip_writer.h"
#include "support/test_support.h"

namespace ptm::test {

struct TestMember {
  std::string name;
  Bytes bytes;
  bool stored = false;
};

// A small archive built with our own writer.
inline Bytes build_archive(const std::vector<TestMember>& members) {
  MemoryZipSink sink;
  ZipWriter writer(sink);
  for (const auto& m : members) {
    auto st = writer.add_member(m.name, m.bytes, m.stored, 1);
    EXPECT_TRUE(st.ok()) << m.name;
  }
  EXPECT_TRUE(writer.finish().ok());
  return sink.take();
}

// A member's bytes read whole through the cap; a failure fails the test and gives nothing.
inline Bytes read_member(KraArchive& archive, uint64_t index) {
  auto member = archive.open_member(index);
  if (!member) {
    ADD_FAILURE() << core_error_message(member.error());
    return {};
  }
  auto bytes = read_entry_capped(std::move(*member));
  if (!bytes) {
    ADD_FAILURE() << core_error_message(bytes.error());
    return {};
  }
  return std::move(*bytes);
}

inline Bytes read_member(KraArchive& archive, std::string_view name) {
  const auto index = archive.find_member(name);
  if (!index) {
    ADD_FAILURE() << "no member " << name;
    return {};
  }
  return read_member(archive, *index);
}

// Streams `size` zero bytes into the member being written; the writer's first refusal, if any.
inline Status write_zeros(ZipWriter& writer, uint64_t size) {
  const Bytes chunk(1 << 24, 0);
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    if (auto st = writer.write(ByteView(chunk.data(), n)); !st) return st;
    done += n;
  }
  return {};
}

// Info-ZIP's own test of every member (or of the members named): CRC-32s, sizes, local headers
// against the directory.
inline bool unzip_accepts(const std::filesystem::path& archive, const std::vector<std::string>& members = {}) {
  std::string cmd = "unzip -tqq '" + archive.string() + "'";
  for (const std::string& member : members) cmd += " '" + member + "'";
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Every .kra document among the shared fixtures, in a stable order.
inline std::vector<std::filesystem::path> fixture_documents() {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(PTM_FIXTURES)) {
    if (e.is_regular_file() && e.path().extension() == ".kra") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline bool slow_tests_enabled() {
  const char* v = std::getenv("PTM_SLOW_TESTS");
  return v != nullptr && std::string(v) == "1";
}

}  // namespace ptm::test
