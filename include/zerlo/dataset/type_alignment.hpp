#pragma once

#include <optional>
#include <string_view>

#include "tavrin/dtype.hpp"
#include "zerlo/config.hpp"

namespace zerlo::dataset {

// Judges a declaration of type `incoming` for `name` against `other`, the type the other
// live datasets of the store give it (none when none does); records nothing. Types that
// widen into one another pass. Types that cannot: under TypeMismatchPolicy::Error,
// Error::TypeMismatch carrying the name and both types in their debug forms; under Warn, one
// WARN event on "zerlo::dataset::view" with the fields kind, name, existing and new, and
// the declaration passes. `kind` is "array", "attribute" or "array attribute".
void check_type_alignment(TypeMismatchPolicy policy, std::string_view kind, std::string_view name,
                          std::optional<tavrin::DType> other, const tavrin::DType& incoming);

}  // namespace zerlo::dataset
