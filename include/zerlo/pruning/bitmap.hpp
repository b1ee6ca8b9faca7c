#pragma once

#include <cstdint>
#include <vector>

namespace zerlo::pruning {

// A packed bit vector: bit i lives in byte i / 8 at position i % 8, least significant bit
// first. Every operation keeps `bits` exactly ceil(len / 8) bytes long with the bits above
// `len` in the last byte at 0. A bitmap never gets shorter.
struct Bitmap {
  std::vector<uint8_t> bits;
  uint64_t len = 0;

  // n false bits.
  static Bitmap zeros(uint64_t n);

  // False for i >= len, else the stored bit. Never reads past `bits`, even for a bitmap
  // whose byte vector is shorter than its length says.
  bool get(uint64_t i) const;
  // Writes bit i; does nothing for i >= len.
  void set(uint64_t i, bool value);
  // Appends false bits until len >= n; never shortens.
  void grow_to(uint64_t n);
  // Writes every bit at position >= n to false; the length stays.
  void clear_from(uint64_t n);

  friend bool operator==(const Bitmap&, const Bitmap&) = default;
};

}  // namespace zerlo::pruning
