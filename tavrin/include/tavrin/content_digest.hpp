#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin {

// A 64-bit digest of a byte sequence, to tell whether a stored object holds the bytes this
// process sent: equal sequences digest equal, and unequal ones differ but by rare accident
// (no defence against bytes chosen to collide). The digest depends only on the concatenation
// of the bytes given, not on how the update() calls split them.
class ContentDigest {
 public:
  void update(std::span<const uint8_t> bytes);
  // The digest of everything given so far, its length included; more may be given after.
  uint64_t value() const;
  uint64_t length() const { return length_; }

 private:
  void mix(uint64_t word);

  uint64_t state_ = 0x243f6a8885a308d3;
  uint64_t tail_ = 0;  // pending bytes, little-endian, fewer than 8
  size_t ntail_ = 0;
  uint64_t length_ = 0;
};

}  // namespace tavrin
