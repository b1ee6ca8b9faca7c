#pragma once

// The pruning index and its column summaries as Python dicts and NumPy arrays.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "object.hpp"
#include "zerlo/pruning/column.hpp"
#include "zerlo/pruning/column_key.hpp"
#include "zerlo/pruning/mod.hpp"

namespace zerlo::python {

// What begins the label of an attribute of an array whose name holds a colon.
inline constexpr std::string_view kArrayAttrPrefix = "_array:";

// The label of a column in the result dicts: the array name; the dataset attribute key, or
// "_global:key" for a key holding a colon; for an array attribute "array:key", or
// "_array:array/key" when the array name holds a colon. Two attribute labels never coincide,
// nor an attribute's with an array's but for "array:key" beside an array of that name; an
// array's equals a dataset attribute's of the same name.
std::string column_label(const pruning::ColumnKey& key);

// One row's minima or maxima: a list (bytes, None elsewhere) when any value is Bytes, else a
// float64 array (NaN where missing) when any is Float, else a uint64 array (negative and
// timestamp values 0) when any is UInt, else an int64 array (missing 0). The answers hand it
// bounds of one kind only (pruning::unify_bounds), which it converts exactly.
Ref stat_vec_to_py(const std::vector<std::optional<pruning::StatVal>>& values);
// The same for `rows` rows of which only the rows `at` (one per value, each below `rows`)
// hold values; every other row is missing.
Ref stat_values_to_py(const std::vector<std::optional<pruning::StatVal>>& values,
                      std::span<const uint64_t> at, uint64_t rows);

// {"rows", "datasets", "live", "columns"}: the columns in request order, one entry per
// label (the last key of a label wins, in the place of the first), keys the index lacks
// left out.
Ref pruning_index_to_py(const pruning::PruningIndex& index,
                        const std::vector<pruning::ColumnKey>& request);

// label -> {"present_count", "min", "max"}, in the given order, the later of equal labels
// winning.
Ref column_summaries_to_py(
    const std::vector<std::pair<pruning::ColumnKey, pruning::ColumnSummary>>& summaries);

}  // namespace zerlo::python
