// Appending float64 chunks into a pending delta (zstd level 3, 8 MiB blocks) against libzstd
// compressing the same bytes in the same blocks on one core.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench_ratio.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/delta/mutable.hpp"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kChunk = kMiB;
constexpr size_t kTotal = 512 * kMiB;
constexpr size_t kBlockSize = 8 * kMiB;
constexpr size_t kPool =
    64 * kMiB;  // distinct bytes, cycled; repeats lie far outside zstd's window

// A pool of float64 measurements: a slow signal with noise, rounded to 1/1000.
const std::vector<uint8_t>& pool() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out(kPool);
    std::mt19937_64 rng(42);
    std::normal_distribution<double> noise(0.0, 0.3);
    double walk = 0;
    for (size_t i = 0; i < kPool / 8; ++i) {
      walk += noise(rng) * 0.05;
      const double v =
          std::round((20.0 + 5.0 * std::sin(i * 1e-4) + walk + noise(rng)) * 1000) / 1000;
      std::memcpy(out.data() + i * 8, &v, 8);
    }
    return out;
  }();
  return bytes;
}

std::span<const uint8_t> chunk_at(size_t i) {
  return std::span(pool()).subspan((i * kChunk) % kPool, kChunk);
}

tavrin::ArrayMeta array_meta() {
  tavrin::ArrayMeta meta;
  meta.name = "temperature";
  meta.dtype = tavrin::DType(tavrin::DType::Kind::Float64);
  meta.layout.shape = {static_cast<uint32_t>(kTotal / 8)};
  meta.layout.dims = {"t"};
  meta.layout.chunk_shape = {static_cast<uint32_t>(kChunk / 8)};
  return meta;
}

void BM_DeltaAppendZstd3(benchmark::State& state) {
  pool();
  const auto codec = std::make_shared<tavrin::codec::ZstdCodec>(3);
  uint64_t stored = 0;
  for (auto _ : state) {
    tavrin::delta::Delta<tavrin::delta::DeltaMutable> delta(codec, kBlockSize, 1);
    delta.upsert_array_meta(array_meta());
    for (uint32_t i = 0; i < kTotal / kChunk; ++i)
      delta.write_raw_chunk("temperature", {i}, chunk_at(i));
    delta.allocator().flush_block();
    stored = delta.allocator().offset();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["stored_fraction"] = static_cast<double>(stored) / kTotal;
}
BENCHMARK(BM_DeltaAppendZstd3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LibZstdLevel3(benchmark::State& state) {
  pool();
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  std::vector<uint8_t> out(ZSTD_compressBound(kBlockSize));
  uint64_t stored = 0;
  for (auto _ : state) {
    stored = 0;
    for (size_t off = 0; off < kTotal; off += kBlockSize) {
      const uint8_t* src = pool().data() + off % kPool;
      stored += ZSTD_compressCCtx(ctx, out.data(), out.size(), src, kBlockSize, 3);
    }
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeCCtx(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["stored_fraction"] = static_cast<double>(stored) / kTotal;
}
BENCHMARK(BM_LibZstdLevel3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return run_with_ratios(
      argc, argv,
      {{"BM_DeltaAppendZstd3/iterations:3/real_time", "BM_LibZstdLevel3/iterations:3/real_time"}});
}
