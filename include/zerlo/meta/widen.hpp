#pragma once

#include <optional>

#include "tavrin/dtype.hpp"

namespace zerlo::meta {

// The type that holds values of both `existing` and `incoming`, or none when no such
// widening exists. Equal types widen to themselves; two numeric kinds follow the store's
// numeric table (commutative, not associative); String with TimestampNs gives String;
// List with List widens the children; every other pair fails. Safe on list chains of any
// depth.
std::optional<tavrin::DType> widen_dtype(const tavrin::DType& existing,
                                         const tavrin::DType& incoming);

}  // namespace zerlo::meta
