#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/attributes.hpp"
#include "tavrin/dtype.hpp"
#include "tavrin/fill_value.hpp"

namespace tavrin {

// One chunk a layer stores for an array.
struct ChunkEntry {
  // Position in the chunk grid, one coordinate per axis.
  std::vector<uint32_t> coords;
  // block_id of the BlockMeta in the same footer that holds the chunk (matched by value).
  uint32_t block_id = 0;
  // Byte offset of the encoded chunk inside the block's raw (decompressed) bytes.
  uint32_t offset = 0;
  // Byte length of the encoded chunk.
  uint32_t len = 0;

  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

// Geometry of an array and the chunks one layer stores for it.
struct ArrayLayout {
  std::vector<uint32_t> shape;        // length along each axis
  std::vector<std::string> dims;      // one dimension name per axis
  std::vector<uint32_t> chunk_shape;  // chunk length along each axis
  std::vector<ChunkEntry> chunks;     // at most one per grid position

  friend bool operator==(const ArrayLayout&, const ArrayLayout&) = default;
};

// One array as one layer records it. Copies are deep.
struct ArrayMeta {
  std::string name;  // unique among the records of one footer
  DType dtype;       // declared element type
  ArrayLayout layout;
  // Stands for the elements of chunks never written.
  std::optional<FillValue> fill_value;
  // A tombstone: the array of this name is deleted as of this layer (and has no chunks).
  bool deleted = false;
  Attributes attributes;

  friend bool operator==(const ArrayMeta&, const ArrayMeta&) = default;
};

}  // namespace tavrin
