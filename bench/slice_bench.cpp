// Whole-array slice read of a 4096 x 4096 float64 array in 512 x 512 chunks (64 chunks of
// 2 MiB, four to an 8 MiB zstd block) through ArrayFile::read_array<double> of a file in a
// MemoryStore whose chunks were written into the pending delta, flushed and read back from
// the committed layer after a reopen. Each figure has a baseline measured in the same run:
//   BM_ReadCached        every block already in the DeltaCache  vs  memcpy of the 128 MiB
//                                                                  (into a buffer in memory,
//                                                                  and into a new buffer, as
//                                                                  the read returns one)
//   BM_ReadUncached      a fresh DeltaCache each iteration, so  vs  libzstd decompressing the
//                        every block is loaded and decompressed    same blocks, one thread
//   BM_AssembleInMemory  window assembly of decoded chunks      vs  memcpy of the 128 MiB
//   BM_ReadPendingFirst  the same chunks still in the pending   vs  libzstd decompressing the
//                        delta of a new file, read once             same blocks, one thread
//   BM_ReadPendingAgain  the pending delta read again           vs  memcpy into a new buffer
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bench_ratio.hpp"
#include "tavrin/array.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/delta/cache.hpp"
#include "tavrin/nd_assemble.hpp"
#include "tavrin/object_store/memory_store.hpp"

namespace {

using tavrin::ArrayFile;
using tavrin::ArrayFileOptions;
using tavrin::BlockMeta;
using tavrin::Bytes;
using tavrin::NdArray;
using tavrin::delta::DeltaCache;
using tavrin::nd::Coord;

constexpr uint32_t kN = 4096;
constexpr uint32_t kC = 512;
constexpr uint32_t kGrid = kN / kC;
constexpr size_t kChunkElems = size_t{kC} * kC;
constexpr size_t kChunkBytes = kChunkElems * 8;
constexpr size_t kChunksPerBlock = 4;
constexpr size_t kTotalBytes = size_t{kN} * kN * 8;
constexpr uint64_t kBlockCache = 256u << 20;
constexpr uint64_t kIoCache = 64u << 20;
constexpr const char* kPath = "A/data.tv";

double element(size_t r, size_t c) {
  return std::round(std::sin(double(r * kN + c) * 1e-3) * 1e4) / 100;
}

ArrayFileOptions options(std::shared_ptr<DeltaCache> cache) {
  ArrayFileOptions o;
  o.block_size = kChunksPerBlock * kChunkBytes;
  o.shared_cache = std::move(cache);
  o.codec = std::make_shared<tavrin::codec::ZstdCodec>(3);
  return o;
}

std::shared_ptr<DeltaCache> fresh_cache() {
  return std::make_shared<DeltaCache>(kBlockCache, kIoCache);
}

// A new array file in `store` (a new store when none is given), over `cache`, with the array
// defined and its 64 chunks written into the pending delta.
ArrayFile pending_file(std::shared_ptr<DeltaCache> cache,
                       std::shared_ptr<tavrin::object_store::MemoryStore> store =
                           std::make_shared<tavrin::object_store::MemoryStore>()) {
  ArrayFile file = ArrayFile::create(std::move(store), kPath, options(std::move(cache)));
  file.define_array<double>("A", {"y", "x"}, {kN, kN}, std::vector<uint64_t>{kC, kC},
                            std::nullopt);
  std::vector<double> chunk(kChunkElems);
  for (uint32_t i = 0; i < kGrid; ++i) {
    for (uint32_t j = 0; j < kGrid; ++j) {
      for (size_t r = 0; r < kC; ++r) {
        for (size_t c = 0; c < kC; ++c) chunk[r * kC + c] = element(i * kC + r, j * kC + c);
      }
      file.write_chunk_raw("A", {i, j}, tavrin::array::ArrayElement<double>::encode_chunk(chunk));
    }
  }
  return file;
}

// The array file in its store, written once: the 64 chunks go through the pending delta and
// one flush into a sidecar.
struct BenchStore {
  BenchStore() {
    ArrayFile file = pending_file(fresh_cache(), store);
    file.flush();
  }

  static std::shared_ptr<DeltaCache> fresh_cache() { return ::fresh_cache(); }
  // The file opened anew over `cache`: every read comes from the committed layers.
  ArrayFile open(std::shared_ptr<DeltaCache> cache) const {
    return ArrayFile::open(store, kPath, options(std::move(cache)));
  }

  std::shared_ptr<tavrin::object_store::MemoryStore> store =
      std::make_shared<tavrin::object_store::MemoryStore>();
};

const BenchStore& bench_store() {
  static const BenchStore s;
  return s;
}

// Checks one read against the data written, so that a faster read is never a wrong one.
bool matches(const NdArray<double>& a) {
  if (a.shape() != std::vector<size_t>{kN, kN}) return false;
  for (size_t r = 0; r < kN; r += 97) {
    for (size_t c = 0; c < kN; c += 89) {
      if (a[r * kN + c] != element(r, c)) return false;
    }
  }
  return a[kN * kN - 1] == element(kN - 1, kN - 1);
}

// Reads the whole array of `file` once per iteration, after a first read that is checked and
// leaves every block in the cache.
void read_repeatedly(benchmark::State& state, const ArrayFile& file) {
  if (!matches(file.read_array<double>("A", {}, {}))) {
    state.SkipWithError("read returned wrong data");
    return;
  }
  for (auto _ : state) {
    NdArray<double> a = file.read_array<double>("A", {}, {});
    benchmark::DoNotOptimize(a.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

// Reads the whole array once per iteration from a file made anew by `make()`, untimed, so
// that every block is loaded and decompressed; each read is checked, untimed.
template <typename Make>
void read_fresh_files(benchmark::State& state, Make make) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<ArrayFile> file(make());
    state.ResumeTiming();
    NdArray<double> a = file->read_array<double>("A", {}, {});
    benchmark::DoNotOptimize(a.data());
    state.PauseTiming();
    const bool right = matches(a);
    file.reset();  // the cache's blocks are freed untimed
    a = NdArray<double>();
    state.ResumeTiming();
    if (!right) {
      state.SkipWithError("read returned wrong data");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_ReadCached(benchmark::State& state) {
  read_repeatedly(state, bench_store().open(BenchStore::fresh_cache()));
}
BENCHMARK(BM_ReadCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadUncached(benchmark::State& state) {
  read_fresh_files(state, [] { return bench_store().open(BenchStore::fresh_cache()); });
}
BENCHMARK(BM_ReadUncached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadPendingFirst(benchmark::State& state) {
  read_fresh_files(state, [] { return pending_file(fresh_cache()); });
}
BENCHMARK(BM_ReadPendingFirst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadPendingAgain(benchmark::State& state) {
  read_repeatedly(state, pending_file(fresh_cache()));
}
BENCHMARK(BM_ReadPendingAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AssembleInMemory(benchmark::State& state) {
  std::vector<Coord> listed;
  std::map<Coord, std::vector<double>> chunks;
  for (uint32_t i = 0; i < kGrid; ++i) {
    for (uint32_t j = 0; j < kGrid; ++j) {
      listed.push_back({i, j});
      chunks[{i, j}] = std::vector<double>(kChunkElems, double(i * kGrid + j));
    }
  }
  const std::vector<uint32_t> shape{kN, kN}, cs{kC, kC};
  auto reader = [&](std::span<const uint32_t> c) {
    return chunks.at(Coord(c.begin(), c.end()));  // a fresh vector, as a decode gives
  };
  for (auto _ : state) {
    NdArray<double> a =
        tavrin::nd::assemble_nd<double>(shape, cs, listed, std::nullopt, 0.0, reader);
    benchmark::DoNotOptimize(a.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_AssembleInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: one memcpy of the array's bytes between two buffers already in memory.
void BM_MemcpyBaseline(benchmark::State& state) {
  std::vector<uint8_t> src(kTotalBytes, 1), dst(kTotalBytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kTotalBytes);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: a new buffer of the array's size (with the same huge-page advice as a result),
// then one memcpy into it: the least any read returning fresh memory does.
void BM_MemcpyNewBufferBaseline(benchmark::State& state) {
  std::vector<uint8_t> src(kTotalBytes, 1);
  for (auto _ : state) {
    auto dst = std::make_unique_for_overwrite<uint8_t[]>(kTotalBytes);
    tavrin::nd_detail::advise_huge_pages(dst.get(), kTotalBytes);
    std::memcpy(dst.get(), src.data(), kTotalBytes);
    benchmark::DoNotOptimize(dst.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_MemcpyNewBufferBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: libzstd decompressing every stored block of the file, one thread, one context,
// into one buffer already in memory.
void BM_ZstdBaseline(benchmark::State& state) {
  const ArrayFile file = bench_store().open(nullptr);
  std::vector<Bytes> stored;
  size_t raw_total = 0;
  for (const ArrayFile::Layer& layer : file.layers()) {
    for (const BlockMeta& b : layer.footer().blocks) {
      stored.push_back(layer.storage()->read_range(b.offset, b.offset + b.stored_len));
      raw_total += b.raw_len;
    }
  }
  if (raw_total != kTotalBytes) {
    state.SkipWithError("the blocks do not hold the array");
    return;
  }
  std::vector<uint8_t> raw(kChunksPerBlock * kChunkBytes);
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  for (auto _ : state) {
    for (const Bytes& s : stored) {
      const size_t n = ZSTD_decompressDCtx(ctx, raw.data(), raw.size(), s.data(), s.size());
      benchmark::DoNotOptimize(n);
    }
    benchmark::DoNotOptimize(raw.data());
  }
  ZSTD_freeDCtx(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_ZstdBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return run_with_ratios(argc, argv,
                         {{"BM_ReadCached/real_time", "BM_MemcpyBaseline/real_time"},
                          {"BM_ReadCached/real_time", "BM_MemcpyNewBufferBaseline/real_time"},
                          {"BM_ReadUncached/real_time", "BM_ZstdBaseline/real_time"},
                          {"BM_ReadPendingFirst/iterations:3/real_time",
                           "BM_ZstdBaseline/real_time"},
                          {"BM_ReadPendingAgain/real_time",
                           "BM_MemcpyNewBufferBaseline/real_time"},
                          {"BM_AssembleInMemory/real_time", "BM_MemcpyBaseline/real_time"}});
}
