#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zerlo::dataset {

// Refuses a geometry the array file cannot hold, with Error::ArrayFormat carrying an
// array-file Serialization error that names `array`: a count of dimension names other than
// the shape's rank, an extent or chunk extent above 4294967295, a chunk shape whose rank is
// not the shape's, a chunk extent of 0 on an axis whose extent is not 0. Zero extents and
// rank 0 pass; an absent chunk shape passes.
void check_geometry(std::string_view array, size_t dimension_names,
                    const std::vector<uint64_t>& shape,
                    const std::optional<std::vector<uint64_t>>& chunk_shape);

}  // namespace zerlo::dataset
