#pragma once

// The allocation failures of this test binary: it replaces the global allocation functions,
// which count and fail only while a FailNth is alive, and otherwise allocate with malloc.

#include <cstdint>

#include "zerlo/error.hpp"

namespace zerlo::testing {

// While alive, the n-th allocation from its start fails (none with n = 0); counts them all.
class FailNth {
 public:
  explicit FailNth(uint64_t n);
  ~FailNth();
  FailNth(const FailNth&) = delete;
  FailNth& operator=(const FailNth&) = delete;

  static uint64_t counted();
  static bool failed();
};

// Whether `e` tells of memory that could not be had, in a text that says what for.
bool names_memory(const error::Error& e);

}  // namespace zerlo::testing
