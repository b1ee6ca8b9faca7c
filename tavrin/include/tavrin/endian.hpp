/*
 * Reads and writes fixed-width values in little-endian byte order at any address; memcpy avoids
 * alignment faults, and only big-endian hosts reverse the bytes.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tavrin {

// Little-endian loads and stores of fixed-width values at any alignment.
template <typename T>
T load_le(const void* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, p, sizeof(T));
  // On big-endian hosts, bytes 04 03 02 01 copied into a u32 read 0x04030201; reversing them gives
  // 0x01020304. One-byte types need no swap.
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    std::memcpy(&v, b, sizeof(T));
  }
  return v;
}

template <typename T>
void store_le(void* p, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    std::memcpy(p, b, sizeof(T));
  } else {
    std::memcpy(p, &v, sizeof(T));
  }
}

}  // namespace tavrin
