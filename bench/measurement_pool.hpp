#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

// Size of the pool: distinct bytes, cycled; repeats lie far outside zstd's window.
inline constexpr size_t kPool = 64 * 1024 * 1024;

// A pool of float64 measurements: a slow signal with noise, rounded to 1/1000. The same bytes
// on every call and in every run.
inline const std::vector<uint8_t>& pool() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out(kPool);
    std::mt19937_64 rng(42);
    std::normal_distribution<double> noise(0.0, 0.3);
    double walk = 0;
    for (size_t i = 0; i < kPool / 8; ++i) {
      walk += noise(rng) * 0.05;
      const double v =
          std::round((20.0 + 5.0 * std::sin(i * 1e-4) + walk + noise(rng)) * 1000) / 1000;
      std::memcpy(out.data() + i * 8, &v, 8);
    }
    return out;
  }();
  return bytes;
}

// Chunk `i` of `length` bytes (a divisor of kPool) taken from the pool, the chunks cycling
// through it.
inline std::span<const uint8_t> pool_chunk(size_t i, size_t length) {
  return std::span(pool()).subspan((i * length) % kPool, length);
}
