#include "zerlo/name.hpp"

#include <string>

#include "zerlo/error.hpp"

namespace zerlo {

void validate_name(std::string_view name) {
  if (name.empty() || name.front() == '_' || name.find('/') != std::string_view::npos ||
      name == "." || name == "..") {
    throw error::Error::invalid_name(std::string(name));
  }
}

}  // namespace zerlo
