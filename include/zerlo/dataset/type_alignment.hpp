#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavrin/dtype.hpp"
#include "zerlo/config.hpp"

namespace zerlo::dataset {

// A declaration that TypeMismatchPolicy::Warn let through although its type cannot widen
// with the type the other live datasets give the name.
struct TypeMismatchNote {
  std::string kind;  // "array", "attribute" or "array attribute"
  std::string name;
  tavrin::DType existing;
  tavrin::DType incoming;
};

// Judges a declaration of type `incoming` for `name` against `other`, the type the other
// live datasets of the store give it (none when none does); records nothing. Types that
// widen into one another pass, and so does everything under Warn: then the result notes a
// mismatch, for warn_type_mismatch() to report once the declaration is recorded. Under
// TypeMismatchPolicy::Error, types that cannot widen throw Error::TypeMismatch carrying the
// name and both types in their debug forms.
std::optional<TypeMismatchNote> check_type_alignment(TypeMismatchPolicy policy,
                                                     std::string_view kind, std::string_view name,
                                                     std::optional<tavrin::DType> other,
                                                     const tavrin::DType& incoming);

// One WARN event on "zerlo::dataset::view" whose message names `merged`, the type the
// merged schema holds for the name once the declaration is recorded (none: it holds none),
// with the fields kind, name, existing and new.
void warn_type_mismatch(const TypeMismatchNote& note, const std::optional<tavrin::DType>& merged);

}  // namespace zerlo::dataset
