#pragma once

// The allocation failures of this test binary: it replaces the global allocation functions,
// which count and fail only while a FailNth is alive, and otherwise allocate with malloc.

#include <cstdint>
#include <new>
#include <optional>

#include "zerlo/error.hpp"

namespace zerlo::testing {

// While alive, the n-th allocation from its start fails (none with n = 0), or with `from_nth`
// every allocation from the n-th on; counts them all.
class FailNth {
 public:
  explicit FailNth(uint64_t n, bool from_nth = false);
  ~FailNth();
  FailNth(const FailNth&) = delete;
  FailNth& operator=(const FailNth&) = delete;

  static uint64_t counted();
  static bool failed();
};

// What a call made with its n-th allocation failing gave.
struct FailedCall {
  bool failed = false;                 // an allocation failed
  std::optional<error::Error> raised;  // the store error the call raised
  bool escaped = false;                // std::bad_alloc left the call
};

// Runs `call` while a FailNth(n, from_nth) is alive; store errors and std::bad_alloc are caught
// and told, anything else passes.
template <class Call>
FailedCall call_failing(uint64_t n, Call&& call, bool from_nth = false) {
  FailedCall out;
  FailNth fail(n, from_nth);
  try {
    call();
  } catch (const error::Error& e) {
    out.raised = e;
  } catch (const std::bad_alloc&) {
    out.escaped = true;
  }
  out.failed = FailNth::failed();
  return out;
}

// Whether `e` tells of memory that could not be had, in a text that says what for.
bool names_memory(const error::Error& e);

}  // namespace zerlo::testing
