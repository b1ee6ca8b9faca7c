// Footer archive throughput: serialize, and deserialize (validate + decode), of a layer
// holding one rank-2 array with many chunk entries. MB/s are of archive bytes; a memcpy of
// the same bytes and a freshly allocated buffer of their size are the baselines.
#include <benchmark/benchmark.h>

#include <cstring>

#include "tavrin/footer.hpp"

namespace {

tavrin::Footer make_footer(int64_t entries) {
  tavrin::Footer f;
  const uint32_t blocks = static_cast<uint32_t>(entries / 1000 + 1);
  for (uint32_t b = 0; b < blocks; ++b) {
    f.blocks.push_back(tavrin::BlockMeta{b, uint64_t{b} * 4096, 4096, 8 << 20, "zstd"});
  }
  tavrin::ArrayMeta a;
  a.name = "temperature";
  a.dtype = tavrin::DType::Kind::Float32;
  a.layout.shape = {1000000, 100000};
  a.layout.dims = {"time", "station"};
  a.layout.chunk_shape = {1000, 100};
  a.layout.chunks.reserve(static_cast<size_t>(entries));
  for (int64_t i = 0; i < entries; ++i) {
    const uint32_t n = static_cast<uint32_t>(i);
    a.layout.chunks.push_back(tavrin::ChunkEntry{{n / 1000, n % 1000}, n / 1000, 0, 400000});
  }
  f.arrays.push_back(std::move(a));
  return f;
}

void BM_Serialize(benchmark::State& state) {
  const tavrin::Footer f = make_footer(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    tavrin::ByteVec out = f.serialize();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Deserialize(benchmark::State& state) {
  const tavrin::ByteVec bytes = make_footer(state.range(0)).serialize();
  for (auto _ : state) {
    tavrin::Footer f = tavrin::Footer::deserialize(bytes);
    benchmark::DoNotOptimize(f.arrays.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const tavrin::ByteVec bytes = make_footer(state.range(0)).serialize();
  tavrin::ByteVec copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// A fresh buffer of the archive's size, written once: the page-fault cost every new output
// or decoded footer of this size pays.
void BM_AllocTouchBaseline(benchmark::State& state) {
  const size_t size = make_footer(state.range(0)).serialize().size();
  for (auto _ : state) {
    tavrin::ByteVec fresh(size);
    benchmark::DoNotOptimize(fresh.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_Serialize)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deserialize)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyBaseline)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocTouchBaseline)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
