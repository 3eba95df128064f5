#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace ptm {

// Hash for unordered containers keyed by std::string that are looked up by string_view without
// building a string: pair it with std::equal_to<>.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace ptm
