/*
 * Converts between Python objects and schema::Attr values in both directions. Without a dtype,
 * py_to_attr infers the kind from the object's Python type. With one, it looks the name up
 * case-insensitively in kAttrNames and converts with range checks. attr_to_py switches on the
 * Attr's kind and reads variant alternative N for each case. It therefore relies on the case order
 * matching the variant's alternatives. List kinds are only produced toward Python; every failure
 * throws PyErrSet with the Python exception set.
 */
#include "attr.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "quote.hpp"

namespace zerlo::python {
namespace {

using schema::Attr;
using Kind = Attr::Kind;

// One OverflowError text for every narrowed integer kind, whichever bound is crossed.
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

struct AttrName {
  std::string_view text;
  Kind kind;
};

// Matched exactly against the ASCII-lowered dtype, so "INT8" finds Int8 but " int8" finds nothing.
// No list kind has a name here.
constexpr AttrName kAttrNames[] = {
    {"bool", Kind::Bool},
    {"i8", Kind::Int8},
    {"int8", Kind::Int8},
    {"i16", Kind::Int16},
    {"int16", Kind::Int16},
    {"i32", Kind::Int32},
    {"int32", Kind::Int32},
    {"i64", Kind::Int64},
    {"int64", Kind::Int64},
    {"u8", Kind::UInt8},
    {"uint8", Kind::UInt8},
    {"u16", Kind::UInt16},
    {"uint16", Kind::UInt16},
    {"u32", Kind::UInt32},
    {"uint32", Kind::UInt32},
    {"u64", Kind::UInt64},
    {"uint64", Kind::UInt64},
    {"f32", Kind::Float32},
    {"float32", Kind::Float32},
    {"f64", Kind::Float64},
    {"float64", Kind::Float64},
    {"str", Kind::String},
    {"string", Kind::String},
    {"bytes", Kind::Binary},
    {"binary", Kind::Binary},
    {"timestamp_ns", Kind::TimestampNs},
    {"datetime64[ns]", Kind::TimestampNs},
    {"timestamp_nanoseconds", Kind::TimestampNs},
};

// The interpreter's signed 64-bit conversion (through __index__ for non-int objects).
int64_t to_i64(PyObject* value) {
  // Out of i64 range, PyLong_AsLongLong raises OverflowError with its own text. -1 is also a real
  // result, hence the PyErr_Occurred test.
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  return static_cast<int64_t>(v);
}

// The signed 64-bit conversion, then a range check against [lo, hi].
int64_t to_i64_in(PyObject* value, int64_t lo, int64_t hi) {
  const int64_t v = to_i64(value);
  // Example: u8 with 300 passes to_i64, then exceeds 255 and raises kOutOfRange. With 2^70 the
  // OverflowError instead comes from to_i64, with the interpreter's text.
  if (v < lo || v > hi) raise_error(PyExc_OverflowError, kOutOfRange);
  return v;
}

// Unsigned 64-bit values cannot go through the signed path, which stops at 2^63-1. This path
// reaches 2^64-1, and a negative value raises the interpreter's OverflowError.
uint64_t to_u64_exact(PyObject* value) {
  Ref index = check(PyNumber_Index(value));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
  return static_cast<uint64_t>(v);
}

double to_double(PyObject* value) {
  const double v = PyFloat_AsDouble(value);
  // -1.0 is also a valid result, so only PyErr_Occurred marks a failure, such as a TypeError for
  // an object with no float conversion.
  if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

// Rounds a double to single precision as IEEE 754 does: values past the largest float (by
// at least half a unit in the last place) become infinities, NaN stays NaN.
float to_single(double v) {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  // The tie rounds to infinity because FLT_MAX's significand is all ones and ties go to even,
  // which is why the test is >=. Example: 3.5e38 becomes infinity.
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  const double magnitude = std::fabs(v);
  if (magnitude >= kOverflow) return std::copysign(std::numeric_limits<float>::infinity(), v);
  // Magnitudes between FLT_MAX and the halfway point round down to FLT_MAX, keeping the sign. They
  // are handled before the cast because converting a double outside float's range is undefined in
  // C++.
  if (magnitude > std::numeric_limits<float>::max()) {
    return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(v < 0 ? -1 : 1));
  }
  return static_cast<float>(v);
}

std::string type_attr(PyObject* type, const char* name) {
  Ref text = Ref::steal(PyObject_GetAttrString(type, name));
  // A missing attribute, or one that is no str, gives "" with the error cleared, so a caller's
  // comparison just fails.
  if (!text || !PyUnicode_Check(text.get())) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<size_t>(size));
}

// NumPy's bool scalar: a type named "bool_" or "bool" defined in the module "numpy".
bool is_numpy_bool(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  const std::string name = type_attr(type, "__name__");
  // Both type names are accepted, and the module is read only once the name matches. NumPy itself
  // is never imported.
  if (name != "bool_" && name != "bool") return false;
  return type_attr(type, "__module__") == "numpy";
}

bool to_bool(PyObject* value) {
  // Only a real bool passes, so 1 or 0 is "cannot be converted to 'bool'".
  if (PyBool_Check(value)) return value == Py_True;
  if (is_numpy_bool(value)) {
    // The result of __bool__ must itself be a bool, as the interpreter requires of __bool__.
    Ref result = check(PyObject_CallMethod(value, "__bool__", nullptr));
    if (!PyBool_Check(result.get())) {
      raise_error(PyExc_TypeError,
                  "__bool__ should return bool, returned " + type_name(result.get()));
    }
    return result.get() == Py_True;
  }
  raise_not_convertible(value, "bool");
}

std::string to_text(PyObject* value) {
  if (!PyUnicode_Check(value)) raise_not_convertible(value, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) throw PyErrSet{};
  return std::string(data, static_cast<size_t>(size));
}

tavrin::ByteVec to_byte_vec(PyObject* value) {
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    check_status(PyBytes_AsStringAndSize(value, &data, &size));
    return tavrin::ByteVec(data, data + size);
  }
  if (PyByteArray_Check(value)) {
    const char* data = PyByteArray_AsString(value);
    const Py_ssize_t size = PyByteArray_Size(value);
    if (data == nullptr || size < 0) throw PyErrSet{};
    return tavrin::ByteVec(data, data + size);
  }
  // A text is never taken as a sequence of bytes.
  if (PyUnicode_Check(value)) raise_not_convertible(value, "bytes");
  if (!PySequence_Check(value)) raise_not_convertible(value, "Sequence");
  // Any other sequence is read item by item, each an integer in 0..255. [1, 256] fails on its
  // second item with kOutOfRange.
  return to_list(
      value, [](PyObject* item) { return static_cast<uint8_t>(to_i64_in(item, 0, UINT8_MAX)); });
}

// Unsigned kinds narrower than 64 bits go through the signed conversion, so -1 gives kOutOfRange
// rather than the interpreter's unsigned message.
Attr with_dtype(PyObject* value, Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return Attr::make<Kind::Bool>(to_bool(value));
    case Kind::Int8:
      return Attr::make<Kind::Int8>(static_cast<int8_t>(to_i64_in(value, INT8_MIN, INT8_MAX)));
    case Kind::Int16:
      return Attr::make<Kind::Int16>(static_cast<int16_t>(to_i64_in(value, INT16_MIN, INT16_MAX)));
    case Kind::Int32:
      return Attr::make<Kind::Int32>(static_cast<int32_t>(to_i64_in(value, INT32_MIN, INT32_MAX)));
    case Kind::Int64:
      return Attr::make<Kind::Int64>(to_i64(value));
    case Kind::UInt8:
      return Attr::make<Kind::UInt8>(static_cast<uint8_t>(to_i64_in(value, 0, UINT8_MAX)));
    case Kind::UInt16:
      return Attr::make<Kind::UInt16>(static_cast<uint16_t>(to_i64_in(value, 0, UINT16_MAX)));
    case Kind::UInt32:
      return Attr::make<Kind::UInt32>(static_cast<uint32_t>(to_i64_in(value, 0, UINT32_MAX)));
    case Kind::UInt64:
      return Attr::make<Kind::UInt64>(to_u64_exact(value));
    case Kind::Float32:
      return Attr::make<Kind::Float32>(to_single(to_double(value)));
    case Kind::Float64:
      return Attr::make<Kind::Float64>(to_double(value));
    case Kind::String:
      return Attr::make<Kind::String>(to_text(value));
    case Kind::Binary:
      return Attr::make<Kind::Binary>(to_byte_vec(value));
    case Kind::TimestampNs:
      // Nanoseconds are taken as a plain signed 64-bit integer, with no further range check.
      return Attr::make<Kind::TimestampNs>(tavrin::TimestampNs{to_i64(value)});
    default:
      break;
  }
  // Not reachable from py_to_attr, whose name table maps to no list kind.
  raise_error(PyExc_SystemError, "list attribute kinds are not built from Python values");
}

Attr inferred(PyObject* value) {
  // Bool is tested before int because bool is an int subclass; otherwise True would become Int64.
  // A NumPy bool is not inferred and ends in the ValueError below.
  if (Py_IS_TYPE(value, &PyBool_Type)) return Attr::make<Kind::Bool>(value == Py_True);
  if (PyUnicode_Check(value)) return Attr::make<Kind::String>(to_text(value));
  if (PyBytes_Check(value)) return Attr::make<Kind::Binary>(to_byte_vec(value));
  if (PyLong_Check(value)) return Attr::make<Kind::Int64>(to_i64(value));
  if (PyFloat_Check(value)) return Attr::make<Kind::Float64>(to_double(value));
  // The type name is shown in its repr form, e.g. "unsupported attribute type: 'list'".
  Ref name = check(PyType_GetName(Py_TYPE(value)));
  Ref shown = check(PyObject_Repr(name.get()));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(shown.get(), &size);
  if (text == nullptr) throw PyErrSet{};
  raise_error(PyExc_ValueError,
              "unsupported attribute type: " + std::string(text, static_cast<size_t>(size)));
}

Ref py_int(int64_t v) { return check(PyLong_FromLongLong(v)); }
Ref py_uint(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref py_float(double v) { return check(PyFloat_FromDouble(v)); }
Ref py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
// Stored texts are outside input: a byte sequence that is not UTF-8 is replaced, not raised.
Ref py_str(const std::string& s) {
  return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}
Ref py_bytes(const tavrin::ByteVec& b) {
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                         static_cast<Py_ssize_t>(b.size())));
}

template <class Vec, class Convert>
Ref py_list(const Vec& items, Convert&& convert) {
  // PyList_New leaves every slot null until it is set, so each slot is filled by index in
  // iteration order.
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    // PyList_SetItem steals the reference, also on failure.
    check_status(PyList_SetItem(list.get(), i++, convert(item).release()));
  }
  return list;
}

}  // namespace

Attr py_to_attr(PyObject* value, const std::optional<std::string>& dtype) {
  if (!dtype) return inferred(value);
  std::string lowered = *dtype;
  // ASCII-only lowering, the same whatever the locale.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const AttrName& n : kAttrNames) {
    if (n.text == lowered) return with_dtype(value, n.kind);
  }
  raise_error(PyExc_ValueError, "unknown attribute dtype: " + quoted_form(lowered));
}

Ref attr_to_py(const Attr& attr) {
  const auto& v = attr.value;
  switch (attr.kind()) {
    case Kind::Bool:
      return py_bool(std::get<0>(v));
    case Kind::Int8:
      return py_int(std::get<1>(v));
    case Kind::Int16:
      return py_int(std::get<2>(v));
    case Kind::Int32:
      return py_int(std::get<3>(v));
    case Kind::Int64:
      return py_int(std::get<4>(v));
    case Kind::UInt8:
      return py_uint(std::get<5>(v));
    case Kind::UInt16:
      return py_uint(std::get<6>(v));
    case Kind::UInt32:
      return py_uint(std::get<7>(v));
    case Kind::UInt64:
      return py_uint(std::get<8>(v));
    case Kind::Float32:
      // Widening float to double is exact, so the Python float holds the stored value.
      return py_float(static_cast<double>(std::get<9>(v)));
    case Kind::Float64:
      return py_float(std::get<10>(v));
    case Kind::String:
      return py_str(std::get<11>(v));
    case Kind::Binary:
      return py_bytes(std::get<12>(v));
    case Kind::TimestampNs:
      return py_int(std::get<13>(v).ns);
    case Kind::BoolList:
      return py_list(std::get<14>(v), [](bool b) { return py_bool(b); });
    case Kind::Int8List:
      return py_list(std::get<15>(v), [](int8_t x) { return py_int(x); });
    case Kind::Int16List:
      return py_list(std::get<16>(v), [](int16_t x) { return py_int(x); });
    case Kind::Int32List:
      return py_list(std::get<17>(v), [](int32_t x) { return py_int(x); });
    case Kind::Int64List:
      return py_list(std::get<18>(v), [](int64_t x) { return py_int(x); });
    case Kind::UInt8List:
      return py_list(std::get<19>(v), [](uint8_t x) { return py_uint(x); });
    case Kind::UInt16List:
      return py_list(std::get<20>(v), [](uint16_t x) { return py_uint(x); });
    case Kind::UInt32List:
      return py_list(std::get<21>(v), [](uint32_t x) { return py_uint(x); });
    case Kind::UInt64List:
      return py_list(std::get<22>(v), [](uint64_t x) { return py_uint(x); });
    case Kind::Float32List:
      return py_list(std::get<23>(v), [](float x) { return py_float(static_cast<double>(x)); });
    case Kind::Float64List:
      return py_list(std::get<24>(v), [](double x) { return py_float(x); });
    case Kind::StringList:
      return py_list(std::get<25>(v), [](const std::string& s) { return py_str(s); });
    case Kind::BinaryList:
      return py_list(std::get<26>(v), [](const tavrin::ByteVec& b) { return py_bytes(b); });
  }
  // Reached only for a kind value outside the enumerators the switch covers.
  raise_error(PyExc_SystemError, "unknown attribute kind");
}

}  // namespace zerlo::python
