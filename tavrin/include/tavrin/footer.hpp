#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tavrin/attribute_value.hpp"
#include "tavrin/block.hpp"
#include "tavrin/layout.hpp"

namespace tavrin {

// The footer that closes every layer of an array file. A layer's file is its blocks back to
// back, the footer archive, then a 12-byte trailer: the archive's length as u64 and "TVRN".
struct Footer {
  static constexpr uint32_t kVersion = 5;
  static constexpr size_t kTrailerSize = 12;
  static constexpr char kMagic[4] = {'T', 'V', 'R', 'N'};

  uint32_t version = kVersion;
  std::vector<BlockMeta> blocks;            // in the order written (block_id 0, 1, 2 ...)
  std::vector<ArrayMeta> arrays;            // one per array name the layer holds
  std::vector<std::string> attr_keys;       // a key id is a position here
  std::vector<AttributeValue> attr_values;  // a value id is a position here
  uint32_t sequence = 0;                    // 0 in a base file, n in sidecar n
  std::string base_path;                    // a sidecar's base file path; empty in a base

  // Footer archive followed by the trailer. Throws Serialization (nothing produced) when a
  // text cannot be archived.
  ByteVec serialize() const;

  // Checks and decodes the footer at the end of `bytes` (a whole file, or any tail holding
  // footer and trailer). Throws InvalidFooter or Serialization; the bytes before the footer
  // are never read.
  static Footer deserialize(std::span<const uint8_t> bytes);
};

}  // namespace tavrin
