#pragma once

#include <Python.h>

#include "object.hpp"

namespace zerlo::python {

// The module being initialised. Every name added is also appended to the module's __all__
// (created empty by the first add), in the order of the adds.
class ModuleBuilder {
 public:
  explicit ModuleBuilder(PyObject* module) : module_(module) {}

  void add(const char* name, Ref value);

  // Adds a builtin function made from `def` (static storage) under its own name, with the
  // module as its __module__.
  void add_function(PyMethodDef& def);

 private:
  PyObject* module_;
};

// Casts a METH_VARARGS | METH_KEYWORDS implementation to the method table's pointer type.
inline PyCFunction as_method(PyObject* (*fn)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace zerlo::python
