#pragma once

// The pruning index and its column summaries as Python dicts and NumPy arrays.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "object.hpp"
#include "zerlo/pruning/column.hpp"
#include "zerlo/pruning/column_key.hpp"
#include "zerlo/pruning/mod.hpp"

namespace zerlo::python {

// The label of a column in the result dicts: the array name for an array, the key for a
// dataset attribute, "array:key" for an array attribute. Labels are not unique: an array and
// a dataset attribute of one name share one, and so do columns such as the array "a:b", the
// dataset attribute "a:b" and the attribute "b" of the array "a".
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
