#pragma once

// The way of native threads into the interpreter around its exit.
//
// Python runs its atexit functions while daemon threads and the store's worker threads still
// run, then finalizes; a thread that takes the interpreter lock after that is ended in the
// middle of native frames, which aborts the process. The exit hook closes the gate: it marks
// the interpreter as exiting and waits, with the interpreter lock released, until every entry
// in flight has its lock, so that no thread admitted before can meet the finalization.

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace zerlo::python {

// Admits one entry into the interpreter from a thread that wants its lock: false once the
// exit hook has run (the thread must then leave Python alone). Every true answer is matched
// by one leave_interpreter(), after the thread has taken the lock.
bool enter_interpreter();
void leave_interpreter();

// Whether this thread may still release references to Python objects: true until the exit
// hook has run, and afterwards on the thread that ran it only. The interpreter ends any other
// thread that takes its lock during finalization by unwinding its stack, and the native
// frames on that path hold references without the lock: those are leaked, not released.
inline bool may_release_references() noexcept;

// Retakes the interpreter lock released by PyEval_SaveThread. Once the exit hook has run, a
// thread other than the one that ran it never retakes it: it waits until the process ends.
void restore_thread(PyThreadState* saved);

// Takes the interpreter lock on this thread, as PyGILState_Ensure does, into `state` for
// PyGILState_Release. A thread that has no thread state yet gets one made here: false, with
// nothing taken, when memory for it cannot be had (where PyGILState_Ensure would end the
// process). Call only between enter_interpreter() and leave_interpreter().
bool ensure_interpreter_lock(PyGILState_STATE& state) noexcept;

// For tests: the next `n` thread states that ensure_interpreter_lock() would make are not
// made, as when memory for them cannot be had.
void fail_thread_states(uint64_t n) noexcept;

// Wakes a thread that, admitted into the interpreter, waits for something only other threads
// can bring, so that the exit hook does not wait for it forever: while the watch lives, the
// exit hook calls `on_exit` once, on its own thread, before it waits (the constructor calls it
// at once when the hook has run already). `on_exit` runs under the gate's mutex: it must not
// enter the interpreter nor take a lock whose holder may call into this gate, and must not
// throw.
class ExitWatch {
 public:
  explicit ExitWatch(std::function<void()> on_exit);
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

 private:
  std::function<void()> on_exit_;
};

// Registers the exit hook with atexit, once per process. Called at module initialisation;
// throws PyErrSet when the registration fails.
void register_interpreter_exit_hook();

namespace detail {
// Set by the exit hook, after it has recorded its own thread.
extern std::atomic<bool> interpreter_exiting;
bool on_finalizing_thread() noexcept;
}  // namespace detail

inline bool may_release_references() noexcept {
  return !detail::interpreter_exiting.load(std::memory_order_acquire) ||
         detail::on_finalizing_thread();
}

}  // namespace zerlo::python
