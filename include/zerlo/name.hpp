#pragma once

#include <string_view>

namespace zerlo {

// The array name under which a dataset's own attributes are stored. validate_name refuses it
// (and every other name beginning with '_'), so no caller-defined array can take it.
inline constexpr std::string_view kGlobalArrayName = "_global";

// Accepts every name except the empty one, one beginning with '_', one containing '/', and
// exactly "." or "..". Throws Error::InvalidName carrying the whole name otherwise.
void validate_name(std::string_view name);

}  // namespace zerlo
