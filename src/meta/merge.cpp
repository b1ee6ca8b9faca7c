/*
 * Folds dataset schemas into one merged schema. Each array and each attribute key keeps the type
 * first seen, and a later, differing type replaces it only with what widen_dtype returns. When
 * widen_dtype returns nothing, the held type stays.
 */
#include "zerlo/meta/merge.hpp"

#include "zerlo/meta/widen.hpp"

namespace zerlo::meta {

namespace detail {

void fold_type(std::optional<tavrin::DType>& merged, const tavrin::DType& dtype) {
  if (!merged) {
    merged = dtype;
  } else if (auto w = widen_dtype(*merged, dtype)) {
    merged = std::move(*w);
  }
}

}  // namespace detail

void merge_type(AttrTypes& map, std::string_view key, const tavrin::DType& dtype) {
  if (tavrin::DType* current = map.find(key)) {
    if (auto w = widen_dtype(*current, dtype)) *current = std::move(*w);
    return;
  }
  map.insert_or_assign(std::string(key), dtype);
}

void merge_dataset_schema(MergedSchema& merged, const DatasetSchema& schema) {
  for (const auto& [name, array] : schema.arrays) {
    auto [entry, inserted] =
        merged.arrays.try_insert(name, MergedArray{array.dtype, array.dimension_names, {}});
    // An array that is already merged only widens its dtype, so the dimension names of the first
    // schema that had it stay. A newly inserted array starts with no attributes.
    if (!inserted) {
      if (auto w = widen_dtype(entry->dtype, array.dtype)) entry->dtype = std::move(*w);
    }
    if (const AttrTypes* attrs = schema.array_attrs.find(name)) {
      for (const auto& [key, dtype] : *attrs) merge_type(entry->attributes, key, dtype);
    }
  }
  for (const auto& [key, dtype] : schema.global_attrs) {
    merge_type(merged.global_attributes, key, dtype);
  }
}

}  // namespace zerlo::meta
