// The cost per chunk as arrays hold more chunks: float32 arrays in chunks of 16 x 16 (1 KiB),
// of 512 x 512 (1,024 chunks), 1024 x 1024 (4,096), 2048 x 2048 (16,384) and 4096 x 4096
// (65,536), in blocks of 256 KiB so that at every size nearly all chunks lie in stored blocks;
// and the 4096 x 4096 array in chunks of 16 x 16 and of 512 x 512 (64 chunks) with the
// store's 8 MiB blocks. Files have the store's other options (zstd level 3, a shared block
// cache of 256 MiB) and live in a MemoryStore:
//   BM_Write        write_array of the whole array into a fresh file
//   BM_ReadPending  read_array of the whole array from the pending delta
//   BM_ReadFlushed  read_array of the whole array after a flush and a reopen, blocks cached
// Ratios, each between figures of this run: the time per chunk at 1,024 chunks divided by the
// time per chunk at each larger count (at least 0.67 when the per-chunk cost grows by at most
// 1.5x), and the time of the 4096 x 4096 array in 64 chunks divided by its time in 65,536
// (at least 0.25 when the finest grid costs at most 4x the coarsest).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_ratio.hpp"
#include "measurement_pool.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/delta/cache.hpp"
#include "tavrin/object_store/memory_store.hpp"

namespace {

using tavrin::ArrayFile;
using tavrin::ArrayFileOptions;

constexpr size_t kSide = 4096;  // the largest array's
constexpr size_t kBytes = kSide * kSide * sizeof(float);
constexpr const char* kPath = "A/data.tv";
// (array side, chunk side, block size in KiB)
const std::vector<std::vector<int64_t>> kCases = {{512, 16, 256},   {1024, 16, 256},
                                                  {2048, 16, 256},  {4096, 16, 256},
                                                  {4096, 16, 8192}, {4096, 512, 8192}};

// The array's elements: the measurement pool's values as float32.
const std::vector<uint8_t>& array_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out(kBytes);
    const std::vector<uint8_t>& p = pool();
    for (size_t i = 0; i < kSide * kSide; ++i) {
      double d;
      std::memcpy(&d, p.data() + (i * 8) % kPool, 8);
      const auto f = static_cast<float>(d);
      std::memcpy(out.data() + i * 4, &f, 4);
    }
    return out;
  }();
  return bytes;
}

ArrayFileOptions options(std::shared_ptr<tavrin::delta::DeltaCache> cache,
                         const benchmark::State& state) {
  ArrayFileOptions o;
  o.block_size = static_cast<uint64_t>(state.range(2)) << 10;
  o.codec = std::make_shared<tavrin::codec::ZstdCodec>(3);
  o.shared_cache = std::move(cache);
  return o;
}

std::shared_ptr<tavrin::delta::DeltaCache> new_cache() {
  return std::make_shared<tavrin::delta::DeltaCache>(256u << 20, 64u << 20);
}

tavrin::nd::Block<float> whole(size_t side) {
  return tavrin::nd::Block<float>::contiguous(
      std::span(array_bytes()).first(side * side * sizeof(float)), {side, side});
}

uint64_t side_of(const benchmark::State& state) { return static_cast<uint64_t>(state.range(0)); }
uint64_t chunk_of(const benchmark::State& state) { return static_cast<uint64_t>(state.range(1)); }

// A file holding the array of the state's case, still pending.
std::unique_ptr<ArrayFile> written(const std::shared_ptr<tavrin::object_store::MemoryStore>& store,
                                   const std::shared_ptr<tavrin::delta::DeltaCache>& cache,
                                   const benchmark::State& state) {
  auto file = std::make_unique<ArrayFile>(ArrayFile::create(store, kPath, options(cache, state)));
  const uint64_t n = side_of(state), c = chunk_of(state);
  file->define_array<float>("ds", {"y", "x"}, {n, n}, std::vector<uint64_t>{c, c}, std::nullopt);
  file->write_array<float>("ds", {0, 0}, whole(n));
  return file;
}

double chunks_of(int64_t side, int64_t chunk) {
  return static_cast<double>((side / chunk) * (side / chunk));
}

void set_counters(benchmark::State& state) {
  const double chunks = chunks_of(state.range(0), state.range(1));
  state.counters["chunks"] = chunks;
  state.counters["per_chunk"] = benchmark::Counter(
      chunks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * side_of(state) * side_of(state) * 4));
}

void BM_Write(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto store = std::make_shared<tavrin::object_store::MemoryStore>();
    auto file =
        std::make_unique<ArrayFile>(ArrayFile::create(store, kPath, options(new_cache(), state)));
    const uint64_t n = side_of(state), c = chunk_of(state);
    file->define_array<float>("ds", {"y", "x"}, {n, n}, std::vector<uint64_t>{c, c},
                              std::nullopt);
    state.ResumeTiming();
    file->write_array<float>("ds", {0, 0}, whole(n));
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
  set_counters(state);
}

void BM_ReadPending(benchmark::State& state) {
  const auto store = std::make_shared<tavrin::object_store::MemoryStore>();
  const auto file = written(store, new_cache(), state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(file->read_array<float>("ds", {}, {}));
  }
  set_counters(state);
}

void BM_ReadFlushed(benchmark::State& state) {
  const auto store = std::make_shared<tavrin::object_store::MemoryStore>();
  const auto cache = new_cache();
  written(store, cache, state)->flush();
  const ArrayFile file = ArrayFile::open(store, kPath, options(cache, state));
  benchmark::DoNotOptimize(file.read_array<float>("ds", {}, {}));  // blocks into the cache
  for (auto _ : state) {
    benchmark::DoNotOptimize(file.read_array<float>("ds", {}, {}));
  }
  set_counters(state);
}

// Every case, each run for about as many elements as three runs of the largest array.
void register_all() {
  for (const auto& [name, bench] : {std::pair{"BM_Write", &BM_Write},
                                    std::pair{"BM_ReadPending", &BM_ReadPending},
                                    std::pair{"BM_ReadFlushed", &BM_ReadFlushed}}) {
    for (const std::vector<int64_t>& c : kCases) {
      const auto runs = static_cast<benchmark::IterationCount>(
          std::min<int64_t>(100, 3 * (4096 / c[0]) * (4096 / c[0])));
      benchmark::RegisterBenchmark(name, bench)
          ->Args(c)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(std::max<benchmark::IterationCount>(runs, 3))
          ->UseRealTime();
    }
  }
}

// Prints, after the runs, the ratios described above.
class ChunkRatioReporter : public RatioReporter {
 public:
  void print_chunk_ratios() const {
    std::printf("\n");
    for (const char* bench : {"BM_Write", "BM_ReadPending", "BM_ReadFlushed"}) {
      const auto time = [&](int64_t side, int64_t chunk, int64_t block) {
        const std::string prefix = std::string(bench) + "/" + std::to_string(side) + "/" +
                                   std::to_string(chunk) + "/" + std::to_string(block) + "/";
        auto it = times().lower_bound(prefix);
        return it == times().end() || it->first.rfind(prefix, 0) != 0 ? 0.0 : it->second;
      };
      const double base = time(512, 16, 256) / chunks_of(512, 16);
      for (int64_t side : {1024, 2048, 4096}) {
        if (time(side, 16, 256) <= 0 || base <= 0) continue;
        std::printf("ratio %s per chunk, 1,024 chunks vs %.0f chunks: %.3f\n", bench,
                    chunks_of(side, 16), base / (time(side, 16, 256) / chunks_of(side, 16)));
      }
      if (time(4096, 16, 8192) > 0 && time(4096, 512, 8192) > 0) {
        std::printf("ratio %s 4096 x 4096, 64 chunks vs 65,536 chunks: %.3f\n", bench,
                    time(4096, 512, 8192) / time(4096, 16, 8192));
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  array_bytes();  // made before any timing
  register_all();
  ChunkRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_chunk_ratios();
  benchmark::Shutdown();
  return 0;
}
