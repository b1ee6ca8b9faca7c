/*
 * Finds a chunk entry's position from its coordinates, in a list that the caller owns and passes
 * to each call. Lists of up to kDirect entries are scanned. Larger lists get an open-addressing
 * table that stores each position plus one, with zero marking an empty slot and linear probing on
 * collision. The caller calls reserve before appending, add after appending and truncate after
 * shrinking the list, which keeps the table at most half full.
 */
#include "tavrin/delta/chunk_index.hpp"

#include <algorithm>
#include <bit>

namespace tavrin::delta {

namespace {

// Lists up to this length are searched directly.
constexpr size_t kDirect = 8;

// Mixes the count and each coordinate into a 64-bit hash, and the table indexes by its low bits.
uint64_t hash_coords(std::span<const uint32_t> coords) {
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ coords.size();
  for (uint32_t c : coords) {
    h ^= c;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  h ^= h >> 29;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 32);
}

bool same(const ChunkEntry& entry, std::span<const uint32_t> coords) {
  return std::equal(entry.coords.begin(), entry.coords.end(), coords.begin(), coords.end());
}

// The table length for a list of `count` entries: a power of two at least twice the count.
size_t table_size(size_t count) { return std::bit_ceil(std::max<size_t>(count * 2, 16)); }

}  // namespace

ChunkIndex::ChunkIndex(std::span<const ChunkEntry> chunks) {
  // A short list keeps an empty table, and find then scans the list.
  if (chunks.size() <= kDirect) return;
  slots_.assign(table_size(chunks.size()), 0);
  rebuild(chunks);
}

size_t ChunkIndex::find(std::span<const ChunkEntry> chunks,
                        std::span<const uint32_t> coords) const {
  if (slots_.empty()) {
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (same(chunks[i], coords)) return i;
    }
    return npos;
  }
  const size_t mask = slots_.size() - 1;
  // Probing stops at an empty slot, which a table kept at most half full always has.
  for (size_t at = hash_coords(coords) & mask;; at = (at + 1) & mask) {
    const size_t slot = slots_[at];
    if (slot == 0) return npos;
    // A slot naming a position past the list's current length is skipped rather than read.
    if (slot - 1 < chunks.size() && same(chunks[slot - 1], coords)) return slot - 1;
  }
}

void ChunkIndex::reserve(std::span<const ChunkEntry> chunks, size_t count) {
  // A list of up to kDirect entries, or a table already at least twice count, is left as it is.
  // Otherwise a table sized for count is built and refilled from the list, which is also how a
  // scanned list first gets a table.
  if (count <= kDirect || count * 2 <= slots_.size()) return;
  std::vector<size_t> larger(table_size(count), 0);
  slots_.swap(larger);
  rebuild(chunks);
}

void ChunkIndex::add(std::span<const ChunkEntry> chunks, size_t position) noexcept {
  // A list that is still scanned has no table to update.
  if (!slots_.empty()) insert(chunks, position);
}

void ChunkIndex::truncate(std::span<const ChunkEntry> chunks) noexcept {
  if (!slots_.empty()) rebuild(chunks);
}

void ChunkIndex::insert(std::span<const ChunkEntry> chunks, size_t position) noexcept {
  const size_t mask = slots_.size() - 1;
  size_t at = hash_coords(chunks[position].coords) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = position + 1;
}

void ChunkIndex::rebuild(std::span<const ChunkEntry> chunks) noexcept {
  std::fill(slots_.begin(), slots_.end(), size_t{0});
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Only the first entry with given coordinates is indexed, matching what a direct scan would
    // find.
    if (find(chunks.first(i), chunks[i].coords) == npos) insert(chunks, i);
  }
}

}  // namespace tavrin::delta
