#pragma once

// Owned references to Python objects and the one way C++ errors turn into Python exceptions.

#include <Python.h>
#include <cxxabi.h>

#include <new>
#include <string_view>
#include <utility>

#include "carried_error.hpp"
#include "interpreter_gate.hpp"
#include "panic.hpp"

namespace zerlo::python {

// Thrown after a Python exception has been set; the entry wrapper lets it through as the
// pending Python exception.
struct PyErrSet {};

// Drops one reference to `p` (which may be null), or leaks it when this thread may no longer
// touch Python objects (see may_release_references).
inline void release_reference(PyObject* p) noexcept {
  if (p != nullptr && may_release_references()) Py_DECREF(p);
}

// One strong reference to a Python object (or none), released on destruction (see
// release_reference).
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; `p` may be null.
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      release_reference(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { release_reference(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// The pending Python exception, normalized and taken over (the indicator is cleared);
// all three parts are empty when none was pending.
struct PendingError {
  Ref type;
  Ref value;
  Ref traceback;

  static PendingError take() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    return PendingError{Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
  }

  // Makes this the pending exception again.
  void restore() && { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};

// Owns the new reference `p`, or throws PyErrSet when the call that gave it failed (null).
inline Ref check(PyObject* p) {
  if (p == nullptr) throw PyErrSet{};
  return Ref::steal(p);
}

// A new str of the UTF-8 text `text`, taken by its length, never up to a NUL.
inline Ref str_from(std::string_view text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Throws PyErrSet when a C API call that returns a status failed (negative).
inline void check_status(int status) {
  if (status < 0) throw PyErrSet{};
}

// Sets `type` with `message` as the pending exception and throws PyErrSet.
[[noreturn]] inline void raise_error(PyObject* type, std::string_view message) {
  PyObject* text =
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw PyErrSet{};
}

// Runs `body` (which returns a Ref) for a function called by Python, with the interpreter lock
// held, and returns its new reference; any exception becomes the Python exception raised
// instead: a pending Python error stays, a carried one is raised again, memory exhaustion is
// MemoryError and every other C++ exception is a fault, raised as the panic exception with
// its message.
//
// The one exception that leaves it is the unwinding by which the interpreter ends a thread
// that takes its lock during finalization (abi::__forced_unwind): it must go on, through the
// interpreter's frames, to the end of the thread. So neither this function nor any function
// of the binding between it and Python code that may run is noexcept.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body().release();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const PyErrSet&) {
  } catch (const CarriedError& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown C++ exception");
  }
  return nullptr;
}

}  // namespace zerlo::python
