#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
  // n in sidecar n. In a base: 0, or in a base that a compaction wrote, the highest sidecar
  // number the file had used when it was written: every sidecar up to it is folded into the
  // base or was never a layer, and is none of the base's layers.
  uint32_t sequence = 0;
  std::string base_path;  // a sidecar's base file path; empty in a base
  // In a sidecar: the number of the layer it was written over (a sidecar's number, or the
  // base's sequence), so that sidecars numbered between the two are known for none of its
  // layers. None in a base and in sidecars written before it was recorded. Kept in bytes of
  // the root record that readers of the footer as first laid out do not look at.
  std::optional<uint32_t> beneath;

  // Footer archive followed by the trailer. Throws Serialization (nothing produced) when a
  // text cannot be archived.
  ByteVec serialize() const;

  // Checks and decodes the footer at the end of `bytes` (a whole file, or any tail holding
  // footer and trailer). Throws InvalidFooter or Serialization; the bytes before the footer
  // are never read.
  static Footer deserialize(std::span<const uint8_t> bytes);
};

}  // namespace tavrin
