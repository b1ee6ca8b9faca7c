/*
 * Gathers an array's ArrayStats from its stored chunks. start() fixes the row count as the product
 * of the shape, or refuses on overflow. add() folds in each chunk's minimum, maximum and count of
 * non-null elements. finish() turns the non-null total into a null count.
 */
#include "array_stats_builder.hpp"

#include <utility>

#include "tavrin/checked.hpp"
#include "tavrin/chunk_stats.hpp"

namespace tavrin {

ArrayStatsBuilder::ArrayStatsBuilder(const ArrayMeta& meta, uint64_t row_count)
    : dtype_(meta.dtype), fill_(meta.fill_value), row_count_(row_count) {
  entry_.name = meta.name;
}

std::optional<ArrayStatsBuilder> ArrayStatsBuilder::start(const ArrayMeta& meta) {
  const std::optional<uint64_t> rows =
      checked_product(std::span<const uint32_t>(meta.layout.shape));
  if (!rows) return std::nullopt;
  return ArrayStatsBuilder(meta, *rows);
}

void ArrayStatsBuilder::add(std::span<const uint8_t> chunk) {
  stats::ChunkPartial part = stats::compute_chunk_partial(chunk, dtype_, fill_);
  // Non-nulls accumulate as each chunk's rows minus its nulls, saturating rather than wrapping.
  non_null_ = saturating_add(non_null_, saturating_sub(part.row_count, part.null_count));
  stats::merge_min(entry_.min, std::move(part.min));
  stats::merge_max(entry_.max, std::move(part.max));
  has_chunks_ = true;
}

ArrayStats ArrayStatsBuilder::finish() && {
  entry_.row_count = row_count_;
  // Example: with shape 10 and one stored chunk of 4 rows holding 1 null, non_null_ is 3 and
  // null_count is 7.
  entry_.null_count = saturating_sub(row_count_, non_null_);
  return std::move(entry_);
}

}  // namespace tavrin
