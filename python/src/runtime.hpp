#pragma once

// Running core operations with the interpreter lock released.

#include <Python.h>

#include <utility>

#include "interpreter_gate.hpp"
#include "zerlo/runtime.hpp"

namespace zerlo::python {

// Releases the interpreter lock for its lifetime and retakes it on destruction, also while an
// exception unwinds; once the interpreter is exiting, a thread other than the finalizing one
// waits there until the process ends (see restore_thread). Touch no Python object while it
// lives.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { restore_thread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// The bridge of every store operation: with the arguments already converted, releases the
// interpreter lock, makes sure the shared worker pool is built (its failure propagates, the
// out-of-memory error of runtime::pool() or the fault runtime::BuildError, and leaves the
// next call to retry), runs `op` to completion on this thread and retakes the lock, whether
// `op` returns or throws. Exceptions are converted by the caller, with the lock held.
template <class Op>
decltype(auto) run_released(Op&& op) {
  AllowThreads released;
  runtime::pool();
  return std::forward<Op>(op)();
}

}  // namespace zerlo::python
