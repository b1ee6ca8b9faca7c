#pragma once

// The element types of the Python data paths, chosen from an array's DType.

#include <Python.h>

#include <cstdint>
#include <string>

#include "object.hpp"
#include "tavrin/dtype.hpp"
#include "tavrin/timestamp.hpp"

namespace zerlo::python {

// Runs `f.template operator()<T>()` with the element type T of `dtype`: the ten numeric types,
// std::string or tavrin::TimestampNs, and returns its result. The kinds without a data path
// raise NotImplementedError: Bool, Binary, FixedSizeList and List.
template <class F>
decltype(auto) with_element_type(const tavrin::DType& dtype, F&& f) {
  using Kind = tavrin::DType::Kind;
  switch (dtype.kind()) {
    case Kind::Int8:
      return f.template operator()<int8_t>();
    case Kind::Int16:
      return f.template operator()<int16_t>();
    case Kind::Int32:
      return f.template operator()<int32_t>();
    case Kind::Int64:
      return f.template operator()<int64_t>();
    case Kind::UInt8:
      return f.template operator()<uint8_t>();
    case Kind::UInt16:
      return f.template operator()<uint16_t>();
    case Kind::UInt32:
      return f.template operator()<uint32_t>();
    case Kind::UInt64:
      return f.template operator()<uint64_t>();
    case Kind::Float32:
      return f.template operator()<float>();
    case Kind::Float64:
      return f.template operator()<double>();
    case Kind::String:
      return f.template operator()<std::string>();
    case Kind::TimestampNs:
      return f.template operator()<tavrin::TimestampNs>();
    case Kind::Bool:
      raise_error(PyExc_NotImplementedError,
                  "Bool arrays are not supported by the underlying array-file package");
    case Kind::Binary:
      raise_error(PyExc_NotImplementedError,
                  "Binary arrays are not yet exposed in the Python bindings");
    case Kind::FixedSizeList:
    case Kind::List:
      break;
  }
  raise_error(PyExc_NotImplementedError,
              "List / FixedSizeList arrays are not yet exposed in the Python bindings");
}

}  // namespace zerlo::python
