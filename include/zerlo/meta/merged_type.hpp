#pragma once

#include <cstdint>
#include <optional>

#include "tavrin/dtype.hpp"

namespace zerlo::meta {

// The running widening of all declarations of one name.
struct MergedType {
  // Absent only while nothing has been added.
  std::optional<tavrin::DType> dtype;
  // Number of declarations added.
  uint64_t count = 0;
  // Set when a declaration failed to widen with `dtype`; never cleared.
  bool conflict = false;

  // Adds one declaration: the first becomes `dtype`; later ones widen it, or set `conflict`
  // and leave it when they cannot. `count` rises by one either way. Defined beside the
  // widening rules.
  void add(const tavrin::DType& d);

  friend bool operator==(const MergedType&, const MergedType&) = default;
};

}  // namespace zerlo::meta
