/*
 * Implements a streaming SipHash-1-3 hasher. The constructor mixes two key words into four state
 * words. write gathers bytes into 8-byte little-endian words and compresses each full word with
 * one round. finish works on copies, adding the length byte and three final rounds, so it can be
 * called more than once without changing the state.
 */
#include "zerlo/meta/siphash.hpp"

#include <bit>

#include "tavrin/endian.hpp"

namespace zerlo::meta {

namespace {

// One SipRound: add, rotate and xor steps that mix all four state words; the rotation amounts are
// those the algorithm fixes.
inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

// One round per message word is the "1" of SipHash-1-3; finish supplies the "3".
void SipHasher13::compress(uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

// Example: with 5 bytes already held in the tail, a 12-byte write uses 3 bytes to complete that
// word and compresses it, then compresses one full word from the next 8 bytes and keeps the last
// byte as the new tail.
void SipHasher13::write(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  size_t i = 0;
  if (ntail_ > 0) {
    while (ntail_ < 8 && i < bytes.size()) {
      tail_ |= static_cast<uint64_t>(bytes[i]) << (8 * ntail_);
      ++ntail_;
      ++i;
    }
    // The input ran out before the tail filled, so the partial word waits for the next write.
    if (ntail_ < 8) return;
    compress(tail_);
    tail_ = 0;
    ntail_ = 0;
  }
  // i never exceeds bytes.size(), so the subtraction cannot wrap.
  for (; bytes.size() - i >= 8; i += 8) {
    compress(tavrin::load_le<uint64_t>(bytes.data() + i));
  }
  for (; i < bytes.size(); ++i) {
    tail_ |= static_cast<uint64_t>(bytes[i]) << (8 * ntail_);
    ++ntail_;
  }
}

void SipHasher13::write_u8(uint8_t v) { write(std::span<const uint8_t>(&v, 1)); }

void SipHasher13::write_u32(uint32_t v) {
  uint8_t buf[4];
  tavrin::store_le<uint32_t>(buf, v);
  write(buf);
}

void SipHasher13::write_u64(uint64_t v) {
  uint8_t buf[8];
  tavrin::store_le<uint64_t>(buf, v);
  write(buf);
}

void SipHasher13::write_str(std::string_view s) {
  write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  // The terminator keeps adjacent strings apart: "ab" then "c" differs from "a" then "bc".
  write_u8(0xff);
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // After every write, fewer than 8 bytes are held, so the tail fits in the low 7 bytes and the
  // low byte of the total length takes the top byte.
  const uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  // The 0xff is the finalisation mark that SipHash defines; three rounds then follow.
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace zerlo::meta
