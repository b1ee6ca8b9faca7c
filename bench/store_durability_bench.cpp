// Flush and compaction of a store on a local directory holding N datasets (2,000) of three
// arrays each: "image" float32 256 x 256, "counts" int64 256, "profile" float64 64 (one chunk
// each, zstd level 3, 8 MiB blocks). Each figure beside a baseline measured in the same run on
// the same disk; the ratio lines divide the baseline's time by the measured time.
// - BM_StoreFlush: one flush of the store, every array written once before the timing
//   (the chunks were compressed as they were written). Counters: objects (created or
//   replaced by the flush), stored_bytes (their bytes), raw_bytes (the chunk bytes).
// - BM_ZstdAndWriteBaseline: libzstd compressing the same chunk bytes at level 3 in 8 MiB
//   blocks, one object per array name written with one write and one fsync.
// - BM_StoreCompact: compaction of the store built by ten flushes, each adding a tenth of the
//   datasets, opened afresh (empty block cache). Counters: bytes stored before and after,
//   cpu_s (every thread of the process).
// - BM_ZstdRecompressAndWriteBaseline: libzstd decompressing the stored blocks of those
//   files (already in memory), compressing their bytes again at level 3 in 8 MiB blocks and
//   writing each array's once, with one fsync.
// - BM_StoreCompactMemory: one compaction, the growth of the peak resident set during it, the
//   store's block cache's share of it and the rest.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "bench_ratio.hpp"
#include "measurement_pool.hpp"
#include "process_stats.hpp"
#include "scratch_dir.hpp"
#include "tavrin/nd_array.hpp"
#include "tavrin/array_file.hpp"
#include "zerlo/store.hpp"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kBlockSize = 8 * kMiB;
constexpr size_t kImage = 256 * 256;
constexpr size_t kCounts = 256;
constexpr size_t kProfile = 64;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The measurements of dataset `i` for an array of `n` elements, as T.
template <class T>
std::vector<T> values(size_t i, size_t n, size_t salt) {
  const std::span<const uint8_t> bytes = pool_chunk(i * 3 + salt, 8 * kImage);
  std::vector<T> out(n);
  for (size_t k = 0; k < n; ++k) {
    double v;
    std::memcpy(&v, bytes.data() + k * 8, 8);
    out[k] = static_cast<T>(std::is_integral_v<T> ? v * 1000 : v);
  }
  return out;
}

// The raw chunk bytes of every dataset of one array, in dataset order.
std::vector<uint8_t> raw_bytes(size_t datasets, int array) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < datasets; ++i) {
    const auto append = [&](const auto& v) {
      const auto* p = reinterpret_cast<const uint8_t*>(v.data());
      out.insert(out.end(), p, p + v.size() * sizeof(v[0]));
    };
    if (array == 0) append(values<float>(i, kImage, 0));
    if (array == 1) append(values<int64_t>(i, kCounts, 1));
    if (array == 2) append(values<double>(i, kProfile, 2));
  }
  return out;
}

std::map<std::string, std::filesystem::file_time_type> listing(const std::filesystem::path& root) {
  std::map<std::string, std::filesystem::file_time_type> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path().string()] = e.last_write_time();
  }
  return out;
}

// A store of `datasets` datasets, flushed `flushes` times along the way (each flush after a
// further share of the datasets), never when 0.
zerlo::store::Zerlo filled_store(const ScratchDir& dir, size_t datasets, size_t flushes = 0) {
  zerlo::StoreConfig config{zerlo::TypeMismatchPolicy::Warn, zerlo::MetaFormat::Json,
                            zerlo::Codec::Zstd, zerlo::Codec::Uncompressed, zerlo::Codec::Zstd};
  zerlo::store::Zerlo z = zerlo::store::Zerlo::create_path(dir.path() / "store", config);
  for (size_t i = 0; i < datasets; ++i) {
    zerlo::dataset::DatasetView view = z.create_dataset("ds" + std::to_string(i));
    view.define_array<float>("image", {"y", "x"}, {256, 256}, std::nullopt, std::nullopt);
    view.define_array<int64_t>("counts", {"bin"}, {kCounts}, std::nullopt, std::nullopt);
    view.define_array<double>("profile", {"z"}, {kProfile}, std::nullopt, std::nullopt);
    view.write_array<float>(
        "image", {0, 0}, tavrin::NdArray<float>::from_vector({256, 256}, values<float>(i, kImage, 0)));
    view.write_array<int64_t>(
        "counts", {0}, tavrin::NdArray<int64_t>::from_vector({kCounts}, values<int64_t>(i, kCounts, 1)));
    view.write_array<double>(
        "profile", {0}, tavrin::NdArray<double>::from_vector({kProfile}, values<double>(i, kProfile, 2)));
    if (flushes > 0 && (i + 1) % (datasets / flushes) == 0) z.flush();
  }
  return z;
}

zerlo::store::Zerlo reopened(const ScratchDir& dir) {
  zerlo::StoreConfig config{zerlo::TypeMismatchPolicy::Warn, zerlo::MetaFormat::Json,
                            zerlo::Codec::Zstd, zerlo::Codec::Uncompressed, zerlo::Codec::Zstd};
  return zerlo::store::Zerlo::open_path_with_config(dir.path() / "store", config);
}

uint64_t stored_size(const ScratchDir& dir) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// Writes `bytes` as the file `path` with one write and one fsync.
void write_synced(const std::string& path, std::span<const uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) throw std::runtime_error("write failed");
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("fsync failed");
}

void BM_StoreFlush(benchmark::State& state) {
  pool();
  const size_t datasets = static_cast<size_t>(state.range(0));
  uint64_t objects = 0, stored = 0;
  for (auto _ : state) {
    ScratchDir dir("store-flush-bench");
    zerlo::store::Zerlo z = filled_store(dir, datasets);
    const auto before = listing(dir.path());
    const auto start = std::chrono::steady_clock::now();
    z.flush();
    state.SetIterationTime(seconds_since(start));
    objects = stored = 0;
    for (const auto& [path, time] : listing(dir.path())) {
      auto was = before.find(path);
      if (was != before.end() && was->second == time) continue;
      ++objects;
      stored += std::filesystem::file_size(path);
    }
  }
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["stored_bytes"] = static_cast<double>(stored);
  state.counters["raw_bytes"] =
      static_cast<double>(datasets * (kImage * 4 + kCounts * 8 + kProfile * 8));
}
BENCHMARK(BM_StoreFlush)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

void BM_ZstdAndWriteBaseline(benchmark::State& state) {
  pool();
  const size_t datasets = static_cast<size_t>(state.range(0));
  std::vector<std::vector<uint8_t>> raw;
  for (int array = 0; array < 3; ++array) raw.push_back(raw_bytes(datasets, array));
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  uint64_t stored = 0;
  for (auto _ : state) {
    ScratchDir dir("store-flush-bench");
    const auto start = std::chrono::steady_clock::now();
    stored = 0;
    for (size_t array = 0; array < raw.size(); ++array) {
      const std::vector<uint8_t>& bytes = raw[array];
      std::vector<uint8_t> out;
      std::vector<uint8_t> block(ZSTD_compressBound(kBlockSize));
      for (size_t off = 0; off < bytes.size(); off += kBlockSize) {
        const size_t len = std::min(kBlockSize, bytes.size() - off);
        const size_t n = ZSTD_compressCCtx(ctx, block.data(), block.size(), bytes.data() + off,
                                           len, 3);
        if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
        out.insert(out.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(n));
      }
      write_synced((dir.path() / ("object" + std::to_string(array))).string(), out);
      stored += out.size();
    }
    state.SetIterationTime(seconds_since(start));
  }
  ZSTD_freeCCtx(ctx);
  state.counters["objects"] = 3;
  state.counters["stored_bytes"] = static_cast<double>(stored);
}
BENCHMARK(BM_ZstdAndWriteBaseline)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseManualTime();

void BM_StoreCompact(benchmark::State& state) {
  pool();
  const size_t datasets = static_cast<size_t>(state.range(0));
  uint64_t before = 0, after = 0;
  double cpu = 0;
  for (auto _ : state) {
    ScratchDir dir("store-compact-bench");
    filled_store(dir, datasets, 10);
    zerlo::store::Zerlo z = reopened(dir);
    before = stored_size(dir);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    z.compact();
    state.SetIterationTime(seconds_since(start));
    cpu += process_cpu_seconds() - cpu_start;
    after = stored_size(dir);
  }
  state.counters["stored_before_mib"] = static_cast<double>(before) / kMiB;
  state.counters["stored_after_mib"] = static_cast<double>(after) / kMiB;
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StoreCompact)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

// The stored blocks of every layer of the array files of the store in `dir`, per array name,
// read whole into memory, with their raw lengths.
using StoredBlocks = std::vector<std::pair<std::vector<uint8_t>, uint64_t>>;
std::vector<StoredBlocks> stored_blocks(const ScratchDir& dir) {
  std::vector<StoredBlocks> out;
  zerlo::store::Zerlo z = reopened(dir);
  for (const char* array : {"image", "counts", "profile"}) {
    StoredBlocks blocks;
    auto file = z.cache()->get_or_insert(z.object_store(), array, z.codec())->get();
    auto guard = file->read();
    for (const tavrin::ArrayFile::Layer& layer : guard->layers()) {
      for (const tavrin::BlockMeta& block : layer.footer().blocks) {
        const tavrin::Bytes bytes =
            layer.storage()->read_range(block.offset, block.offset + block.stored_len);
        blocks.emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()), block.raw_len);
      }
    }
    out.push_back(std::move(blocks));
  }
  return out;
}

void BM_ZstdRecompressAndWriteBaseline(benchmark::State& state) {
  pool();
  const size_t datasets = static_cast<size_t>(state.range(0));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<uint8_t> raw, block;
  std::vector<uint8_t> out(ZSTD_compressBound(kBlockSize));
  double cpu = 0;
  for (auto _ : state) {
    ScratchDir dir("store-compact-bench");
    filled_store(dir, datasets, 10);
    const std::vector<StoredBlocks> files = stored_blocks(dir);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    for (size_t f = 0; f < files.size(); ++f) {
      std::vector<uint8_t> object;
      const auto close_block = [&] {
        const size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), block.data(),
                                           block.size(), 3);
        if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
        object.insert(object.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
        block.clear();
      };
      for (const auto& [stored, raw_len] : files[f]) {
        raw.resize(raw_len);
        const size_t n =
            ZSTD_decompressDCtx(dctx, raw.data(), raw.size(), stored.data(), stored.size());
        if (ZSTD_isError(n) || n != raw_len) throw std::runtime_error("decompression failed");
        for (size_t at = 0; at < raw.size();) {
          const size_t len = std::min(kBlockSize - block.size(), raw.size() - at);
          block.insert(block.end(), raw.begin() + static_cast<ptrdiff_t>(at),
                       raw.begin() + static_cast<ptrdiff_t>(at + len));
          at += len;
          if (block.size() >= kBlockSize) close_block();
        }
      }
      if (!block.empty()) close_block();
      write_synced((dir.path() / ("object" + std::to_string(f))).string(), object);
    }
    state.SetIterationTime(seconds_since(start));
    cpu += process_cpu_seconds() - cpu_start;
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ZstdRecompressAndWriteBaseline)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseManualTime();

void BM_StoreCompactMemory(benchmark::State& state) {
  pool();
  const size_t datasets = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    ScratchDir dir("store-compact-bench");
    filled_store(dir, datasets, 10);
    zerlo::store::Zerlo z = reopened(dir);
    // Lets the peak resident set start again from the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double rss_before = status_kib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    z.compact();
    state.SetIterationTime(seconds_since(start));
    const double growth = (status_kib("VmHWM") - rss_before) / 1024;
    const double cache =
        static_cast<double>(z.cache()->delta_cache()->blocks().weighted_size()) / kMiB;
    state.counters["peak_growth_mib"] = growth;
    state.counters["block_cache_mib"] = cache;
    state.counters["beyond_cache_mib"] = growth - cache;
  }
}
BENCHMARK(BM_StoreCompactMemory)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return run_with_ratios(argc, argv,
                         {{"BM_StoreFlush/2000/iterations:2/manual_time",
                           "BM_ZstdAndWriteBaseline/2000/iterations:2/manual_time"},
                          {"BM_StoreCompact/2000/iterations:2/manual_time",
                           "BM_ZstdRecompressAndWriteBaseline/2000/iterations:2/manual_time"}});
}
