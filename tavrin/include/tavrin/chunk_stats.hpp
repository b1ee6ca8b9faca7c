#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "tavrin/dtype.hpp"
#include "tavrin/fill_value.hpp"
#include "tavrin/stat_value.hpp"

namespace tavrin::stats {

// The statistics of one stored chunk: smallest and largest non-null element (both absent
// exactly when there is none), the elements equal to the fill value, and all elements.
struct ChunkPartial {
  std::optional<StatValue> min;
  std::optional<StatValue> max;
  uint64_t null_count = 0;
  uint64_t row_count = 0;
};

// Reads the chunk's bytes in place, laid out as the chunk encoding of `dtype` (Bool as one
// byte per element, Binary like String). Elements equal to the usable part of `fill` are
// nulls: Bool fills for Bool; Int and UInt fills cut to the width for integers; Float fills
// for floats (rounded to f32 for Float32; a NaN fill matches every NaN, otherwise IEEE
// equality, so 0.0 also matches -0.0); Int and TimestampNs fills for TimestampNs; String
// fills for String and Binary. Any other fill makes nothing null. List types and empty chunks
// give an empty partial. Throws Error::codec for a malformed String or Binary chunk.
ChunkPartial compute_chunk_partial(std::span<const uint8_t> chunk, const DType& dtype,
                                   const std::optional<FillValue>& fill);

// The order of statistics: Int and TimestampNs signed, UInt unsigned, Float by IEEE total
// order (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN), Bytes bytewise with a prefix
// first. Values of different variants order by variant.
bool stat_less(const StatValue& a, const StatValue& b);

// Keeps in `acc` the smaller (merge_min) or larger (merge_max) of `acc` and `v`: an absent
// value gives way to the other, ties keep `acc`, and a value of another variant replaces it.
void merge_min(std::optional<StatValue>& acc, std::optional<StatValue> v);
void merge_max(std::optional<StatValue>& acc, std::optional<StatValue> v);

// Folds one chunk's partial into an accumulated entry (an ArrayStats or anything with the
// same four fields): counts add, minimum and maximum as merge_min and merge_max.
template <typename Stats>
void merge_partial(Stats& acc, std::optional<StatValue> min, std::optional<StatValue> max,
                   uint64_t null_count, uint64_t row_count) {
  acc.null_count += null_count;
  acc.row_count += row_count;
  merge_min(acc.min, std::move(min));
  merge_max(acc.max, std::move(max));
}

}  // namespace tavrin::stats
