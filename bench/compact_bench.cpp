// Compaction of an array file of 2,000 entries (one 64 KiB float64 chunk each) built by ten
// commits of 200 entries each (zstd level 3, 8 MiB blocks), on a local store in a temporary
// directory. The file is opened afresh, with an empty block cache, before each timing, so
// that the compaction reads and decompresses every stored block. Baseline, measured in the
// same run: libzstd decompressing the same stored blocks (already in memory), compressing
// their bytes again at level 3 in 8 MiB blocks and writing them to one file on the same disk,
// flushed to it.
// - BM_Compact: the compaction (the rewrite, the upload of the new base, its read-back, the
//   removal of the ten sidecars and the statistics object);
// - BM_CompactMemory: one compaction with a 32 MiB block cache, reporting the growth of the
//   peak resident set during it, the cache's share of it and the rest (the working memory).
// The compaction and the baseline report beside their wall time their CPU time (cpu_s, every
// thread of the process), which other work on a busy machine does not inflate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "measurement_pool.hpp"
#include "process_stats.hpp"
#include "scratch_dir.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/object_store/local_store.hpp"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kEntries = 2000;
constexpr size_t kCommits = 10;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTotal = kEntries * kChunk;
constexpr size_t kBlockSize = 8 * kMiB;
const std::string kBase = "temperature/data.tv";

tavrin::ArrayFileOptions file_options(uint64_t block_cache) {
  tavrin::ArrayFileOptions options;
  options.block_size = kBlockSize;
  options.codec = std::make_shared<tavrin::codec::ZstdCodec>(3);
  options.shared_cache = std::make_shared<tavrin::delta::DeltaCache>(block_cache, 64 * kMiB);
  return options;
}

std::shared_ptr<tavrin::object_store::LocalStore> store_at(const ScratchDir& dir) {
  return std::make_shared<tavrin::object_store::LocalStore>(dir.path());
}

// The file of kEntries entries after kCommits commits, opened afresh with an empty cache.
tavrin::ArrayFile build_file(const ScratchDir& dir, uint64_t block_cache) {
  {
    tavrin::ArrayFile file = tavrin::ArrayFile::create(store_at(dir), kBase, file_options(0));
    for (size_t i = 0; i < kEntries; ++i) {
      const std::string name = "ds" + std::to_string(i);
      file.define_array<double>(name, {"t"}, {kChunk / 8}, std::nullopt, std::nullopt);
      file.write_chunk_raw(name, {0}, pool_chunk(i, kChunk));
      if ((i + 1) % (kEntries / kCommits) == 0) file.flush();
    }
  }
  return tavrin::ArrayFile::open(store_at(dir), kBase, file_options(block_cache));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Compact(benchmark::State& state) {
  pool();
  uint64_t before = 0;
  uint64_t after = 0;
  double cpu = 0;
  for (auto _ : state) {
    ScratchDir dir("compact-bench");
    tavrin::ArrayFile file = build_file(dir, 256 * kMiB);
    before = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) before += entry.file_size();
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    file.compact();
    state.SetIterationTime(seconds_since(start));
    cpu += process_cpu_seconds() - cpu_start;
    after = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) after += entry.file_size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["stored_before_mib"] = static_cast<double>(before) / kMiB;
  state.counters["stored_after_mib"] = static_cast<double>(after) / kMiB;
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// The stored blocks of every sidecar of the file in `dir`, read whole into memory.
std::vector<std::pair<std::vector<uint8_t>, uint64_t>> stored_blocks(const ScratchDir& dir) {
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> out;
  const tavrin::ArrayFile file = tavrin::ArrayFile::open(store_at(dir), kBase, file_options(0));
  for (const tavrin::ArrayFile::Layer& layer : file.layers()) {
    for (const tavrin::BlockMeta& block : layer.footer().blocks) {
      const tavrin::Bytes bytes =
          layer.storage()->read_range(block.offset, block.offset + block.stored_len);
      out.emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()), block.raw_len);
    }
  }
  return out;
}

void BM_ZstdRecompressAndWriteBaseline(benchmark::State& state) {
  pool();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<uint8_t> raw;
  std::vector<uint8_t> block;
  block.reserve(kBlockSize + kBlockSize);
  std::vector<uint8_t> out(ZSTD_compressBound(2 * kBlockSize));
  double cpu = 0;
  for (auto _ : state) {
    ScratchDir dir("compact-bench");
    {
      tavrin::ArrayFile file = build_file(dir, 0);
    }
    const auto blocks = stored_blocks(dir);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    const std::string path = (dir.path() / "baseline.zst").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    const auto write_block = [&] {
      const size_t n =
          ZSTD_compressCCtx(cctx, out.data(), out.size(), block.data(), block.size(), 3);
      if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
      for (size_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, out.data() + done, n - done);
        if (w <= 0) throw std::runtime_error("write failed");
        done += static_cast<size_t>(w);
      }
      block.clear();
    };
    for (const auto& [stored, raw_len] : blocks) {
      raw.resize(raw_len);
      const size_t n =
          ZSTD_decompressDCtx(dctx, raw.data(), raw.size(), stored.data(), stored.size());
      if (ZSTD_isError(n) || n != raw_len) throw std::runtime_error("decompression failed");
      // The same bytes packed again, closing a block once it reaches the block size.
      for (size_t at = 0; at < raw.size(); at += kChunk) {
        const size_t len = std::min(kChunk, raw.size() - at);
        block.insert(block.end(), raw.begin() + at, raw.begin() + at + len);
        if (block.size() >= kBlockSize) write_block();
      }
    }
    if (!block.empty()) write_block();
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("fsync failed");
    state.SetIterationTime(seconds_since(start));
    cpu += process_cpu_seconds() - cpu_start;
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_ZstdRecompressAndWriteBaseline)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

void BM_CompactMemory(benchmark::State& state) {
  pool();
  constexpr uint64_t kCache = 32 * kMiB;
  for (auto _ : state) {
    ScratchDir dir("compact-bench");
    tavrin::ArrayFile file = build_file(dir, kCache);
    // Lets the peak resident set start again from the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double rss_before = status_kib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    file.compact();
    state.SetIterationTime(seconds_since(start));
    const double growth = (status_kib("VmHWM") - rss_before) / 1024;
    const double cache = static_cast<double>(file.cache()->blocks().weighted_size()) / kMiB;
    state.counters["peak_growth_mib"] = growth;
    state.counters["block_cache_mib"] = cache;
    state.counters["beyond_cache_mib"] = growth - cache;
  }
}
BENCHMARK(BM_CompactMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return run_with_ratios(argc, argv,
                         {{"BM_Compact/iterations:3/manual_time",
                           "BM_ZstdRecompressAndWriteBaseline/iterations:3/manual_time"}});
}
