#pragma once

// NumPy arrays between the binding and the core, through NumPy's Python-level functions and
// the buffer protocol, with the interpreter lock held. Arrays made here are new and share
// nothing with the caller: each owns its data (one allocation) or adopts, through its base
// object, elements handed over to it.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "object.hpp"
#include "tavrin/timestamp.hpp"

namespace zerlo::python {

Ref numpy_bool_array(const std::vector<bool>& values);
Ref numpy_array(std::span<const int64_t> values);
Ref numpy_array(std::span<const uint64_t> values);
Ref numpy_array(std::span<const double> values);

// The NumPy dtype of element type T on the data paths: timestamps cross as int64.
template <class T>
constexpr const char* numpy_dtype_name() {
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, float>) return "float32";
  if constexpr (std::is_same_v<T, double>) return "float64";
  if constexpr (std::is_same_v<T, tavrin::TimestampNs>) return "int64";
  if constexpr (std::is_same_v<T, std::string>) return "object";
}

// A new C-contiguous array of `shape` and `dtype` holding `bytes`, its elements in row-major
// order. ValueError when `bytes` is not exactly that many elements of the dtype; NumPy's own
// exception (MemoryError, ValueError) when the array cannot be made.
Ref numpy_nd_array(const char* dtype, std::span<const size_t> shape,
                   std::span<const uint8_t> bytes);

// A new writeable C-contiguous array of `shape` and `dtype` over `bytes` without copying
// them: numpy.frombuffer on an object exporting them, which keeps `owner` (what holds the
// bytes) alive until the array and every view of it are gone. ValueError as numpy_nd_array.
Ref numpy_adopted_array(const char* dtype, std::span<const size_t> shape,
                        std::shared_ptr<const void> owner, std::span<uint8_t> bytes);

// `array` (int64) viewed as datetime64[ns]: numpy.dtype("datetime64[ns]") and array.view().
Ref numpy_datetime_view(const Ref& array);

// numpy_adopted_array of the elements `owner` holds at `values`; timestamps come out as
// datetime64[ns], the view of the int64 array that owns them.
template <class T>
Ref numpy_adopting(std::span<const size_t> shape, std::shared_ptr<const void> owner,
                   std::span<T> values) {
  Ref array = numpy_adopted_array(
      numpy_dtype_name<T>(), shape, std::move(owner),
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(values.data()), values.size_bytes()));
  if constexpr (std::is_same_v<T, tavrin::TimestampNs>) return numpy_datetime_view(array);
  return array;
}

// A new object array of `shape` holding one new str per text, in row-major order.
Ref numpy_str_array(std::span<const size_t> shape, std::span<const std::string> texts);

// Whether `value` is a NumPy array (or subclass) whose dtype is equivalent to the native
// `dtype`: same kind and size, native byte order.
bool is_ndarray_of(PyObject* value, const char* dtype);

// NumPy's C-contiguous flag of the array `array`.
bool is_c_contiguous(PyObject* array);

// A read-only export of a C-contiguous array's buffer, held while the object lives: NumPy
// refuses to resize the array meanwhile. Must be destroyed with the interpreter lock held.
class BufferExport {
 public:
  // Throws PyErrSet when the object gives no C-contiguous buffer.
  explicit BufferExport(PyObject* array);
  ~BufferExport();
  BufferExport(const BufferExport&) = delete;
  BufferExport& operator=(const BufferExport&) = delete;

  std::span<const uint8_t> bytes() const {
    return {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
  }
  std::vector<size_t> shape() const;
  size_t item_size() const { return static_cast<size_t>(view_.itemsize); }
  // The struct format of one element ("O" for objects), or "B" when the exporter gave none.
  const char* format() const { return view_.format != nullptr ? view_.format : "B"; }

 private:
  Py_buffer view_;
};

}  // namespace zerlo::python
