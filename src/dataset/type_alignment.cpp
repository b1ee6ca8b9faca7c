#include "zerlo/dataset/type_alignment.hpp"

#include <string>

#include "zerlo/error.hpp"
#include "zerlo/logging.hpp"
#include "zerlo/meta/widen.hpp"

namespace zerlo::dataset {

void check_type_alignment(TypeMismatchPolicy policy, std::string_view kind, std::string_view name,
                          std::optional<tavrin::DType> other, const tavrin::DType& incoming) {
  if (!other || meta::widen_dtype(*other, incoming)) return;
  if (policy == TypeMismatchPolicy::Error) {
    throw error::Error::type_mismatch(std::string(name), other->debug(), incoming.debug());
  }
  ZERLO_WARN("zerlo::dataset::view",
             "type mismatch: stored under this dataset's own type, but the merged schema keeps "
             "the first-seen type",
             {"kind", kind}, {"name", name},
             {"existing", logging::Value::display(other->debug())},
             {"new", logging::Value::display(incoming.debug())});
}

}  // namespace zerlo::dataset
