#pragma once

// The one place where core errors become Python exceptions.

#include <Python.h>

#include <string>

#include "zerlo/error.hpp"

namespace zerlo::python {

// The built-in exception class and the single text argument that a core error becomes.
struct PyErrSpec {
  PyObject* type;  // borrowed: a built-in exception class
  std::string text;
};

// The exception for `e`: KeyError for a missing dataset or array, FileExistsError for an
// existing one (and for an I/O failure of the already-exists kind), ValueError for an invalid
// name ("invalid name: {}"), a type mismatch or an unsupported format version, OSError with
// the I/O error's own text for other I/O failures, MemoryError with the full message for an
// array-file error saying that a result is too large to allocate (an I/O error of ENOMEM) and
// with its own text for the store's I/O error of ENOMEM (memory exhausted while building),
// RuntimeError with the full message for everything else.
PyErrSpec to_py_err(const error::Error& e);

// Sets the exception of to_py_err(e) and throws PyErrSet.
[[noreturn]] void raise_core_error(const error::Error& e);

}  // namespace zerlo::python
