// The pending delta and the block cache, each beside a baseline measured in the same run:
// - appending 512 MiB of float64 chunks (1 MiB each) into a pending delta (zstd level 3, 8 MiB
//   blocks) against libzstd compressing the same bytes in the same blocks on one core;
// - a block cache hit against a mutex-guarded hash map lookup of a shared buffer;
// - a block cache miss (ranged read of a 1 MiB-raw zstd block from an in-memory store,
//   decompression, insertion) against the same read and decompression done directly.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_ratio.hpp"
#include "measurement_pool.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/delta/cache.hpp"
#include "tavrin/delta/mutable.hpp"
#include "tavrin/object_store/memory_store.hpp"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kChunk = kMiB;
constexpr size_t kTotal = 512 * kMiB;
constexpr size_t kBlockSize = 8 * kMiB;

// Chunk i starts at (i × 1 MiB) mod 64 MiB of the pool, so the 512 chunks of kTotal cycle through
// the pool eight times; chunk 64 repeats chunk 0, which lies beyond zstd's window.
std::span<const uint8_t> chunk_at(size_t i) { return pool_chunk(i, kChunk); }

// One float64 array along "t" of kTotal / 8 = 67,108,864 elements in chunks of kChunk / 8 =
// 131,072 elements, so it has exactly 512 chunks, indexed {0} to {511} by the append loop.
tavrin::ArrayMeta array_meta() {
  tavrin::ArrayMeta meta;
  meta.name = "temperature";
  meta.dtype = tavrin::DType(tavrin::DType::Kind::Float64);
  meta.layout.shape = {static_cast<uint32_t>(kTotal / 8)};
  meta.layout.dims = {"t"};
  meta.layout.chunk_shape = {static_cast<uint32_t>(kChunk / 8)};
  return meta;
}

// Each iteration builds a new delta from nothing and appends all 512 chunks, so the timing covers
// compression and packing into blocks.
void BM_DeltaAppendZstd3(benchmark::State& state) {
  pool();
  const auto codec = std::make_shared<tavrin::codec::ZstdCodec>(3);
  uint64_t stored = 0;
  for (auto _ : state) {
    tavrin::delta::Delta<tavrin::delta::DeltaMutable> delta(codec, kBlockSize, 1);
    delta.upsert_array_meta(array_meta());
    for (uint32_t i = 0; i < kTotal / kChunk; ++i)
      delta.write_raw_chunk("temperature", {i}, chunk_at(i));
    // The allocator's offset is read only after flush_block(); stored_fraction is that count over
    // kTotal, from the last iteration.
    delta.allocator().flush_block();
    stored = delta.allocator().offset();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["stored_fraction"] = static_cast<double>(stored) / kTotal;
}
BENCHMARK(BM_DeltaAppendZstd3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The 512 MiB pass in 64 blocks of 8 MiB; off % kPool cycles through the pool's 8 block-aligned
// slices, each compressed 8 times.
void BM_LibZstdLevel3(benchmark::State& state) {
  pool();
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  std::vector<uint8_t> out(ZSTD_compressBound(kBlockSize));
  uint64_t stored = 0;
  for (auto _ : state) {
    // Reset each iteration, so stored_fraction reflects one full pass.
    stored = 0;
    for (size_t off = 0; off < kTotal; off += kBlockSize) {
      const uint8_t* src = pool().data() + off % kPool;
      stored += ZSTD_compressCCtx(ctx, out.data(), out.size(), src, kBlockSize, 3);
    }
    // Keeps the output buffer observed so the compression calls are not optimized away.
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeCCtx(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["stored_fraction"] = static_cast<double>(stored) / kTotal;
}
BENCHMARK(BM_LibZstdLevel3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

using tavrin::BlockMeta;
using tavrin::Bytes;
using tavrin::ObjectStoreBackend;
using tavrin::delta::DeltaCache;
using tavrin::delta::ObjectIdentity;

constexpr size_t kRaw = kMiB;

// One object, "A/data.tv", in an in-memory store, holding a single zstd level-3 block of 1 MiB
// raw; meta describes that block at offset 0, spanning stored.size() bytes.
struct Fixture {
  std::shared_ptr<tavrin::object_store::MemoryStore> store =
      std::make_shared<tavrin::object_store::MemoryStore>();
  ObjectStoreBackend storage{"A/data.tv", store};
  BlockMeta meta;

  Fixture() {
    std::vector<uint8_t> raw(kRaw);
    for (size_t i = 0; i < kRaw / 8; ++i) {
      // A smooth signal rounded to hundredths, for example i = 1000: sin(1) × 1e4 ≈ 8414.7,
      // rounded to 8415, then divided by 100 gives 84.15.
      const double v = std::round(std::sin(i * 1e-3) * 1e4) / 100;
      std::memcpy(raw.data() + i * 8, &v, 8);
    }
    std::vector<uint8_t> stored(ZSTD_compressBound(kRaw));
    // Shrinks the buffer to the compressed length, so the object holds only the stored bytes.
    stored.resize(ZSTD_compress(stored.data(), stored.size(), raw.data(), kRaw, 3));
    store->put("A/data.tv", Bytes::copy_of(stored));
    meta = BlockMeta{0, 0, stored.size(), kRaw, "zstd"};
  }
};

void BM_CacheHit(benchmark::State& state) {
  Fixture f;
  DeltaCache cache(256u << 20, 64u << 20);
  const ObjectIdentity id = ObjectIdentity::fresh("A/data.tv");
  // This untimed load fills the cache, so every timed call with the same identity and block is a
  // hit.
  cache.get_or_load(f.storage, id, f.meta);
  for (auto _ : state) benchmark::DoNotOptimize(cache.get_or_load(f.storage, id, f.meta));
}
BENCHMARK(BM_CacheHit);

// The baseline takes the shared buffer under a lock, as a cache hit returns one; key 7 is always
// present among the 64 entries.
void BM_MapLookupBaseline(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<uint64_t, Bytes> map;
  for (uint64_t k = 0; k < 64; ++k) map.emplace(k, Bytes(std::vector<uint8_t>(16, 1)));
  for (auto _ : state) {
    Bytes hit;
    {
      std::lock_guard lock(mu);
      hit = map.find(7)->second;
    }
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_MapLookupBaseline);

// Every iteration uses a fresh identity, so each call reads the range, decompresses 1 MiB and
// inserts it; the byte rate counts raw bytes.
void BM_CacheMiss(benchmark::State& state) {
  Fixture f;
  DeltaCache cache(256u << 20, 0);
  for (auto _ : state) {
    const ObjectIdentity id = ObjectIdentity::fresh("A/data.tv");  // a new object: a miss
    benchmark::DoNotOptimize(cache.get_or_load(f.storage, id, f.meta));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRaw));
}
BENCHMARK(BM_CacheMiss)->Unit(benchmark::kMicrosecond);

// The same ranged read as the miss, decompressed into a fresh 1 MiB buffer and wrapped in Bytes.
void BM_ReadAndDecompressBaseline(benchmark::State& state) {
  Fixture f;
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  for (auto _ : state) {
    const Bytes stored = f.storage.read_range(0, f.meta.stored_len);
    std::vector<uint8_t> raw(kRaw);
    ZSTD_decompressDCtx(ctx, raw.data(), raw.size(), stored.data(), stored.size());
    benchmark::DoNotOptimize(Bytes(std::move(raw)));
  }
  ZSTD_freeDCtx(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRaw));
}
BENCHMARK(BM_ReadAndDecompressBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

// Each pair reports the first benchmark's time against its baseline's; the names carry the
// suffixes the benchmark library appends for Iterations(3) and UseRealTime.
int main(int argc, char** argv) {
  return run_with_ratios(
      argc, argv,
      {{"BM_DeltaAppendZstd3/iterations:3/real_time", "BM_LibZstdLevel3/iterations:3/real_time"},
       {"BM_CacheHit", "BM_MapLookupBaseline"},
       {"BM_CacheMiss", "BM_ReadAndDecompressBaseline"}});
}
