#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrin/bytes.hpp"
#include "tavrin/delta/cache.hpp"
#include "tavrin/delta/chunk_index.hpp"
#include "tavrin/delta/delta.hpp"
#include "tavrin/delta/object_identity.hpp"
#include "tavrin/footer.hpp"
#include "tavrin/layer_stamp.hpp"
#include "tavrin/layout.hpp"
#include "tavrin/name_map.hpp"
#include "tavrin/storage.hpp"

namespace tavrin::delta {

// A committed layer of an array file (its base or one sidecar): the layer object's footer,
// read whole when the layer is opened and never changed after (but for the numbering of its
// attribute ids, see renumber), with a name index over its array list and a
// coordinate index over each entry's chunk list. Blocks are not read here; readers fetch them
// through storage() and cache().
template <>
class Delta<DeltaImmutable> {
 public:
  // Opens the object at `path`, whose Storage is `storage`: one size query, the 12-byte
  // trailer, then footer and trailer in one ranged read. Storage errors pass through; an
  // object below 12 bytes is Error::InvalidFooter "file too short for trailer", a trailer
  // without "TVRN" "invalid magic bytes", a footer length above the bytes before the trailer
  // "footer_size exceeds available data"; Footer::deserialize's errors pass through. Every
  // opening takes a fresh object identity, so the cache never serves it another object's
  // blocks.
  static Delta open(std::shared_ptr<const Storage> storage, std::string path,
                    std::shared_ptr<DeltaCache> cache);
  // As open(), and stores in `*lead` the `lead_size` bytes just before the footer, taken from
  // the ranged read of the footer (no request more); fewer when the object holds fewer. Every
  // opening reads LayerStamp::kLeadSize bytes before the footer at least, for stamp().
  static Delta open(std::shared_ptr<const Storage> storage, std::string path,
                    std::shared_ptr<DeltaCache> cache, size_t lead_size, ByteVec* lead);

  // A layer of the object at `path` whose footer is `footer`, as open() would make of an object
  // holding it, without a request: for a writer that has just stored that footer, with the
  // stamp of what it stored. Every making takes a fresh object identity, as open() does. Only
  // memory can fail here.
  static Delta of_footer(std::shared_ptr<const Storage> storage, std::string path,
                         std::shared_ptr<DeltaCache> cache, Footer footer, LayerStamp stamp = {});

  const Footer& footer() const { return footer_; }
  // The stamp of the object as opened (see LayerStamp); never changed by renumber().
  const LayerStamp& stamp() const { return stamp_; }
  // A renumbering of the layer's attribute ids, in memory only: the attribute tables `keys` and
  // `values`, and every entry's attributes as `translate` makes them, so that the layer's ids
  // follow the numbering of those tables. renumbering() makes it without changing the layer;
  // renumber() puts it in place and allocates nothing. The stored object is not changed.
  struct Renumbering {
    std::vector<std::string> keys;
    std::vector<AttributeValue> values;
    std::vector<Attributes> attributes;
  };
  Renumbering renumbering(std::vector<std::string> keys, std::vector<AttributeValue> values,
                          const std::function<Attributes(const Attributes&)>& translate) const;
  void renumber(Renumbering renumbering) noexcept;
  const std::shared_ptr<const Storage>& storage() const { return storage_; }
  // The key of this layer's blocks in the cache; its path is the object path.
  const ObjectIdentity& identity() const { return identity_; }
  const std::string& path() const { return identity_.path(); }
  // The file's block cache, or null when the file reads its blocks uncached.
  const std::shared_ptr<DeltaCache>& cache() const { return cache_; }

  // The layer's entry of `name` (the last one when the footer lists the name twice), or null.
  const ArrayMeta* find(std::string_view name) const;

  // What the layer holds of one chunk: its bytes (a view into the decompressed block), no
  // copy of it (Absent), or a tombstone of its array (Deleted).
  struct ChunkLookup {
    enum class State : uint8_t { Found, Absent, Deleted };
    State state = State::Absent;
    Bytes bytes;
  };

  // The chunk at `coords` of the array `name` in this layer. Deleted when the layer's entry of
  // the name is a tombstone; Absent when it has no entry of the name or no chunk at those
  // coordinates (another number of axes never matches). A found chunk of length 0 is empty
  // bytes, whatever its block. Any other found chunk's block is loaded
  // through the cache when the layer has one, else read and decompressed directly. A chunk
  // whose block the layer lacks is Error::BlockOutOfRange; a chunk range outside its block's
  // raw bytes Error::InvalidFooter; the failures of the block load pass through.
  ChunkLookup read_raw_chunk(std::string_view name, std::span<const uint32_t> coords) const;

  // The bytes of `entry`, a chunk entry of this layer's copy of the array `name` (which only
  // labels errors), read as read_raw_chunk() reads a found chunk, with the same errors.
  Bytes read_chunk_entry(std::string_view name, const ChunkEntry& entry) const;

  // Where read_raw_chunk() would take chunk `coords` of `name` from, without reading anything:
  // its state, and for a found chunk the block holding its bytes, or null when it needs none
  // (length 0) or the layer lacks that block. Never fails.
  struct ChunkPlace {
    ChunkLookup::State state = ChunkLookup::State::Absent;
    const BlockMeta* block = nullptr;
  };
  ChunkPlace locate_chunk(std::string_view name, std::span<const uint32_t> coords) const;

 private:
  using NameIndex = NameMap<size_t>;

  Delta(Footer footer, std::shared_ptr<const Storage> storage, ObjectIdentity identity,
        std::shared_ptr<DeltaCache> cache, NameIndex index, std::vector<ChunkIndex> chunks);

  // The entry of chunk `coords` in the layer's entry `meta` of the name, or null.
  const ChunkEntry* find_chunk(const ArrayMeta& meta, std::span<const uint32_t> coords) const;

  Footer footer_;
  LayerStamp stamp_;
  std::shared_ptr<const Storage> storage_;
  ObjectIdentity identity_;
  std::shared_ptr<DeltaCache> cache_;
  NameIndex index_;
  // One per entry of footer_.arrays, in its order.
  std::vector<ChunkIndex> chunk_index_;
};

// Writes the base of a new array file through `storage`: a footer of version 5 with no
// blocks, arrays or attributes, sequence 0 and an empty base path, with its trailer, as one
// create-only put: an object already at the path is left as it is, and the put fails with
// object_store::Error of kind AlreadyExists (so that no copy of the put that reaches the store
// late can replace a base written since). The errors of Footer::serialize and
// Storage::write_if_absent pass through.
void write_empty_base(const Storage& storage);

}  // namespace tavrin::delta
