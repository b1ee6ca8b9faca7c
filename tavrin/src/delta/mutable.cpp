#include "tavrin/delta/mutable.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "tavrin/error.hpp"

namespace tavrin::delta {

namespace {

template <typename Chunks>
auto find_chunk(Chunks& chunks, std::span<const uint32_t> coords) {
  return std::find_if(chunks.begin(), chunks.end(), [&](const ChunkEntry& c) {
    return std::equal(c.coords.begin(), c.coords.end(), coords.begin(), coords.end());
  });
}

}  // namespace

Delta<DeltaMutable>::Delta(std::shared_ptr<const codec::CompressionCodec> codec,
                           uint64_t block_size, uint32_t sequence,
                           std::shared_ptr<DeltaCache> cache)
    : allocator_(std::move(codec), block_size, std::move(cache)), sequence_(sequence) {}

void Delta<DeltaMutable>::write_raw_chunk(std::string_view name, std::vector<uint32_t> coords,
                                          std::span<const uint8_t> bytes) {
  ArrayMeta* meta = arrays_.find(name);
  if (meta == nullptr) throw tavrin::error::Error::array_not_found(std::string(name));
  auto& chunks = meta->layout.chunks;
  const auto existing = static_cast<size_t>(find_chunk(chunks, coords) - chunks.begin());
  const bool found = existing < chunks.size();
  if (!found) chunks.reserve(chunks.size() + 1);  // so that nothing fails after placing

  // The allocator refuses what a chunk entry cannot record, so the narrowing below is exact.
  const ChunkLocation loc = allocator_.allocate(bytes);
  const auto offset = static_cast<uint32_t>(loc.offset);
  const auto length = static_cast<uint32_t>(loc.length);
  if (found) {
    chunks[existing].block_id = loc.block_id;
    chunks[existing].offset = offset;
    chunks[existing].len = length;
  } else {
    chunks.push_back(ChunkEntry{std::move(coords), loc.block_id, offset, length});
  }
}

const ChunkEntry* Delta<DeltaMutable>::chunk_entry(std::string_view name,
                                                   std::span<const uint32_t> coords) const {
  const ArrayMeta* meta = arrays_.find(name);
  if (meta == nullptr) return nullptr;
  const auto& chunks = meta->layout.chunks;
  auto entry = find_chunk(chunks, coords);
  return entry == chunks.end() ? nullptr : &*entry;
}

std::optional<std::vector<uint8_t>> Delta<DeltaMutable>::read_raw_chunk(
    std::string_view name, std::span<const uint32_t> coords) const {
  const ChunkEntry* entry = chunk_entry(name, coords);
  if (entry == nullptr) return std::nullopt;
  return allocator_.fetch(ChunkLocation{entry->block_id, entry->offset, entry->len});
}

std::optional<Bytes> Delta<DeltaMutable>::read_raw_chunk_view(
    std::string_view name, std::span<const uint32_t> coords) const {
  const ChunkEntry* entry = chunk_entry(name, coords);
  if (entry == nullptr) return std::nullopt;
  return allocator_.fetch_view(ChunkLocation{entry->block_id, entry->offset, entry->len});
}

void Delta<DeltaMutable>::upsert_array_meta(ArrayMeta meta) { arrays_.upsert(std::move(meta)); }

uint64_t Delta<DeltaMutable>::intern_attr_key(std::string_view key) {
  auto it = std::find(attr_keys_.begin(), attr_keys_.end(), key);
  if (it != attr_keys_.end()) return static_cast<uint64_t>(it - attr_keys_.begin());
  attr_keys_.emplace_back(key);
  return attr_keys_.size() - 1;
}

}  // namespace tavrin::delta
