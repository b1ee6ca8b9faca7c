#include "zerlo/dataset/cache.hpp"

#include <mutex>
#include <utility>

namespace zerlo::dataset {
namespace {

constexpr uint64_t kBlockCacheCapacity = 256 * 1024 * 1024;
constexpr uint64_t kIoCacheCapacity = 64 * 1024 * 1024;

}  // namespace

ArrayCache::ArrayCache(std::shared_ptr<tavrin::delta::DeltaCache> delta_cache)
    : delta_cache_(std::move(delta_cache)) {}

std::shared_ptr<array::ZerloArray> ArrayCache::get_or_insert(
    const std::shared_ptr<tavrin::object_store::ObjectStore>& store, std::string_view name,
    Codec codec) {
  const size_t hash = NameHash{}(name);
  Shard& shard = shards_[hash % kShards];
  {
    std::shared_lock<std::shared_mutex> lock(shard.mutex);
    if (auto it = shard.arrays.find(name); it != shard.arrays.end()) return it->second;
  }
  std::unique_lock<std::shared_mutex> lock(shard.mutex);
  if (auto it = shard.arrays.find(name); it != shard.arrays.end()) return it->second;
  auto handle = std::make_shared<array::ZerloArray>(store, std::string(name), codec, delta_cache_);
  shard.arrays.emplace(std::string(name), handle);
  return handle;
}

std::vector<array::FileHandle> ArrayCache::opened_files() const {
  std::vector<array::FileHandle> files;
  for (const Shard& shard : shards_) {
    std::shared_lock<std::shared_mutex> lock(shard.mutex);
    for (const auto& [name, handle] : shard.arrays) {
      if (array::FileHandle file = handle->opened()) files.push_back(std::move(file));
    }
  }
  return files;
}

std::shared_ptr<ArrayCache> default_cache() {
  return std::make_shared<ArrayCache>(
      std::make_shared<tavrin::delta::DeltaCache>(kBlockCacheCapacity, kIoCacheCapacity));
}

}  // namespace zerlo::dataset
