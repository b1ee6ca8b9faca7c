// Flush of a store on a local directory holding N datasets (2,000 by default; the argument of
// each benchmark) of three arrays each, every array written once before the timing:
// "image" float32 256 x 256, "counts" int64 256, "profile" float64 64 (one chunk each, zstd
// level 3, 8 MiB blocks). Beside it, a baseline measured in the same run on the same disk:
// libzstd compressing the same chunk bytes at level 3 in 8 MiB blocks, one object per array
// name written with one write and one fsync.
//
// Counters: objects (the objects the flush created or replaced), stored_bytes (their bytes),
// raw_bytes (the chunk bytes). The ratio line divides the baseline's time by the flush's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "measurement_pool.hpp"
#include "scratch_dir.hpp"
#include "tavrin/nd_array.hpp"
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

zerlo::store::Zerlo filled_store(const ScratchDir& dir, size_t datasets) {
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
  }
  return z;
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
      const std::string path = (dir.path() / ("object" + std::to_string(array))).string();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create " + path);
      for (size_t done = 0; done < out.size();) {
        const ssize_t w = ::write(fd, out.data() + done, out.size() - done);
        if (w <= 0) throw std::runtime_error("write failed");
        done += static_cast<size_t>(w);
      }
      if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("fsync failed");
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

}  // namespace

int main(int argc, char** argv) {
  return run_with_ratios(argc, argv,
                         {{"BM_StoreFlush/2000/iterations:2/manual_time",
                           "BM_ZstdAndWriteBaseline/2000/iterations:2/manual_time"}});
}
