#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tavrin/block.hpp"
#include "tavrin/bytes.hpp"
#include "tavrin/delta/cache.hpp"
#include "tavrin/delta/object_identity.hpp"
#include "tavrin/storage.hpp"

namespace tavrin::delta {

// One block to bring into a DeltaCache: the block `meta` of `object`, stored in `storage`, or,
// when `load` is set, the block that `load` gives (see DeltaCache::get_or_load_with).
struct BlockToWarm {
  std::shared_ptr<const Storage> storage;
  ObjectIdentity object;
  BlockMeta meta;
  std::function<Bytes()> load;
};

// Loads blocks into a DeltaCache in the background, ahead of a reader that will ask the cache
// for them in the order given. Up to `max_threads` threads (at least one, never more than the
// blocks) take the blocks in that order, each through DeltaCache::get_or_load(), so a block
// the reader asks for while it is being loaded is loaded once for both, and a block the
// reader gets to first is loaded by the reader and found cached by the thread.
//
// Warming is only a hint: a failed load is dropped, and since the cache never keeps a failure,
// the reader's own get_or_load() of that block repeats the load and raises its error. Blocks
// are taken only while their raw lengths add up to at most the cache's block capacity, so that
// warming never evicts a warmed block before the reader has used it; the rest is left to the
// reader. The destructor asks the threads to stop before their next block and joins them.
class BlockWarmer {
 public:
  // Warms nothing.
  BlockWarmer() = default;
  // Starts warming `blocks` into `cache` (null warms nothing). Never fails: when no thread can
  // be started the blocks are left to the reader.
  BlockWarmer(std::shared_ptr<DeltaCache> cache, std::vector<BlockToWarm> blocks,
              size_t max_threads);
  ~BlockWarmer();

  BlockWarmer(BlockWarmer&&) noexcept = default;
  BlockWarmer& operator=(BlockWarmer&&) = delete;
  BlockWarmer(const BlockWarmer&) = delete;
  BlockWarmer& operator=(const BlockWarmer&) = delete;

  // Waits until the threads have gone through every block taken. Holds no lock meanwhile.
  void wait();

  // The number of blocks taken for warming (after the capacity cap) and of threads started.
  size_t blocks() const { return work_ ? work_->blocks.size() : 0; }
  size_t threads() const { return threads_.size(); }

  // The number of threads a read may use: hardware_concurrency() (1 when unknown), at most
  // kMaxThreads.
  static size_t default_threads();
  static constexpr size_t kMaxThreads = 8;

 private:
  struct Work {
    std::shared_ptr<DeltaCache> cache;
    std::vector<BlockToWarm> blocks;
    std::atomic<size_t> next{0};
  };
  static void run(std::stop_token stop, Work& work);

  // Declared before the threads, which use it: it outlives them.
  std::unique_ptr<Work> work_;
  std::vector<std::jthread> threads_;
};

}  // namespace tavrin::delta
