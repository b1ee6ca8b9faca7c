/*
 * Builds a writable delta in memory. Chunk bytes go to a DeltaAllocator that packs them into
 * blocks, and each array's ChunkEntry list, searched through a ChunkIndex kept per array name,
 * records where each chunk lies. Small partial chunks may instead sit in a fixed set of held
 * slots. Such an entry has block id kHeldBlock and an offset equal to its slot number, until room
 * is needed or place_held packs the chunks into blocks. write_chunks restores entries, slots and
 * counters when a chunk fails. repack_if_superseded copies the live chunks into a fresh allocator
 * once enough written bytes are superseded.
 */
#include "tavrin/delta/mutable.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "tavrin/error.hpp"

namespace tavrin::delta {

namespace {

using tavrin::error::Error;

// Points `entry` at `loc`. The allocator refuses what a chunk entry cannot record, so the
// narrowing is exact.
void point_at(ChunkEntry& entry, const ChunkLocation& loc) {
  entry.block_id = loc.block_id;
  entry.offset = static_cast<uint32_t>(loc.offset);
  entry.len = static_cast<uint32_t>(loc.length);
}

}  // namespace

// held_ starts with kMaxHeldChunks empty slots. held_capacity is the byte budget for held chunks,
// and zero turns holding off.
Delta<DeltaMutable>::Delta(std::shared_ptr<const codec::CompressionCodec> codec,
                           uint64_t block_size, uint32_t sequence,
                           std::shared_ptr<DeltaCache> cache, uint64_t held_capacity,
                           TaskRunner runner)
    : allocator_(std::move(codec), block_size, std::move(cache), std::move(runner)),
      held_(kMaxHeldChunks),
      held_capacity_(held_capacity),
      sequence_(sequence) {}

// Throws array_not_found for an unknown name. Otherwise it returns the entry with its index,
// creating the index on first use.
std::pair<ArrayMeta*, ChunkIndex*> Delta<DeltaMutable>::entry_of(std::string_view name) {
  ArrayMeta* meta = arrays_.find(name);
  if (meta == nullptr) throw Error::array_not_found(std::string(name));
  auto it = chunk_index_.find(name);
  // An entry upserted without chunks has no index until now.
  if (it == chunk_index_.end()) {
    it = chunk_index_.emplace(std::string(name), ChunkIndex(meta->layout.chunks)).first;
  }
  return {meta, &it->second};
}

void Delta<DeltaMutable>::write_raw_chunk(std::string_view name, std::vector<uint32_t> coords,
                                          std::span<const uint8_t> bytes) {
  auto [meta, index] = entry_of(name);
  auto& chunks = meta->layout.chunks;
  const size_t existing = index->find(chunks, coords);
  const bool found = existing != ChunkIndex::npos;
  if (!found) {
    // So that nothing fails after placing.
    chunks.reserve(chunks.size() + 1);
    index->reserve(chunks, chunks.size() + 1);
  }
  // After the reserves, the allocation is the only step that can fail. An overwritten chunk's old
  // bytes stay in their block and count as superseded.
  const ChunkLocation loc = allocator_.allocate(bytes);
  if (found) {
    ChunkEntry& entry = chunks[existing];
    // Rewriting a held chunk frees its slot, because the entry is pointed at its new block
    // location below.
    if (entry.block_id == kHeldBlock) held_[entry.offset].reset();
    point_at(entry, loc);
  } else {
    chunks.push_back(ChunkEntry{std::move(coords), 0, 0, 0});
    point_at(chunks.back(), loc);
    index->add(chunks, chunks.size() - 1);
  }
}

void Delta<DeltaMutable>::write_chunks(std::string_view name,
                                       std::vector<nd::EncodedChunk>& chunks) {
  auto [meta, index] = entry_of(name);
  std::vector<ChunkEntry>& entries = meta->layout.chunks;

  // Which chunks are held: the partial ones that fit, when all of them can be.
  const uint64_t largest = held_capacity_ / 4;
  std::vector<bool> hold(chunks.size(), false);
  size_t holding = 0;
  uint64_t holding_bytes = 0;
  for (size_t i = 0; i < chunks.size() && held_capacity_ > 0; ++i) {
    if (chunks[i].partial && chunks[i].bytes.size() <= largest) {
      hold[i] = true;
      ++holding;
      holding_bytes += chunks[i].bytes.size();
    }
  }
  if (holding > kMaxHeldChunks || holding_bytes > held_capacity_) {
    std::fill(hold.begin(), hold.end(), false);
    holding = 0;
    holding_bytes = 0;
  }

  // Room for them: older held chunks are placed, least recently written first, except those
  // this call writes again. A chunk so placed reads the same, so none is put back on failure.
  if (holding > 0) {
    // The held slots this call writes again, and how many more slots it needs.
    std::vector<bool> rewritten(kMaxHeldChunks, false);
    // needed starts at the number of chunks to hold. It drops by one for each held slot that this
    // call rewrites with a held chunk, since that chunk reuses its slot. A slot named twice is
    // counted once.
    size_t needed = holding;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const size_t position = index->find(entries, chunks[i].coords);
      if (position == ChunkIndex::npos || entries[position].block_id != kHeldBlock) continue;
      const uint32_t slot = entries[position].offset;
      if (hold[i] && !rewritten[slot]) --needed;
      rewritten[slot] = true;
    }
    // Each pass counts the used slots and the bytes of those not rewritten, then places the oldest
    // such chunk, until the new chunks fit in both slots and bytes.
    while (true) {
      size_t used = 0, kept_bytes = 0, oldest = kMaxHeldChunks;
      for (size_t s = 0; s < kMaxHeldChunks; ++s) {
        if (!held_[s]) continue;
        ++used;
        if (rewritten[s]) continue;
        kept_bytes += held_[s]->bytes.size();
        if (oldest == kMaxHeldChunks || held_[s]->written < held_[oldest]->written) oldest = s;
      }
      if (used + needed <= kMaxHeldChunks && kept_bytes + holding_bytes <= held_capacity_) break;
      if (oldest == kMaxHeldChunks) break;  // only chunks written again: they free their slots
      place_slot(oldest);
    }
  }

  // What storing changes, to be put back if a chunk fails: the places of the entries it
  // points elsewhere (by position, with their former place), the held slots it changes (with
  // their former contents), and the entries it appends.
  struct Undo {
    size_t position;
    ChunkEntry place;
    size_t slot;
    std::optional<Held> held;
  };
  // A chunk with an existing entry gets an undo record before any change, and a slot change is
  // attached to that record. A new chunk's slot change gets a record of its own.
  std::vector<Undo> undo;
  undo.reserve(chunks.size());
  // kept marks where appended entries start, so the catch can erase them. The reserves keep
  // push_back and the index add from throwing.
  const size_t kept = entries.size();
  entries.reserve(kept + chunks.size());
  index->reserve(entries, kept + chunks.size());
  // holds_ numbers held writes so that slots can be ordered by age. It is restored on failure.
  const uint64_t holds_before = holds_;
  constexpr size_t kNoSlot = SIZE_MAX;
  try {
    for (size_t i = 0; i < chunks.size(); ++i) {
      nd::EncodedChunk& chunk = chunks[i];
      size_t position = index->find(entries, chunk.coords);
      if (position != ChunkIndex::npos) {
        const ChunkEntry& e = entries[position];
        undo.push_back({position, ChunkEntry{{}, e.block_id, e.offset, e.len}, kNoSlot, {}});
      }
      ChunkEntry place;
      size_t freed = kNoSlot;  // the slot a placed chunk leaves
      if (hold[i]) {
        size_t slot = kNoSlot;
        // A chunk that is already held reuses its own slot. Otherwise the first free slot is
        // taken.
        if (position != ChunkIndex::npos && entries[position].block_id == kHeldBlock) {
          slot = entries[position].offset;
        } else {
          for (size_t s = 0; s < kMaxHeldChunks && slot == kNoSlot; ++s) {
            if (!held_[s]) slot = s;
          }
        }
        if (slot == kNoSlot) {
          hold[i] = false;  // cannot happen after making room; placed then
        } else {
          Bytes bytes(std::move(chunk.bytes));
          if (position != ChunkIndex::npos) {
            undo.back().slot = slot;
            undo.back().held = std::move(held_[slot]);
          } else {
            undo.push_back({ChunkIndex::npos, ChunkEntry{}, slot, std::move(held_[slot])});
          }
          // A new entry's position is entries.size(), where push_back below will put it. Held
          // records that position so place_slot can find the entry again.
          const size_t at = position != ChunkIndex::npos ? position : entries.size();
          place = ChunkEntry{{}, kHeldBlock, static_cast<uint32_t>(slot),
                             static_cast<uint32_t>(bytes.size())};
          held_[slot] = Held{std::string(name), at, std::move(bytes), ++holds_};
        }
      }
      if (!hold[i]) {
        // Allocation can throw here, and the catch then uses the undo records made so far.
        const ChunkLocation loc = allocator_.allocate(chunk.bytes);
        point_at(place, loc);
        chunk.bytes = ByteVec();  // its bytes are in the delta now
        // A chunk moving from a slot into a block frees that slot, and the slot's contents go into
        // the undo record before it is cleared.
        if (position != ChunkIndex::npos && entries[position].block_id == kHeldBlock) {
          freed = entries[position].offset;
        }
      }
      if (freed != kNoSlot) {
        undo.back().slot = freed;
        undo.back().held = std::move(held_[freed]);
        held_[freed].reset();
      }
      if (position == ChunkIndex::npos) {
        entries.push_back(ChunkEntry{std::move(chunk.coords), 0, 0, 0});
        position = entries.size() - 1;
        index->add(entries, position);
      }
      ChunkEntry& entry = entries[position];
      entry.block_id = place.block_id;
      entry.offset = place.offset;
      entry.len = place.len;
    }
  } catch (...) {
    // Latest first, so that a chunk listed twice gets its place and slot from before the call.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      if (it->position != ChunkIndex::npos) {
        ChunkEntry& entry = entries[it->position];
        entry.block_id = it->place.block_id;
        entry.offset = it->place.offset;
        entry.len = it->place.len;
      }
      if (it->slot != kNoSlot) held_[it->slot] = std::move(it->held);
    }
    // Appended entries are dropped, and the index is rebuilt for the shortened list.
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    index->truncate(entries);
    holds_ = holds_before;
    throw;
  }
}

// Moves a held chunk into a block and points its entry there. The entry is found by the array name
// and position recorded when the chunk was held. If allocation fails, the slot stays held.
void Delta<DeltaMutable>::place_slot(size_t slot) {
  Held& held = *held_[slot];
  ChunkEntry& entry = arrays_.find(held.name)->layout.chunks[held.position];
  const ChunkLocation loc = allocator_.allocate(held.bytes.span());
  point_at(entry, loc);
  held_[slot].reset();
}

// Places every held chunk, oldest first, so that they reach blocks in the order they were written.
// A failure leaves the rest held.
void Delta<DeltaMutable>::place_held() {
  while (true) {
    size_t oldest = kMaxHeldChunks;
    for (size_t s = 0; s < kMaxHeldChunks; ++s) {
      if (held_[s] && (oldest == kMaxHeldChunks || held_[s]->written < held_[oldest]->written)) {
        oldest = s;
      }
    }
    if (oldest == kMaxHeldChunks) return;
    place_slot(oldest);
  }
}

// Forgets every slot of the array without placing it. The entries that point at those slots are
// not changed here.
void Delta<DeltaMutable>::drop_held(std::string_view name) noexcept {
  for (std::optional<Held>& h : held_) {
    if (h && h->name == name) h.reset();
  }
}

size_t Delta<DeltaMutable>::held_count() const {
  return static_cast<size_t>(
      std::count_if(held_.begin(), held_.end(), [](const auto& h) { return h.has_value(); }));
}

// The bytes written so far: those buffered, those sealed and those of finished blocks, superseded
// chunks included.
uint64_t Delta<DeltaMutable>::raw_bytes() const {
  uint64_t total = allocator_.buffered() + allocator_.sealed_bytes();
  for (const BlockMeta& block : allocator_.blocks()) total += block.raw_len;
  return total;
}

// The bytes the entries still point at, counted by each entry's len, held chunks included.
uint64_t Delta<DeltaMutable>::live_bytes() const {
  uint64_t total = 0;
  for (const ArrayMeta& meta : arrays_) {
    for (const ChunkEntry& chunk : meta.layout.chunks) total += chunk.len;
  }
  return total;
}

void Delta<DeltaMutable>::repack_if_superseded() {
  // Held chunks are placed first, so that every entry points into a block and raw and live compare
  // the same bytes.
  place_held();
  const uint64_t raw = raw_bytes();
  const uint64_t live = live_bytes();
  // Repacks only when superseded bytes are at least a sixteenth of those written. For example,
  // with 1600 raw and 1550 live, 50 is below 100 and nothing is done.
  if (live > raw || (raw - live) < raw / 16 || raw - live == 0) return;

  // The live chunks copied into fresh blocks in the order of their bytes in the delta (so
  // that each block is loaded once, and the chunks keep the order in which they were last
  // written); the delta changes only once all of them are placed.
  struct Live {
    uint32_t block_id;
    uint32_t offset;
    size_t array;
    size_t chunk;
  };
  std::vector<Live> order;
  std::vector<std::vector<ChunkLocation>> places;
  places.reserve(arrays_.size());
  for (const ArrayMeta& meta : arrays_) {
    const size_t array = places.size();
    places.emplace_back(meta.layout.chunks.size());
    for (size_t k = 0; k < meta.layout.chunks.size(); ++k) {
      const ChunkEntry& chunk = meta.layout.chunks[k];
      order.push_back({chunk.block_id, chunk.offset, array, k});
    }
  }
  // Sorting by block and then offset lets each source block be loaded once, since its chunks come
  // together.
  std::sort(order.begin(), order.end(), [](const Live& a, const Live& b) {
    return std::tie(a.block_id, a.offset) < std::tie(b.block_id, b.offset);
  });

  // Same codec, block size, cache and runner. allocator_ and the entries stay unchanged until the
  // swap below.
  DeltaAllocator fresh(allocator_.codec(), allocator_.block_size(), allocator_.cache(),
                       allocator_.runner());
  // kHeldBlock stands for nothing loaded, since after place_held no entry points at it.
  uint32_t loaded_id = kHeldBlock;
  Bytes loaded;
  std::vector<ArrayMeta*> metas;
  for (ArrayMeta& meta : arrays_) metas.push_back(&meta);
  for (const Live& live_chunk : order) {
    const ChunkEntry& chunk = metas[live_chunk.array]->layout.chunks[live_chunk.chunk];
    ChunkLocation& out = places[live_chunk.array][live_chunk.chunk];
    // An empty chunk gets an empty allocation and needs no source block.
    if (chunk.len == 0) {
      out = fresh.allocate({});
      continue;
    }
    if (chunk.block_id != loaded_id) {
      loaded = Bytes();  // one source block at a time
      loaded = allocator_.raw_block(chunk.block_id);
      loaded_id = chunk.block_id;
    }
    const uint64_t end = uint64_t{chunk.offset} + chunk.len;
    // A chunk that reaches past its block's bytes is refused before subspan is taken.
    if (end > loaded.size()) throw Error::block_out_of_range(chunk.block_id);
    out = fresh.allocate(loaded.span().subspan(chunk.offset, chunk.len));
  }
  loaded = Bytes();
  // The last open block is flushed before the swap.
  fresh.flush_block();

  // The entries are repointed only after the fresh allocator has replaced the old one.
  allocator_ = std::move(fresh);
  for (size_t a = 0; a < metas.size(); ++a) {
    std::vector<ChunkEntry>& chunks = metas[a]->layout.chunks;
    for (size_t k = 0; k < chunks.size(); ++k) point_at(chunks[k], places[a][k]);
  }
}

const ChunkEntry* Delta<DeltaMutable>::chunk_entry(std::string_view name,
                                                   std::span<const uint32_t> coords) const {
  const ArrayMeta* meta = arrays_.find(name);
  if (meta == nullptr) return nullptr;
  const auto& chunks = meta->layout.chunks;
  const auto it = chunk_index_.find(name);
  // An array without an index, one upserted without chunks, is searched with an empty ChunkIndex,
  // which scans the list.
  const size_t position = it != chunk_index_.end() ? it->second.find(chunks, coords)
                                                   : ChunkIndex().find(chunks, coords);
  return position == ChunkIndex::npos ? nullptr : &chunks[position];
}

std::optional<std::vector<uint8_t>> Delta<DeltaMutable>::read_raw_chunk(
    std::string_view name, std::span<const uint32_t> coords) const {
  std::optional<Bytes> bytes = read_raw_chunk_view(name, coords);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

std::optional<Bytes> Delta<DeltaMutable>::read_raw_chunk_view(
    std::string_view name, std::span<const uint32_t> coords) const {
  const ChunkEntry* entry = chunk_entry(name, coords);
  if (entry == nullptr) return std::nullopt;
  // A held chunk is served from its slot's bytes.
  if (entry->block_id == kHeldBlock) return held_[entry->offset]->bytes;
  return allocator_.fetch_view(ChunkLocation{entry->block_id, entry->offset, entry->len});
}

void Delta<DeltaMutable>::upsert_array_meta(ArrayMeta meta) {
  // An entry without chunks (a definition, a tombstone) gets its index at its first write.
  std::optional<ChunkIndex> index;
  // The new index is built before anything changes, so a failure here leaves the array and its
  // index as they were.
  if (!meta.layout.chunks.empty()) index.emplace(meta.layout.chunks);
  const std::string name = meta.name;
  // The map node is made before the upsert, so the steps after it are moves and erasures.
  const auto slot = index ? chunk_index_.try_emplace(name).first : chunk_index_.end();
  arrays_.upsert(std::move(meta));
  // Slots held for the old entry name positions in the replaced chunk list, so they are dropped.
  drop_held(name);
  if (index) {
    slot->second = std::move(*index);
  } else if (const auto stale = chunk_index_.find(name); stale != chunk_index_.end()) {
    chunk_index_.erase(stale);
  }
}

void Delta<DeltaMutable>::place_held_of(std::string_view name) {
  for (size_t s = 0; s < kMaxHeldChunks; ++s) {
    if (held_[s] && held_[s]->name == name) place_slot(s);
  }
}

// Swaps meta in for an existing array and returns the old entry together with its index, for
// restore_array_meta to put back. An unknown name changes nothing and returns an empty entry.
Delta<DeltaMutable>::ReplacedEntry Delta<DeltaMutable>::replace_array_meta(
    ArrayMeta meta) noexcept {
  ReplacedEntry out;
  ArrayMeta* slot = arrays_.find(meta.name);
  if (slot == nullptr) return out;
  out.meta = std::move(*slot);
  *slot = std::move(meta);
  // The index stays in the map, empty, so that putting it back needs no new node.
  if (const auto it = chunk_index_.find(slot->name); it != chunk_index_.end()) {
    out.index.emplace(std::move(it->second));
    it->second = ChunkIndex();
  }
  return out;
}

void Delta<DeltaMutable>::restore_array_meta(ReplacedEntry entry) noexcept {
  ArrayMeta* slot = arrays_.find(entry.meta.name);
  // If the name is gone, nothing is restored.
  if (slot == nullptr) return;
  *slot = std::move(entry.meta);
  if (!entry.index) return;
  if (const auto it = chunk_index_.find(slot->name); it != chunk_index_.end()) {
    it->second = std::move(*entry.index);
  }
}

void Delta<DeltaMutable>::erase_array(std::string_view name) noexcept {
  // The array's held chunks are dropped along with it, not placed.
  drop_held(name);
  if (auto it = chunk_index_.find(name); it != chunk_index_.end()) chunk_index_.erase(it);
  arrays_.erase(name);
}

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
  // The id is the entry's position in the table, so it is taken before push_back.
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
  // The hash indexes are cleared and rebuilt from the new tables on the next intern call.
  attr_keys_ = std::move(keys);
  attr_values_ = std::move(values);
  key_ids_.clear();
  value_ids_.clear();
  attr_ids_built_ = false;
  has_attr_tables_ = true;
}

// The indexes are built in locals and then moved in, so a failure leaves attr_ids_built_ false and
// a later call tries again. For duplicate entries in a table, only the lowest id is indexed.
void Delta<DeltaMutable>::build_attr_ids() {
  if (attr_ids_built_) return;
  std::unordered_multimap<size_t, uint64_t> key_ids;
  std::unordered_multimap<size_t, uint64_t> value_ids;
  key_ids.reserve(attr_keys_.size());
  value_ids.reserve(attr_values_.size());
  for (uint64_t id = 0; id < attr_keys_.size(); ++id) {
    const std::string& key = attr_keys_[id];
    const size_t hash = key_hash(key);
    const auto same = [&](const std::string& k) { return k == key; };
    if (!indexed_id(key_ids, attr_keys_, hash, same)) key_ids.emplace(hash, id);
  }
  for (uint64_t id = 0; id < attr_values_.size(); ++id) {
    const AttributeValue& value = attr_values_[id];
    const size_t hash = value.hash();
    const auto same = [&](const AttributeValue& v) { return v.eq(value); };
    if (!indexed_id(value_ids, attr_values_, hash, same)) value_ids.emplace(hash, id);
  }
  key_ids_ = std::move(key_ids);
  value_ids_ = std::move(value_ids);
  attr_ids_built_ = true;
}

uint64_t Delta<DeltaMutable>::intern_attr_key(std::string_view key) {
  build_attr_ids();
  const size_t hash = key_hash(key);
  const auto same = [&](const std::string& k) { return k == key; };
  // Returns the id of an equal key and appends the key only when it is new. Equal keys share a
  // hash, so equal_range finds them.
  if (std::optional<uint64_t> id = indexed_id(key_ids_, attr_keys_, hash, same)) return *id;
  return append_indexed(key_ids_, attr_keys_, hash, std::string(key));
}

uint64_t Delta<DeltaMutable>::intern_attr_value(AttributeValue value) {
  build_attr_ids();
  const size_t hash = value.hash();
  const auto same = [&](const AttributeValue& v) { return v.eq(value); };
  // Matches by eq within the same hash bucket and appends the value only when none is equal.
  if (std::optional<uint64_t> id = indexed_id(value_ids_, attr_values_, hash, same)) return *id;
  return append_indexed(value_ids_, attr_values_, hash, std::move(value));
}

}  // namespace tavrin::delta
