#pragma once

#include <string>
#include <vector>

#include "tavrin/dtype.hpp"
#include "zerlo/ordered_map.hpp"
#include "zerlo/schema/array.hpp"

namespace zerlo::meta {

using schema::ArraySchema;

// Attribute key -> element type, in first-set order.
using AttrTypes = OrderedMap<tavrin::DType>;

// One dataset's schema. Equality compares contents regardless of map order.
struct DatasetSchema {
  // Array name -> schema, in definition order.
  OrderedMap<ArraySchema> arrays;
  // Dataset-level attribute key -> type.
  AttrTypes global_attrs;
  // Array name -> (attribute key -> type).
  OrderedMap<AttrTypes> array_attrs;

  friend bool operator==(const DatasetSchema&, const DatasetSchema&) = default;
};

// One array name across all live datasets.
struct MergedArray {
  // The type widened across the live datasets declaring the array.
  tavrin::DType dtype;
  // The axis names of the first live dataset (row order) declaring the array.
  std::vector<std::string> dimension_names;
  AttrTypes attributes;

  friend bool operator==(const MergedArray&, const MergedArray&) = default;
};

// The collection-wide view over all live datasets. A default-constructed value has both maps
// empty.
struct MergedSchema {
  OrderedMap<MergedArray> arrays;
  AttrTypes global_attributes;

  friend bool operator==(const MergedSchema&, const MergedSchema&) = default;
};

}  // namespace zerlo::meta
