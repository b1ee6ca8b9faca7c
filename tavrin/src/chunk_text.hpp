#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrin {

// "1, 2": the numbers of a coordinate or a shape as error texts list them.
template <typename T>
std::string joined_text(std::span<const T> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out;
}

// "[1, 2]", how errors give a chunk's coordinate on its own.
inline std::string coord_text(std::span<const uint32_t> coord) {
  return "[" + joined_text(coord) + "]";
}

// "chunk (1, 2) of array \"x\"", how errors about one chunk name it.
inline std::string chunk_text(std::string_view name, std::span<const uint32_t> coords) {
  return "chunk (" + joined_text(coords) + ") of array \"" + std::string(name) + "\"";
}

}  // namespace tavrin
