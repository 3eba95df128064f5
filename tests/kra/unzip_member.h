#pragma once

#include <stdio.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "foundation/bytes.h"

namespace ptm::test {

// One member of a fixture archive, uncompressed by the system's unzip, so these tests rely on no archive code
// of ours.
inline Bytes unzip_member(const std::filesystem::path& archive, const std::string& member) {
  const std::string command = "unzip -p '" + archive.string() + "' '" + member + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run unzip");
  Bytes out;
  unsigned char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
  if (pclose(pipe) != 0 || out.empty()) throw std::runtime_error("unzip failed for " + archive.string());
  return out;
}

}  // namespace ptm::test
