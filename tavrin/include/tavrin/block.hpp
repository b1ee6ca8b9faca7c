#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

// One compressed block of a layer, as its footer records it.
struct BlockMeta {
  // Number within the layer: 0 for the first block written, then 1, 2 ...
  uint32_t block_id = 0;
  // Byte position in the layer's file where the stored block begins.
  uint64_t offset = 0;
  // Bytes the block occupies in the file (after compression).
  uint64_t stored_len = 0;
  // Bytes of the block before compression; the codec's decompressed size.
  uint64_t raw_len = 0;
  // Id of the codec that compressed the block ("zstd", "lz4"); none when stored raw.
  std::optional<std::string> codec;

  friend bool operator==(const BlockMeta&, const BlockMeta&) = default;
};

}  // namespace tavrin
