#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tavrin/endian.hpp"

namespace tavrin::array {

// A validated view of a string chunk (n + 1 u32 offsets, then the string bytes). Once built,
// every offset lies inside the data and the offsets never decrease, so element(i) is safe
// for every i < count.
class StringChunk {
 public:
  // Validates `chunk`; throws Error::codec when it is malformed. Fewer than 8 bytes give an
  // empty chunk.
  static StringChunk parse(std::span<const uint8_t> chunk);

  size_t count() const { return count_; }
  std::span<const uint8_t> element(size_t i) const {
    uint32_t begin = load_le<uint32_t>(header_ + 4 * i);
    uint32_t end = load_le<uint32_t>(header_ + 4 * (i + 1));
    return data_.subspan(begin, end - begin);
  }

 private:
  const uint8_t* header_ = nullptr;
  std::span<const uint8_t> data_;
  size_t count_ = 0;
};

}  // namespace tavrin::array
