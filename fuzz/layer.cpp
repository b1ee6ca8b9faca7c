// A whole layer opened from an in-memory object: the footer with its chunk entries, then the
// blocks and chunks every array lists, read with and without the block cache.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/fill.hpp"
#include "tavrin/object_store/memory_store.hpp"

namespace {

using tavrin::ArrayFile;
using tavrin::DType;
using zerlo::fuzz::refusing;

// Arrays may legitimately declare chunks and windows of gigabytes; the reads asked for here
// stay small, so that only the stored bytes decide what is allocated.
constexpr uint64_t kMaxElements = uint64_t{1} << 16;

// Reads every chunk whose region holds at most kMaxElements, then one window from the origin whose
// extents are clipped so that their product stays within the same budget.
template <typename T>
void read_all(const ArrayFile& file, const std::string& name) {
  const tavrin::ChunkedSchema schema = file.get_chunked_schema(name);
  for (const std::vector<uint32_t>& coords : schema.chunks) {
    if (tavrin::chunk_region_size(schema.shape, schema.chunk_shape, coords) > kMaxElements) {
      continue;
    }
    refusing([&] { (void)file.read_chunk<T>(name, coords); });
  }
  std::vector<uint64_t> start(schema.shape.size(), 0);
  std::vector<uint64_t> shape;
  uint64_t budget = kMaxElements;
  // Each dimension takes what budget remains, and the budget then shrinks by that extent but never
  // below 1. A zero extent divides by 1 instead of 0. For shape {1000, 1000}, the first dimension
  // takes 1000, the budget becomes 65536 / 1000 = 65, and the second takes 65, giving 65000
  // elements.
  for (uint32_t extent : schema.shape) {
    shape.push_back(std::min<uint64_t>(extent, budget));
    budget = std::max<uint64_t>(budget / std::max<uint64_t>(shape.back(), 1), 1);
  }
  refusing([&] { (void)file.read_array<T>(name, start, shape); });
}

// Picks the element type that matches the stored dtype. A kind not listed is left unread.
void read_array(const ArrayFile& file, const std::string& name, DType::Kind kind) {
  using K = DType::Kind;
  switch (kind) {
    case K::Int8: return read_all<int8_t>(file, name);
    case K::Int16: return read_all<int16_t>(file, name);
    case K::Int32: return read_all<int32_t>(file, name);
    case K::Int64: return read_all<int64_t>(file, name);
    case K::UInt8: return read_all<uint8_t>(file, name);
    case K::UInt16: return read_all<uint16_t>(file, name);
    case K::UInt32: return read_all<uint32_t>(file, name);
    case K::UInt64: return read_all<uint64_t>(file, name);
    case K::Float32: return read_all<float>(file, name);
    case K::Float64: return read_all<double>(file, name);
    case K::TimestampNs: return read_all<tavrin::TimestampNs>(file, name);
    case K::String: return read_all<std::string>(file, name);
    default: return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zerlo::fuzz::Input in(data, size);
  // The lowest bit of the first byte turns both caches on at capacity 1 << 20 or off at 0, so one
  // corpus reaches both read paths.
  const bool cached = in.u8() & 1;
  auto store = std::make_shared<tavrin::object_store::MemoryStore>();
  store->put("a/data.tv", tavrin::Bytes::copy_of(in.rest()));

  tavrin::ArrayFileOptions options;
  options.block_cache_capacity = cached ? 1 << 20 : 0;
  options.io_cache_capacity = cached ? 1 << 20 : 0;
  options.codec = std::make_shared<tavrin::codec::NoCompression>();

  // A refused open ends the input. The inner refusing calls let one refused attribute, chunk or
  // window pass, so the remaining arrays are still read.
  refusing([&] {
    const ArrayFile file = ArrayFile::open(store, "a/data.tv", std::move(options));
    const tavrin::Footer& footer = file.layers().front().footer();
    std::vector<std::string> names;
    for (const tavrin::MergedArrayMeta& array : file.list_arrays()) {
      names.push_back(array.name);
      // The attribute keys recorded in the first layer's footer are tried against every array.
      for (const std::string& key : footer.attr_keys) {
        refusing([&] { (void)file.get_attribute(array.name, key); });
      }
      read_array(file, array.name, array.dtype.kind());
    }
    refusing([&] { (void)file.compute_stats_for(names); });
  });
  return 0;
}
