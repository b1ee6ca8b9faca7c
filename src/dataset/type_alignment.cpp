/*
 * Decides what happens when an incoming type differs from the type recorded elsewhere for the same
 * name. Nothing happens when no type is recorded or meta::widen_dtype accepts the pair. Under the
 * Error policy it throws; otherwise it returns a note that the caller logs later through
 * warn_type_mismatch.
 */
#include "zerlo/dataset/type_alignment.hpp"

#include <string>

#include "zerlo/error.hpp"
#include "zerlo/logging.hpp"
#include "zerlo/meta/widen.hpp"

namespace zerlo::dataset {

std::optional<TypeMismatchNote> check_type_alignment(TypeMismatchPolicy policy,
                                                     std::string_view kind, std::string_view name,
                                                     std::optional<tavrin::DType> other,
                                                     const tavrin::DType& incoming) {
  if (!other || meta::widen_dtype(*other, incoming)) return std::nullopt;
  if (policy == TypeMismatchPolicy::Error) {
    throw error::Error::type_mismatch(std::string(name), other->debug(), incoming.debug());
  }
  // other is moved into the note; it is a by-value parameter, so the caller's optional is left
  // untouched.
  return TypeMismatchNote{std::string(kind), std::string(name), std::move(*other), incoming};
}

void warn_type_mismatch(const TypeMismatchNote& note, const std::optional<tavrin::DType>& merged) {
  const std::string message =
      "type mismatch: stored under this dataset's own type; the merged schema holds " +
      (merged ? merged->debug() : std::string("no type"));
  ZERLO_WARN("zerlo::dataset::view", message, {"kind", note.kind}, {"name", note.name},
             {"existing", logging::Value::display(note.existing.debug())},
             {"new", logging::Value::display(note.incoming.debug())});
}

}  // namespace zerlo::dataset
