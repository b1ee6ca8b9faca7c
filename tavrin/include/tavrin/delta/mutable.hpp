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
#include "tavrin/delta/chunk_index.hpp"
#include "tavrin/delta/delta.hpp"
#include "tavrin/layout.hpp"
#include "tavrin/name_map.hpp"
#include "tavrin/nd_write.hpp"

namespace tavrin::delta {

// The pending delta of an array file: every change since the last flush, in memory, with its
// chunk bytes packed into compressed blocks by its allocator. Entries carry an array's whole
// metadata, but list only the chunks written into this delta, each once, found through an
// index of their coordinates. The attribute tables only grow; an id, once given, never
// changes.
//
// Held chunks. A chunk that a write covered only in part may be held in memory, uncompressed,
// instead of being placed in a block: its entry then has block id kHeldBlock and its bytes are
// in the held slot `offset`. The next partial write of it replaces its bytes, so a run of
// small writes into one chunk places it once. A held chunk is placed when a write covers it
// whole, when the least recently written must make room (at most kMaxHeldChunks chunks, of
// at most the delta's held capacity together), and by place_held() before a commit.
//
// Chunk lists change only through the methods here, never through arrays(). Changing
// operations need exclusive access; the reads may run concurrently with other reads.
template <>
class Delta<DeltaMutable> {
 public:
  // The block id of a held chunk's entry; a delta stores no block of this id.
  static constexpr uint32_t kHeldBlock = UINT32_MAX;
  static constexpr size_t kMaxHeldChunks = 16;

  // An empty delta that will become sidecar `sequence`; fails with Error::Io when the
  // allocator's temporary file cannot be created. The stored blocks that reads decompress
  // are kept in `cache` when it is given (see DeltaAllocator). Up to `held_capacity` bytes of
  // chunks are held in memory (0 holds none). Full blocks are compressed on `runner` when it
  // is given (see DeltaAllocator).
  Delta(std::shared_ptr<const codec::CompressionCodec> codec, uint64_t block_size,
        uint32_t sequence, std::shared_ptr<DeltaCache> cache = nullptr,
        uint64_t held_capacity = 0, TaskRunner runner = {});

  // Places the encoded chunk and points the entry's chunk of these coordinates at it (in
  // place when the entry lists them already, else appended). A name the delta does not hold
  // is Error::ArrayNotFound; any failure leaves the chunk list unchanged.
  void write_raw_chunk(std::string_view name, std::vector<uint32_t> coords,
                       std::span<const uint8_t> bytes);

  // Stores the chunks of one write into the entry `name`, in list order: a chunk marked
  // partial is held when it fits (a quarter of the held capacity at most, and with no more
  // partial chunks in the call than can be held), every other one placed as write_raw_chunk()
  // places it. Older held chunks are placed first to make room. All or nothing: when one
  // fails, the entry's chunks and the held chunks read as before the call (some older held
  // chunks may have moved into blocks), and the error passes through. The chunks' bytes are
  // taken over. A name the delta does not hold is Error::ArrayNotFound.
  void write_chunks(std::string_view name, std::vector<nd::EncodedChunk>& chunks);

  // Places every held chunk, least recently written first. A failure leaves the chunks not
  // yet placed held.
  void place_held();

  // Rewrites the blocks to hold only the bytes that chunk entries refer to, in entry order,
  // when the bytes of chunks written over make up at least 1/16 of the delta's raw bytes;
  // otherwise does nothing. Held chunks are placed first. All or nothing: on failure the
  // delta keeps its blocks, and the error passes through.
  void repack_if_superseded();

  // Raw bytes of the delta's blocks, stored and being filled.
  uint64_t raw_bytes() const;
  // Raw bytes that chunk entries refer to, held chunks included.
  uint64_t live_bytes() const;

  // The bytes of the chunk at `coords` of entry `name`, or nothing when the delta holds no such
  // entry or chunk. A chunk that cannot be read back is an error, never nothing.
  std::optional<std::vector<uint8_t>> read_raw_chunk(std::string_view name,
                                                     std::span<const uint32_t> coords) const;
  // The chunk entry at `coords` of entry `name`, or null when the delta holds none.
  const ChunkEntry* chunk_entry(std::string_view name, std::span<const uint32_t> coords) const;
  // read_raw_chunk() as DeltaAllocator::fetch_view() gives the bytes: a view of a stored block,
  // or of the held bytes of a held chunk.
  std::optional<Bytes> read_raw_chunk_view(std::string_view name,
                                           std::span<const uint32_t> coords) const;

  // Puts `meta` under its name, keeping the position of an entry it replaces; the chunks the
  // replaced entry held are dropped.
  void upsert_array_meta(ArrayMeta meta);

  // Places the held chunks of the entry `name` into blocks. A failure leaves the chunks not yet
  // placed held; the entry reads the same either way.
  void place_held_of(std::string_view name);
  // An entry that replace_array_meta() took out, with its chunk index when it had one.
  struct ReplacedEntry {
    ArrayMeta meta;
    std::optional<ChunkIndex> index;
  };
  // Puts `meta`, an entry without chunks, in place of the existing entry of its name (whose
  // held chunks have been placed) and gives back the entry it replaced. Allocates nothing.
  ReplacedEntry replace_array_meta(ArrayMeta meta) noexcept;
  // Puts back the entry that replace_array_meta() took out, in place of the entry of its name
  // (nothing when there is none). Allocates nothing.
  void restore_array_meta(ReplacedEntry entry) noexcept;
  // Removes the entry `name` and its held chunks, when there is one.
  void erase_array(std::string_view name) noexcept;

  // Replaces both attribute tables (as copied from the newest committed layer). Ids keep
  // their positions; of equal entries, interning finds the first.
  void set_attr_tables(std::vector<std::string> keys, std::vector<AttributeValue> values);
  // Whether set_attr_tables() has been called. An owner that defers the copy until the first
  // interning reads the committed tables in place of the delta's until then.
  bool has_attr_tables() const { return has_attr_tables_; }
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
  // The number of chunks held in memory.
  size_t held_count() const;

 private:
  // A held chunk: its entry (by name and position in the chunk list) and its bytes.
  struct Held {
    std::string name;
    size_t position = 0;
    Bytes bytes;
    uint64_t written = 0;  // when last written, as a count of holds
  };

  // The entry `name` and its index; ArrayNotFound when absent.
  std::pair<ArrayMeta*, ChunkIndex*> entry_of(std::string_view name);
  // Places the chunk of held slot `slot` and frees the slot.
  void place_slot(size_t slot);
  // Frees the held slots of the entry `name`.
  void drop_held(std::string_view name) noexcept;
  size_t held_bytes() const;
  // Builds key_ids_ and value_ids_ when set_attr_tables() left them unbuilt.
  void build_attr_ids();

  ArrayMap arrays_;
  NameMap<ChunkIndex> chunk_index_;
  DeltaAllocator allocator_;
  std::vector<std::optional<Held>> held_;  // kMaxHeldChunks slots
  uint64_t held_capacity_;
  uint64_t holds_ = 0;
  std::vector<std::string> attr_keys_;
  std::vector<AttributeValue> attr_values_;
  // Hash -> id of the first entry of each distinct key and value, so that interning does not
  // search the tables; built by the first interning after set_attr_tables().
  std::unordered_multimap<size_t, uint64_t> key_ids_;
  std::unordered_multimap<size_t, uint64_t> value_ids_;
  bool attr_ids_built_ = true;
  bool has_attr_tables_ = false;
  uint32_t sequence_;
};

}  // namespace tavrin::delta
