/*
 * Tests DeltaCache against a MemoryStore that counts its Head and GetRange requests, so each test
 * checks both the bytes returned and how many requests produced them. When the second capacity is
 * above zero, the cache has an IoCache of 1 MiB slabs. A block lying wholly inside one slab is cut
 * from that slab after one size query, and any other block is one exact ranged read. Failed loads
 * come back as nested storage errors and are never remembered, and concurrent readers of one block
 * share a single load. BlockBufferPool and HeldBlocks are tested on their own: pooled buffers
 * serve blocks the cache does not keep, and per-thread blocks answer lookups before the cache
 * does.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/delta/cache.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "test_support.hpp"

namespace tavrin::delta {
namespace {
namespace ZERLO_TEST_FILE {

using object_store::MemoryStore;
using testing::error_text;
using Op = MemoryStore::Op;
using tavrin::error::Error;
using Buf = std::vector<uint8_t>;

// Also the slab length these tests rely on: slab k starts at k * kMiB, so slab 2 starts at
// 2'097'152, as LastSlabIsShort checks.
constexpr uint64_t kMiB = 1024 * 1024;

// Deterministic bytes that differ from one offset to the next, so a read from a wrong offset fails
// the comparison. i * 7 alone repeats every 256 bytes, and the i / 1000 term shifts each run of
// 1000. For seed 1: byte 0 is 1, byte 1 is 8, byte 1000 is (1 + 7000 + 1) mod 256 = 90.
Buf pattern(uint64_t n, uint8_t seed) {
  Buf v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 1000);
  return v;
}

// One complete zstd frame at level 3, written into a buffer of ZSTD_compressBound bytes and then
// cut to the length the compressor reports.
Buf zstd_frame(const Buf& raw) {
  Buf out(ZSTD_compressBound(raw.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  out.resize(n);
  return out;
}

// Positional BlockMeta: block id, offset in the object, stored length, raw length and codec.
// Without a codec the stored bytes are the raw bytes, so the two lengths must agree.
BlockMeta block(uint32_t id, uint64_t offset, uint64_t stored, uint64_t raw,
                std::optional<std::string> codec = std::nullopt) {
  return BlockMeta{id, offset, stored, raw, std::move(codec)};
}

// One object in a MemoryStore with its Storage and an opened identity.
struct Object {
  // Shared by the backend below and by the test, which reads the counters and injects faults
  // through it.
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::string path = "A/data.tv";
  // Declared after path and store, so both are set when the backend is built from them.
  ObjectStoreBackend storage{path, store};
  // A new identity for this opening; cache entries are found only under the identity they were
  // loaded with.
  ObjectIdentity id = ObjectIdentity::fresh(path);

  // The counters are reset after the put so that tests count only the requests the cache makes.
  explicit Object(const Buf& bytes) {
    store->put(path, Bytes(bytes));
    store->reset_counts();
  }
  // GetRange covers both slab reads and exact block reads; Head is the size query that only the
  // slab path needs.
  uint64_t reads() const { return store->count(Op::GetRange); }
  uint64_t heads() const { return store->count(Op::Head); }
};

TEST(DeltaCacheTest, WithoutIoCacheEveryBlockIsOneExactRead) {
  const Buf data = pattern(3000, 1);
  Object obj(data);
  // An IoCache capacity of 0 leaves the cache without slabs, as io() returning null shows.
  DeltaCache cache(kMiB, 0);
  EXPECT_EQ(cache.io(), nullptr);
  const Bytes a = cache.get_or_load(obj.storage, obj.id, block(0, 100, 50, 50));
  EXPECT_EQ(a, Bytes::copy_of(std::span(data).subspan(100, 50)));
  const Bytes again = cache.get_or_load(obj.storage, obj.id, block(0, 100, 50, 50));
  EXPECT_EQ(again.data(), a.data());  // a hit shares the cached buffer
  // One GetRange for the first call and none for the hit; no Head, because an exact read does not
  // need the object size.
  EXPECT_EQ(obj.reads(), 1u);
  EXPECT_EQ(obj.heads(), 0u);
}

// Both blocks (10..110 and 110..310) lie in slab 0, so one size query and one slab read serve
// both.
TEST(DeltaCacheTest, BlocksInOneSlabShareOneRead) {
  const Buf data = pattern(2 * kMiB + 5, 2);
  Object obj(data);
  DeltaCache cache(kMiB, 4 * kMiB);
  const Bytes a = cache.get_or_load(obj.storage, obj.id, block(0, 10, 100, 100));
  const Bytes b = cache.get_or_load(obj.storage, obj.id, block(1, 110, 200, 200));
  EXPECT_EQ(a, Bytes::copy_of(std::span(data).subspan(10, 100)));
  EXPECT_EQ(b, Bytes::copy_of(std::span(data).subspan(110, 200)));
  EXPECT_EQ(obj.heads(), 1u);
  EXPECT_EQ(obj.reads(), 1u);
  // Slabs and blocks are counted apart: one slab entry holds the bytes under two block entries.
  EXPECT_EQ(cache.io()->slabs().entry_count(), 1u);
  EXPECT_EQ(cache.blocks().entry_count(), 2u);
  // An uncompressed block is a view of the slab, not a copy.
  const Bytes slab = cache.io()->load_slab(obj.id, obj.storage, 0);
  // Block b starts at offset 110, so its bytes begin 110 bytes into slab 0.
  EXPECT_EQ(b.data(), slab.data() + 110);
}

TEST(DeltaCacheTest, WhichBlocksGoThroughTheSlabs) {
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t stored;
    uint64_t heads;
    uint64_t slabs;
  };
  // Only a block wholly inside one slab uses the slabs. 1'048'000 + 1'000 = 1'049'000 passes the
  // boundary at 1'048'576, so that block is read directly. 0..kMiB ends on the boundary and stays
  // in slab 0. kMiB..kMiB+100 lies in slab 1. A block of kMiB + 1 bytes fits no slab.
  const Case cases[] = {
      {"crossing the first slab boundary", 1'048'000, 1'000, 0, 0},
      {"ending exactly at the boundary", 0, kMiB, 1, 1},
      {"starting at the boundary", kMiB, 100, 1, 1},
      {"longer than a slab", 10, kMiB + 1, 0, 0},
  };
  // 2'500'000 bytes reach into slab 2, so every case lies inside the object.
  const Buf data = pattern(2'500'000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object and cache for each case, so the counts start at zero.
    Object obj(data);
    DeltaCache cache(8 * kMiB, 8 * kMiB);
    const Bytes got =
        cache.get_or_load(obj.storage, obj.id, block(0, c.offset, c.stored, c.stored));
    EXPECT_EQ(got, Bytes::copy_of(std::span(data).subspan(c.offset, c.stored)));
    EXPECT_EQ(obj.heads(), c.heads);
    // One request either way: the slab read or the exact read.
    EXPECT_EQ(obj.reads(), 1u);
    EXPECT_EQ(cache.io()->slabs().entry_count(), c.slabs);
  }
}

TEST(DeltaCacheTest, LastSlabIsShort) {
  const Buf data = pattern(2'500'000, 4);
  Object obj(data);
  IoCache io(8 * kMiB);
  // Slab 2 runs from 2'097'152 to the end of the object, so it holds 2'500'000 - 2'097'152 =
  // 402'848 bytes, not a full MiB.
  const Bytes last = io.load_slab(obj.id, obj.storage, 2);
  EXPECT_EQ(last.size(), 2'500'000u - 2'097'152u);
  EXPECT_EQ(last, Bytes::copy_of(std::span(data).subspan(2'097'152)));
  // A range over three slabs is joined from them.
  const Bytes joined = io.read_range(obj.id, obj.storage, 1000, 2'400'000);
  // The arguments are start and end, not a length: 1000..2'400'000 gives 2'399'000 bytes from
  // slabs 0, 1 and 2.
  EXPECT_EQ(joined, Bytes::copy_of(std::span(data).subspan(1000, 2'399'000)));
  EXPECT_EQ(obj.heads(), 1u);
  // Slab 2 is already held from the load above, so only slabs 0 and 1 are read: 3 reads in all.
  // The size is asked once for both calls.
  EXPECT_EQ(obj.reads(), 3u);
}

TEST(DeltaCacheTest, CompressedBlockIsDecompressedOnce) {
  const Buf raw = pattern(300'000, 5);
  const Buf stored = zstd_frame(raw);
  // 64 bytes of filler before the frame, so the block's offset is not zero.
  Buf file = pattern(64, 9);
  file.insert(file.end(), stored.begin(), stored.end());
  Object obj(file);
  DeltaCache cache(kMiB, kMiB);
  const BlockMeta meta = block(3, 64, stored.size(), raw.size(), "zstd");
  const Bytes a = cache.get_or_load(obj.storage, obj.id, meta);
  const Bytes b = cache.get_or_load(obj.storage, obj.id, meta);
  EXPECT_EQ(a, Bytes(raw));
  // The second call returns the first call's decompressed buffer rather than decoding again.
  EXPECT_EQ(a.data(), b.data());
  // An entry weighs its decompressed length, not the shorter stored length.
  EXPECT_EQ(cache.blocks().weighted_size(), raw.size());
}

TEST(DeltaCacheTest, FailedLoadsAreReportedAndNotCached) {
  const Buf raw = pattern(1000, 6);
  const Buf stored = zstd_frame(raw);
  const std::string n = std::to_string(stored.size());
  struct Case {
    const char* name;
    BlockMeta meta;
    std::string text;
  };
  // Three failure points: a codec name the cache does not know, a raw block whose record gives a
  // different length, and a range one byte past an object of stored.size() bytes.
  const Case cases[] = {
      {"unknown codec", block(0, 0, stored.size(), raw.size(), "gzip"),
       "storage error: cache load failed: codec error: unknown codec: gzip"},
      {"raw block of another length", block(0, 0, 10, 11),
       "storage error: cache load failed: codec error: block 0 holds 10 raw bytes, its record "
       "says 11"},
      {"block beyond the object", block(0, 0, stored.size() + 1, raw.size(), "zstd"),
       "storage error: cache load failed: storage error: invalid range 0.." +
           std::to_string(stored.size() + 1) + " of object A/data.tv of " + n + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object obj(stored);
    DeltaCache cache(kMiB, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(error_text([&] { cache.get_or_load(obj.storage, obj.id, c.meta); }), c.text);
    }
    // Two reads even for the codec failures: the bytes are fetched before the codec rejects them,
    // and no failure is cached.
    EXPECT_EQ(obj.reads(), 2u);  // every attempt loads again
    EXPECT_EQ(cache.blocks().entry_count(), 0u);
  }
}

TEST(DeltaCacheTest, RangesPastTheEndThroughTheSlabs) {
  // 1500 bytes is less than one slab, so slab 0 is short and slab 3 does not exist.
  const Buf data = pattern(1500, 7);
  Object obj(data);
  DeltaCache cache(kMiB, kMiB);
  // 1000..1600 lies inside slab 0's span, so it goes through the slabs; the cache compares it with
  // the 1500-byte size it fetched and reports the overrun itself.
  EXPECT_EQ(error_text([&] { cache.get_or_load(obj.storage, obj.id, block(0, 1000, 600, 600)); }),
            "storage error: cache load failed: storage error: range 1000..1600 reaches past the "
            "end of A/data.tv (1500 bytes)");
  // A block at 3 MiB falls in slab 3, whose start is past the 1500-byte object.
  EXPECT_EQ(
      error_text([&] { cache.get_or_load(obj.storage, obj.id, block(1, 3 * kMiB, 10, 10)); }),
      "storage error: cache load failed: storage error: slab 3 of A/data.tv starts beyond its "
      "end (1500 bytes)");
  EXPECT_EQ(cache.blocks().entry_count(), 0u);
}

TEST(DeltaCacheTest, SizeAndSlabFailuresAreNested) {
  // The object is deleted after the put, so the size query fails with not found.
  Object missing(Buf{});
  missing.store->delete_object(missing.path);
  DeltaCache cache(kMiB, kMiB);
  EXPECT_EQ(
      error_text([&] { cache.get_or_load(missing.storage, missing.id, block(0, 0, 10, 10)); }),
      "storage error: cache load failed: storage error: size fetch failed: storage error: "
      "object not found: A/data.tv");

  // The same cache, but a new store and identity, so nothing from the failed object is reused.
  Object obj(pattern(100, 8));
  // Only the next GetRange fails: the slab read, which comes after the size query has succeeded.
  obj.store->fail_next(Op::GetRange, object_store::Error::generic("connection reset"));
  EXPECT_EQ(error_text([&] { cache.get_or_load(obj.storage, obj.id, block(0, 0, 10, 10)); }),
            "storage error: cache load failed: storage error: io slab load failed: storage "
            "error: connection reset");
  // The retry asks for the slab again, but not for the size.
  EXPECT_EQ(cache.get_or_load(obj.storage, obj.id, block(0, 0, 10, 10)).size(), 10u);
  // The size from the first attempt was kept, so the retry makes no second Head.
  EXPECT_EQ(obj.heads(), 1u);
  // The slab read is made again, because the failed slab was not kept.
  EXPECT_EQ(obj.reads(), 2u);
}

TEST(DeltaCacheTest, ReplacedObjectIsNeverServedFromOldEntries) {
  const Buf old_bytes = pattern(500, 1);
  Object obj(old_bytes);
  DeltaCache cache(kMiB, kMiB);
  const BlockMeta meta = block(0, 0, 100, 100);
  EXPECT_EQ(cache.get_or_load(obj.storage, obj.id, meta),
            Bytes::copy_of(std::span(old_bytes).subspan(0, 100)));

  // Compaction writes a new object under the same path; the layer opened on it has a new
  // identity, so neither the block, the slab nor the size of the old object is used.
  const Buf new_bytes = pattern(300, 2);
  // The put replaces the bytes under the same path: 300 bytes now, where there were 500.
  obj.store->put(obj.path, Bytes(new_bytes));
  const ObjectIdentity reopened = ObjectIdentity::fresh(obj.path);
  EXPECT_FALSE(reopened == obj.id);
  EXPECT_EQ(cache.get_or_load(obj.storage, reopened, meta),
            Bytes::copy_of(std::span(new_bytes).subspan(0, 100)));
  // 250..350 would fit the old 500-byte object. The error names 300 bytes, so the size was fetched
  // again under the new identity.
  EXPECT_EQ(error_text([&] { cache.get_or_load(obj.storage, reopened, block(1, 250, 100, 100)); }),
            "storage error: cache load failed: storage error: range 250..350 reaches past the "
            "end of A/data.tv (300 bytes)");
}

TEST(DeltaCacheTest, ZeroBlockCapacityKeepsNothing) {
  Object obj(pattern(100, 1));
  DeltaCache cache(0, 0);
  // With block capacity 0, nothing is stored, and both calls read the object.
  cache.get_or_load(obj.storage, obj.id, block(0, 0, 10, 10));
  cache.get_or_load(obj.storage, obj.id, block(0, 0, 10, 10));
  EXPECT_EQ(obj.reads(), 2u);
  EXPECT_EQ(cache.blocks().entry_count(), 0u);
}

TEST(DeltaCacheTest, WeightSaturatesAtU32) {
  EXPECT_EQ(buffer_weight(0), 0u);
  EXPECT_EQ(buffer_weight(1000), 1000u);
  // 4'294'967'295 is the largest uint32_t. Weights up to it pass through, and any larger weight is
  // clamped to it.
  EXPECT_EQ(buffer_weight(4'294'967'295ull), 4'294'967'295u);
  EXPECT_EQ(buffer_weight(5'000'000'000ull), 4'294'967'295u);
}

// Blocks every request of the store until `n` threads have arrived, so that the others are
// waiting on the one load in flight.
void gate_requests(MemoryStore& store, std::atomic<int>& arrived, int n, bool fail) {
  // The hook runs on every store request and holds arrived by reference, so it must be cleared
  // before arrived goes out of scope. It waits until all n threads have arrived, then sleeps 100
  // ms so the others can reach the cache and wait on the one load already made.
  store.set_fault_hook([&arrived, n, fail](Op, const std::string&) {
    while (arrived.load() < n) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Throwing here makes the single shared load fail for every waiting reader.
    if (fail) throw object_store::Error::generic("timed out");
  });
}

TEST(DeltaCacheTest, ConcurrentReadersShareOneLoad) {
  constexpr int kThreads = 8;
  const Buf raw = pattern(200'000, 3);
  const Buf stored = zstd_frame(raw);
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    Object obj(stored);
    // No IoCache, so the whole block is one GetRange and the count shows how many loads ran.
    DeltaCache cache(kMiB, 0);
    std::atomic<int> arrived{0};
    gate_requests(*obj.store, arrived, kThreads, fail);
    std::vector<Bytes> got(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // The count rises before the call, so the gate opens only once every thread is on its way
        // into the cache.
        arrived.fetch_add(1);
        try {
          got[i] = cache.get_or_load(obj.storage, obj.id,
                                     block(0, 0, stored.size(), raw.size(), "zstd"));
        } catch (const Error& e) {
          errors[i] = e.display();
        }
      });
    }
    for (auto& t : threads) t.join();
    // Cleared before arrived and obj are destroyed at the end of the iteration, since the hook
    // refers to arrived.
    obj.store->set_fault_hook({});
    // One read in both runs: the waiting readers take the shared load's result, whether bytes or
    // an error, and none retries.
    EXPECT_EQ(obj.reads(), 1u);
    for (int i = 0; i < kThreads; ++i) {
      if (fail) {
        EXPECT_EQ(errors[i], "storage error: cache load failed: storage error: timed out");
      } else {
        // All readers hold the same buffer, not equal copies.
        EXPECT_EQ(got[i].data(), got[0].data());
        EXPECT_EQ(got[i], Bytes(raw));
      }
    }
  }
}

// A block loaded for a reader that does not keep it: the same bytes as a cached load, in a
// pooled buffer that goes back to the pool with the last reference; the cache keeps nothing.
// A block the cache holds is handed out from it.
TEST(DeltaCacheTest, UnkeptBlocksUseThePoolAndStayOutOfTheCache) {
  const Buf raw = pattern(300'000, 5);
  const Buf stored = zstd_frame(raw);
  Object obj(stored);
  DeltaCache cache(kMiB, 0);
  const BlockMeta meta = block(0, 0, stored.size(), raw.size(), "zstd");
  {
    // Decompressed into a pool buffer: the pool has made one buffer, it is in use while a lives,
    // and the block cache holds nothing.
    const std::optional<Bytes> a = cache.load_unkept(obj.storage, obj.id, meta);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, Bytes(raw));
    EXPECT_EQ(cache.buffers().buffers(), 1u);
    EXPECT_EQ(cache.buffers().idle(), 0u);
    EXPECT_EQ(cache.blocks().entry_count(), 0u);
  }
  // The last reference to a went out of scope, so its buffer is idle in the pool again.
  EXPECT_EQ(cache.buffers().idle(), 1u);
  const std::optional<Bytes> again = cache.load_unkept(obj.storage, obj.id, meta);
  // The second load reads the object again (reads 2) but reuses the idle buffer instead of making
  // a second one.
  EXPECT_EQ(cache.buffers().buffers(), 1u);  // the idle buffer again
  EXPECT_EQ(obj.reads(), 2u);

  const Bytes cached = cache.get_or_load(obj.storage, obj.id, meta);
  const std::optional<Bytes> from_cache = cache.load_unkept(obj.storage, obj.id, meta);
  ASSERT_TRUE(from_cache.has_value());
  // Once get_or_load has cached the block, load_unkept returns the cached buffer, and the read
  // count stays at 3.
  EXPECT_EQ(from_cache->data(), cached.data());
  EXPECT_EQ(obj.reads(), 3u);
}

// Blocks that cannot be loaded give none and leave nothing behind; blocks without codec or
// larger than a pooled buffer are loaded into memory of their own.
TEST(DeltaCacheTest, UnkeptLoadsThatFailOrBypassThePool) {
  const Buf raw = pattern(1000, 6);
  const Buf stored = zstd_frame(raw);
  Object obj(stored);
  DeltaCache cache(kMiB, 0);
  // Each of these three loads fails and gives none: the raw length is one short of the frame's
  // 1000 bytes, gzip is an unknown codec, and offset 1 with the full stored length runs one byte
  // past the object.
  EXPECT_FALSE(cache.load_unkept(obj.storage, obj.id, block(0, 0, stored.size(), 999, "zstd")));
  EXPECT_FALSE(cache.load_unkept(obj.storage, obj.id, block(0, 0, stored.size(), 1000, "gzip")));
  EXPECT_FALSE(cache.load_unkept(obj.storage, obj.id, block(0, 1, stored.size(), 1000, "zstd")));
  EXPECT_EQ(cache.blocks().entry_count(), 0u);
  // Every buffer taken for a failed load went back to the pool.
  EXPECT_EQ(cache.buffers().idle(), cache.buffers().buffers());

  // Without a codec, the first 10 stored bytes are returned as they are.
  const std::optional<Bytes> plain = cache.load_unkept(obj.storage, obj.id, block(1, 0, 10, 10));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, Bytes(Buf(stored.begin(), stored.begin() + 10)));

  // One byte more than a pooled buffer holds, so the block is decompressed into its own memory and
  // the other cache's pool makes no buffer.
  const Buf big = pattern(BlockBufferPool::kBufferBytes + 1, 2);
  const Buf big_stored = zstd_frame(big);
  Object large(big_stored);
  DeltaCache other(kMiB, 0);
  const std::optional<Bytes> got = other.load_unkept(
      large.storage, large.id, block(0, 0, big_stored.size(), big.size(), "zstd"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Bytes(big));
  EXPECT_EQ(other.buffers().buffers(), 0u);
}

// The pool never has more than kMaxBuffers buffers out or idle; a buffer shared after the
// pool is gone is still readable and is unmapped when released.
TEST(BlockBufferPoolTest, BoundedAndReused) {
  std::vector<Bytes> shared;
  // Held in an optional so that it can be destroyed while the Bytes in shared still refer to its
  // buffers.
  std::optional<BlockBufferPool> pool(std::in_place);
  for (size_t i = 0; i < BlockBufferPool::kMaxBuffers; ++i) {
    std::optional<BlockBufferPool::Buffer> buffer = pool->acquire();
    ASSERT_TRUE(buffer.has_value()) << i;
    // Each buffer is marked with its index before being shared as a one-byte Bytes, so the check
    // after the pool is gone can tell them apart.
    buffer->span()[0] = static_cast<uint8_t>(i);
    shared.push_back(std::move(*buffer).share(1));
  }
  // All kMaxBuffers are out, so acquire gives none rather than making another.
  EXPECT_FALSE(pool->acquire().has_value());
  EXPECT_EQ(pool->buffers(), BlockBufferPool::kMaxBuffers);
  // Dropping the last reference to a shared buffer returns it to the pool as idle.
  shared.pop_back();
  EXPECT_EQ(pool->idle(), 1u);
  {
    // Taken from the idle buffer, so none is idle while it is held.
    std::optional<BlockBufferPool::Buffer> buffer = pool->acquire();
    ASSERT_TRUE(buffer.has_value());
    EXPECT_EQ(pool->idle(), 0u);
  }  // never shared: straight back
  // A buffer that was acquired and never shared goes back as soon as it is destroyed.
  EXPECT_EQ(pool->idle(), 1u);
  EXPECT_EQ(pool->buffers(), BlockBufferPool::kMaxBuffers);
  pool.reset();
  // After the pool is destroyed, each shared buffer still holds the byte written into it.
  for (size_t i = 0; i < shared.size(); ++i) EXPECT_EQ(shared[i][0], i);
  shared.clear();
}

// Blocks held for a thread answer that thread's lookups, nested scopes included, without a
// request; another thread, and the thread after the scope, go to the cache.
TEST(HeldBlocksTest, AnswerOnlyTheirOwnThread) {
  const Buf raw = pattern(1000, 3);
  Object obj(raw);
  DeltaCache cache(kMiB, 0);
  const BlockMeta meta = block(0, 0, raw.size(), raw.size());
  // Different bytes from the object's, so a lookup answered from the held set can be told apart by
  // its data pointer.
  const Bytes held_bytes(pattern(1000, 4));
  EXPECT_FALSE(HeldBlocks::active());
  {
    HeldBlocks outer;
    // The key is the opened identity and block id 0, the same as meta's id.
    outer.hold(BlockKey{obj.id, 0}, held_bytes);
    // A nested scope holding no blocks of its own; lookups still see the outer scope's block.
    HeldBlocks inner;
    EXPECT_TRUE(HeldBlocks::active());
    EXPECT_EQ(cache.get_or_load(obj.storage, obj.id, meta).data(), held_bytes.data());
    // The loader would throw if it were called, so getting the held bytes shows the lookup never
    // reached it.
    EXPECT_EQ(cache.get_or_load_with(obj.id, 0, [&]() -> Bytes { throw Error::io("unused"); })
                  .data(),
              held_bytes.data());
    EXPECT_EQ(obj.reads(), 0u);
    // A new thread has no held scope, so its lookup goes to the cache and reads the object.
    std::thread([&] {
      EXPECT_FALSE(HeldBlocks::active());
      EXPECT_EQ(cache.get_or_load(obj.storage, obj.id, meta), Bytes(raw));
    }).join();
    // The only read is the other thread's; the held lookups above made none.
    EXPECT_EQ(obj.reads(), 1u);
  }
  EXPECT_FALSE(HeldBlocks::active());
  // Leaving the scopes drops the held block, and the object's own bytes are returned again.
  EXPECT_EQ(HeldBlocks::find(BlockKey{obj.id, 0}), nullptr);
  EXPECT_EQ(cache.get_or_load(obj.storage, obj.id, meta), Bytes(raw));
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::delta
