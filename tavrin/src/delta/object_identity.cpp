/*
 * Builds identities that pair a shared immutable copy of the path with a generation from one
 * process-wide counter starting at 1.
 */
#include "tavrin/delta/object_identity.hpp"

#include <atomic>

namespace tavrin::delta {

ObjectIdentity ObjectIdentity::fresh(std::string path) {
  static std::atomic<uint64_t> next_generation{1};
  const uint64_t generation = next_generation.fetch_add(1, std::memory_order_relaxed);
  return ObjectIdentity(std::make_shared<const std::string>(std::move(path)), generation);
}

}  // namespace tavrin::delta
