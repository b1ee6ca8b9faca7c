#pragma once

// A Python exception carried through native frames as a C++ exception.

#include <Python.h>

#include <memory>

namespace zerlo::python {

// Whether the exception class `type` is an ordinary Exception. The others (KeyboardInterrupt,
// SystemExit, GeneratorExit and any other direct subclass of BaseException) are never turned
// into another exception, formatted into a message or dropped: they reach the caller as
// themselves. Needs the interpreter lock.
bool is_ordinary_exception(PyObject* type);

// Whether a pending Python exception of type `raised` (null for none) is one that a caller may
// clear and count as a failed request: an ordinary exception other than a MemoryError. Needs
// the interpreter lock.
bool clearable_exception(PyObject* raised);

// The pending Python exception taken over, to be thrown from code that runs without the
// interpreter lock and caught at the binding function's entry (guarded), which raises it
// again. It may be copied, moved and dropped on any thread, with or without the interpreter
// lock: the last copy releases the objects under the lock (so, as for the obstore adaptor's
// calls, it must not be dropped while its thread holds a lock that a thread holding the
// interpreter lock may wait for), or leaks them once the interpreter is exiting. It does not
// derive from std::exception, so that no handler of the core turns it into an error of its
// own.
class CarriedError {
 public:
  // Takes the pending exception (the indicator is cleared). Needs the interpreter lock and a
  // pending exception.
  static CarriedError take();

  // Makes `context` (an exception object) the carried exception's __context__: the one that
  // was being handled when it was raised. Needs the interpreter lock.
  void set_context(PyObject* context) const;

  // Makes it the pending exception again. Needs the interpreter lock.
  void restore() const;

 private:
  struct Held;
  explicit CarriedError(std::shared_ptr<const Held> held) : held_(std::move(held)) {}
  std::shared_ptr<const Held> held_;
};

}  // namespace zerlo::python
