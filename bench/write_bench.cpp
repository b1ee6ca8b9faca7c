// Writes of N-d blocks into an array file, each beside a baseline measured in the same run:
// - a 4096 x 4096 float64 array written whole into a fresh array (512 x 512 chunks, zstd level
//   3, 8 MiB blocks) against libzstd level 3 compressing the same bytes in 8 MiB pieces on one
//   thread;
// - one-element writes into each of 1,000 chunks of an array written whole and flushed (128 x
//   128 chunks; each write reads its chunk back, lays the element over it and re-encodes it),
//   per write, against libzstd level 3 compressing one chunk's bytes.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench_ratio.hpp"
#include "measurement_pool.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/object_store/memory_store.hpp"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kSide = 4096;
constexpr size_t kBytes = kSide * kSide * sizeof(double);
constexpr size_t kBlockSize = 8 * kMiB;
constexpr size_t kSmallChunk = 128;
constexpr int kPartialWrites = 1000;

// The array's elements in row-major order: the measurement pool, cycled.
const std::vector<uint8_t>& array_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out(kBytes);
    for (size_t off = 0; off < kBytes; off += kPool) {
      std::memcpy(out.data() + off, pool().data(), std::min(kPool, kBytes - off));
    }
    return out;
  }();
  return bytes;
}

tavrin::ArrayFileOptions options() {
  tavrin::ArrayFileOptions o;
  o.block_size = kBlockSize;
  o.codec = std::make_shared<tavrin::codec::ZstdCodec>(3);
  return o;
}

tavrin::nd::Block<double> whole_block() {
  return tavrin::nd::Block<double>::contiguous(array_bytes(), {kSide, kSide});
}

void BM_WriteArrayFresh(benchmark::State& state) {
  const tavrin::nd::Block<double> block = whole_block();
  uint64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_shared<tavrin::object_store::MemoryStore>();
    auto file = std::make_unique<tavrin::ArrayFile>(
        tavrin::ArrayFile::create(store, "temperature/data.tv", options()));
    file->define_array<double>("ds", {"y", "x"}, {kSide, kSide},
                               std::vector<uint64_t>{512, 512}, std::nullopt);
    state.ResumeTiming();
    file->write_array<double>("ds", {0, 0}, block);
    state.PauseTiming();
    stored = file->pending()->allocator().offset();
    file.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["stored_fraction"] = static_cast<double>(stored) / kBytes;
}
BENCHMARK(BM_WriteArrayFresh)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_LibZstdLevel3(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = array_bytes();
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  std::vector<uint8_t> out(ZSTD_compressBound(kBlockSize));
  uint64_t stored = 0;
  for (auto _ : state) {
    stored = 0;
    for (size_t off = 0; off < kBytes; off += kBlockSize) {
      stored += ZSTD_compressCCtx(ctx, out.data(), out.size(), bytes.data() + off, kBlockSize, 3);
    }
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeCCtx(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["stored_fraction"] = static_cast<double>(stored) / kBytes;
}
BENCHMARK(BM_LibZstdLevel3)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The store holding the array of 128 x 128 chunks, written whole and flushed.
std::shared_ptr<tavrin::object_store::MemoryStore> written_store() {
  static const auto store = [] {
    auto out = std::make_shared<tavrin::object_store::MemoryStore>();
    tavrin::ArrayFile file = tavrin::ArrayFile::create(out, "temperature/data.tv", options());
    file.define_array<double>("ds", {"y", "x"}, {kSide, kSide},
                              std::vector<uint64_t>{kSmallChunk, kSmallChunk}, std::nullopt);
    file.write_array<double>("ds", {0, 0}, whole_block());
    file.flush();
    return out;
  }();
  return store;
}

// Every write in a chunk of its own: chunk i of the grid, the element in its middle.
void BM_OneElementWrites(benchmark::State& state) {
  const auto store = written_store();
  const double one = 1.5;
  const tavrin::nd::Block<double> element = tavrin::NdView<const double>(&one, {1, 1}, {1, 1});
  constexpr size_t kPerRow = kSide / kSmallChunk;
  for (auto _ : state) {
    state.PauseTiming();
    auto file = std::make_unique<tavrin::ArrayFile>(
        tavrin::ArrayFile::open(store, "temperature/data.tv", options()));
    state.ResumeTiming();
    for (size_t i = 0; i < kPartialWrites; ++i) {
      const uint64_t y = (i / kPerRow) * kSmallChunk + kSmallChunk / 2;
      const uint64_t x = (i % kPerRow) * kSmallChunk + kSmallChunk / 2;
      file->write_array<double>("ds", {y, x}, element);
    }
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
  state.counters["per_write"] = benchmark::Counter(
      kPartialWrites,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OneElementWrites)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// One chunk's bytes compressed at level 3, as many times as the writes above re-encode one.
void BM_LibZstdLevel3Chunks(benchmark::State& state) {
  const size_t chunk = kSmallChunk * kSmallChunk * sizeof(double);
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  std::vector<uint8_t> out(ZSTD_compressBound(chunk));
  for (auto _ : state) {
    for (size_t i = 0; i < kPartialWrites; ++i) {
      const uint8_t* src = array_bytes().data() + (i * chunk) % kBytes;
      benchmark::DoNotOptimize(ZSTD_compressCCtx(ctx, out.data(), out.size(), src, chunk, 3));
    }
  }
  ZSTD_freeCCtx(ctx);
  state.counters["per_chunk"] = benchmark::Counter(
      kPartialWrites,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LibZstdLevel3Chunks)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return run_with_ratios(argc, argv,
                         {{"BM_WriteArrayFresh/iterations:5/real_time",
                           "BM_LibZstdLevel3/iterations:5/real_time"},
                          {"BM_OneElementWrites/iterations:5/real_time",
                           "BM_LibZstdLevel3Chunks/iterations:5/real_time"}});
}
