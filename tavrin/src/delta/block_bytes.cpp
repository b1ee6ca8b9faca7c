/*
 * Turns a block's stored bytes into its raw bytes through the codec its record names. Both the
 * stored length of an uncompressed block and the decompressed length are checked against the
 * record's raw_len, so a mismatch surfaces as a codec error that names the block.
 */
#include "delta/block_bytes.hpp"

#include <string>

#include "tavrin/codec.hpp"
#include "tavrin/error.hpp"

namespace tavrin::delta {

using tavrin::error::Error;

void check_raw_length(const BlockMeta& meta, uint64_t actual) {
  if (actual != meta.raw_len) {
    throw Error::codec("block " + std::to_string(meta.block_id) + " holds " +
                       std::to_string(actual) + " raw bytes, its record says " +
                       std::to_string(meta.raw_len));
  }
}

std::vector<uint8_t> decompress_block(const BlockMeta& meta, std::span<const uint8_t> stored) {
  // With no codec the stored bytes are the raw bytes, so a wrong length is refused before any copy
  // is made.
  if (!meta.codec) check_raw_length(meta, stored.size());
  std::vector<uint8_t> raw = codec::decompress_by_id(meta.codec, stored, meta.raw_len);
  check_raw_length(meta, raw.size());
  return raw;
}

Bytes decompress_block_bytes(const BlockMeta& meta, std::span<const uint8_t> stored) {
  if (!meta.codec) check_raw_length(meta, stored.size());
  Bytes raw = codec::decompress_by_id_to_bytes(meta.codec, stored, meta.raw_len);
  check_raw_length(meta, raw.size());
  return raw;
}

}  // namespace tavrin::delta
