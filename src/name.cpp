#include "zerlo/name.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "zerlo/error.hpp"

namespace zerlo {

namespace {

// The objects a store keeps at its root: every metadata file name of every format and
// compression, and the pruning index.
constexpr std::array<std::string_view, 7> kRootObjects = {
    "zerlo.json",        "zerlo.json.zst",    "zerlo.json.lz4", "zerlo.msgpack",
    "zerlo.msgpack.zst", "zerlo.msgpack.lz4", "pruning.idx",
};

// Local stores write each object through a temporary file of a name with this prefix, and
// refuse every path segment that starts with it.
constexpr std::string_view kTempPrefix = ".tavrin-tmp-";

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

}  // namespace

void validate_name(std::string_view name) {
  if (name.empty() || name.front() == '_' || name.find('/') != std::string_view::npos ||
      name == "." || name == "..") {
    throw error::Error::invalid_name(std::string(name));
  }
}

void validate_array_name(std::string_view name) {
  validate_name(name);
  if (name.size() > kMaxArrayNameBytes || std::any_of(name.begin(), name.end(), is_control) ||
      name.starts_with(kTempPrefix) ||
      std::find(kRootObjects.begin(), kRootObjects.end(), name) != kRootObjects.end()) {
    throw error::Error::invalid_name(std::string(name));
  }
}

}  // namespace zerlo
