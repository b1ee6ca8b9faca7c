#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrin {

// "chunk (1, 2) of array \"x\"", how errors about one chunk name it.
inline std::string chunk_text(std::string_view name, std::span<const uint32_t> coords) {
  std::string out = "chunk (";
  for (size_t i = 0; i < coords.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(coords[i]);
  }
  return out + ") of array \"" + std::string(name) + "\"";
}

}  // namespace tavrin
