/*
 * Converts between Python fill values and the array file's FillValue. py_to_fill_value first
 * checks the object's Python type against the DType kind. It then range-checks integers through
 * signed_fill or unsigned_fill, building every message from dtype_to_string. fill_value_to_py goes
 * the other way, making a new Python object from the FillValue's kind.
 */
#include "fill_value.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "args.hpp"
#include "dtype.hpp"
#include "quote.hpp"

namespace zerlo::python {
namespace {

using tavrin::DType;
using tavrin::FillValue;
using Kind = DType::Kind;

// A fill value of the wrong kind: the declared type, the kind it takes and the value's type.
[[noreturn]] void wrong_kind(const DType& dtype, const char* expected, PyObject* value) {
  raise_error(PyExc_TypeError, "fill_value for " + dtype_to_string(dtype) + " array must be " +
                                   expected + ", got " + type_name(value));
}

// `shown` is the value's decimal text; the message pairs it with the array's canonical type text.
[[noreturn]] void out_of_range(const std::string& shown, const DType& dtype) {
  raise_error(PyExc_OverflowError,
              "fill_value " + shown + " is out of range for " + dtype_to_string(dtype));
}

// bool subclasses int, so True and False pass PyLong_Check; they are refused here so that a bool
// never becomes an integer fill.
bool is_int(PyObject* value) { return PyLong_Check(value) && !PyBool_Check(value); }

// The decimal text of the int `value`.
std::string decimal(PyObject* value) {
  // PyNumber_Index yields an exact int, so the text comes from int's own str and not from a
  // subclass's __str__.
  Ref exact = check(PyNumber_Index(value));
  Ref text = check(PyObject_Str(exact.get()));
  return to_string(text.get());
}

// Whether the int `value` lies within the signed 128-bit range.
bool fits_i128(PyObject* value, bool negative) {
  // n >= -2^127 exactly when n + 1 needs at most 127 bits; n < 2^127 when n does.
  Ref probe = Ref::borrow(value);
  // For negative n, n + 1 is probed. For example, -2^127 + 1 has bit_length 127 and fits, while
  // -2^127 - 1 gives -2^127, whose bit_length is 128, and does not.
  if (negative) {
    Ref one = check(PyLong_FromLong(1));
    probe = check(PyNumber_Add(value, one.get()));
  }
  Ref bits = check(PyObject_CallMethod(probe.get(), "bit_length", nullptr));
  const long n = PyLong_AsLong(bits.get());
  if (n == -1 && PyErr_Occurred()) throw PyErrSet{};
  return n <= 127;
}

int64_t signed_fill(const DType& dtype, PyObject* value, int64_t lo, int64_t hi) {
  // PyLong_AsLongLong raises its own OverflowError beyond 64 bits, and that error passes
  // unchanged. Within 64 bits the bounds check gives this module's message, e.g. 200 for int8 is
  // above 127.
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  if (v < lo || v > hi) out_of_range(std::to_string(v), dtype);
  return static_cast<int64_t>(v);
}

uint64_t unsigned_fill(const DType& dtype, PyObject* value, uint64_t max) {
  int overflow = 0;
  // The overflow flag keeps values past the signed 64-bit range from raising, since 2^63 up to
  // 2^64 - 1 is valid for uint64. The flag is -1 below that range and +1 above it.
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  // A result of -1 without overflow is either the value -1 or a conversion error; only a set
  // Python error makes it the latter.
  if (v == -1 && overflow == 0 && PyErr_Occurred()) throw PyErrSet{};
  const std::string type = dtype_to_string(dtype);
  if (overflow == 0) {
    // For example, -5 for uint8 is reported as negative before any check against the maximum.
    if (v < 0) {
      raise_error(PyExc_OverflowError,
                  "fill_value " + std::to_string(v) + " is negative; " + type + " is unsigned");
    }
    if (static_cast<uint64_t>(v) > max) out_of_range(std::to_string(v), dtype);
    return static_cast<uint64_t>(v);
  }
  // Past 64 bits, values outside the signed 128-bit range get the generic overflow text instead of
  // their full decimal form. The remaining values are told apart by sign.
  const bool negative = overflow < 0;
  if (!fits_i128(value, negative)) raise_error(PyExc_OverflowError, "int too big to convert");
  if (negative) {
    raise_error(PyExc_OverflowError,
                "fill_value " + decimal(value) + " is negative; " + type + " is unsigned");
  }
  // Here the value is at least 2^63. Up to 2^64 - 1 the conversion succeeds; above that its
  // OverflowError is cleared and replaced by the out-of-range message with the full decimal text.
  const unsigned long long u = PyLong_AsUnsignedLongLong(value);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    out_of_range(decimal(value), dtype);
  }
  // A value of at least 2^63 passes only for uint64, since every narrower maximum is below it.
  if (u > max) out_of_range(std::to_string(u), dtype);
  return static_cast<uint64_t>(u);
}

}  // namespace

FillValue py_to_fill_value(const DType& dtype, PyObject* value) {
  // Both lambdas share the kind check and wrap the checked integer as int64 for signed kinds and
  // as uint64 for unsigned ones.
  const auto int_fill = [&](int64_t lo, int64_t hi) {
    if (!is_int(value)) wrong_kind(dtype, "an int", value);
    return FillValue{signed_fill(dtype, value, lo, hi)};
  };
  const auto uint_fill = [&](uint64_t max) {
    if (!is_int(value)) wrong_kind(dtype, "a non-negative int", value);
    return FillValue{unsigned_fill(dtype, value, max)};
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  switch (dtype.kind()) {
    case Kind::Bool:
      if (!Py_IS_TYPE(value, &PyBool_Type)) wrong_kind(dtype, "a bool", value);
      return FillValue{value == Py_True};
    case Kind::Int8:
      return int_fill(INT8_MIN, INT8_MAX);
    case Kind::Int16:
      return int_fill(INT16_MIN, INT16_MAX);
    case Kind::Int32:
      return int_fill(INT32_MIN, INT32_MAX);
    case Kind::Int64:
    // A timestamp fill is taken as a plain int64 of nanoseconds under the same bounds as Int64.
    case Kind::TimestampNs:
      return int_fill(kMin, kMax);
    case Kind::UInt8:
      return uint_fill(UINT8_MAX);
    case Kind::UInt16:
      return uint_fill(UINT16_MAX);
    case Kind::UInt32:
      return uint_fill(UINT32_MAX);
    case Kind::UInt64:
      return uint_fill(UINT64_MAX);
    case Kind::Float32:
    case Kind::Float64: {
      // Both float kinds keep a double. An int is converted by PyFloat_AsDouble, which raises
      // OverflowError for ints too large for a double.
      if (!PyFloat_Check(value) && !is_int(value)) wrong_kind(dtype, "a float or int", value);
      const double v = PyFloat_AsDouble(value);
      if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
      return FillValue{v};
    }
    case Kind::String: {
      if (!PyUnicode_Check(value)) wrong_kind(dtype, "a str", value);
      Py_ssize_t size = 0;
      // Encoding fails, with the interpreter's error set, for a str holding lone surrogates.
      const char* text = PyUnicode_AsUTF8AndSize(value, &size);
      if (text == nullptr) throw PyErrSet{};
      // Unwritten elements of a string array read as empty strings whatever fill it declares,
      // so no other fill is taken.
      if (size != 0) {
        raise_error(PyExc_ValueError,
                    "fill_value for string array must be \"\" (its unwritten elements read as "
                    "empty strings), got " +
                        quoted_form(std::string_view(text, static_cast<size_t>(size))));
      }
      return FillValue{std::string()};
    }
    case Kind::Binary:
      raise_error(PyExc_NotImplementedError, "fill_value for binary arrays is not yet supported");
    case Kind::FixedSizeList:
    case Kind::List:
      break;
  }
  raise_error(PyExc_NotImplementedError,
              "fill_value for list / fixed_size_list arrays is not supported");
}

Ref fill_value_to_py(const FillValue& fill) {
  switch (fill.kind()) {
    case FillValue::Kind::Bool:
      return Ref::borrow(std::get<bool>(fill.value) ? Py_True : Py_False);
    case FillValue::Kind::Int:
      return check(PyLong_FromLongLong(std::get<int64_t>(fill.value)));
    case FillValue::Kind::UInt:
      return check(PyLong_FromUnsignedLongLong(std::get<uint64_t>(fill.value)));
    case FillValue::Kind::Float:
      return check(PyFloat_FromDouble(std::get<double>(fill.value)));
    case FillValue::Kind::String: {
      const std::string& text = std::get<std::string>(fill.value);
      // Stored texts are outside input: bytes that are not UTF-8 are replaced, not raised.
      return check(
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    }
    case FillValue::Kind::TimestampNs:
      // A timestamp fill comes back as its nanosecond count as a plain int, the same form
      // py_to_fill_value accepts for timestamp arrays.
      return check(PyLong_FromLongLong(std::get<tavrin::TimestampNs>(fill.value).ns));
  }
  // Reached only when the kind matches none of the cases above.
  raise_error(PyExc_SystemError, "unknown fill value kind");
}

}  // namespace zerlo::python
