// Whole-array slice read of a 4096 x 4096 float64 array in 512 x 512 chunks (64 chunks of
// 2 MiB, four to an 8 MiB zstd block), each beside a baseline measured in the same run:
//   BM_ReadCached        every block already in the DeltaCache  vs  memcpy of the 128 MiB
//                                                                  (into a buffer in memory,
//                                                                  and into a new buffer)
//   BM_ReadUncached      every block loaded and decompressed    vs  libzstd decompressing the
//                                                                  same blocks, one thread
//   BM_AssembleInMemory  window assembly of decoded chunks      vs  memcpy of the 128 MiB
// The file below stands in for ArrayFile: its read_chunk fetches a committed block through
// the DeltaCache and decodes the chunk's bytes, which is the whole work of a chunk read of a
// committed layer.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bench_ratio.hpp"
#include "tavrin/array.hpp"
#include "tavrin/delta/cache.hpp"
#include "tavrin/layout.hpp"
#include "tavrin/nd_assemble.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "tavrin/slice.hpp"
#include "tavrin/storage.hpp"

namespace {

using tavrin::ArrayMeta;
using tavrin::BlockMeta;
using tavrin::Bytes;
using tavrin::DType;
using tavrin::NdArray;
using tavrin::ObjectStoreBackend;
using tavrin::delta::DeltaCache;
using tavrin::delta::ObjectIdentity;
using tavrin::nd::Coord;

constexpr uint32_t kN = 4096;
constexpr uint32_t kC = 512;
constexpr uint32_t kGrid = kN / kC;
constexpr size_t kChunkElems = size_t{kC} * kC;
constexpr size_t kChunkBytes = kChunkElems * 8;
constexpr size_t kChunksPerBlock = 4;
constexpr size_t kTotalBytes = size_t{kN} * kN * 8;

double element(size_t r, size_t c) {
  return std::round(std::sin(double(r * kN + c) * 1e-3) * 1e4) / 100;
}

struct Schema {
  DType dtype;
  std::vector<uint32_t> shape;
  std::vector<uint32_t> chunk_shape;
  std::vector<Coord> chunks;
};

struct ChunkLoc {
  size_t block = 0;
  uint32_t offset = 0;
  uint32_t len = 0;
};

// One committed layer in an in-memory object store, read through a DeltaCache.
class BenchFile {
 public:
  BenchFile() {
    meta_.name = "A";
    meta_.dtype = DType::Kind::Float64;
    meta_.layout.shape = {kN, kN};
    meta_.layout.chunk_shape = {kC, kC};
    std::vector<uint8_t> object;
    std::vector<uint8_t> raw;
    for (uint32_t i = 0; i < kGrid; ++i) {
      for (uint32_t j = 0; j < kGrid; ++j) {
        std::vector<double> chunk;
        chunk.reserve(kChunkElems);
        for (size_t r = 0; r < kC; ++r) {
          for (size_t c = 0; c < kC; ++c) chunk.push_back(element(i * kC + r, j * kC + c));
        }
        const tavrin::ByteVec bytes = tavrin::array::ArrayElement<double>::encode_chunk(chunk);
        locs_[{i, j}] = {blocks_.size(), uint32_t(raw.size()), uint32_t(bytes.size())};
        listed_.push_back({i, j});
        raw.insert(raw.end(), bytes.begin(), bytes.end());
        if (raw.size() == kChunksPerBlock * kChunkBytes) flush_block(object, raw);
      }
    }
    store_->put("A/data.tv", Bytes(std::move(object)));
  }

  const ArrayMeta& get_array(std::string_view) const { return meta_; }
  Schema get_chunked_schema(std::string_view) const {
    return {meta_.dtype, meta_.layout.shape, meta_.layout.chunk_shape, listed_};
  }
  template <typename T>
  std::vector<T> read_chunk(std::string_view, std::span<const uint32_t> coord) const {
    const ChunkLoc& loc = locs_.at(Coord(coord.begin(), coord.end()));
    const Bytes block = cache_->get_or_load(storage_, identity_, blocks_[loc.block]);
    return tavrin::array::ArrayElement<T>::decode_chunk(block.span().subspan(loc.offset, loc.len));
  }

  // Makes every block a cache miss, as for an object opened anew.
  void reopen() { identity_ = ObjectIdentity::fresh("A/data.tv"); }

  const std::vector<BlockMeta>& blocks() const { return blocks_; }
  const ObjectStoreBackend& storage() const { return storage_; }

 private:
  void flush_block(std::vector<uint8_t>& object, std::vector<uint8_t>& raw) {
    std::vector<uint8_t> stored(ZSTD_compressBound(raw.size()));
    stored.resize(ZSTD_compress(stored.data(), stored.size(), raw.data(), raw.size(), 3));
    blocks_.push_back(
        BlockMeta{uint32_t(blocks_.size()), object.size(), stored.size(), raw.size(), "zstd"});
    object.insert(object.end(), stored.begin(), stored.end());
    raw.clear();
  }

  ArrayMeta meta_;
  std::vector<Coord> listed_;
  std::map<Coord, ChunkLoc> locs_;
  std::vector<BlockMeta> blocks_;
  std::shared_ptr<tavrin::object_store::MemoryStore> store_ =
      std::make_shared<tavrin::object_store::MemoryStore>();
  ObjectStoreBackend storage_{"A/data.tv", store_};
  std::shared_ptr<DeltaCache> cache_ = std::make_shared<DeltaCache>(256u << 20, 64u << 20);
  ObjectIdentity identity_ = ObjectIdentity::fresh("A/data.tv");
};

BenchFile& file() {
  static BenchFile f;
  return f;
}

void BM_ReadCached(benchmark::State& state) {
  BenchFile& f = file();
  f.reopen();
  benchmark::DoNotOptimize(tavrin::slice::read_array<double>(f, "A", {}, {}));  // warm
  for (auto _ : state) {
    NdArray<double> a = tavrin::slice::read_array<double>(f, "A", {}, {});
    benchmark::DoNotOptimize(a.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_ReadCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadUncached(benchmark::State& state) {
  BenchFile& f = file();
  for (auto _ : state) {
    f.reopen();
    NdArray<double> a = tavrin::slice::read_array<double>(f, "A", {}, {});
    benchmark::DoNotOptimize(a.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_ReadUncached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AssembleInMemory(benchmark::State& state) {
  std::vector<Coord> listed;
  std::map<Coord, std::vector<double>> chunks;
  for (uint32_t i = 0; i < kGrid; ++i) {
    for (uint32_t j = 0; j < kGrid; ++j) {
      listed.push_back({i, j});
      chunks[{i, j}] = std::vector<double>(kChunkElems, double(i * kGrid + j));
    }
  }
  const std::vector<uint32_t> shape{kN, kN}, cs{kC, kC};
  auto reader = [&](std::span<const uint32_t> c) {
    return chunks.at(Coord(c.begin(), c.end()));  // a fresh vector, as a decode gives
  };
  for (auto _ : state) {
    NdArray<double> a =
        tavrin::nd::assemble_nd<double>(shape, cs, listed, std::nullopt, 0.0, reader);
    benchmark::DoNotOptimize(a.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_AssembleInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: one memcpy of the array's bytes between two buffers already in memory.
void BM_MemcpyBaseline(benchmark::State& state) {
  std::vector<uint8_t> src(kTotalBytes, 1), dst(kTotalBytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kTotalBytes);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: a new buffer of the array's size (with the same huge-page advice as a result),
// then one memcpy into it: the least any read returning fresh memory does.
void BM_MemcpyNewBufferBaseline(benchmark::State& state) {
  std::vector<uint8_t> src(kTotalBytes, 1);
  for (auto _ : state) {
    auto dst = std::make_unique_for_overwrite<uint8_t[]>(kTotalBytes);
    tavrin::nd_detail::advise_huge_pages(dst.get(), kTotalBytes);
    std::memcpy(dst.get(), src.data(), kTotalBytes);
    benchmark::DoNotOptimize(dst.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_MemcpyNewBufferBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: libzstd decompressing every block of the array, one thread, one context, into
// one buffer already in memory.
void BM_ZstdBaseline(benchmark::State& state) {
  BenchFile& f = file();
  std::vector<Bytes> stored;
  for (const BlockMeta& b : f.blocks()) {
    stored.push_back(f.storage().read_range(b.offset, b.offset + b.stored_len));
  }
  std::vector<uint8_t> raw(kChunksPerBlock * kChunkBytes);
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  for (auto _ : state) {
    for (const Bytes& s : stored) {
      const size_t n = ZSTD_decompressDCtx(ctx, raw.data(), raw.size(), s.data(), s.size());
      benchmark::DoNotOptimize(n);
    }
    benchmark::DoNotOptimize(raw.data());
  }
  ZSTD_freeDCtx(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_ZstdBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return run_with_ratios(argc, argv,
                         {{"BM_ReadCached/real_time", "BM_MemcpyBaseline/real_time"},
                          {"BM_ReadCached/real_time", "BM_MemcpyNewBufferBaseline/real_time"},
                          {"BM_ReadUncached/real_time", "BM_ZstdBaseline/real_time"},
                          {"BM_AssembleInMemory/real_time", "BM_MemcpyBaseline/real_time"}});
}
