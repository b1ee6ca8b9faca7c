#pragma once

// Fill values between Python objects and the array file's FillValue.

#include <Python.h>

#include "object.hpp"
#include "tavrin/dtype.hpp"
#include "tavrin/fill_value.hpp"

namespace zerlo::python {

// The fill value `value` gives an array of `dtype`, checked against the element type: a
// bool for Bool; an int (not a bool) for the integer and timestamp types, within the type's
// range (signed kinds and timestamps as the i64 kind, unsigned ones as the u64 kind); a
// float or int for the float types (as a 64-bit float, unnarrowed); the empty str for String
// (its unwritten elements read as empty strings whatever the fill, so any other str raises
// ValueError 'fill_value for string array must be "" (...), got "{}"'). The
// wrong kind raises TypeError "fill_value for {} array must be {}, got {}" (the declared
// type, the kind it takes, the value's type name, "?" when unreadable); an integer outside
// the range raises OverflowError "fill_value {} is negative; {} is unsigned" or "fill_value
// {} is out of range for {}"; Binary and list types raise NotImplementedError whatever the
// value. The interpreter's own conversion errors pass unchanged.
tavrin::FillValue py_to_fill_value(const tavrin::DType& dtype, PyObject* value);

// A new Python object for `fill`: bool, int (the integer kinds and timestamps), float or str.
Ref fill_value_to_py(const tavrin::FillValue& fill);

}  // namespace zerlo::python
