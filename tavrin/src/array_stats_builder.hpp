#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tavrin/layout.hpp"
#include "tavrin/stats.hpp"

namespace tavrin {

// The statistics of one array gathered from its stored chunks, one chunk at a time. Flush and
// compaction both gather them this way, so one rule holds for both: an array has statistics
// once it holds a stored chunk, and an array whose shape holds more than 2^64 elements has
// none (there is no row count to record).
class ArrayStatsBuilder {
 public:
  // Starts the statistics of `meta`; none when its shape holds more than 2^64 elements.
  static std::optional<ArrayStatsBuilder> start(const ArrayMeta& meta);

  // Folds in one stored chunk of the array, read in place in the chunk encoding of its
  // element type; elements equal to its fill value are nulls. Error::Codec for a malformed
  // string chunk, and the builder is then as it was.
  void add(std::span<const uint8_t> chunk);

  // Whether any chunk was folded in.
  bool has_chunks() const { return has_chunks_; }

  // The entry: the minimum and maximum of the non-null elements, the shape's element count as
  // row count, and as null count every other element: the nulls of the stored chunks and the
  // elements that no stored chunk holds. Chunks holding more elements than their region never
  // make it negative: the counts saturate.
  ArrayStats finish() &&;

 private:
  ArrayStatsBuilder(const ArrayMeta& meta, uint64_t row_count);

  ArrayStats entry_;
  DType dtype_;
  std::optional<FillValue> fill_;
  uint64_t row_count_;
  uint64_t non_null_ = 0;
  bool has_chunks_ = false;
};

}  // namespace tavrin
