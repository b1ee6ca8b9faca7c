// The statistics object beside an array file, decoded whole and read through a storage.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_input.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "tavrin/stats.hpp"
#include "tavrin/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrin::StatsFile;
  // An accepted object must serialize to bytes that deserialize and serialize again to the same
  // bytes.
  zerlo::fuzz::refusing([&] {
    const StatsFile stats = StatsFile::deserialize({data, size});
    const tavrin::ByteVec bytes = stats.serialize();
    zerlo::fuzz::require(StatsFile::deserialize(bytes).serialize() == bytes);
  });
  // The same bytes are then read as the statistics object of a store, through the storage backend
  // rather than directly.
  zerlo::fuzz::refusing([&] {
    auto store = std::make_shared<tavrin::object_store::MemoryStore>();
    store->put("a/data.stats", tavrin::Bytes::copy_of({data, size}));
    const tavrin::ObjectStoreBackend storage("a/data.stats", store);
    (void)tavrin::read_stats_file(storage);
  });
  return 0;
}
