#include "tavrin/delta/block_warmer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/object_store/memory_store.hpp"

namespace tavrin::delta {
namespace {
namespace ZERLO_TEST_FILE {

using object_store::MemoryStore;
using Op = MemoryStore::Op;

// `n` raw blocks of `len` bytes each, stored back to back in one object.
struct Blocks {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<const Storage> storage = std::make_shared<ObjectStoreBackend>("A/data.tv", store);
  ObjectIdentity id = ObjectIdentity::fresh("A/data.tv");
  std::vector<BlockToWarm> list;

  Blocks(uint32_t n, uint64_t len) {
    store->put("A/data.tv", Bytes(std::vector<uint8_t>(n * len, 5)));
    for (uint32_t i = 0; i < n; ++i)
      list.push_back({storage, id, BlockMeta{i, i * len, len, len, {}}, {}});
    store->reset_counts();
  }
};

TEST(BlockWarmerTest, LoadsEveryBlockOnceIntoTheCache) {
  Blocks b(6, 16);
  auto cache = std::make_shared<DeltaCache>(1024, 0);
  {
    BlockWarmer w(cache, b.list, 3);
    EXPECT_EQ(w.blocks(), 6u);
    EXPECT_EQ(w.threads(), 3u);
    w.wait();
  }
  EXPECT_EQ(cache->blocks().weighted_size(), 6u * 16);
  EXPECT_EQ(b.store->count(Op::GetRange), 6u);
  for (const BlockToWarm& x : b.list) cache->get_or_load(*x.storage, x.object, x.meta);
  EXPECT_EQ(b.store->count(Op::GetRange), 6u);
}

// Only the leading blocks that fit the cache together are warmed; never more threads than
// blocks; a cache that keeps nothing, or none, warms nothing.
TEST(BlockWarmerTest, WarmsOnlyWhatFits) {
  Blocks b(6, 16);
  struct Case {
    uint64_t capacity;
    size_t blocks;
  };
  for (const Case c : {Case{1024, 6}, Case{50, 3}, Case{16, 1}, Case{15, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.capacity);
    auto cache = std::make_shared<DeltaCache>(c.capacity, 0);
    BlockWarmer w(cache, b.list, 8);
    EXPECT_EQ(w.blocks(), c.blocks);
    EXPECT_EQ(w.threads(), c.blocks);
  }
  EXPECT_EQ(BlockWarmer(nullptr, b.list, 4).blocks(), 0u);
  EXPECT_GE(BlockWarmer::default_threads(), 1u);
  EXPECT_LE(BlockWarmer::default_threads(), BlockWarmer::kMaxThreads);
}

// A failed load is dropped and not cached: the next load of the block is the caller's own.
TEST(BlockWarmerTest, FailuresAreDroppedAndNotCached) {
  Blocks b(2, 16);
  b.store->set_fault_hook([](Op op, const std::string&) {
    if (op == Op::GetRange) throw error::Error::storage("injected");
  });
  auto cache = std::make_shared<DeltaCache>(1024, 0);
  BlockWarmer(cache, b.list, 2).wait();
  EXPECT_EQ(b.store->count(Op::GetRange), 2u);
  EXPECT_EQ(cache->blocks().weighted_size(), 0u);
  b.store->set_fault_hook({});
  EXPECT_EQ(cache->get_or_load(*b.storage, b.id, b.list[1].meta).size(), 16u);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::delta
