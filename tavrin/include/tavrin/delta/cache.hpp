#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tavrin/block.hpp"
#include "tavrin/bytes.hpp"
#include "tavrin/delta/block_buffers.hpp"
#include "tavrin/delta/object_identity.hpp"
#include "tavrin/delta/weighted_cache.hpp"
#include "tavrin/storage.hpp"

namespace tavrin::delta {

// A block of one opened object.
struct BlockKey {
  ObjectIdentity object;
  uint32_t block_id = 0;
  bool operator==(const BlockKey&) const = default;
};

// A 1 MiB slab of one opened object.
struct SlabKey {
  ObjectIdentity object;
  uint64_t slab = 0;
  bool operator==(const SlabKey&) const = default;
};

struct BlockKeyHash {
  size_t operator()(const BlockKey& k) const noexcept {
    return std::hash<ObjectIdentity>{}(k.object) * 31 + k.block_id;
  }
};

struct SlabKeyHash {
  size_t operator()(const SlabKey& k) const noexcept {
    return std::hash<ObjectIdentity>{}(k.object) * 31 + std::hash<uint64_t>{}(k.slab);
  }
};

// The weight of a cached buffer of `length` bytes: the length, saturated at the largest u32.
uint32_t buffer_weight(uint64_t length);

// Raw bytes of stored objects in aligned 1 MiB slabs, and the objects' sizes. Slab i of an
// object covers its bytes [i * kSlabSize, min((i + 1) * kSlabSize, size)). Thread-safe; each
// slab and each size is fetched once while its entry stays, by one caller for all concurrent
// ones. Failures are never remembered.
class IoCache {
 public:
  static constexpr unsigned kSlabShift = 20;
  static constexpr uint64_t kSlabSize = uint64_t{1} << kSlabShift;
  static constexpr uint64_t kMaxSizes = 1024;

  // Slabs up to `capacity` bytes in total; sizes of at most kMaxSizes objects.
  explicit IoCache(uint64_t capacity);

  // The bytes [start, end) of `object`, read through its slabs; a view of the slab, without
  // copying, when the range lies within one slab. `storage` must be the object's Storage.
  // A range that reaches past the end of the object is Error::Storage; so are failures of the
  // slab loads, as load_slab() gives them.
  Bytes read_range(const ObjectIdentity& object, const Storage& storage, uint64_t start,
                   uint64_t end);

  // Slab `slab` of `object`. A failed size query is Error::Storage "size fetch failed: {}", a
  // failed read "io slab load failed: {}", each around the failure's text (memory that
  // could not be had, Io of ENOMEM, passes unchanged); a slab that starts at or beyond the
  // object's end is Error::Storage.
  Bytes load_slab(const ObjectIdentity& object, const Storage& storage, uint64_t slab);

  const WeightedCache<SlabKey, Bytes, SlabKeyHash>& slabs() const { return slabs_; }
  const WeightedCache<ObjectIdentity, uint64_t>& sizes() const { return sizes_; }

 private:
  WeightedCache<SlabKey, Bytes, SlabKeyHash> slabs_;
  WeightedCache<ObjectIdentity, uint64_t> sizes_;
};

// Blocks a reader has loaded itself and holds for its own thread: while a HeldBlocks lives,
// DeltaCache lookups made on that thread for its blocks are answered from it, ahead of the
// cache, and reads made on that thread start no load-ahead threads (ArrayFile::warm_chunks).
// Only blocks whose bytes are exactly those the cache would load may be held. Scopes nest;
// a thread sees only its own.
class HeldBlocks {
 public:
  HeldBlocks() noexcept;
  ~HeldBlocks();
  HeldBlocks(const HeldBlocks&) = delete;
  HeldBlocks& operator=(const HeldBlocks&) = delete;

  // Holds `raw` as the bytes of block `key` while this scope lives.
  void hold(BlockKey key, Bytes raw);

  // The block held under `key` by a scope of the calling thread, or null.
  static const Bytes* find(const BlockKey& key) noexcept;
  // Whether a scope lives on the calling thread.
  static bool active() noexcept;

 private:
  std::vector<std::pair<BlockKey, Bytes>> blocks_;
  HeldBlocks* outer_;
};

// The store-wide cache of decompressed array-file blocks, with an optional IoCache beneath it.
// Entries are keyed by the identity of the opened object (not by its path alone), so an
// object replaced under the same path is never served from the entries of the earlier one.
// Shared by reference count and safe to use from any thread; entries leave only by eviction.
class DeltaCache {
 public:
  // Blocks up to `block_capacity` bytes (0 keeps none); an IoCache of `io_capacity` bytes
  // unless that is 0. Never fails.
  DeltaCache(uint64_t block_capacity, uint64_t io_capacity);

  // The decompressed bytes of the block `meta` of `object`, whose Storage is `storage`. A
  // block within one slab is read through the IoCache (when there is one), any other with one
  // ranged read of exactly its bytes. A block without codec is handed out as read, without
  // copying. Concurrent callers of one block share one load. Every failure, including a block
  // that does not decompress to its raw length, is Error::Storage "cache load failed: {}"
  // around the failure's text, and nothing is cached for it; except memory that cannot be
  // had, Error::cannot_allocate "... for block {id} of {object path}" (Io of ENOMEM).
  Bytes get_or_load(const Storage& storage, const ObjectIdentity& object, const BlockMeta& meta);

  // The same block for a reader that will not have the cache keep it: the cached block when
  // there is one, else the block read and decompressed into a buffer of buffers() (into
  // fresh memory when none is free or the block is larger), and not kept. None when the
  // block cannot be loaded: the reader's own get_or_load() then repeats the load and raises
  // its error. Never fails.
  std::optional<Bytes> load_unkept(const Storage& storage, const ObjectIdentity& object,
                                   const BlockMeta& meta) noexcept;

  // Block `block_id` of `object`, loaded by `load()` (giving the decompressed Bytes, or
  // throwing) when absent: for blocks that live in no Storage, such as those of a pending
  // delta. Concurrent callers of one block share one load; a failure passes unchanged and
  // nothing is cached for it.
  template <typename Loader>
  Bytes get_or_load_with(const ObjectIdentity& object, uint32_t block_id, Loader&& load) {
    if (const Bytes* held = HeldBlocks::find(BlockKey{object, block_id})) return *held;
    return blocks_.get_or_load(BlockKey{object, block_id}, std::forward<Loader>(load));
  }

  // get_or_load_with() for a reader that will not have the cache keep the block: the cached
  // block when there is one, else what `load()` gives, not kept. None when `load()` fails:
  // the reader's own load then raises the error. Never fails.
  template <typename Loader>
  std::optional<Bytes> load_unkept_with(const ObjectIdentity& object, uint32_t block_id,
                                        Loader&& load) noexcept {
    try {
      if (std::optional<Bytes> cached = blocks_.get(BlockKey{object, block_id})) return cached;
      return load();
    } catch (...) {
      return std::nullopt;
    }
  }

  // Makes the cached ones among blocks 0 .. count - 1 of `from` blocks of `to` as well,
  // sharing their bytes, for an object `to` whose blocks hold exactly what those of `from`
  // do (the blocks of a pending delta, uploaded as a sidecar). The rest are left to load.
  // Never fails.
  void share_blocks(const ObjectIdentity& from, const ObjectIdentity& to,
                    uint32_t count) noexcept;

  // The buffers of load_unkept(), outside the block capacity (see BlockBufferPool's cap).
  BlockBufferPool& buffers() { return buffers_; }

  // The slab cache, or null when the cache was built without one.
  IoCache* io() { return io_.get(); }
  const WeightedCache<BlockKey, Bytes, BlockKeyHash>& blocks() const { return blocks_; }

 private:
  Bytes load_block(const Storage& storage, const ObjectIdentity& object, const BlockMeta& meta);
  // The stored bytes of block `meta`, read as load_block() reads them.
  Bytes read_stored(const Storage& storage, const ObjectIdentity& object, const BlockMeta& meta);

  WeightedCache<BlockKey, Bytes, BlockKeyHash> blocks_;
  std::unique_ptr<IoCache> io_;
  BlockBufferPool buffers_;
};

}  // namespace tavrin::delta
