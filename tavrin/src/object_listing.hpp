#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "tavrin/object_names.hpp"

namespace tavrin {

// The sidecars beside the stem of `base_path`, whatever its ending, found and ordered as
// discover_sidecars_store() finds them. A failed listing is Error::Storage.
std::vector<SidecarObject> list_sidecars(const std::shared_ptr<object_store::ObjectStore>& store,
                                         std::string_view base_path);

}  // namespace tavrin
