#pragma once

#include <optional>

#include "tavrin/array.hpp"
#include "tavrin/fill_value.hpp"

namespace tavrin::array {

// The fill element of T: what an element never written reads as, given the array's optional
// fill value. Never fails; a fill of a kind T does not take, or no fill, gives T's zero.
//   i8 .. i32     Int, UInt: the low 8/16/32 bits; Float: truncated toward zero and held to
//                 the type's range, NaN 0
//   i64           Int: itself; UInt: its bits as signed; Float: as i8
//   u8 .. u32     Bool: 0 or 1; Int, UInt: the low bits; Float: truncated and held to
//                 0..max, NaN 0
//   u64           Bool: 0 or 1; Int: its bits as unsigned; UInt: itself; Float: as u8
//   f32           Int, UInt, Float: the nearest f32 (ties to even; past the range an
//                 infinity; NaN stays NaN)
//   f64           Int, UInt: the nearest f64; Float: itself
//   TimestampNs   Int, TimestampNs: itself
//   std::string   always the empty string, whatever the fill
template <Element T>
T fill_element(const std::optional<FillValue>& fill);

}  // namespace tavrin::array
