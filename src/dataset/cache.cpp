/*
 * Keeps one shared array handle per name in an open-addressing hash table whose slots are atomic
 * pointers. Readers load the current table and probe it without a lock. A miss takes the insert
 * mutex, probes the newest table again, builds the entry and publishes it with a release store.
 * Old tables are kept in tables_ and entries are owned by entries_, so a pointer a reader loaded
 * stays valid while the cache lives.
 */
#include "zerlo/dataset/cache.hpp"

#include <functional>
#include <utility>

namespace zerlo::dataset {
namespace {

constexpr uint64_t kBlockCacheCapacity = 256 * 1024 * 1024;
constexpr uint64_t kIoCacheCapacity = 64 * 1024 * 1024;
constexpr size_t kInitialSlots = 64;

size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

// Capacity must be a power of two, because mask is capacity - 1 and probing ANDs the index with
// it; for example, 64 slots give mask 63.
ArrayCache::Table::Table(size_t capacity)
    : mask(capacity - 1), slots(std::make_unique<std::atomic<const Entry*>[]>(capacity)) {}

const ArrayCache::Entry* ArrayCache::Table::find(std::string_view name, size_t hash) const {
  // Linear probing always ends, because growth keeps each table at most half full, so an empty
  // slot is always reached.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Entry* entry = slots[i].load(std::memory_order_acquire);
    if (entry == nullptr) return nullptr;
    if (entry->hash == hash && entry->name == name) return entry;
  }
}

void ArrayCache::Table::insert(const Entry* entry) {
  size_t i = entry->hash & mask;
  while (slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & mask;
  slots[i].store(entry, std::memory_order_release);
}

ArrayCache::ArrayCache(std::shared_ptr<tavrin::delta::DeltaCache> delta_cache,
                       array::OpenPolicy policy)
    : delta_cache_(std::move(delta_cache)),
      policy_(std::make_shared<const array::OpenPolicy>(std::move(policy))) {
  tables_.push_back(std::make_unique<Table>(kInitialSlots));
  table_.store(tables_.back().get(), std::memory_order_release);
}

std::shared_ptr<array::ZerloArray> ArrayCache::get_or_insert(
    const std::shared_ptr<tavrin::object_store::ObjectStore>& store, std::string_view name,
    Codec codec) {
  const size_t hash = hash_of(name);
  // The fast path takes no mutex: the acquire load pairs with the release store of table_, so
  // every entry inserted into the loaded table is seen complete.
  if (const Entry* found = table_.load(std::memory_order_acquire)->find(name, hash)) {
    return found->handle;
  }
  std::lock_guard<std::mutex> lock(insert_mutex_);
  Table* table = tables_.back().get();
  if (const Entry* found = table->find(name, hash)) return found->handle;
  auto entry = std::make_unique<const Entry>(Entry{
      std::string(name), hash,
      std::make_shared<array::ZerloArray>(store, std::string(name), codec, delta_cache_, policy_)});
  // Room first: once an entry is in a table, keeping it can no longer fail.
  if (entries_.size() == entries_.capacity()) entries_.reserve(2 * entries_.capacity() + 8);
  if (tables_.size() == tables_.capacity()) tables_.reserve(2 * tables_.capacity() + 4);
  // Grow before the table passes half full; readers keep using the old one meanwhile.
  if (2 * (entries_.size() + 1) > table->mask + 1) {
    // Example: with 64 slots, adding a 33rd entry gives 66 > 64, so a 128-slot table is built
    // holding all 32 old entries plus the new one.
    auto grown = std::make_unique<Table>(2 * (table->mask + 1));
    for (const auto& e : entries_) grown->insert(e.get());
    tables_.push_back(std::move(grown));
    table = tables_.back().get();
    table->insert(entry.get());
    table_.store(table, std::memory_order_release);
  } else {
    table->insert(entry.get());
  }
  entries_.push_back(std::move(entry));
  return entries_.back()->handle;
}

std::vector<array::FileHandle> ArrayCache::opened_files() const {
  std::vector<array::FileHandle> files;
  std::lock_guard<std::mutex> lock(insert_mutex_);
  for (const auto& entry : entries_) {
    if (array::FileHandle file = entry->handle->opened()) files.push_back(std::move(file));
  }
  return files;
}

std::shared_ptr<ArrayCache> default_cache(array::OpenPolicy policy) {
  return std::make_shared<ArrayCache>(
      std::make_shared<tavrin::delta::DeltaCache>(kBlockCacheCapacity, kIoCacheCapacity),
      std::move(policy));
}

}  // namespace zerlo::dataset
