#pragma once

// Memory running out in the binding's own work (converting arguments and results), told as
// the core tells it: MemoryError "out of memory {what}".

#include <Python.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "object.hpp"

namespace zerlo::python {

// Raises MemoryError "out of memory {doing}" and throws PyErrSet.
[[noreturn]] void raise_out_of_memory(const std::string& doing);

// Whether the pending exception is a MemoryError that does not say what the call wanted the
// memory for: one without a text (the interpreter's own, or an extension's), or NumPy's
// ("Unable to allocate ..."); it is cleared then, and left pending otherwise. Needs the
// interpreter lock.
bool take_bare_memory_error();

// Runs `body` with the interpreter lock held. Memory running out inside it (std::bad_alloc, a
// buffer longer than memory can hold, a MemoryError without a text or NumPy's) is raised as
// MemoryError "out of memory {doing()}"; every other failure, a MemoryError that says what for
// included, passes unchanged.
template <class Doing, class Body>
decltype(auto) within_memory(Doing&& doing, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    raise_out_of_memory(doing());
  } catch (const std::length_error&) {
    raise_out_of_memory(doing());
  } catch (const PyErrSet&) {
    if (take_bare_memory_error()) raise_out_of_memory(doing());
    throw;
  }
}

// What converting the argument `name` of value `value` was for, as raise_out_of_memory takes
// it: "converting argument '{name}'", then " of {n} items" for a sequence other than a str or
// bytes. Clears any error it meets.
std::string argument_memory(const char* name, PyObject* value);

// The bytes an attribute value `value` holds, as the store counts them once converted: a str's
// UTF-8 length, a bytes object's length, 8 for a number, 1 for a bool, a list's items summed;
// 0 for anything else. Clears any error it meets.
uint64_t value_bytes(PyObject* value);

}  // namespace zerlo::python
