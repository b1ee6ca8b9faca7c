#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/dtype.hpp"
#include "zerlo/config.hpp"

namespace zerlo::schema {

// One array as one dataset declares it. Copies are deep.
struct ArraySchema {
  tavrin::DType dtype;
  std::vector<uint64_t> shape;
  // The shape itself when the definition gave no chunk shape (one chunk).
  std::vector<uint64_t> chunk_shape;
  std::vector<std::string> dimension_names;
  // The store's data codec when the array was defined.
  Codec codec = Codec::Zstd;

  ArraySchema clone() const { return *this; }

  friend bool operator==(const ArraySchema&, const ArraySchema&) = default;
};

}  // namespace zerlo::schema
