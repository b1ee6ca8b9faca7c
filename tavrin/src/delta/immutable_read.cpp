// Chunk lookups in a committed layer.

#include <algorithm>
#include <string>

#include "chunk_text.hpp"
#include "delta/block_bytes.hpp"
#include "tavrin/checked.hpp"
#include "tavrin/delta/immutable.hpp"
#include "tavrin/error.hpp"

namespace tavrin::delta {

namespace {

using tavrin::error::Error;

// The record of block `id`: found at its own position in a layer written in id order, else by
// a scan.
const BlockMeta* find_block(const std::vector<BlockMeta>& blocks, uint32_t id) {
  if (id < blocks.size() && blocks[id].block_id == id) return &blocks[id];
  auto it = std::find_if(blocks.begin(), blocks.end(),
                         [&](const BlockMeta& b) { return b.block_id == id; });
  return it == blocks.end() ? nullptr : &*it;
}

// The raw bytes of `meta`, read and decompressed without a cache.
Bytes load_block_direct(const Storage& storage, const std::string& path, const BlockMeta& meta) {
  const auto end = checked_add(meta.offset, meta.stored_len);
  if (!end) {
    throw Error::invalid_footer("block " + std::to_string(meta.block_id) + " of " + path +
                                " lies beyond the largest offset");
  }
  Bytes stored = storage.read_range(meta.offset, *end);
  if (stored.size() != meta.stored_len) {
    throw Error::storage("read of " + std::to_string(meta.offset) + ".." + std::to_string(*end) +
                         " of " + path + " returned " + std::to_string(stored.size()) + " bytes");
  }
  if (!meta.codec) {
    check_raw_length(meta, stored.size());
    return stored;
  }
  return decompress_block_bytes(meta, stored.span());
}

}  // namespace

Delta<DeltaImmutable>::ChunkPlace Delta<DeltaImmutable>::locate_chunk(
    std::string_view name, std::span<const uint32_t> coords) const {
  const ArrayMeta* meta = find(name);
  if (meta == nullptr) return {};
  if (meta->deleted) return {ChunkLookup::State::Deleted, nullptr};
  const ChunkEntry* entry = find_chunk(*meta, coords);
  if (entry == nullptr) return {};
  if (entry->len == 0) return {ChunkLookup::State::Found, nullptr};
  return {ChunkLookup::State::Found, find_block(footer_.blocks, entry->block_id)};
}

Delta<DeltaImmutable>::ChunkLookup Delta<DeltaImmutable>::read_raw_chunk(
    std::string_view name, std::span<const uint32_t> coords) const {
  const ArrayMeta* meta = find(name);
  if (meta == nullptr) return {};
  if (meta->deleted) return {ChunkLookup::State::Deleted, Bytes()};
  const ChunkEntry* entry = find_chunk(*meta, coords);
  if (entry == nullptr) return {};
  return {ChunkLookup::State::Found, read_chunk_entry(name, *entry)};
}

Bytes Delta<DeltaImmutable>::read_chunk_entry(std::string_view name,
                                              const ChunkEntry& entry) const {
  // An empty chunk needs no bytes; its block may never have been stored, since a block that
  // received only empty chunks is empty and a delta stores no empty block.
  if (entry.len == 0) return Bytes();

  const BlockMeta* block = find_block(footer_.blocks, entry.block_id);
  if (block == nullptr) throw Error::block_out_of_range(entry.block_id);
  const Bytes raw = cache_ ? cache_->get_or_load(*storage_, identity_, *block)
                           : load_block_direct(*storage_, path(), *block);
  // Both u32, so the end fits in u64.
  const uint64_t end = uint64_t{entry.offset} + entry.len;
  if (end > raw.size()) {
    throw Error::invalid_footer(chunk_text(name, entry.coords) + " in " + path() +
                                " covers bytes " + std::to_string(entry.offset) + ".." +
                                std::to_string(end) + " of block " +
                                std::to_string(block->block_id) + ", which holds " +
                                std::to_string(raw.size()));
  }
  return raw.slice(entry.offset, end);
}

}  // namespace tavrin::delta
