// Background loads of blocks into the block cache.

#include "tavrin/delta/block_warmer.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <utility>

#include "tavrin/thread_start.hpp"

namespace tavrin::delta {

BlockWarmer::BlockWarmer(std::shared_ptr<DeltaCache> cache, std::vector<BlockToWarm> blocks,
                         size_t max_threads) {
  if (!cache || blocks.empty()) return;
  // Keep the longest prefix that fits the cache whole.
  const uint64_t capacity = cache->blocks().max_weight();
  uint64_t total = 0;
  size_t fit = 0;
  for (; fit < blocks.size(); ++fit) {
    const uint64_t weight = buffer_weight(blocks[fit].meta.raw_len);
    if (weight > capacity - total) break;
    total += weight;
  }
  if (fit == 0) return;
  blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(fit), blocks.end());

  try {
    work_ = std::make_unique<Work>();
    work_->cache = std::move(cache);
    work_->blocks = std::move(blocks);
    const size_t n = std::min(std::max<size_t>(max_threads, 1), work_->blocks.size());
    threads_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      threads_.push_back(
          threads::start_jthread([work = work_.get()](std::stop_token stop) { run(stop, *work); }));
    }
  } catch (const std::bad_alloc&) {
    // Fewer threads (or none): the reader loads what they do not.
  } catch (const std::system_error&) {
  }
}

BlockWarmer::~BlockWarmer() {
  for (std::jthread& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

void BlockWarmer::wait() {
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

size_t BlockWarmer::default_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<size_t>(hw, 1, kMaxThreads);
}

void BlockWarmer::run(std::stop_token stop, Work& work) {
  while (!stop.stop_requested()) {
    const size_t i = work.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= work.blocks.size()) return;
    const BlockToWarm& b = work.blocks[i];
    try {
      // The value is dropped at once: the cache keeps its own reference.
      if (b.load) {
        (void)work.cache->get_or_load_with(b.object, b.meta.block_id, b.load);
      } else {
        (void)work.cache->get_or_load(*b.storage, b.object, b.meta);
      }
    } catch (...) {
      // The reader's own load of this block raises the error.
    }
  }
}

}  // namespace tavrin::delta
