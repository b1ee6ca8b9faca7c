#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tavrin/block.hpp"
#include "tavrin/bytes.hpp"

namespace tavrin::delta {

// Checks that a block's decompressed bytes have the raw length its record gives; throws
// Error::Codec otherwise.
void check_raw_length(const BlockMeta& meta, uint64_t actual);

// The raw bytes of a stored block: its stored bytes decompressed with the codec its record
// names (a copy when it names none), checked against the recorded raw length.
std::vector<uint8_t> decompress_block(const BlockMeta& meta, std::span<const uint8_t> stored);
// decompress_block into a shared buffer, with the same checks and errors.
Bytes decompress_block_bytes(const BlockMeta& meta, std::span<const uint8_t> stored);

}  // namespace tavrin::delta
