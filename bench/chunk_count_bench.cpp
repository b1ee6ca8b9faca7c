// The cost per chunk as an array is cut into more chunks: a 4096 x 4096 float32 array (64 MiB)
// in chunks of 512 x 512 (64 chunks), 128 x 128 (1,024), 64 x 64 (4,096), 32 x 32 (16,384) and
// 16 x 16 (65,536), in an array file with the store's options (zstd level 3, 8 MiB blocks, a
// shared block cache of 256 MiB), in a MemoryStore:
//   BM_Write        write_array of the whole array into a fresh file
//   BM_ReadPending  read_array of the whole array from the pending delta
//   BM_ReadFlushed  read_array of the whole array after a flush and a reopen, blocks cached
// Ratios, each between figures of this run: the time per chunk at 1,024 chunks divided by the
// time per chunk at each larger count (at least 0.67 when the per-chunk cost grows by at most
// 1.5x), and the time at 64 chunks divided by the time at 65,536 (at least 0.25 when the
// finest grid costs at most 4x the coarsest).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "measurement_pool.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/delta/cache.hpp"
#include "tavrin/object_store/memory_store.hpp"

namespace {

using tavrin::ArrayFile;
using tavrin::ArrayFileOptions;

constexpr size_t kSide = 4096;
constexpr size_t kBytes = kSide * kSide * sizeof(float);
constexpr const char* kPath = "A/data.tv";
const std::vector<int64_t> kChunkSides = {512, 128, 64, 32, 16};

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

ArrayFileOptions options(std::shared_ptr<tavrin::delta::DeltaCache> cache) {
  ArrayFileOptions o;
  o.block_size = 8 << 20;
  o.codec = std::make_shared<tavrin::codec::ZstdCodec>(3);
  o.shared_cache = std::move(cache);
  return o;
}

std::shared_ptr<tavrin::delta::DeltaCache> new_cache() {
  return std::make_shared<tavrin::delta::DeltaCache>(256u << 20, 64u << 20);
}

tavrin::nd::Block<float> whole() {
  return tavrin::nd::Block<float>::contiguous(array_bytes(), {kSide, kSide});
}

// A file holding the array in chunks of `side` x `side`, still pending.
std::unique_ptr<ArrayFile> written(const std::shared_ptr<tavrin::object_store::MemoryStore>& store,
                                   const std::shared_ptr<tavrin::delta::DeltaCache>& cache,
                                   int64_t side) {
  auto file = std::make_unique<ArrayFile>(ArrayFile::create(store, kPath, options(cache)));
  const auto c = static_cast<uint64_t>(side);
  file->define_array<float>("ds", {"y", "x"}, {kSide, kSide}, std::vector<uint64_t>{c, c},
                            std::nullopt);
  file->write_array<float>("ds", {0, 0}, whole());
  return file;
}

void set_counters(benchmark::State& state) {
  const auto chunks = static_cast<double>((kSide / state.range(0)) * (kSide / state.range(0)));
  state.counters["chunks"] = chunks;
  state.counters["per_chunk"] = benchmark::Counter(
      chunks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Write(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto store = std::make_shared<tavrin::object_store::MemoryStore>();
    auto file = std::make_unique<ArrayFile>(ArrayFile::create(store, kPath, options(new_cache())));
    const auto c = static_cast<uint64_t>(state.range(0));
    file->define_array<float>("ds", {"y", "x"}, {kSide, kSide}, std::vector<uint64_t>{c, c},
                              std::nullopt);
    state.ResumeTiming();
    file->write_array<float>("ds", {0, 0}, whole());
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
  set_counters(state);
}

void BM_ReadPending(benchmark::State& state) {
  const auto store = std::make_shared<tavrin::object_store::MemoryStore>();
  const auto file = written(store, new_cache(), state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(file->read_array<float>("ds", {}, {}));
  }
  set_counters(state);
}

void BM_ReadFlushed(benchmark::State& state) {
  const auto store = std::make_shared<tavrin::object_store::MemoryStore>();
  const auto cache = new_cache();
  written(store, cache, state.range(0))->flush();
  const ArrayFile file = ArrayFile::open(store, kPath, options(cache));
  benchmark::DoNotOptimize(file.read_array<float>("ds", {}, {}));  // blocks into the cache
  for (auto _ : state) {
    benchmark::DoNotOptimize(file.read_array<float>("ds", {}, {}));
  }
  set_counters(state);
}

BENCHMARK(BM_Write)->ArgsProduct({kChunkSides})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadPending)->ArgsProduct({kChunkSides})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadFlushed)->ArgsProduct({kChunkSides})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps the time of every run, then prints the ratios described above.
class ChunkRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\n");
    for (const char* bench : {"BM_Write", "BM_ReadPending", "BM_ReadFlushed"}) {
      const auto time = [&](int64_t side) {
        auto it = times_.find(std::string(bench) + "/" + std::to_string(side) +
                              "/iterations:3/real_time");
        return it == times_.end() ? 0.0 : it->second;
      };
      const auto chunks = [](int64_t side) {
        return static_cast<double>((kSide / side) * (kSide / side));
      };
      const double base = time(128) / chunks(128);
      for (int64_t side : {64, 32, 16}) {
        if (time(side) <= 0 || base <= 0) continue;
        std::printf("ratio %s per chunk, 1,024 chunks vs %.0f chunks: %.3f\n", bench,
                    chunks(side), base / (time(side) / chunks(side)));
      }
      if (time(16) > 0 && time(512) > 0) {
        std::printf("ratio %s whole array, 64 chunks vs 65,536 chunks: %.3f\n", bench,
                    time(512) / time(16));
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ChunkRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
