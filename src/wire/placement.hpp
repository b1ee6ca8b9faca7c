#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zerlo/wire/shape.hpp"

namespace zerlo::wire {

// What a parser does with one element or map entry of a value of a given shape.
struct Placement {
  enum class Action : uint8_t {
    Keep,  // built whole, with `shape`
    Stub,  // kept, but only its kind and scalar: no contents of an array or map
    Drop,  // checked to be well-formed and left out
  };
  Action action = Action::Keep;
  const Shape* shape = nullptr;
};

// Element `index` of an array: a record's field `index` (past the last field, a stub that only
// counts towards the length its reader refuses), a sequence's element, else whole.
inline Placement element_placement(const Shape* shape, size_t index) {
  if (shape == nullptr) return {};
  if (shape->kind == Shape::Kind::Record) {
    if (index < shape->fields.size()) return {Placement::Action::Keep, shape->fields[index].shape};
    return {Placement::Action::Stub, nullptr};
  }
  if (shape->kind == Shape::Kind::Seq) return {Placement::Action::Keep, shape->element};
  return {};
}

// The value of a map entry whose key is the text `name`.
inline Placement named_placement(const Shape* shape, std::string_view name) {
  if (shape == nullptr) return {};
  if (shape->kind == Shape::Kind::Record) {
    const size_t i = shape->field_index(name);
    if (i == shape->fields.size()) return {Placement::Action::Drop, nullptr};
    return {Placement::Action::Keep, shape->fields[i].shape};
  }
  if (shape->kind == Shape::Kind::Map) return {Placement::Action::Keep, shape->element};
  return {};
}

// The value of a MessagePack map entry whose key is the unsigned integer `position`: a
// record's field by position, past the last field dropped; a map's readers refuse the key.
inline Placement position_placement(const Shape* shape, uint64_t position) {
  if (shape == nullptr) return {};
  if (shape->kind == Shape::Kind::Record) {
    if (position < shape->fields.size()) {
      return {Placement::Action::Keep, shape->fields[static_cast<size_t>(position)].shape};
    }
    return {Placement::Action::Drop, nullptr};
  }
  if (shape->kind == Shape::Kind::Map) return {Placement::Action::Stub, nullptr};
  return {};
}

// The value of a map entry whose key can name nothing (an array, a map, a number of another
// kind): its readers refuse the key before they look at the value.
inline Placement unnamed_placement(const Shape* shape) {
  if (shape == nullptr || shape->kind == Shape::Kind::Any || shape->kind == Shape::Kind::Seq) {
    return {};
  }
  return {Placement::Action::Stub, nullptr};
}

}  // namespace zerlo::wire
