/*
 * Turns memory running out during argument and result conversion into the core's out-of-memory
 * error. It also measures what an argument or attribute value held. take_bare_memory_error
 * inspects a pending MemoryError and swallows it only when the error carries no text or its type's
 * module name starts with "numpy", so that within_memory can raise it again with a description.
 * argument_memory and value_bytes build that description and byte count without leaving any Python
 * error pending.
 */
#include "out_of_memory.hpp"

#include <string_view>

#include "error.hpp"
#include "zerlo/out_of_memory.hpp"

namespace zerlo::python {

void raise_out_of_memory(const std::string& doing) {
  raise_core_error(error::out_of_memory(doing));
}

namespace {

// Whether `type` is NumPy's own MemoryError ("Unable to allocate ..."), whose text names
// NumPy's allocation rather than the call's. A type whose module cannot be read for want of
// memory is taken for it.
bool is_numpy_memory_error(PyObject* type) {
  // A plain MemoryError is not judged here; take_bare_memory_error judges it by its args instead.
  if (type == nullptr || type == PyExc_MemoryError) return false;
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  // Reading __module__ can itself fail for want of memory. The error is then cleared and the type
  // counted as NumPy's, so the call's own description replaces it.
  if (!module) {
    PyErr_Clear();
    return true;
  }
  const char* name =
      PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), nullptr) : nullptr;
  if (name == nullptr) {
    PyErr_Clear();
    return true;
  }
  return std::string_view(name).starts_with("numpy");
}

}  // namespace

bool take_bare_memory_error() {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns a lazily set value into an exception instance, so that its args attribute
  // can be read below.
  PyErr_NormalizeException(&type, &value, &traceback);
  bool bare = value == nullptr || is_numpy_memory_error(type);
  if (!bare) {
    Ref args = Ref::steal(PyObject_GetAttrString(value, "args"));
    // A MemoryError raised with no arguments has args == (). A failed read of args counts as not
    // bare; that read's error is cleared so the original exception can be restored.
    bare = args && PyTuple_Check(args.get()) && PyTuple_Size(args.get()) == 0;
    PyErr_Clear();
  }
  if (!bare) {
    PyErr_Restore(type, value, traceback);
    return false;
  }
  // When bare, the fetched references are dropped, which leaves no exception pending for
  // raise_out_of_memory to replace.
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return true;
}

namespace {

// The UTF-8 length of `text`; its length in code points when the UTF-8 form cannot be had.
uint64_t utf8_length(PyObject* text) {
  Py_ssize_t size = 0;
  if (PyUnicode_AsUTF8AndSize(text, &size) != nullptr) return static_cast<uint64_t>(size);
  PyErr_Clear();
  // If the text cannot be encoded as UTF-8, the code point count is used instead. A failure there
  // too yields 0.
  const Py_ssize_t points = PyUnicode_GetLength(text);
  PyErr_Clear();
  return points < 0 ? 0 : static_cast<uint64_t>(points);
}

uint64_t scalar_bytes(PyObject* value) {
  // bool is checked before int because a bool also passes PyLong_Check; it must count 1 byte, not
  // 8.
  if (PyBool_Check(value)) return 1;
  if (PyUnicode_Check(value)) return utf8_length(value);
  if (PyBytes_Check(value)) return static_cast<uint64_t>(PyBytes_Size(value));
  if (PyLong_Check(value) || PyFloat_Check(value)) return 8;
  return 0;
}

}  // namespace

std::string argument_memory(const char* name, PyObject* value) {
  std::string doing = std::string("converting argument '") + name + "'";
  // str and bytes are sequences, but they are described without an item count, as is anything that
  // is not a sequence.
  if (value == nullptr || PyUnicode_Check(value) || PyBytes_Check(value) ||
      !PySequence_Check(value)) {
    return doing;
  }
  const Py_ssize_t n = PySequence_Size(value);
  // A sequence whose length cannot be read is described without a count, and its error is cleared.
  if (n < 0) {
    PyErr_Clear();
    return doing;
  }
  return doing + " of " + std::to_string(n) + " items";
}

uint64_t value_bytes(PyObject* value) {
  // Only a list is summed, and only one level deep: a nested list or tuple item counts 0. For
  // example, ["ab", 3, True] gives 2 + 8 + 1 = 11.
  if (!PyList_Check(value)) return scalar_bytes(value);
  uint64_t bytes = 0;
  for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
    bytes += scalar_bytes(PyList_GetItem(value, i));
  }
  return bytes;
}

}  // namespace zerlo::python
