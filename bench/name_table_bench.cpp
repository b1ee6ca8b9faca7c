// What a lookup by dataset name costs as the tables grow, with nothing else changing: the
// floor under every per-call cost that finds a dataset's entries by name (a deletion finds one
// name in about a dozen tables: the catalogue's, and each array file's pending delta, layers
// and statistics).
//
// Twelve name tables (tavrin's ArrayMap, as a pending delta holds) of N entries each, shaped as
// in bench/flat_costs_bench.py (names "ds<i>", float32 arrays of 4 elements); each iteration
// finds one random present name in every table and reads its entry. Printed after the runs:
// the time per iteration at N against N = 1,000. The work per iteration is the same at every
// N, so any growth is the memory system's (cache and address-translation misses), not a
// search or a copy that grows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "tavrin/delta/array_map.hpp"

namespace {

constexpr int kTables = 12;
constexpr size_t kProbes = 1 << 14;

tavrin::ArrayMeta entry(size_t i) {
  tavrin::ArrayMeta meta;
  meta.name = "ds" + std::to_string(i);
  meta.dtype = tavrin::DType(tavrin::DType::Kind::Float32);
  meta.layout.shape = {4};
  meta.layout.dims = {"t"};
  meta.layout.chunk_shape = {4};
  return meta;
}

void BM_NameTableLookups(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // Filled the way a store fills them: the tables grow side by side, one dataset at a time.
  std::vector<tavrin::delta::ArrayMap> tables(kTables);
  for (size_t i = 0; i < n; ++i) {
    for (tavrin::delta::ArrayMap& table : tables) table.upsert(entry(i));
  }
  std::mt19937_64 rng(7);
  std::vector<std::string> probes;
  probes.reserve(kProbes);
  for (size_t i = 0; i < kProbes; ++i) probes.push_back("ds" + std::to_string(rng() % n));
  size_t at = 0;
  size_t found = 0;
  for (auto _ : state) {
    const std::string& name = probes[at++ % kProbes];
    for (const tavrin::delta::ArrayMap& table : tables) {
      const tavrin::ArrayMeta* meta = table.find(name);
      found += meta != nullptr && !meta->deleted && meta->layout.shape[0] == 4;
    }
  }
  benchmark::DoNotOptimize(found);
  if (found != static_cast<size_t>(state.iterations()) * kTables) {
    state.SkipWithError("a present name was not found");
  }
}
BENCHMARK(BM_NameTableLookups)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& times = reporter.times();
  const auto base = times.find("BM_NameTableLookups/1000");
  if (base != times.end() && base->second > 0) {
    std::printf("\n");
    for (const char* size : {"10000", "100000"}) {
      const auto t = times.find(std::string("BM_NameTableLookups/") + size);
      if (t == times.end()) continue;
      std::printf("%d lookups by name, tables of %s vs 1000 entries: %.2fx the time\n", kTables,
                  size, t->second / base->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
