// Partial writes against one write of the same data, in an array file with the store's options
// (8 MiB blocks, a shared block cache of 256 MiB) in a MemoryStore. Each case writes the same
// elements once in many calls and once in one call, flushes, and counts the bytes of every
// object of the file; the ratios, both from this run, are stored bytes (many calls over one
// call: at most 1.1 is the target) and time of write + flush (many calls over one call: at
// most 2 is the target for the random case).
//   Slices64   64 MiB of float64 (8192 x 1024, chunks of 1024 x 1024 = 8 MiB), codec none, in
//              100 calls of consecutive row slices.
//   Random     256 MiB of random float64 (32768 x 1024, chunks of 256 x 1024 = 2 MiB), zstd
//              level 3, in 1,000 calls of consecutive row slices: the 1 GiB in 8 MiB
//              chunks scaled down by 4 with the same number of calls per chunk.
//   Rows       20,000 rows x 64 float32 (measurements, zstd level 3), one row per call with
//              a flush every 1,000 rows, against one call and one flush; chunks of 1,000 rows
//              (RowsAligned), or one chunk for the whole array (RowsOneChunk, where every
//              flush must store the chunk's newest version, so the older sidecars keep older
//              versions until a compaction; RowsOneChunkCompacted counts after a compaction).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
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
using Store = tavrin::object_store::MemoryStore;

constexpr const char* kPath = "A/data.tv";

struct Case {
  size_t rows;
  size_t cols;
  size_t chunk_rows;
  size_t elem;  // bytes per element
  bool zstd;
  size_t calls;        // of consecutive row slices
  size_t flush_every;  // rows between flushes of the many-call write (0: one flush at the end)
  bool compact;
};

const std::map<std::string, Case>& cases() {
  static const std::map<std::string, Case> all = {
      {"Slices64", {8192, 1024, 1024, 8, false, 100, 0, false}},
      {"Random", {32768, 1024, 256, 8, true, 1000, 0, false}},
      {"RowsAligned", {20000, 64, 1000, 4, true, 20000, 1000, false}},
      {"RowsOneChunk", {20000, 64, 20000, 4, true, 20000, 1000, false}},
      {"RowsOneChunkCompacted", {20000, 64, 20000, 4, true, 20000, 1000, true}},
  };
  return all;
}

// The elements of a case: random bytes for the random case, else measurements.
const std::vector<uint8_t>& data(const Case& c) {
  static std::map<size_t, std::vector<uint8_t>> made;
  const size_t bytes = c.rows * c.cols * c.elem;
  const size_t key = bytes * 2 + (c.zstd && c.elem == 8 ? 1 : 0);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  std::vector<uint8_t> out(bytes);
  if (key % 2 == 1) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1e6, 1e6);
    for (size_t i = 0; i < bytes / 8; ++i) {
      const double v = u(rng);
      std::memcpy(out.data() + i * 8, &v, 8);
    }
  } else if (c.elem == 8) {
    for (size_t off = 0; off < bytes; off += kPool) {
      std::memcpy(out.data() + off, pool().data(), std::min(kPool, bytes - off));
    }
  } else {
    for (size_t i = 0; i < bytes / 4; ++i) {
      double d;
      std::memcpy(&d, pool().data() + (i * 8) % kPool, 8);
      const auto f = static_cast<float>(d);
      std::memcpy(out.data() + i * 4, &f, 4);
    }
  }
  return made.emplace(key, std::move(out)).first->second;
}

ArrayFileOptions options(const Case& c, std::shared_ptr<tavrin::delta::DeltaCache> cache) {
  ArrayFileOptions o;
  o.block_size = 8 << 20;
  o.shared_cache = std::move(cache);
  o.codec = c.zstd ? std::shared_ptr<const tavrin::codec::CompressionCodec>(
                         std::make_shared<tavrin::codec::ZstdCodec>(3))
                   : std::make_shared<tavrin::codec::NoCompression>();
  return o;
}

uint64_t stored_bytes(Store& store) {
  uint64_t total = 0;
  for (const auto& meta : store.list("A")) total += meta.size;
  return total;
}

template <typename T>
void write_rows(ArrayFile& file, const Case& c, size_t from, size_t to) {
  const std::span<const uint8_t> bytes =
      std::span(data(c)).subspan(from * c.cols * sizeof(T), (to - from) * c.cols * sizeof(T));
  file.write_array<T>("ds", {from, 0},
                      tavrin::nd::Block<T>::contiguous(bytes, {to - from, c.cols}));
}

// Writes the case in `calls` calls (flushing as the case says) and flushes; gives the bytes
// stored.
template <typename T>
uint64_t run(const Case& c, size_t calls) {
  const auto store = std::make_shared<Store>();
  const auto cache = std::make_shared<tavrin::delta::DeltaCache>(256u << 20, 64u << 20);
  ArrayFile file = ArrayFile::create(store, kPath, options(c, cache));
  file.define_array<T>("ds", {"y", "x"}, {c.rows, c.cols},
                       std::vector<uint64_t>{c.chunk_rows, c.cols}, std::nullopt);
  size_t flushed = 0;
  for (size_t i = 0; i < calls; ++i) {
    const size_t from = c.rows * i / calls;
    const size_t to = c.rows * (i + 1) / calls;
    write_rows<T>(file, c, from, to);
    if (calls > 1 && c.flush_every > 0 && to - flushed >= c.flush_every) {
      file.flush();
      flushed = to;
    }
  }
  file.flush();
  if (c.compact) file.compact();
  return stored_bytes(*store);
}

void BM_Partial(benchmark::State& state, const std::string& name, bool many) {
  const Case& c = cases().at(name);
  data(c);
  uint64_t stored = 0;
  for (auto _ : state) {
    const size_t calls = many ? c.calls : 1;
    stored = c.elem == 8 ? run<double>(c, calls) : run<float>(c, calls);
  }
  state.counters["stored_MiB"] = static_cast<double>(stored) / (1 << 20);
  state.counters["calls"] = static_cast<double>(many ? c.calls : 1);
}

// Keeps the time and stored bytes of every run, then prints the ratios.
class PartialRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        const std::string name = run.benchmark_name();
        times_[name] = run.GetAdjustedRealTime();
        stored_[name] = run.counters.at("stored_MiB").value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\n");
    for (const auto& [name, c] : cases()) {
      const std::string many = "BM_Partial/" + name + "Many/iterations:2/real_time";
      const std::string one = "BM_Partial/" + name + "One/iterations:2/real_time";
      if (!times_.count(many) || !times_.count(one)) continue;
      std::printf("ratio %s stored bytes, %zu calls vs one call: %.3f\n", name.c_str(), c.calls,
                  stored_.at(many) / stored_.at(one));
      std::printf("ratio %s write + flush time, %zu calls vs one call: %.3f\n", name.c_str(),
                  c.calls, times_.at(many) / times_.at(one));
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> stored_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, c] : cases()) {
    for (bool many : {false, true}) {
      benchmark::RegisterBenchmark(("BM_Partial/" + name + (many ? "Many" : "One")).c_str(),
                                   [name, many](benchmark::State& s) { BM_Partial(s, name, many); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(2)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PartialRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
