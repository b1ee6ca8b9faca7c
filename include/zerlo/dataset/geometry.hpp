#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zerlo::dataset {

// Refuses a geometry the array file cannot hold, with Error::ArrayFormat carrying an
// array-file Serialization error that names `array`: an extent or chunk extent above
// 4294967295, a chunk shape whose rank is not the shape's, a chunk extent of 0 on an axis
// whose extent is not 0. Zero extents and rank 0 pass; an absent chunk shape passes. The
// count of dimension names is not compared with the rank: the file names the axes of an
// entry whose names do not match it "dim0", "dim1", ...
void check_geometry(std::string_view array, const std::vector<uint64_t>& shape,
                    const std::optional<std::vector<uint64_t>>& chunk_shape);

}  // namespace zerlo::dataset
