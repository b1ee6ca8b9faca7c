#include "zerlo/store/abandoned_files.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/object_names.hpp"
#include "zerlo/array/array_file.hpp"
#include "zerlo/meta/persist.hpp"
#include "zerlo/pruning/io.hpp"

namespace zerlo::store {

namespace {

// The file name of an array file's base object ("data.tv").
std::string base_name() {
  const std::string base = array::array_base_path("a");
  return base.substr(base.rfind('/') + 1);
}

bool is_meta_file_name(std::string_view name) {
  for (const meta::persist::MetaFileCandidate& c : meta::persist::META_FILE_CANDIDATES) {
    if (name == meta::persist::meta_file_name(c.format, c.compression)) return true;
  }
  return false;
}

// Whether `name` is the file name of an object a store writes in its top directory.
bool is_root_object_name(std::string_view name) {
  return name == pruning::PruningStore::kPath || is_meta_file_name(name);
}

// Whether `name` is the file name of an object of an array file in its directory.
bool is_array_object_name(std::string_view name) {
  const std::string base = base_name();
  if (name == base || name == tavrin::stats_path(base)) return true;
  // Only the names a writer gives: the number in plain decimal.
  const uint32_t n = tavrin::sidecar_number(tavrin::object_stem(base), name);
  return n != 0 && tavrin::sidecar_path(base, n) == name;
}

}  // namespace

tavrin::object_store::AbandonedFiles abandoned_at_root() { return {&is_root_object_name, nullptr}; }

tavrin::object_store::AbandonedFiles abandoned_in_array_dir() {
  return {&is_array_object_name, &is_meta_file_name};
}

}  // namespace zerlo::store
