#include "tavrin/delta/mutable.hpp"

#include <algorithm>
#include <functional>
#include <optional>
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

namespace {

size_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// The id that `index` holds for an entry of `table` equal to `wanted`, or none.
template <typename T, typename Same>
std::optional<uint64_t> indexed_id(const std::unordered_multimap<size_t, uint64_t>& index,
                                   const std::vector<T>& table, size_t hash, Same same) {
  auto [it, end] = index.equal_range(hash);
  for (; it != end; ++it) {
    if (same(table[it->second])) return it->second;
  }
  return std::nullopt;
}

// Appends `entry` to `table` and its id to `index`; neither changes when either fails.
template <typename T>
uint64_t append_indexed(std::unordered_multimap<size_t, uint64_t>& index, std::vector<T>& table,
                        size_t hash, T entry) {
  const uint64_t id = table.size();
  table.push_back(std::move(entry));
  try {
    index.emplace(hash, id);
  } catch (...) {
    table.pop_back();
    throw;
  }
  return id;
}

}  // namespace

void Delta<DeltaMutable>::set_attr_tables(std::vector<std::string> keys,
                                          std::vector<AttributeValue> values) {
  std::unordered_multimap<size_t, uint64_t> key_ids;
  std::unordered_multimap<size_t, uint64_t> value_ids;
  key_ids.reserve(keys.size());
  value_ids.reserve(values.size());
  for (uint64_t id = 0; id < keys.size(); ++id) {
    const std::string& key = keys[id];
    const size_t hash = key_hash(key);
    const auto same = [&](const std::string& k) { return k == key; };
    if (!indexed_id(key_ids, keys, hash, same)) key_ids.emplace(hash, id);
  }
  for (uint64_t id = 0; id < values.size(); ++id) {
    const AttributeValue& value = values[id];
    const size_t hash = value.hash();
    const auto same = [&](const AttributeValue& v) { return v.eq(value); };
    if (!indexed_id(value_ids, values, hash, same)) value_ids.emplace(hash, id);
  }
  attr_keys_ = std::move(keys);
  attr_values_ = std::move(values);
  key_ids_ = std::move(key_ids);
  value_ids_ = std::move(value_ids);
}

uint64_t Delta<DeltaMutable>::intern_attr_key(std::string_view key) {
  const size_t hash = key_hash(key);
  const auto same = [&](const std::string& k) { return k == key; };
  if (std::optional<uint64_t> id = indexed_id(key_ids_, attr_keys_, hash, same)) return *id;
  return append_indexed(key_ids_, attr_keys_, hash, std::string(key));
}

uint64_t Delta<DeltaMutable>::intern_attr_value(AttributeValue value) {
  const size_t hash = value.hash();
  const auto same = [&](const AttributeValue& v) { return v.eq(value); };
  if (std::optional<uint64_t> id = indexed_id(value_ids_, attr_values_, hash, same)) return *id;
  return append_indexed(value_ids_, attr_values_, hash, std::move(value));
}

}  // namespace tavrin::delta
