#pragma once

// One-dimensional NumPy arrays made from native vectors, with the interpreter lock held.
// Each array is new, owns its data (one allocation) and shares nothing with the caller.

#include <cstdint>
#include <span>
#include <vector>

#include "object.hpp"

namespace zerlo::python {

Ref numpy_bool_array(const std::vector<bool>& values);
Ref numpy_array(std::span<const int64_t> values);
Ref numpy_array(std::span<const uint64_t> values);
Ref numpy_array(std::span<const double> values);

}  // namespace zerlo::python
