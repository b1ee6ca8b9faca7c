/*
 * Makes and inspects NumPy arrays by calling numpy's Python-level functions (empty, dtype,
 * frombuffer, reshape) and the buffer protocol, not NumPy's C API. Copied arrays come from
 * numpy.empty and are filled with memcpy through a writable buffer export. Adopted arrays wrap the
 * caller's bytes in the private _AdoptedBytes type, whose buffer NumPy keeps as the array's base,
 * so the bytes' owner lives as long as any view. Python failures are thrown as C++ exceptions
 * through check, check_status or PyErrSet.
 */
#include "numpy.hpp"

#include <cstring>
#include <utility>

#include "args.hpp"
#include "instance.hpp"

namespace zerlo::python {
namespace {

Ref numpy_attr(const char* name) {
  // Imports numpy on every call; after the first import this is a lookup in sys.modules.
  Ref numpy = check(PyImport_ImportModule("numpy"));
  return check(PyObject_GetAttrString(numpy.get(), name));
}

Ref numpy_dtype(const char* name) {
  Ref dtype = numpy_attr("dtype");
  return check(PyObject_CallFunction(dtype.get(), "s", name));
}

Ref shape_tuple(std::span<const size_t> shape) {
  Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  for (size_t i = 0; i < shape.size(); ++i) {
    PyObject* extent = PyLong_FromSize_t(shape[i]);
    if (extent == nullptr) throw PyErrSet{};
    // Cannot fail on a new tuple with an index in range, so its status is not checked.
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), extent);  // steals `extent`
  }
  return tuple;
}

// numpy.empty(shape, dtype=dtype).
Ref empty_array(const char* dtype, std::span<const size_t> shape) {
  Ref empty = numpy_attr("empty");
  Ref args = check(Py_BuildValue("(O)", shape_tuple(shape).get()));
  Ref kwargs = check(Py_BuildValue("{s:s}", "dtype", dtype));
  return check(PyObject_Call(empty.get(), args.get(), kwargs.get()));
}

// The product of the extents times `item_size`, or false when it overflows.
bool checked_size(std::span<const size_t> shape, size_t item_size, size_t& out) {
  // Example: shape {3, 4} with item_size 8 gives 96; an empty shape (a 0-d array) gives item_size
  // alone, and any zero extent gives 0.
  size_t n = item_size;
  for (size_t e : shape) {
    if (__builtin_mul_overflow(n, e, &n)) return false;
  }
  out = n;
  return true;
}

// A new 1-d array numpy.empty(count, dtype=dtype) whose buffer receives `bytes`.
Ref filled_array(const char* dtype, size_t count, size_t item_size, const void* bytes) {
  const size_t shape[] = {count};
  // numpy_nd_array checks this byte count against count times the dtype's own item size and raises
  // ValueError when they differ.
  return numpy_nd_array(
      dtype, shape, std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), count * item_size));
}

template <class T>
Ref typed_array(const char* dtype, std::span<const T> values) {
  return filled_array(dtype, values.size(), sizeof(T), values.data());
}

// What an adopted array's buffer object holds: the bytes and their owner.
struct AdoptedBytes {
  std::shared_ptr<const void> owner;
  std::span<uint8_t> bytes;
};

int adopted_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  // Exports the adopted bytes as a writable (readonly 0) one-dimensional byte buffer whose owner
  // is self, so the export holds this object, and through it the bytes' owner, until released.
  std::span<uint8_t> bytes = slot_of<AdoptedBytes>(self).value.bytes;
  return PyBuffer_FillInfo(view, self, bytes.data(), static_cast<Py_ssize_t>(bytes.size()), 0,
                           flags);
}

PyType_Slot kAdoptedSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<AdoptedBytes>)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&adopted_getbuffer)},
    {0, nullptr},
};

PyType_Spec kAdoptedSpec = {
    "zerlo._zerlo._AdoptedBytes",
    static_cast<int>(sizeof(InstanceLayout<AdoptedBytes>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kAdoptedSlots,
};

PyTypeObject* adopted_type() {
  static PyObject* type = nullptr;
  // Created on first use and kept for the life of the process; the reference is never released.
  if (type == nullptr) type = check(PyType_FromSpec(&kAdoptedSpec)).release();
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

Ref numpy_bool_array(const std::vector<bool>& values) {
  // std::vector<bool> packs its bits, so each value is widened to the one byte a NumPy bool takes.
  std::vector<uint8_t> bytes(values.begin(), values.end());
  return filled_array("bool", bytes.size(), 1, bytes.data());
}

Ref numpy_array(std::span<const int64_t> values) { return typed_array("int64", values); }
Ref numpy_array(std::span<const uint64_t> values) { return typed_array("uint64", values); }
Ref numpy_array(std::span<const double> values) { return typed_array("float64", values); }

Ref numpy_nd_array(const char* dtype, std::span<const size_t> shape,
                   std::span<const uint8_t> bytes) {
  Ref array = empty_array(dtype, shape);
  Py_buffer view;
  check_status(PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
  size_t size = 0;
  const bool fits = checked_size(shape, static_cast<size_t>(view.itemsize), size);
  // All three must agree: shape {2, 3} of float64 needs 6 × 8 = 48 bytes given and a buffer of len
  // 48; the buffer is released before raising.
  if (!fits || size != bytes.size() || view.len != static_cast<Py_ssize_t>(size)) {
    PyBuffer_Release(&view);
    raise_error(PyExc_ValueError, "array data do not match the array's shape");
  }
  if (size > 0) std::memcpy(view.buf, bytes.data(), size);
  PyBuffer_Release(&view);
  return array;
}

Ref numpy_adopted_array(const char* dtype, std::span<const size_t> shape,
                        std::shared_ptr<const void> owner, std::span<uint8_t> bytes) {
  Ref item = numpy_dtype(dtype);
  Ref item_size = check(PyObject_GetAttrString(item.get(), "itemsize"));
  const size_t width = PyLong_AsSize_t(item_size.get());
  if (width == static_cast<size_t>(-1) && PyErr_Occurred() != nullptr) throw PyErrSet{};
  size_t size = 0;
  if (!checked_size(shape, width, size) || size != bytes.size()) {
    raise_error(PyExc_ValueError, "array data do not match the array's shape");
  }
  // NumPy makes no array over an empty buffer.
  if (size == 0) return empty_array(dtype, shape);
  Ref buffer = make_instance(adopted_type(), AdoptedBytes{std::move(owner), bytes});
  Ref frombuffer = numpy_attr("frombuffer");
  // frombuffer gives a flat array of size / width elements whose base is the buffer object;
  // reshape returns a view of it with that base kept.
  Ref flat = check(PyObject_CallFunction(frombuffer.get(), "OO", buffer.get(), item.get()));
  return check(PyObject_CallMethod(flat.get(), "reshape", "(O)", shape_tuple(shape).get()));
}

Ref numpy_datetime_view(const Ref& array) {
  Ref dtype = numpy_dtype("datetime64[ns]");
  return check(PyObject_CallMethod(array.get(), "view", "O", dtype.get()));
}

Ref numpy_str_array(std::span<const size_t> shape, std::span<const std::string> texts) {
  size_t count = 0;
  // With item size 1 the product is the element count: shape {2, 3} needs 6 texts, an empty shape
  // exactly one.
  if (!checked_size(shape, 1, count) || count != texts.size()) {
    raise_error(PyExc_ValueError, "array data do not match the array's shape");
  }
  Ref items = check(PyList_New(static_cast<Py_ssize_t>(count)));
  for (size_t i = 0; i < count; ++i) {
    PyObject* text = PyUnicode_FromStringAndSize(texts[i].data(),
                                                 static_cast<Py_ssize_t>(texts[i].size()));
    if (text == nullptr) throw PyErrSet{};
    PyList_SetItem(items.get(), static_cast<Py_ssize_t>(i), text);  // steals `text`
  }
  const size_t flat[] = {count};
  Ref array = empty_array("object", flat);
  // Assigning the list into an object array through Ellipsis stores each str as is, where
  // numpy.array would pick a fixed-width string dtype.
  check_status(PyObject_SetItem(array.get(), Py_Ellipsis, items.get()));
  return check(PyObject_CallMethod(array.get(), "reshape", "(O)", shape_tuple(shape).get()));
}

bool is_ndarray_of(PyObject* value, const char* dtype) {
  Ref ndarray = numpy_attr("ndarray");
  const int is_array = PyObject_IsInstance(value, ndarray.get());
  check_status(is_array);
  if (is_array == 0) return false;
  Ref actual = check(PyObject_GetAttrString(value, "dtype"));
  Ref expected = numpy_dtype(dtype);
  // Compares dtype objects, so equivalent spellings of the same dtype match.
  const int equal = PyObject_RichCompareBool(actual.get(), expected.get(), Py_EQ);
  check_status(equal);
  return equal == 1;
}

bool is_c_contiguous(PyObject* array) {
  Ref flags = check(PyObject_GetAttrString(array, "flags"));
  Ref flag = check(PyObject_GetAttrString(flags.get(), "c_contiguous"));
  const int set = PyObject_IsTrue(flag.get());
  check_status(set);
  return set == 1;
}

BufferExport::BufferExport(PyObject* array) {
  // Asks for a C-contiguous buffer with its format but not for writing, so the export is
  // read-only.
  check_status(PyObject_GetBuffer(array, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT));
}

BufferExport::~BufferExport() { PyBuffer_Release(&view_); }

std::vector<size_t> BufferExport::shape() const {
  std::vector<size_t> shape;
  if (view_.shape == nullptr) return shape;  // a 0-d array
  for (int i = 0; i < view_.ndim; ++i) shape.push_back(static_cast<size_t>(view_.shape[i]));
  return shape;
}

}  // namespace zerlo::python
