/*
 * Hashes a byte stream fed in any number of pieces to one 64-bit value. update mixes each whole
 * little-endian 8-byte word into the state and keeps up to seven leftover bytes in a tail, which
 * the next update fills first, so splitting the input anywhere gives the same digest. value folds
 * in the tail and the total length without changing the state.
 */
#include "tavrin/content_digest.hpp"

#include <bit>

#include "tavrin/endian.hpp"

namespace tavrin {

namespace {

constexpr uint64_t kMul1 = 0x87c37b91114253d5;
constexpr uint64_t kMul2 = 0x4cf5ad432745937f;

uint64_t avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccd;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53;
  h ^= h >> 33;
  return h;
}

}  // namespace

void ContentDigest::mix(uint64_t word) {
  word *= kMul1;
  word = std::rotl(word, 31);
  word *= kMul2;
  state_ ^= word;
  state_ = std::rotl(state_, 27) * 5 + 0x52dce729;
}

void ContentDigest::update(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  size_t i = 0;
  // Bytes left over from the previous call complete the pending word before whole words are read;
  // for example, a 3-byte tail takes 5 bytes here.
  while (ntail_ != 0 && i < bytes.size()) {
    tail_ |= uint64_t{bytes[i++]} << (8 * ntail_);
    if (++ntail_ == 8) {
      mix(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) mix(load_le<uint64_t>(bytes.data() + i));
  for (; i < bytes.size(); ++i) tail_ |= uint64_t{bytes[i]} << (8 * ntail_++);
}

uint64_t ContentDigest::value() const {
  uint64_t h = state_;
  if (ntail_ != 0) {
    uint64_t word = tail_ * kMul1;
    word = std::rotl(word, 31);
    h ^= word * kMul2;
  }
  return avalanche(h ^ length_);
}

}  // namespace tavrin
