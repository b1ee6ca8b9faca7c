#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrin/attribute_value.hpp"
#include "tavrin/bytes.hpp"
#include "tavrin/delta/allocator.hpp"
#include "tavrin/delta/array_map.hpp"
#include "tavrin/delta/cache.hpp"
#include "tavrin/delta/delta.hpp"
#include "tavrin/layout.hpp"

namespace tavrin::delta {

// The pending delta of an array file: every change since the last flush, in memory, with its
// chunk bytes packed into compressed blocks by its allocator. Entries carry an array's whole
// metadata, but list only the chunks written into this delta. The attribute tables only grow;
// an id, once given, never changes.
//
// Changing operations need exclusive access; read_raw_chunk() may run concurrently with
// other reads.
template <>
class Delta<DeltaMutable> {
 public:
  // An empty delta that will become sidecar `sequence`; fails with Error::Io when the
  // allocator's temporary file cannot be created. The stored blocks that reads decompress
  // are kept in `cache` when it is given (see DeltaAllocator).
  Delta(std::shared_ptr<const codec::CompressionCodec> codec, uint64_t block_size,
        uint32_t sequence, std::shared_ptr<DeltaCache> cache = nullptr);

  // Places the encoded chunk and points the entry's chunk of these coordinates at it (in
  // place when the entry lists them already, else appended). A name the delta does not hold
  // is Error::ArrayNotFound; any failure leaves the chunk list unchanged.
  void write_raw_chunk(std::string_view name, std::vector<uint32_t> coords,
                       std::span<const uint8_t> bytes);

  // The bytes of the chunk at `coords` of entry `name`, or nothing when the delta holds no such
  // entry or chunk. A chunk that cannot be read back is an error, never nothing.
  std::optional<std::vector<uint8_t>> read_raw_chunk(std::string_view name,
                                                     std::span<const uint32_t> coords) const;
  // The chunk entry at `coords` of entry `name`, or null when the delta holds none.
  const ChunkEntry* chunk_entry(std::string_view name, std::span<const uint32_t> coords) const;
  // read_raw_chunk() as DeltaAllocator::fetch_view() gives the bytes: a view of a stored block.
  std::optional<Bytes> read_raw_chunk_view(std::string_view name,
                                           std::span<const uint32_t> coords) const;

  // Puts `meta` under its name, keeping the position of an entry it replaces.
  void upsert_array_meta(ArrayMeta meta);

  // Replaces both attribute tables (as copied from the newest committed layer). Ids keep
  // their positions; of equal entries, interning finds the first.
  void set_attr_tables(std::vector<std::string> keys, std::vector<AttributeValue> values);
  // The id of `key` in the attribute key table, appending it when new.
  uint64_t intern_attr_key(std::string_view key);
  // The id of the first value of the attribute value table that is eq() to `value`,
  // appending it when there is none.
  uint64_t intern_attr_value(AttributeValue value);

  ArrayMap& arrays() { return arrays_; }
  const ArrayMap& arrays() const { return arrays_; }
  DeltaAllocator& allocator() { return allocator_; }
  const DeltaAllocator& allocator() const { return allocator_; }
  const std::vector<std::string>& attr_keys() const { return attr_keys_; }
  const std::vector<AttributeValue>& attr_values() const { return attr_values_; }
  uint32_t sequence() const { return sequence_; }

 private:
  ArrayMap arrays_;
  DeltaAllocator allocator_;
  std::vector<std::string> attr_keys_;
  std::vector<AttributeValue> attr_values_;
  // Hash -> id of the first entry of each distinct key and value, so that interning does not
  // search the tables.
  std::unordered_multimap<size_t, uint64_t> key_ids_;
  std::unordered_multimap<size_t, uint64_t> value_ids_;
  uint32_t sequence_;
};

}  // namespace tavrin::delta
