#pragma once

#include "zerlo/wire/shape.hpp"

// A document shape for the reader targets: a record of three fields, one holding a sequence
// of such records and one a map of them, so that every way a parser leaves values out of the
// tree is reached.
namespace zerlo::fuzz {

extern const wire::Shape kRecordShape;
inline constexpr wire::Shape kRecordSeqShape{wire::Shape::Kind::Seq, {}, &kRecordShape};
inline constexpr wire::Shape kRecordMapShape{wire::Shape::Kind::Map, {}, &kRecordShape};
inline constexpr wire::Field kRecordFields[] = {
    {"version", true, nullptr},
    {"items", false, &kRecordSeqShape},
    {"by_name", false, &kRecordMapShape},
};
inline constexpr wire::Shape kRecordShape{wire::Shape::Kind::Record, kRecordFields};

}  // namespace zerlo::fuzz
