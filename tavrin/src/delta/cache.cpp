/*
 * Serves the raw bytes of delta blocks through two caches: a block cache keyed by object and block
 * id, and an optional cache of fixed-size slabs of each object's stored bytes together with the
 * object sizes. A block request first looks in the calling thread's HeldBlocks scopes, then in the
 * block cache. On a miss the block cache reads the stored range, through the slab cache when it
 * lies in one slab, and decompresses it. Load failures become Error::Storage, except running out
 * of memory, which passes through or becomes an allocation error that names the block.
 */
#include "tavrin/delta/cache.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "delta/block_bytes.hpp"
#include "tavrin/checked.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/error.hpp"

namespace tavrin::delta {

namespace {

using tavrin::error::Error;

std::string range_text(uint64_t start, uint64_t end) {
  return std::to_string(start) + ".." + std::to_string(end);
}

Error past_end(const ObjectIdentity& object, uint64_t start, uint64_t end, uint64_t size) {
  return Error::storage("range " + range_text(start, end) + " reaches past the end of " +
                        object.path() + " (" + std::to_string(size) + " bytes)");
}

// Reads [start, end) of the object and checks that the store gave exactly that many bytes.
Bytes read_exact_range(const ObjectIdentity& object, const Storage& storage, uint64_t start,
                       uint64_t end) {
  Bytes bytes = storage.read_range(start, end);
  // A short read, such as one past the object's end, is refused here, so callers that slice the
  // result never see fewer bytes than they asked for.
  if (bytes.size() != end - start) {
    throw Error::storage("read of " + range_text(start, end) + " of " + object.path() +
                         " returned " + std::to_string(bytes.size()) + " bytes");
  }
  return bytes;
}

// Runs `get`, turning any failure into Error::Storage with `prefix` before its text, except
// memory that could not be had (Io of ENOMEM, or std::bad_alloc), which is no fault of the
// storage and passes unchanged.
template <typename F>
auto wrap_failure(const char* prefix, F&& get) {
  try {
    return get();
  } catch (const Error& e) {
    if (e.out_of_memory()) throw;
    throw Error::storage(prefix + std::string(e.what()));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw Error::storage(prefix + std::string(e.what()));
  }
}

}  // namespace

namespace {

// The innermost HeldBlocks scope of this thread. Each scope links to the one it replaced, so find
// searches from the innermost scope outwards.
thread_local HeldBlocks* held_blocks = nullptr;

}  // namespace

// Pushes this scope, and the destructor pops it. Scopes must therefore end in the reverse order of
// their creation, as they do when used as locals.
HeldBlocks::HeldBlocks() noexcept : outer_(held_blocks) { held_blocks = this; }

HeldBlocks::~HeldBlocks() { held_blocks = outer_; }

// Blocks are kept in a vector and found by a linear scan that returns the first match. Holding the
// same key twice in one scope leaves the later copy unreachable.
void HeldBlocks::hold(BlockKey key, Bytes raw) {
  blocks_.emplace_back(std::move(key), std::move(raw));
}

// The returned pointer is into a scope's vector. It stays valid only while that scope lives and
// holds no more blocks, because a later hold may reallocate the vector.
const Bytes* HeldBlocks::find(const BlockKey& key) noexcept {
  for (const HeldBlocks* scope = held_blocks; scope != nullptr; scope = scope->outer_) {
    for (const auto& [held, raw] : scope->blocks_) {
      if (held == key) return &raw;
    }
  }
  return nullptr;
}

bool HeldBlocks::active() noexcept { return held_blocks != nullptr; }

// Caps a length at the largest u32 so that it can serve as a cache weight. For example, a block of
// 5 GiB weighs 4294967295.
uint32_t buffer_weight(uint64_t length) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(std::min(length, kMax));
}

namespace {

uint32_t weigh(const Bytes& bytes) { return buffer_weight(bytes.size()); }

}  // namespace

IoCache::IoCache(uint64_t capacity) : slabs_(capacity, weigh), sizes_(kMaxSizes) {}

Bytes IoCache::read_range(const ObjectIdentity& object, const Storage& storage, uint64_t start,
                          uint64_t end) {
  // An empty range reads nothing and touches no slab.
  if (start > end) throw Error::storage("invalid range " + range_text(start, end));
  if (start == end) return Bytes();
  const uint64_t first = start >> kSlabShift;
  const uint64_t last = (end - 1) >> kSlabShift;
  // Within one slab the result is a slice of the cached slab, with no joined buffer built.
  if (first == last) {
    const Bytes slab = load_slab(object, storage, first);
    const uint64_t base = first << kSlabShift;
    // The last slab of an object is short, so a range that reaches past the object's end is caught
    // here.
    if (end - base > slab.size()) throw past_end(object, start, end, base + slab.size());
    return slab.slice(start - base, end - base);
  }
  // For 16-byte slabs, the range 10..40 covers slabs 0, 1 and 2, taking bytes 10..16, 0..16 and
  // 0..8 of them in turn.
  std::vector<uint8_t> joined;
  for (uint64_t i = first; i <= last; ++i) {
    const Bytes slab = load_slab(object, storage, i);
    const uint64_t base = i << kSlabShift;
    const uint64_t lo = start > base ? start - base : 0;
    const uint64_t hi = std::min(end, base + kSlabSize) - base;
    if (hi > slab.size()) throw past_end(object, start, end, base + slab.size());
    joined.insert(joined.end(), slab.begin() + lo, slab.begin() + hi);
  }
  return Bytes(std::move(joined));
}

Bytes IoCache::load_slab(const ObjectIdentity& object, const Storage& storage, uint64_t slab) {
  // The object's size is looked up in its own cache and fetched from storage only on a miss.
  const uint64_t size = wrap_failure("size fetch failed: ", [&] {
    return sizes_.get_or_load(object, [&] { return storage.size(); });
  });
  // checked_mul yields nothing on overflow. A slab that starts at or past the end has no bytes, so
  // it is refused as well.
  const auto start = checked_mul(slab, kSlabSize);
  if (!start || *start >= size) {
    throw Error::storage("slab " + std::to_string(slab) + " of " + object.path() +
                         " starts beyond its end (" + std::to_string(size) + " bytes)");
  }
  // The last slab ends at the object's end, so it may be shorter than kSlabSize.
  const uint64_t end = std::min(*start + kSlabSize, size);
  return wrap_failure("io slab load failed: ", [&] {
    return slabs_.get_or_load(SlabKey{object, slab},
                              [&] { return read_exact_range(object, storage, *start, end); });
  });
}

// An io capacity of zero turns the slab cache off, and every stored read then goes straight to
// storage.
DeltaCache::DeltaCache(uint64_t block_capacity, uint64_t io_capacity)
    : blocks_(block_capacity, weigh),
      io_(io_capacity == 0 ? nullptr : std::make_unique<IoCache>(io_capacity)) {}

Bytes DeltaCache::get_or_load(const Storage& storage, const ObjectIdentity& object,
                              const BlockMeta& meta) {
  // A block held by an enclosing HeldBlocks scope on this thread is returned from there, and the
  // cache is not touched.
  if (const Bytes* held = HeldBlocks::find(BlockKey{object, meta.block_id})) return *held;
  return wrap_failure("cache load failed: ", [&] {
    return blocks_.get_or_load(BlockKey{object, meta.block_id},
                               [&] { return load_block(storage, object, meta); });
  });
}

// Copies the blocks with ids below count that the cache has for `from` into entries for `to`. An
// id already cached for `to` keeps its own bytes. A failure part way leaves the blocks shared so
// far in place.
void DeltaCache::share_blocks(const ObjectIdentity& from, const ObjectIdentity& to,
                              uint32_t count) noexcept {
  try {
    for (uint32_t id = 0; id < count; ++id) {
      if (std::optional<Bytes> block = blocks_.get(BlockKey{from, id})) {
        blocks_.get_or_load(BlockKey{to, id}, [&] { return *block; });
      }
    }
  } catch (const std::exception&) {
    // Sharing is an optimisation: the blocks not shared are loaded when read.
  }
}

// Returns a block's raw bytes without adding them to the block cache, or nullopt on any failure. A
// compressed block that fits a pooled buffer is decompressed into one when a buffer is free.
// Otherwise, or when decompress_zstd_into returns false, it falls back to load_block.
std::optional<Bytes> DeltaCache::load_unkept(const Storage& storage, const ObjectIdentity& object,
                                             const BlockMeta& meta) noexcept {
  try {
    if (std::optional<Bytes> cached = blocks_.get(BlockKey{object, meta.block_id})) return cached;
    if (meta.codec && meta.raw_len <= BlockBufferPool::kBufferBytes) {
      if (std::optional<BlockBufferPool::Buffer> buffer = buffers_.acquire()) {
        const Bytes stored = read_stored(storage, object, meta);
        const size_t raw_len = static_cast<size_t>(meta.raw_len);
        if (codec::decompress_zstd_into(meta.codec, stored.span(),
                                        buffer->span().first(raw_len))) {
          return std::move(*buffer).share(raw_len);
        }
      }
    }
    return load_block(storage, object, meta);
  } catch (...) {
    return std::nullopt;
  }
}

// Reads a block's stored bytes through the slab cache only when they lie within one slab. A block
// that spans slabs is read directly, so it does not fill several slabs.
Bytes DeltaCache::read_stored(const Storage& storage, const ObjectIdentity& object,
                              const BlockMeta& meta) {
  const uint64_t start = meta.offset;
  const auto end = checked_add(meta.offset, meta.stored_len);
  if (!end) {
    throw Error::storage("block " + std::to_string(meta.block_id) + " of " + object.path() +
                         " lies beyond the largest offset");
  }
  // The end is 0 only for an empty block at offset 0. There 0 is used instead of end - 1, which
  // would wrap.
  const bool one_slab =
      (start >> IoCache::kSlabShift) == ((*end == 0 ? 0 : *end - 1) >> IoCache::kSlabShift);
  return io_ && one_slab ? io_->read_range(object, storage, start, *end)
                         : read_exact_range(object, storage, start, *end);
}

Bytes DeltaCache::load_block(const Storage& storage, const ObjectIdentity& object,
                             const BlockMeta& meta) {
  const Bytes stored = read_stored(storage, object, meta);
  // An uncompressed block is its stored bytes, once their length matches raw_len.
  if (!meta.codec) {
    check_raw_length(meta, stored.size());
    return stored;
  }
  try {
    return decompress_block_bytes(meta, stored.span());
  } catch (const Error& e) {
    if (e.out_of_memory()) {
      const std::string what = "block " + std::to_string(meta.block_id) + " of " + object.path();
      // What could not be had was the decompressor's own memory, not the block's output.
      if (e.text().ends_with(codec::kDecompressionContext)) {
        throw Error::io(e.text() + " for " + what, ENOMEM);
      }
      throw Error::cannot_allocate(meta.raw_len, what);
    }
    throw;
  } catch (const std::bad_alloc&) {
    throw Error::cannot_allocate(meta.raw_len, "block " + std::to_string(meta.block_id) + " of " +
                                                   object.path());
  } catch (const std::exception& e) {
    throw Error::storage("decompression task failed: " + std::string(e.what()));
  }
}

}  // namespace tavrin::delta
