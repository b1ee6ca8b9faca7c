#pragma once

#include <compare>
#include <cstdint>

namespace tavrin {

// Nanoseconds since 1970-01-01T00:00:00 UTC; an element type of its own, distinct from
// int64_t on every data path.
struct TimestampNs {
  int64_t ns = 0;
  friend auto operator<=>(const TimestampNs&, const TimestampNs&) = default;
};

}  // namespace tavrin
