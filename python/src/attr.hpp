#pragma once

// Attribute values between Python objects and the store's Attr. Both conversions run with
// the interpreter lock held and touch no store state.

#include <Python.h>

#include <optional>
#include <string>

#include "object.hpp"
#include "zerlo/schema/attr.hpp"

namespace zerlo::python {

// The Attr for `value`. With `dtype` (any ASCII case, not trimmed; the scalar names of the
// dtype texts, no list forms) the named kind is built from the value whatever its Python
// type; an unknown name raises ValueError "unknown attribute dtype: {}" (quoted lowered
// text). Without it the kind follows the type: bool, str, bytes, int (Int64), float
// (Float64); anything else raises ValueError "unsupported attribute type: {}". Integers
// outside a narrow kind's range raise OverflowError "out of range integral type conversion
// attempted"; the interpreter's own conversion errors pass unchanged.
schema::Attr py_to_attr(PyObject* value, const std::optional<std::string>& dtype);

// A new Python object for `attr`: bool, int, float (Float32 widened exactly), str, bytes,
// int nanoseconds for a timestamp, a list for the list kinds.
Ref attr_to_py(const schema::Attr& attr);

}  // namespace zerlo::python
