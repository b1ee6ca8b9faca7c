#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tavrin/layout.hpp"

namespace tavrin::delta {

// The positions of a chunk list's entries by coordinates, so that finding a chunk costs the
// same whatever the list's length. The index does not hold the list: every call is given the
// list it indexes, as it is at the time of the call. Coordinates listed more than once map to
// their first position. A short list is searched directly and needs no table.
class ChunkIndex {
 public:
  static constexpr size_t npos = SIZE_MAX;

  ChunkIndex() = default;
  // An index of every entry of `chunks`.
  explicit ChunkIndex(std::span<const ChunkEntry> chunks);

  // The position of the first entry of `chunks` at `coords`, or npos.
  size_t find(std::span<const ChunkEntry> chunks, std::span<const uint32_t> coords) const;

  // Makes room for `chunks` (the list indexed) to grow to `count` entries, so that add() up to
  // that length cannot fail.
  void reserve(std::span<const ChunkEntry> chunks, size_t count);
  // Records the entry at `position`, the last of `chunks`, whose coordinates the list held
  // nowhere before. Requires room made by reserve().
  void add(std::span<const ChunkEntry> chunks, size_t position) noexcept;
  // Forgets the entries past the end of `chunks`, a list cut short since it was indexed.
  void truncate(std::span<const ChunkEntry> chunks) noexcept;

 private:
  void insert(std::span<const ChunkEntry> chunks, size_t position) noexcept;
  void rebuild(std::span<const ChunkEntry> chunks) noexcept;

  // Open addressing with linear probing over a power-of-two table: position + 1, 0 for empty.
  std::vector<size_t> slots_;
};

}  // namespace tavrin::delta
