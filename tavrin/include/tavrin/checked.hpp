#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tavrin {

// Overflow-checked arithmetic for sizes computed from stored or caller-supplied values.
inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Product of the extents; none on overflow. The empty product is 1.
template <typename T>
std::optional<uint64_t> checked_product(std::span<const T> extents) {
  uint64_t n = 1;
  for (T e : extents) {
    auto next = checked_mul(n, static_cast<uint64_t>(e));
    if (!next) return std::nullopt;
    n = *next;
  }
  return n;
}

}  // namespace tavrin
