#pragma once

// The repository folders whose image caches the page may fetch from. A change view registers its
// repository's folder before it hands out image references; the image request handler serves
// only from registered folders. The set only grows while the program runs.

#include <filesystem>
#include <string_view>

namespace ptm {

// Adds the folder's path as UTF-8 text (the same text the image references encode); registering
// it again changes nothing.
void register_image_root(const std::filesystem::path& folder);

// Byte-exact membership of a folder text.
bool is_image_root(std::string_view folder);

}  // namespace ptm
