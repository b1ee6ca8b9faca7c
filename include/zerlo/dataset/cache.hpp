#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/delta/cache.hpp"
#include "tavrin/fork_reset.hpp"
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
// handle passes on to its file, and the store's policy for opening its files.
//
// Thread-safe. A lookup of a name already present takes no lock and writes nothing shared
// with lookups of other names; the lock of insertions is a leaf, held for in-memory work.
class ArrayCache {
 public:
  explicit ArrayCache(std::shared_ptr<tavrin::delta::DeltaCache> delta_cache,
                      array::OpenPolicy policy = {});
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
  struct Entry {
    std::string name;
    size_t hash;
    std::shared_ptr<array::ZerloArray> handle;
  };
  // Open addressing over a power-of-two number of slots, at most half of them used. Slots
  // are only ever filled, so a reader needs no lock: it sees an entry whole or not at all.
  struct Table {
    explicit Table(size_t capacity);
    const Entry* find(std::string_view name, size_t hash) const;
    void insert(const Entry* entry);

    size_t mask;
    std::unique_ptr<std::atomic<const Entry*>[]> slots;
  };

  std::shared_ptr<tavrin::delta::DeltaCache> delta_cache_;
  std::shared_ptr<const array::OpenPolicy> policy_;
  // The table lookups read. A grown table replaces it; the tables it replaced stay (in
  // tables_) for readers still in them, as long as the cache lives.
  std::atomic<const Table*> table_;
  // Serialises insertions; guards entries_ and tables_.
  mutable std::mutex insert_mutex_;
  std::vector<std::unique_ptr<const Entry>> entries_;
  tavrin::ForkReset fork_reset_{[this] { std::construct_at(&insert_mutex_); }};
  std::vector<std::unique_ptr<Table>> tables_;
};

// A new cache for a new store object, with its own block cache of 256 MiB of decompressed
// blocks and 64 MiB of read slabs, its files opened by `policy`.
std::shared_ptr<ArrayCache> default_cache(array::OpenPolicy policy = {});

}  // namespace zerlo::dataset
