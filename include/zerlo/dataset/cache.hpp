#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrin/delta/cache.hpp"
#include "zerlo/array/zerlo_array.hpp"
#include "zerlo/config.hpp"

namespace tavrin::object_store {
class ObjectStore;
}  // namespace tavrin::object_store

namespace zerlo::dataset {

// The per-array file handles of one store object: one ZerloArray per array name (names
// compared byte for byte, "_global" included), made on first request and never removed or
// replaced, so every dataset using a name meets one file and one lock, and every file that
// may hold pending changes can be enumerated. Holds the store's one block cache, which every
// handle passes on to its file.
//
// Thread-safe; its locks are leaves, held for in-memory work only.
class ArrayCache {
 public:
  explicit ArrayCache(std::shared_ptr<tavrin::delta::DeltaCache> delta_cache);
  ArrayCache(const ArrayCache&) = delete;
  ArrayCache& operator=(const ArrayCache&) = delete;

  // The handle of `name`, made with `store` and `codec` when the name is new (a handle
  // opens nothing when made). A name already present keeps the handle of its first request,
  // whatever `store` and `codec` say now. Never fails but for memory, never waits on I/O.
  std::shared_ptr<array::ZerloArray> get_or_insert(
      const std::shared_ptr<tavrin::object_store::ObjectStore>& store, std::string_view name,
      Codec codec);

  // The file of every handle whose file is open, in no particular order; handles still
  // unopened (or opening) are passed over.
  std::vector<array::FileHandle> opened_files() const;

  const std::shared_ptr<tavrin::delta::DeltaCache>& delta_cache() const { return delta_cache_; }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Map = std::unordered_map<std::string, std::shared_ptr<array::ZerloArray>, NameHash,
                                 std::equal_to<>>;
  // Names are spread over shards so that lookups of different names rarely share a lock.
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map arrays;
  };
  static constexpr size_t kShards = 64;

  std::shared_ptr<tavrin::delta::DeltaCache> delta_cache_;
  std::array<Shard, kShards> shards_;
};

// A new cache for a new store object, with its own block cache of 256 MiB of decompressed
// blocks and 64 MiB of read slabs.
std::shared_ptr<ArrayCache> default_cache();

}  // namespace zerlo::dataset
