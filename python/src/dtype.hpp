#pragma once

// Element types as Python callers name them.
//
// Accepted texts (after trimming and ASCII lowercasing): "bool"; "i8"/"int8" and the other
// integer widths; "u8"/"uint8" ...; "f32"/"float32", "f64"/"float64"; "str"/"string";
// "bytes"/"binary"; "timestamp_ns"/"datetime64[ns]"/"timestamp_nanoseconds";
// "list[CHILD]" and "fixed_size_list[CHILD,SIZE]" to any depth. Every type prints as one
// canonical text that parses back to it.

#include <optional>
#include <string>
#include <string_view>

#include "tavrin/dtype.hpp"

namespace zerlo::python {

// Nesting deeper than this many list levels is refused.
inline constexpr size_t kMaxDTypeDepth = 256;

// The type `text` names, or nothing. Works on bytes: ASCII letters are lowered first, the
// child of "list[...]" is not trimmed, the child and size of "fixed_size_list[...]" are.
// Never raises.
std::optional<tavrin::DType> parse_dtype_inner(std::string_view text);

// `text` with leading and trailing Unicode White_Space removed.
std::string_view trim_white_space(std::string_view text);

// The type `text` names after trimming; raises ValueError "unknown dtype string: {}" with
// the quoted form of the untrimmed text otherwise.
tavrin::DType parse_dtype(std::string_view text);

// The canonical text: "int32", "timestamp_nanoseconds", "list[int8]",
// "fixed_size_list[int8,4]". Never fails, whatever the depth.
std::string dtype_to_string(const tavrin::DType& dtype);

}  // namespace zerlo::python
