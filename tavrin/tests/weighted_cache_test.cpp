/*
 * Tests a cache from string keys to shared strings, weighed by string length and bounded by a
 * capacity, which evicts the least recently used entries. get_or_load runs its loader only on a
 * miss and keeps the result only when it succeeds and fits. For the concurrency cases,
 * run_together starts threads on one key, and each loader calls wait_for_all, so all callers are
 * inside get_or_load while a single load is still running. share_one_failure then gathers the
 * exception each caller caught, so the two failure tests can compare copies against one shared
 * object.
 */
#include "tavrin/delta/weighted_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/error.hpp"

namespace tavrin::delta {
namespace {
namespace ZERLO_TEST_FILE {

using Bytes = std::shared_ptr<const std::string>;
using Cache = WeightedCache<std::string, Bytes>;

Cache::Weigher by_length() {
  // Weight is the string length, so the capacities in these tests count characters.
  return [](const Bytes& b) { return static_cast<uint32_t>(b->size()); };
}

Bytes bytes(size_t n, char c = 'x') { return std::make_shared<const std::string>(n, c); }

TEST(WeightedCacheTest, HitSharesTheLoadedValue) {
  Cache cache(100, by_length());
  int loads = 0;
  const Bytes first = cache.get_or_load("a", [&] {
    ++loads;
    return bytes(10);
  });
  // A hit returns the kept pointer; this loader, which would give different bytes, never runs.
  const Bytes second = cache.get_or_load("a", [&]() -> Bytes {
    ++loads;
    return bytes(10, 'y');
  });
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*second, std::string(10, 'x'));
  EXPECT_EQ(cache.weighted_size(), 10u);
  EXPECT_EQ(cache.entry_count(), 1u);
}

TEST(WeightedCacheTest, EvictsLeastRecentlyUsedToStayWithinWeight) {
  Cache cache(10, by_length());
  cache.get_or_load("a", [] { return bytes(4); });
  cache.get_or_load("b", [] { return bytes(4); });
  // get counts as a use, so it changes which entry is least recent.
  ASSERT_TRUE(cache.get("a"));  // "b" is now the least recently used
  // 4+4+4=12 exceeds 10, so one entry of weight 4 must go: b, leaving 8.
  cache.get_or_load("c", [] { return bytes(4); });
  EXPECT_TRUE(cache.get("a"));
  EXPECT_FALSE(cache.get("b"));
  EXPECT_TRUE(cache.get("c"));
  EXPECT_EQ(cache.weighted_size(), 8u);
}

TEST(WeightedCacheTest, CapacityLimits) {
  struct Case {
    uint64_t capacity;
    size_t value_size;
    bool kept;
  };
  // A value heavier than the capacity is not kept, and at capacity 0 even a value of weight 0 is
  // not kept, while at capacity 5 it is.
  const Case cases[] = {{0, 0, false}, {0, 5, false}, {5, 6, false}, {5, 5, true}, {5, 0, true}};
  for (const auto& c : cases) {
    Cache cache(c.capacity, by_length());
    const Bytes v = cache.get_or_load("k", [&] { return bytes(c.value_size); });
    EXPECT_EQ(v->size(), c.value_size);  // the caller always gets the value
    EXPECT_EQ(cache.get("k").has_value(), c.kept) << c.capacity << " " << c.value_size;
    EXPECT_LE(cache.weighted_size(), c.capacity);
  }
}

TEST(WeightedCacheTest, WithoutWeigherCountsEntries) {
  // With no weigher, capacity 2 holds two entries, so each entry counts as one.
  WeightedCache<int, uint64_t> cache(2);
  // Keys 0 to 4 load in order; only the last two loaded stay.
  for (int k = 0; k < 5; ++k) cache.get_or_load(k, [k] { return uint64_t(k) * 1000; });
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_EQ(cache.get(4), std::optional<uint64_t>(4000));
  EXPECT_EQ(cache.get(3), std::optional<uint64_t>(3000));
  EXPECT_FALSE(cache.get(2));
}

TEST(WeightedCacheTest, FailedLoadIsNotKept) {
  Cache cache(100, by_length());
  int loads = 0;
  EXPECT_THROW(cache.get_or_load("a",
                                 [&]() -> Bytes {
                                   ++loads;
                                   throw std::runtime_error("boom");
                                 }),
               std::runtime_error);
  // A throwing loader leaves no entry, so the next call loads again and loads reaches 2.
  EXPECT_FALSE(cache.get("a"));
  EXPECT_EQ(cache.entry_count(), 0u);
  const Bytes v = cache.get_or_load("a", [&] {
    ++loads;
    return bytes(3);
  });
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(*v, "xxx");
}

TEST(WeightedCacheTest, LoaderRunsWithoutTheLock) {
  Cache cache(100, by_length());
  // A loader that uses the same cache for other keys would deadlock under the cache's lock.
  const Bytes outer = cache.get_or_load("outer", [&] {
    // The inner entry is kept and can be read before the outer load returns; both end up counted.
    const Bytes inner = cache.get_or_load("inner", [] { return bytes(2, 'i'); });
    EXPECT_TRUE(cache.get("inner"));
    return std::make_shared<const std::string>(*inner + "o");
  });
  EXPECT_EQ(*outer, "iio");
  EXPECT_EQ(cache.entry_count(), 2u);
}

// Starts `n` threads that all ask for one key; the loader waits until every thread has
// arrived (and a moment longer, so that the others are waiting on the load) before it ends.
template <typename Body>
void run_together(int n, std::atomic<int>& arrived, Body body) {
  std::vector<std::thread> threads;
  // Each thread gets its own i by value; body and arrived are taken by reference, and they outlive
  // the joins.
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { body(i); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(arrived.load(), n);
}

void wait_for_all(std::atomic<int>& arrived, int n) {
  while (arrived.load() < n) std::this_thread::yield();
  // The pause gives threads that have counted themselves time to reach get_or_load and wait on the
  // running load.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(WeightedCacheTest, ConcurrentCallersShareOneLoad) {
  constexpr int kThreads = 8;
  Cache cache(100, by_length());
  std::atomic<int> arrived{0};
  std::atomic<int> loads{0};
  std::vector<Bytes> got(kThreads);
  run_together(kThreads, arrived, [&](int i) {
    arrived.fetch_add(1);
    // Only one loader runs; the other callers wait for it and get the same pointer.
    got[i] = cache.get_or_load("k", [&] {
      loads.fetch_add(1);
      wait_for_all(arrived, kThreads);
      return bytes(7);
    });
  });
  EXPECT_EQ(loads.load(), 1);
  for (const Bytes& b : got) EXPECT_EQ(b.get(), got[0].get());
}

// Runs `kThreads` callers of one key whose one load throws what `fail()` throws; gives the
// exception each caller caught.
template <typename Exception, typename Fail>
std::vector<std::exception_ptr> share_one_failure(int threads, Fail fail) {
  Cache cache(100, by_length());
  std::atomic<int> arrived{0};
  std::atomic<int> loads{0};
  std::vector<std::exception_ptr> caught(threads);
  run_together(threads, arrived, [&](int i) {
    arrived.fetch_add(1);
    try {
      cache.get_or_load("k", [&]() -> Bytes {
        loads.fetch_add(1);
        wait_for_all(arrived, threads);
        fail();
        // Never reached because fail throws; it gives the lambda its Bytes return type.
        return nullptr;
      });
    } catch (const Exception&) {
      caught[i] = std::current_exception();
    }
  });
  EXPECT_EQ(loads.load(), 1);
  // A failed load leaves no entry behind.
  EXPECT_EQ(cache.entry_count(), 0u);
  return caught;
}

TEST(WeightedCacheTest, ConcurrentCallersEachThrowTheirOwnCopyOfOneError) {
  constexpr int kThreads = 8;
  const std::vector<std::exception_ptr> caught = share_one_failure<error::Error>(
      kThreads, [] { throw error::Error::io("load failed", 5); });
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(caught[i]);
    try {
      std::rethrow_exception(caught[i]);
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Error::Kind::Io);
      EXPECT_EQ(e.text(), "load failed");
      EXPECT_EQ(e.os_errno(), 5);
      // Compared with a freshly built error of the same text and errno, so the copies keep the
      // display text.
      EXPECT_EQ(std::string(e.what()), error::Error::io("load failed", 5).what());
    }
    // exception_ptr equality compares the objects pointed to, so distinct pointers mean distinct
    // copies.
    for (int j = 0; j < i; ++j) EXPECT_FALSE(caught[i] == caught[j]);  // distinct objects
  }
}

TEST(WeightedCacheTest, ConcurrentCallersShareOneFailure) {
#if defined(__SANITIZE_THREAD__)
  // Threads sharing one exception object is what the thread sanitizer cannot follow.
  GTEST_SKIP() << "a shared exception object is reported by the thread sanitizer";
#endif
  constexpr int kThreads = 8;
  const std::vector<std::exception_ptr> caught = share_one_failure<std::runtime_error>(
      kThreads, [] { throw std::runtime_error("load failed"); });
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(caught[i]);
    try {
      std::rethrow_exception(caught[i]);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "load failed");
    }
    // Every caller holds the exception the one loader threw, not a copy.
    EXPECT_TRUE(caught[i] == caught[0]);  // the very same exception object
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::delta
