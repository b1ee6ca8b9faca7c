#pragma once

#include <optional>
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

// The type compute_merged() gives one name over the same schemas, folded alone: array
// `array`, dataset attribute `key`, or attribute `key` of `array`; none where it gives none.
template <typename Range>
std::optional<tavrin::DType> merged_array_type(const Range& schemas, std::string_view array);
template <typename Range>
std::optional<tavrin::DType> merged_global_attr_type(const Range& schemas, std::string_view key);
template <typename Range>
std::optional<tavrin::DType> merged_array_attr_type(const Range& schemas, std::string_view array,
                                                    std::string_view key);

namespace detail {

// Widens `merged` by `dtype` as compute_merged() does: the first type is taken, a type that
// cannot widen is passed over.
void fold_type(std::optional<tavrin::DType>& merged, const tavrin::DType& dtype);

template <typename S>
const DatasetSchema& schema_of(const S& s) {
  if constexpr (std::is_convertible_v<const S&, const DatasetSchema&>) {
    return s;
  } else {
    return *s;
  }
}

}  // namespace detail

template <typename Range>
std::optional<tavrin::DType> merged_array_type(const Range& schemas, std::string_view array) {
  std::optional<tavrin::DType> merged;
  for (const auto& s : schemas) {
    if (const ArraySchema* a = detail::schema_of(s).arrays.find(array)) {
      detail::fold_type(merged, a->dtype);
    }
  }
  return merged;
}

template <typename Range>
std::optional<tavrin::DType> merged_global_attr_type(const Range& schemas, std::string_view key) {
  std::optional<tavrin::DType> merged;
  for (const auto& s : schemas) {
    if (const tavrin::DType* d = detail::schema_of(s).global_attrs.find(key)) {
      detail::fold_type(merged, *d);
    }
  }
  return merged;
}

template <typename Range>
std::optional<tavrin::DType> merged_array_attr_type(const Range& schemas, std::string_view array,
                                                    std::string_view key) {
  std::optional<tavrin::DType> merged;
  for (const auto& s : schemas) {
    const DatasetSchema& schema = detail::schema_of(s);
    if (!schema.arrays.contains(array)) continue;
    const AttrTypes* attrs = schema.array_attrs.find(array);
    if (attrs == nullptr) continue;
    if (const tavrin::DType* d = attrs->find(key)) detail::fold_type(merged, *d);
  }
  return merged;
}

}  // namespace zerlo::meta
