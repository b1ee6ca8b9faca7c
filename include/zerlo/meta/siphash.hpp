#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zerlo::meta {

// Streaming SipHash-1-3 (one compression round per 8-byte word, three finalization rounds)
// with a 128-bit key given as two 64-bit halves. The digest depends only on the key and the
// concatenation of all bytes written, not on how the writes split them.
class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);

  void write(std::span<const uint8_t> bytes);
  void write_u8(uint8_t v);
  // Little-endian.
  void write_u32(uint32_t v);
  void write_u64(uint64_t v);
  // The UTF-8 bytes followed by one 0xFF byte, so that adjacent strings stay apart.
  void write_str(std::string_view s);

  // The digest of everything written so far; the hasher may go on being written.
  uint64_t finish() const;

 private:
  void compress(uint64_t m);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending bytes, little-endian, fewer than 8
  size_t ntail_ = 0;
  uint64_t length_ = 0;
};

}  // namespace zerlo::meta
