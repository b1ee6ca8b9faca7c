/*
 * Validates an array's shape and optional chunk shape, throwing an array-format error with a
 * readable message at the first problem found. The problems are an extent beyond u32, a chunk
 * shape of a different rank, or a zero chunk extent on a non-empty axis.
 */
#include "zerlo/dataset/geometry.hpp"

#include <limits>
#include <string>

#include "tavrin/error.hpp"
#include "zerlo/error.hpp"

namespace zerlo::dataset {
namespace {

[[noreturn]] void refuse(std::string text) {
  throw error::Error::array_format(tavrin::error::Error::serialization(std::move(text)));
}

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

void check_extents(std::string_view array, const std::vector<uint64_t>& extents,
                   const char* what) {
  for (size_t axis = 0; axis < extents.size(); ++axis) {
    if (extents[axis] > std::numeric_limits<uint32_t>::max()) {
      refuse(std::string(what) + " " + std::to_string(extents[axis]) + " on axis " +
             std::to_string(axis) + " of array " + quoted(array) + " does not fit in u32");
    }
  }
}

}  // namespace

void check_geometry(std::string_view array, const std::vector<uint64_t>& shape,
                    const std::optional<std::vector<uint64_t>>& chunk_shape) {
  check_extents(array, shape, "extent");
  if (!chunk_shape) return;
  if (chunk_shape->size() != shape.size()) {
    refuse("chunk shape of array " + quoted(array) + " has " +
           std::to_string(chunk_shape->size()) + " axes, its shape " +
           std::to_string(shape.size()));
  }
  check_extents(array, *chunk_shape, "chunk extent");
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    // A zero chunk extent is allowed only on an axis whose extent is zero: shape [0, 8] with
    // chunks [0, 4] passes, while shape [3] with chunks [0] is refused.
    if ((*chunk_shape)[axis] == 0 && shape[axis] != 0) {
      refuse("chunk extent 0 on axis " + std::to_string(axis) + " of array " + quoted(array) +
             ", whose extent is " + std::to_string(shape[axis]));
    }
  }
}

}  // namespace zerlo::dataset
