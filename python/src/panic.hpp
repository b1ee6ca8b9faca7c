#pragma once

#include <Python.h>

#include <string_view>

namespace zerlo::python {

// The exception class for an unrecoverable fault that unwinds out of a call (a failed
// consistency check, a runtime that cannot be built). It derives directly from
// BaseException, so `except Exception` does not catch it. Created on first use and kept for
// the life of the process; returns a borrowed reference, or null with a Python error set.
PyObject* panic_type();

// Sets the panic exception with `message` as the pending Python exception.
void raise_panic(std::string_view message);

}  // namespace zerlo::python
