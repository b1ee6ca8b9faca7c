#pragma once

// Calling the core from a Python method: core errors become Python exceptions here, with the
// interpreter lock held.

#include <utility>

#include "error.hpp"
#include "runtime.hpp"
#include "zerlo/error.hpp"

namespace zerlo::python {

// Runs the store operation `op` with the interpreter lock released (run_released) and gives
// its result; a core error raises its Python exception once the lock is retaken. `op` must
// touch no Python object: its arguments are converted before, its result after.
template <class Op>
decltype(auto) call_released(Op&& op) {
  try {
    return run_released(std::forward<Op>(op));
  } catch (const error::Error& e) {
    raise_core_error(e);
  }
}

// Runs the synchronous, I/O-free core operation `op` with the interpreter lock released but
// without the worker pool; core errors as call_released.
template <class Op>
decltype(auto) call_released_sync(Op&& op) {
  try {
    AllowThreads released;
    return std::forward<Op>(op)();
  } catch (const error::Error& e) {
    raise_core_error(e);
  }
}

// Runs the synchronous catalogue query `op` with the interpreter lock held. `op` returns
// values copied out under the core's lock, so no Python object is made while a core mutex is
// held.
template <class Op>
decltype(auto) call_held(Op&& op) {
  try {
    return std::forward<Op>(op)();
  } catch (const error::Error& e) {
    raise_core_error(e);
  }
}

}  // namespace zerlo::python
