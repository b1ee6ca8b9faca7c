/*
 * Exercises the array cache, which hands out one shared array handle per name against an in-memory
 * object store. Each test takes a fresh cache from default_cache() and asks it for handles with
 * get_or_insert. The tests check that repeated, differently configured and concurrent requests for
 * a name all return the first handle made for it. Only opening a handle through get() makes it
 * appear in opened_files(), and opened files read blocks through the cache's own delta cache.
 */
#include "zerlo/dataset/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/object_store/memory_store.hpp"

namespace zerlo::dataset {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;

TEST(ArrayCacheTest, OneHandlePerNameWithTheFirstRequestsCodec) {
  auto store = std::make_shared<os::MemoryStore>();
  std::shared_ptr<ArrayCache> cache = default_cache();
  // The first request fixes the handle's codec, so the later Zstd request on another store gets
  // this Lz4 handle back unchanged.
  auto lz4 = cache->get_or_insert(store, "temp", Codec::Lz4);
  auto again = cache->get_or_insert(std::make_shared<os::MemoryStore>(), "temp", Codec::Zstd);
  EXPECT_EQ(again, lz4);
  EXPECT_EQ(again->codec(), Codec::Lz4);
  EXPECT_EQ(again->name(), "temp");
  // Names are bytes: case, "_global" and the empty name are names like any other.
  std::set<array::ZerloArray*> handles;
  for (const char* name : {"temp", "Temp", "_global", "", "a/b"}) {
    handles.insert(cache->get_or_insert(store, name, Codec::Zstd).get());
  }
  // "temp" already exists from above, so this counts its handle plus four new ones, and no two of
  // the five names collapse together.
  EXPECT_EQ(handles.size(), 5u);
  // Making handles opened nothing.
  EXPECT_EQ(store->total_count(), 0u);
}

TEST(ArrayCacheTest, HandlesShareTheStoresBlockCache) {
  auto store = std::make_shared<os::MemoryStore>();
  std::shared_ptr<ArrayCache> cache = default_cache();
  array::FileHandle file = cache->get_or_insert(store, "t", Codec::Zstd)->get();
  EXPECT_EQ(file->read()->cache(), cache->delta_cache());
  // Each call to default_cache() builds a separate cache, so two caches never share a delta cache.
  EXPECT_NE(default_cache()->delta_cache(), cache->delta_cache());
}

TEST(ArrayCacheTest, OpenedFilesSkipsHandlesNotOpen) {
  auto store = std::make_shared<os::MemoryStore>();
  std::shared_ptr<ArrayCache> cache = default_cache();
  EXPECT_TRUE(cache->opened_files().empty());
  array::FileHandle a = cache->get_or_insert(store, "a", Codec::Zstd)->get();
  // This handle is made but never opened, and get_existing() on "absent" finds no file and yields
  // nullptr, so neither appears below.
  cache->get_or_insert(store, "never", Codec::Zstd);
  EXPECT_EQ(cache->get_or_insert(store, "absent", Codec::Zstd)->get_existing(), nullptr);
  array::FileHandle b = cache->get_or_insert(store, "b", Codec::Zstd)->get();
  std::vector<array::FileHandle> files = cache->opened_files();
  std::vector<array::FileHandle> expected = {a, b};
  // opened_files() promises no order, so both lists are sorted before comparing.
  std::sort(files.begin(), files.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
}

TEST(ArrayCacheTest, ConcurrentFirstRequestsMakeOneHandle) {
  auto store = std::make_shared<os::MemoryStore>();
  std::shared_ptr<ArrayCache> cache = default_cache();
  constexpr size_t kThreads = 16;
  // All sixteen threads block on the latch and then race to make the same new name, half asking
  // for Zstd and half for Lz4.
  std::latch start(kThreads);
  std::vector<std::shared_ptr<array::ZerloArray>> got(kThreads);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = cache->get_or_insert(store, "new", i % 2 == 0 ? Codec::Zstd : Codec::Lz4);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& handle : got) EXPECT_EQ(handle, got[0]);
}

// Lookups running while other threads insert (and the table grows) always find the handle
// first made for a name.
TEST(ArrayCacheTest, LookupsDuringGrowthFindTheFirstHandle) {
  auto store = std::make_shared<os::MemoryStore>();
  std::shared_ptr<ArrayCache> cache = default_cache();
  auto first = cache->get_or_insert(store, "first", Codec::Zstd);
  constexpr int kThreads = 4;
  constexpr int kNames = 2000;
  // The extra count is the main thread, so its lookups start together with the inserters.
  std::latch start(kThreads + 1);
  std::vector<std::thread> inserters;
  for (int t = 0; t < kThreads; ++t) {
    inserters.emplace_back([&, t] {
      start.arrive_and_wait();
      // Thread t takes names t, t + 4, t + 8 and so on, so each of the 2000 names is inserted by
      // exactly one thread.
      for (int i = t; i < kNames; i += kThreads) {
        cache->get_or_insert(store, "n" + std::to_string(i), Codec::Zstd);
      }
    });
  }
  start.arrive_and_wait();
  for (int i = 0; i < 20000; ++i) {
    // Asking with Lz4 must still return the Zstd handle made before the threads started.
    ASSERT_EQ(cache->get_or_insert(store, "first", Codec::Lz4), first);
  }
  for (std::thread& t : inserters) t.join();
  std::set<array::ZerloArray*> handles;
  for (int i = 0; i < kNames; ++i) {
    // Every name was first made with Zstd, so this later Lz4 request must not alter the codec.
    auto handle = cache->get_or_insert(store, "n" + std::to_string(i), Codec::Lz4);
    EXPECT_EQ(handle->name(), "n" + std::to_string(i));
    EXPECT_EQ(handle->codec(), Codec::Zstd);
    handles.insert(handle.get());
  }
  EXPECT_EQ(handles.size(), size_t{kNames});
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::dataset
