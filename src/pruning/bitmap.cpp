/*
 * A bit set of `len` bits, packed eight per byte with the lowest index in the lowest bit. Reads
 * and writes past `len` are ignored, growing zero-fills new bytes, and clear_from zeroes the bits
 * from `n` up without shortening `len`.
 */
#include "zerlo/pruning/bitmap.hpp"

#include <algorithm>

namespace zerlo::pruning {
namespace {

uint64_t bytes_for(uint64_t n) { return n / 8 + (n % 8 != 0 ? 1 : 0); }

}  // namespace

Bitmap Bitmap::zeros(uint64_t n) {
  Bitmap b;
  b.grow_to(n);
  return b;
}

bool Bitmap::get(uint64_t i) const {
  if (i >= len || i / 8 >= bits.size()) return false;
  return (bits[i / 8] >> (i % 8)) & 1u;
}

void Bitmap::set(uint64_t i, bool value) {
  if (i >= len || i / 8 >= bits.size()) return;
  const auto mask = static_cast<uint8_t>(1u << (i % 8));
  if (value) {
    bits[i / 8] |= mask;
  } else {
    bits[i / 8] &= static_cast<uint8_t>(~mask);
  }
}

void Bitmap::grow_to(uint64_t n) {
  if (n <= len) return;
  bits.resize(bytes_for(n), 0);
  len = n;
}

void Bitmap::clear_from(uint64_t n) {
  if (n >= len) return;
  const uint64_t first_whole = bytes_for(n);
  // Example: n = 10 keeps bits 0 and 1 of byte 1 with mask 0b11, then zeroes the bytes from 2 on.
  if (n % 8 != 0 && n / 8 < bits.size()) {
    bits[n / 8] &= static_cast<uint8_t>((1u << (n % 8)) - 1);
  }
  if (first_whole < bits.size()) {
    std::fill(bits.begin() + static_cast<std::ptrdiff_t>(first_whole), bits.end(), 0);
  }
}

}  // namespace zerlo::pruning
