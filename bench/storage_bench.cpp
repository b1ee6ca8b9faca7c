// Local-store put and get of a 64 MiB object against plain write(2)/read(2) of the same
// bytes in the same directory; and the look at a small object's version (head_version) and a
// ranged read of a version (get_range_of_version, 4 KiB) against open(2), fstat(2), pread(2) and
// close(2) of the same file. The directory is $ZERLO_BENCH_DIR, or "storage_bench.tmp"
// under the working directory; it is removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <stdexcept>
#include <vector>

#include "tavrin/bytes.hpp"
#include "tavrin/object_store/local_store.hpp"
#include "tavrin/storage.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin::Bytes;

// The 64 MiB that every large write and read moves, and the figure each one reports as bytes
// processed per iteration.
constexpr size_t kSize = 64 * 1024 * 1024;

fs::path bench_dir() {
  // The directory is chosen and created once per process. create_directories leaves an existing
  // directory as it is, so a directory given by the environment may already hold files.
  static const fs::path dir = [] {
    const char* env = std::getenv("ZERLO_BENCH_DIR");
    fs::path d = env ? fs::path(env) : fs::current_path() / "storage_bench.tmp";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const Bytes& payload() {
  static const Bytes bytes = [] {
    std::vector<uint8_t> v(kSize);
    // A fixed seed for xorshift steps, so every benchmark and every run writes the same 64 MiB.
    // Each byte is the low byte of the state after one step.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : v) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    return Bytes(std::move(v));
  }();
  return bytes;
}

// O_TRUNC makes each call start the file from empty. With sync, the fsync is inside the timing,
// which is the only difference between BM_PlainWrite and BM_PlainWriteFsync.
void plain_write(const fs::path& file, bool sync) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("open failed");
  const Bytes& data = payload();
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from where the last call stopped.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) throw std::runtime_error("write failed");
    done += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) throw std::runtime_error("fsync failed");
  ::close(fd);
}

void BM_PlainWrite(benchmark::State& state) {
  fs::path file = bench_dir() / "plain";
  for (auto _ : state) plain_write(file, false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_PlainWriteFsync(benchmark::State& state) {
  fs::path file = bench_dir() / "plain";
  for (auto _ : state) plain_write(file, true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_LocalStorePut(benchmark::State& state) {
  tavrin::object_store::LocalStore store(bench_dir());
  // Each iteration puts the whole payload under the same key "obj", replacing the previous one.
  for (auto _ : state) store.put("obj", payload());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_StorageMultipart(benchmark::State& state) {
  auto store = std::make_shared<tavrin::object_store::LocalStore>(bench_dir());
  tavrin::ObjectStoreBackend backend("multipart", store);
  const size_t chunk = 1024 * 1024;
  for (auto _ : state) {
    auto writer = backend.write_multipart();
    // kSize is 64 whole MiB, so this makes 64 writes of 1 MiB slices, and the last slice ends
    // exactly at kSize. complete() is called once after all of them.
    for (size_t off = 0; off < kSize; off += chunk) {
      writer->write_chunk(payload().slice(off, off + chunk));
    }
    writer->complete();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_PlainRead(benchmark::State& state) {
  fs::path file = bench_dir() / "plain";
  // The file is written once, untimed, so every iteration reads the same 64 MiB.
  plain_write(file, false);
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    ::fstat(fd, &st);
    auto n = static_cast<size_t>(st.st_size);
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(n);
    size_t done = 0;
    // read may return fewer bytes than asked. A return of 0 before n bytes counts as failure, like
    // an error.
    while (done < n) {
      ssize_t got = ::read(fd, buf.get() + done, n - done);
      if (got <= 0) throw std::runtime_error("read failed");
      done += static_cast<size_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buf.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_LocalStoreGet(benchmark::State& state) {
  tavrin::object_store::LocalStore store(bench_dir());
  // The put comes before the loop, so only get is timed.
  store.put("obj", payload());
  for (auto _ : state) {
    Bytes got = store.get("obj");
    benchmark::DoNotOptimize(got.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

constexpr size_t kSmall = 64 * 1024;
constexpr size_t kRange = 4096;

// A small object "small" in the bench directory, and its file.
fs::path small_object(tavrin::object_store::LocalStore& store) {
  store.put("small", payload().slice(0, kSmall));
  return bench_dir() / "small";
}

// open, fstat and close, with one pread of kRange bytes between (range 0 of the benchmark
// set to 1): a look at a local object, and a ranged read, with no version.
void BM_PlainOpenStat(benchmark::State& state) {
  tavrin::object_store::LocalStore store(bench_dir());
  const fs::path file = small_object(store);
  const bool read = state.range(0) != 0;
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    ::fstat(fd, &st);
    // The buffer is allocated even with range 0, so both variants pay for the same allocation.
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(kRange);
    // Reads bytes 4096 to 8191, the same range that BM_LocalStoreRangeOfVersion asks for with
    // (kRange, 2 * kRange).
    if (read && ::pread(fd, buf.get(), kRange, kRange) != static_cast<ssize_t>(kRange)) {
      throw std::runtime_error("read failed");
    }
    ::close(fd);
    benchmark::DoNotOptimize(buf.get());
    benchmark::DoNotOptimize(st.st_size);
  }
}

void BM_LocalStoreHeadVersion(benchmark::State& state) {
  tavrin::object_store::LocalStore store(bench_dir());
  small_object(store);
  // The size of the tag is passed to DoNotOptimize so the call is not removed.
  for (auto _ : state) benchmark::DoNotOptimize(store.head_version("small").tag.size());
}

void BM_LocalStoreRangeOfVersion(benchmark::State& state) {
  tavrin::object_store::LocalStore store(bench_dir());
  small_object(store);
  // The version tag is read once, untimed. Each iteration then reads that version's range from
  // 4096 up to 8192.
  const std::string tag = store.head_version("small").tag;
  for (auto _ : state) {
    Bytes got = store.get_range_of_version("small", kRange, 2 * kRange, tag);
    benchmark::DoNotOptimize(got.data());
  }
}

// Each plain baseline is registered just before the store call it is set against. Arg 0 is the
// baseline for head_version, and Arg 1 is the baseline for the ranged read.
BENCHMARK(BM_PlainOpenStat)->Arg(0);
BENCHMARK(BM_LocalStoreHeadVersion);
BENCHMARK(BM_PlainOpenStat)->Arg(1);
BENCHMARK(BM_LocalStoreRangeOfVersion);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWriteFsync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalStorePut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorageMultipart)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalStoreGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The directory is removed only when it is the default one. A directory named by ZERLO_BENCH_DIR
  // is left in place.
  if (!std::getenv("ZERLO_BENCH_DIR")) fs::remove_all(bench_dir(), ec);
  return 0;
}
