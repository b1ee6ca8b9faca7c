#include "numpy.hpp"

#include <cstring>

namespace zerlo::python {
namespace {

// A new array numpy.empty(count, dtype=dtype) whose buffer receives `bytes` (count elements
// of `item_size` bytes).
Ref filled_array(const char* dtype, Py_ssize_t count, size_t item_size, const void* bytes) {
  Ref numpy = check(PyImport_ImportModule("numpy"));
  Ref empty = check(PyObject_GetAttrString(numpy.get(), "empty"));
  Ref args = check(Py_BuildValue("(n)", count));
  Ref kwargs = check(Py_BuildValue("{s:s}", "dtype", dtype));
  Ref array = check(PyObject_Call(empty.get(), args.get(), kwargs.get()));
  Py_buffer view;
  check_status(PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
  const size_t size = static_cast<size_t>(count) * item_size;
  if (view.len != static_cast<Py_ssize_t>(size)) {
    PyBuffer_Release(&view);
    raise_error(PyExc_SystemError, "numpy.empty gave a buffer of an unexpected size");
  }
  if (size > 0) std::memcpy(view.buf, bytes, size);
  PyBuffer_Release(&view);
  return array;
}

template <class T>
Ref typed_array(const char* dtype, std::span<const T> values) {
  return filled_array(dtype, static_cast<Py_ssize_t>(values.size()), sizeof(T), values.data());
}

}  // namespace

Ref numpy_bool_array(const std::vector<bool>& values) {
  std::vector<uint8_t> bytes(values.begin(), values.end());
  return filled_array("bool", static_cast<Py_ssize_t>(bytes.size()), 1, bytes.data());
}

Ref numpy_array(std::span<const int64_t> values) { return typed_array("int64", values); }
Ref numpy_array(std::span<const uint64_t> values) { return typed_array("uint64", values); }
Ref numpy_array(std::span<const double> values) { return typed_array("float64", values); }

}  // namespace zerlo::python
