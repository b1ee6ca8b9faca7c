// Flush of an array file holding 1,000 datasets of one 1 MiB float64 chunk each (zstd level 3,
// 8 MiB blocks) on a local store in a temporary directory, beside a baseline measured in the
// same run: libzstd compressing the same bytes at level 3 in the same blocks and writing them to
// one file on the same disk, flushed to it.
// - BM_Flush: the flush alone (the upload of the pending delta, its read-back and the
//   statistics pass over every chunk), the chunks having been written before the timing;
// - BM_WriteAndFlush: the definitions, the chunk writes (which compress) and the flush.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "measurement_pool.hpp"
#include "scratch_dir.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/object_store/local_store.hpp"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kDatasets = 1000;
constexpr size_t kChunk = kMiB;
constexpr size_t kTotal = kDatasets * kChunk;
constexpr size_t kBlockSize = 8 * kMiB;

std::span<const uint8_t> chunk_at(size_t i) { return pool_chunk(i, kChunk); }

tavrin::ArrayFile new_file(const ScratchDir& dir) {
  tavrin::ArrayFileOptions options;
  options.block_size = kBlockSize;
  options.codec = std::make_shared<tavrin::codec::ZstdCodec>(3);
  auto store = std::make_shared<tavrin::object_store::LocalStore>(dir.path());
  return tavrin::ArrayFile::create(store, "temperature/data.tv", options);
}

void write_datasets(tavrin::ArrayFile& file) {
  for (size_t i = 0; i < kDatasets; ++i) {
    const std::string name = "ds" + std::to_string(i);
    file.define_array<double>(name, {"t"}, {kChunk / 8}, std::nullopt, std::nullopt);
    file.write_chunk_raw(name, {0}, chunk_at(i));
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Flush(benchmark::State& state) {
  pool();
  uint64_t stored = 0;
  for (auto _ : state) {
    ScratchDir dir("flush-bench");
    tavrin::ArrayFile file = new_file(dir);
    write_datasets(file);
    const auto start = std::chrono::steady_clock::now();
    file.flush();
    state.SetIterationTime(seconds_since(start));
    stored = std::filesystem::file_size(dir.path() / "temperature/data.1.tv");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["stored_fraction"] = static_cast<double>(stored) / kTotal;
}
BENCHMARK(BM_Flush)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_WriteAndFlush(benchmark::State& state) {
  pool();
  for (auto _ : state) {
    ScratchDir dir("flush-bench");
    tavrin::ArrayFile file = new_file(dir);
    const auto start = std::chrono::steady_clock::now();
    write_datasets(file);
    file.flush();
    state.SetIterationTime(seconds_since(start));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_WriteAndFlush)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_ZstdAndWriteBaseline(benchmark::State& state) {
  pool();
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  std::vector<uint8_t> block(kBlockSize);
  std::vector<uint8_t> out(ZSTD_compressBound(kBlockSize));
  uint64_t stored = 0;
  for (auto _ : state) {
    ScratchDir dir("flush-bench");
    const auto start = std::chrono::steady_clock::now();
    const std::string path = (dir.path() / "baseline.zst").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    stored = 0;
    for (size_t off = 0; off < kTotal; off += kBlockSize) {
      // The same bytes in the same blocks as the file's chunks.
      const size_t len = std::min(kBlockSize, kTotal - off);
      for (size_t c = 0; c < len / kChunk; ++c) {
        std::memcpy(block.data() + c * kChunk, chunk_at(off / kChunk + c).data(), kChunk);
      }
      const size_t n = ZSTD_compressCCtx(ctx, out.data(), out.size(), block.data(), len, 3);
      if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
      for (size_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, out.data() + done, n - done);
        if (w <= 0) throw std::runtime_error("write failed");
        done += static_cast<size_t>(w);
      }
      stored += n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("fsync failed");
    state.SetIterationTime(seconds_since(start));
  }
  ZSTD_freeCCtx(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["stored_fraction"] = static_cast<double>(stored) / kTotal;
}
BENCHMARK(BM_ZstdAndWriteBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return run_with_ratios(
      argc, argv,
      {{"BM_Flush/iterations:3/manual_time", "BM_ZstdAndWriteBaseline/iterations:3/manual_time"},
       {"BM_WriteAndFlush/iterations:3/manual_time",
        "BM_ZstdAndWriteBaseline/iterations:3/manual_time"}});
}
