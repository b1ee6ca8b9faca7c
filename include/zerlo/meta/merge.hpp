#pragma once

#include <string_view>
#include <type_traits>

#include "tavrin/dtype.hpp"
#include "zerlo/meta/schema.hpp"

namespace zerlo::meta {

// Merges one type into `map`: an absent key is appended with `dtype`; a present one takes
// the widening of its type and `dtype`, or keeps its type silently when they cannot widen.
void merge_type(AttrTypes& map, std::string_view key, const tavrin::DType& dtype);

// Folds the next live dataset's schema (in row order) into `merged`: its arrays in
// definition order (a new name takes this array's type and dimension names; an existing
// one widens its type when it can), the attribute types of each array it declares, then
// its dataset-level attribute types. Attribute types held for an array the schema does not
// declare are left out.
void merge_dataset_schema(MergedSchema& merged, const DatasetSchema& schema);

// The collection-wide merged schema of the live datasets' schemas given in row order.
// `schemas` is a range of DatasetSchema values or of pointers (raw or shared) to them.
template <typename Range>
MergedSchema compute_merged(const Range& schemas) {
  MergedSchema merged;
  for (const auto& s : schemas) {
    if constexpr (std::is_convertible_v<decltype(s), const DatasetSchema&>) {
      merge_dataset_schema(merged, s);
    } else {
      merge_dataset_schema(merged, *s);
    }
  }
  return merged;
}

}  // namespace zerlo::meta
