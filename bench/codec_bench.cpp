// Chunk encoding and block codecs on 8 MiB of float64, each beside a baseline measured in the
// same run: memcpy for the element encoding, libzstd and liblz4 called directly on the same
// buffer for the codecs (_Direct into a buffer allocated once, _DirectNewBuffer into a new
// buffer per call, as an API returning owned bytes must).
//
// Every benchmark runs twice: fresh_memory/ with the allocator's defaults and retained_heap/
// after the allocator is told to keep freed memory. The second group must run after the
// first; with --benchmark_enable_random_interleaving, run each group on its own through
// --benchmark_filter.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <malloc.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tavrin/array.hpp"
#include "tavrin/codec.hpp"

namespace {

using tavrin::ByteVec;
using tavrin::array::ArrayElement;

constexpr size_t kBytes = 8u << 20;
constexpr size_t kCount = kBytes / sizeof(double);

// A price-like random walk rounded to cents: typical float64 data, neither random noise nor
// trivially compressible.
const std::vector<double>& values() {
  static const std::vector<double> v = [] {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 0.05);
    std::vector<double> out(kCount);
    double x = 100.0;
    for (double& e : out) {
      x += step(rng);
      e = std::round(x * 100.0) / 100.0;
    }
    return out;
  }();
  return v;
}

const ByteVec& raw() {
  static const ByteVec b = ArrayElement<double>::encode_chunk(values());
  return b;
}

void done(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

// ---- element encoding ----------------------------------------------------------------------

void BM_EncodeDecodeF64(benchmark::State& state) {
  const std::vector<double>& v = values();
  for (auto _ : state) {
    ByteVec encoded = ArrayElement<double>::encode_chunk(v);
    std::vector<double> decoded = ArrayElement<double>::decode_chunk(encoded);
    benchmark::DoNotOptimize(decoded.data());
  }
  done(state);
}

// Baseline: the same two copies into fresh vectors, written by hand.
void BM_EncodeDecodeF64_MemcpyBaseline(benchmark::State& state) {
  const std::vector<double>& v = values();
  for (auto _ : state) {
    ByteVec encoded(kBytes);
    std::memcpy(encoded.data(), v.data(), kBytes);
    std::vector<double> decoded(kCount);
    std::memcpy(decoded.data(), encoded.data(), kBytes);
    benchmark::DoNotOptimize(decoded.data());
  }
  done(state);
}

// ---- zstd level 3 --------------------------------------------------------------------------

void BM_ZstdCompress(benchmark::State& state) {
  const tavrin::codec::ZstdCodec codec(3);
  size_t stored = 0;
  for (auto _ : state) {
    ByteVec out = codec.compress(raw());
    stored = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ratio"] = static_cast<double>(kBytes) / static_cast<double>(stored);
  done(state);
}

void BM_ZstdCompress_Direct(benchmark::State& state) {
  ByteVec dst(ZSTD_compressBound(kBytes));
  for (auto _ : state) {
    size_t n = ZSTD_compress(dst.data(), dst.size(), raw().data(), raw().size(), 3);
    benchmark::DoNotOptimize(n);
  }
  done(state);
}

void BM_ZstdCompress_DirectNewBuffer(benchmark::State& state) {
  for (auto _ : state) {
    ByteVec dst(ZSTD_compressBound(kBytes));
    size_t n = ZSTD_compress(dst.data(), dst.size(), raw().data(), raw().size(), 3);
    benchmark::DoNotOptimize(n);
  }
  done(state);
}

void BM_ZstdDecompress(benchmark::State& state) {
  const tavrin::codec::ZstdCodec codec(3);
  const ByteVec stored = codec.compress(raw());
  for (auto _ : state) {
    ByteVec out = codec.decompress(stored, kBytes);
    benchmark::DoNotOptimize(out.data());
  }
  done(state);
}

void BM_ZstdDecompress_Direct(benchmark::State& state) {
  const ByteVec stored = tavrin::codec::ZstdCodec(3).compress(raw());
  ByteVec dst(kBytes);
  for (auto _ : state) {
    size_t n = ZSTD_decompress(dst.data(), dst.size(), stored.data(), stored.size());
    benchmark::DoNotOptimize(n);
  }
  done(state);
}

void BM_ZstdDecompress_DirectNewBuffer(benchmark::State& state) {
  const ByteVec stored = tavrin::codec::ZstdCodec(3).compress(raw());
  for (auto _ : state) {
    ByteVec dst(kBytes);
    size_t n = ZSTD_decompress(dst.data(), dst.size(), stored.data(), stored.size());
    benchmark::DoNotOptimize(n);
  }
  done(state);
}

// ---- LZ4 -----------------------------------------------------------------------------------

void BM_Lz4Compress(benchmark::State& state) {
  const tavrin::codec::Lz4Codec codec;
  size_t stored = 0;
  for (auto _ : state) {
    ByteVec out = codec.compress(raw());
    stored = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ratio"] = static_cast<double>(kBytes) / static_cast<double>(stored);
  done(state);
}

void BM_Lz4Compress_Direct(benchmark::State& state) {
  ByteVec dst(static_cast<size_t>(LZ4_compressBound(static_cast<int>(kBytes))));
  for (auto _ : state) {
    int n = LZ4_compress_default(reinterpret_cast<const char*>(raw().data()),
                                 reinterpret_cast<char*>(dst.data()), static_cast<int>(kBytes),
                                 static_cast<int>(dst.size()));
    benchmark::DoNotOptimize(n);
  }
  done(state);
}

void BM_Lz4Compress_DirectNewBuffer(benchmark::State& state) {
  for (auto _ : state) {
    ByteVec dst(static_cast<size_t>(LZ4_compressBound(static_cast<int>(kBytes))));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(raw().data()),
                                 reinterpret_cast<char*>(dst.data()), static_cast<int>(kBytes),
                                 static_cast<int>(dst.size()));
    benchmark::DoNotOptimize(n);
  }
  done(state);
}

void BM_Lz4Decompress(benchmark::State& state) {
  const tavrin::codec::Lz4Codec codec;
  const ByteVec stored = codec.compress(raw());
  for (auto _ : state) {
    ByteVec out = codec.decompress(stored, kBytes);
    benchmark::DoNotOptimize(out.data());
  }
  done(state);
}

void BM_Lz4Decompress_Direct(benchmark::State& state) {
  const ByteVec stored = tavrin::codec::Lz4Codec().compress(raw());
  ByteVec dst(kBytes);
  for (auto _ : state) {
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4),
                                reinterpret_cast<char*>(dst.data()),
                                static_cast<int>(stored.size() - 4), static_cast<int>(kBytes));
    benchmark::DoNotOptimize(n);
  }
  done(state);
}

void BM_Lz4Decompress_DirectNewBuffer(benchmark::State& state) {
  const ByteVec stored = tavrin::codec::Lz4Codec().compress(raw());
  for (auto _ : state) {
    ByteVec dst(kBytes);
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4),
                                reinterpret_cast<char*>(dst.data()),
                                static_cast<int>(stored.size() - 4), static_cast<int>(kBytes));
    benchmark::DoNotOptimize(n);
  }
  done(state);
}

// Has the allocator keep freed memory instead of returning it to the kernel, as a long-running
// process with a warm heap does; otherwise every 8 MiB buffer arrives as fresh pages and page
// faults dominate both the figures and their baselines.
void retain_heap() {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace

int main(int argc, char** argv) {
  struct Entry {
    const char* name;
    void (*fn)(benchmark::State&);
    bool ms;
  };
  const Entry entries[] = {
      {"EncodeDecodeF64", BM_EncodeDecodeF64, false},
      {"EncodeDecodeF64_MemcpyBaseline", BM_EncodeDecodeF64_MemcpyBaseline, false},
      {"ZstdCompress", BM_ZstdCompress, true},
      {"ZstdCompress_Direct", BM_ZstdCompress_Direct, true},
      {"ZstdCompress_DirectNewBuffer", BM_ZstdCompress_DirectNewBuffer, true},
      {"ZstdDecompress", BM_ZstdDecompress, true},
      {"ZstdDecompress_Direct", BM_ZstdDecompress_Direct, true},
      {"ZstdDecompress_DirectNewBuffer", BM_ZstdDecompress_DirectNewBuffer, true},
      {"Lz4Compress", BM_Lz4Compress, true},
      {"Lz4Compress_Direct", BM_Lz4Compress_Direct, true},
      {"Lz4Compress_DirectNewBuffer", BM_Lz4Compress_DirectNewBuffer, true},
      {"Lz4Decompress", BM_Lz4Decompress, true},
      {"Lz4Decompress_Direct", BM_Lz4Decompress_Direct, true},
      {"Lz4Decompress_DirectNewBuffer", BM_Lz4Decompress_DirectNewBuffer, true},
  };
  // Registration order is run order: every benchmark first with the allocator's defaults, then
  // again with a retained heap.
  for (bool retained : {false, true}) {
    for (const Entry& e : entries) {
      std::string name = std::string(retained ? "retained_heap/" : "fresh_memory/") + e.name;
      auto* b = benchmark::RegisterBenchmark(name.c_str(), [e, retained](benchmark::State& st) {
        if (retained) retain_heap();
        e.fn(st);
      });
      if (e.ms) b->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
