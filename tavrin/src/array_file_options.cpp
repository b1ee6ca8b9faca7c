/*
 * Chooses the cache an array file reads through: a supplied shared cache wins, both capacities
 * zero give none, and otherwise a new cache is built with those two capacities.
 */
#include "tavrin/array_file_options.hpp"

namespace tavrin {

std::shared_ptr<delta::DeltaCache> resolve_cache(const ArrayFileOptions& options) {
  if (options.shared_cache) return options.shared_cache;
  if (options.block_cache_capacity == 0 && options.io_cache_capacity == 0) return nullptr;
  return std::make_shared<delta::DeltaCache>(options.block_cache_capacity,
                                             options.io_cache_capacity);
}

}  // namespace tavrin
