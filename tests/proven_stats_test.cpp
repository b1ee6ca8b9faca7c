#include "zerlo/array/proven_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tavrin/tests/forwarding_store.hpp"
#include "dataset_test_support.hpp"
#include "store_render.hpp"
#include "tavrin/nd_array.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "tavrin/stats.hpp"
#include "tavrin/storage.hpp"
#include "zerlo/error.hpp"
#include "zerlo/store.hpp"

namespace zerlo::store {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using dataset::DatasetView;
using pruning::ColumnKey;
using testing::error_of;
using testing::view_config;
using Error = error::Error;

// An object store that counts the bytes of every answer to a read.
class CountingStore final : public tavrin::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  tavrin::Bytes get(const std::string& path) override {
    return counted(ForwardingStore::get(path));
  }
  tavrin::Bytes get_range(const std::string& path, uint64_t start, uint64_t end) override {
    return counted(ForwardingStore::get_range(path, start, end));
  }
  std::vector<tavrin::Bytes> get_ranges(const std::string& path,
                                        std::span<const ByteRange> ranges) override {
    std::vector<tavrin::Bytes> out = ForwardingStore::get_ranges(path, ranges);
    for (const tavrin::Bytes& bytes : out) bytes_ += bytes.size();
    return out;
  }
  tavrin::Bytes get_range_of_version(const std::string& path, uint64_t start, uint64_t end,
                                     const std::string& tag) override {
    return counted(ForwardingStore::get_range_of_version(path, start, end, tag));
  }

  // The bytes read since the last call.
  uint64_t take() { return bytes_.exchange(0); }

 private:
  tavrin::Bytes counted(tavrin::Bytes bytes) {
    bytes_ += bytes.size();
    return bytes;
  }
  std::atomic<uint64_t> bytes_{0};
};

constexpr uint64_t kElements = uint64_t{1} << 20;  // 8 MiB of int64 per dataset
constexpr uint64_t kChunk = uint64_t{1} << 16;
const std::vector<std::string> kDatasets = {"d0", "d1", "d2"};

// The values of array "v" of dataset `index`: spread over 52 bits (they hardly compress, and
// render exactly as doubles).
std::vector<int64_t> values_of(size_t index) {
  std::vector<int64_t> out(kElements);
  uint64_t state = 0x9e3779b97f4a7c15ULL * (index + 1);
  for (int64_t& slot : out) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    slot = static_cast<int64_t>((z ^ (z >> 31)) >> 12);
  }
  return out;
}

// "min..max" of the values of dataset `index`.
std::string bounds_of(size_t index) {
  const std::vector<int64_t> values = values_of(index);
  const auto [min, max] = std::minmax_element(values.begin(), values.end());
  return std::to_string(*min) + ".." + std::to_string(*max);
}

// A store of kDatasets, each with its array "v" written whole and flushed: statistics stored
// with their record of layers.
std::shared_ptr<os::MemoryStore> recorded_store() {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(objects, "", view_config(TypeMismatchPolicy::Error));
  for (size_t i = 0; i < kDatasets.size(); ++i) {
    DatasetView d = z.create_dataset(kDatasets[i]);
    d.define_array<int64_t>("v", {"t"}, {kElements}, std::vector<uint64_t>{kChunk}, std::nullopt);
    d.write_array<int64_t>("v", {0},
                           tavrin::NdArray<int64_t>::from_vector({kElements}, values_of(i)));
  }
  z.flush();
  return objects;
}

// How the statistics objects of a copy of the store are laid out.
enum class Layout { kRecorded, kPreviousVersion, kFormatOnly, kMissing };

struct LayoutCase {
  const char* name;
  Layout layout;
};

// A copy of `from`, every statistics object laid out as `layout` says: as written; as the
// previous version wrote it (a write mark, then the archive); as the format alone has it
// (the archive); or removed.
std::shared_ptr<os::MemoryStore> copy_as(os::MemoryStore& from, Layout layout) {
  auto out = std::make_shared<os::MemoryStore>();
  for (const os::ObjectMeta& meta : from.list("")) {
    tavrin::Bytes bytes = from.get(meta.path);
    if (layout != Layout::kRecorded && meta.path.ends_with(".stats")) {
      if (layout == Layout::kMissing) continue;
      auto source = std::make_shared<os::MemoryStore>();
      source->put(meta.path, std::move(bytes));
      const tavrin::StatsFile stats =
          tavrin::read_stats_file(tavrin::ObjectStoreBackend(meta.path, source));
      tavrin::ByteVec laid(layout == Layout::kPreviousVersion ? 16 : 0, uint8_t{0x5a});
      const tavrin::ByteVec archive = stats.serialize();
      laid.insert(laid.end(), archive.begin(), archive.end());
      bytes = tavrin::Bytes(std::move(laid));
    }
    out->put(meta.path, std::move(bytes));
  }
  return out;
}

Zerlo open(std::shared_ptr<os::ObjectStore> objects) {
  return Zerlo::open_with_config(std::move(objects), "", view_config(TypeMismatchPolicy::Error));
}

// A store object opened on `counting`, which has read one element of "d1" (checked);
// `*bytes` the bytes the opening and the read read.
Zerlo open_and_read_one(const std::shared_ptr<CountingStore>& counting, uint64_t* bytes) {
  counting->take();
  Zerlo z = open(counting);
  const std::optional<tavrin::NdArray<int64_t>> got =
      z.open_dataset("d1").read_array<int64_t>("v", {12345}, {1});
  *bytes = counting->take();
  EXPECT_TRUE(got.has_value());
  if (got) {
    EXPECT_EQ(got->values()[0], values_of(1)[12345]);
  }
  return z;
}

// "min..max" of the statistics `view` answers for "v".
std::string stats_of(const DatasetView& view, const std::string& array = "v") {
  const std::optional<tavrin::ArrayStats> stats = view.array_stats(array);
  return stats ? testing::show(stats->min) + ".." + testing::show(stats->max) : "none";
}

// "min..max" of the pruning row of each dataset for "v", as `z` answers a query.
std::vector<std::string> pruning_rows(Zerlo& z) {
  const ColumnKey keys[] = {ColumnKey::Array("v")};
  const pruning::PruningIndex index = z.pruning_index(keys);
  std::vector<std::string> out;
  for (const std::string& name : kDatasets) {
    const std::optional<uint64_t> row = z.dataset_row(name);
    const pruning::StatColumn* column = index.column(ColumnKey::Array("v"));
    const pruning::StatColumn::Entry* entry =
        column != nullptr && row ? column->entry(*row) : nullptr;
    out.push_back(entry == nullptr ? "none"
                                   : testing::show(entry->min) + ".." + testing::show(entry->max));
  }
  return out;
}

// A store whose statistics objects carry no record of layers, or that has none, costs an
// opening and a one-element read no more than twice what the recorded store costs (plus 256
// KiB); its statistics are computed when asked, once per store object, and are the values'
// bounds, as are the pruning rows of the next flush, which stores them with their record.
TEST(ProvenStatsTest, UnrecordedStatisticsCostAnOpeningNothingAndAreRightWhenAsked) {
  const std::shared_ptr<os::MemoryStore> recorded = recorded_store();
  std::vector<std::string> bounds;
  for (size_t i = 0; i < kDatasets.size(); ++i) bounds.push_back(bounds_of(i));
  uint64_t baseline = 0;
  {
    auto counting = std::make_shared<CountingStore>(copy_as(*recorded, Layout::kRecorded));
    open_and_read_one(counting, &baseline);
  }
  const uint64_t limit = 2 * baseline + 256 * 1024;
  const LayoutCase cases[] = {
      {"recorded", Layout::kRecorded},
      {"previous version", Layout::kPreviousVersion},
      {"format only", Layout::kFormatOnly},
      {"missing", Layout::kMissing},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto counting = std::make_shared<CountingStore>(copy_as(*recorded, c.layout));
    uint64_t read = 0;
    Zerlo z = open_and_read_one(counting, &read);
    EXPECT_LE(read, limit) << "baseline " << baseline;
    for (size_t i = 0; i < kDatasets.size(); ++i) {
      const DatasetView view = z.open_dataset(kDatasets[i]);
      EXPECT_EQ(stats_of(view), bounds[i]) << kDatasets[i];
      // Computed once: asked again, nothing is read.
      counting->take();
      EXPECT_EQ(stats_of(view), bounds[i]) << kDatasets[i];
      EXPECT_EQ(counting->take(), 0u) << kDatasets[i];
    }
    // The next flush builds its pruning rows from the values, and stores the statistics with
    // their record: a later opening proves them without reading a chunk.
    {
      Zerlo writer = open(counting);
      writer.open_dataset("d0").set_attribute(
          "checked", schema::Attr::make<schema::Attr::Kind::Int64>(int64_t{1}));
      writer.flush();
      EXPECT_EQ(pruning_rows(writer), bounds);
    }
    Zerlo after = open_and_read_one(counting, &read);
    EXPECT_LE(read, limit);
    EXPECT_EQ(pruning_rows(after), bounds);
    counting->take();
    EXPECT_EQ(stats_of(after.open_dataset("d2")), bounds[2]);
    EXPECT_EQ(counting->take(), 0u);
  }
}

// Statistics computed while another thread writes and flushes the same store object: every
// answer is the bounds of the values as of some flush, never None, and the last is the last
// flush's.
TEST(ProvenStatsTest, AnswersComputedBesideFlushesAreThoseOfAFlush) {
  constexpr uint64_t kCount = 4096;
  constexpr int kFlushes = 20;
  auto objects = std::make_shared<os::MemoryStore>();
  {
    Zerlo z = Zerlo::create(objects, "", view_config(TypeMismatchPolicy::Error));
    DatasetView d = z.create_dataset("d0");
    d.define_array<int64_t>("v", {"t"}, {kCount}, std::vector<uint64_t>{256}, std::nullopt);
    std::vector<int64_t> values(kCount);
    for (uint64_t i = 0; i < kCount; ++i) values[i] = static_cast<int64_t>(i);
    d.write_array<int64_t>("v", {0}, tavrin::NdArray<int64_t>::from_vector({kCount}, values));
    z.flush();
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Zerlo z = open(copy_as(*objects, Layout::kFormatOnly));
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int k = 1; k <= kFlushes; ++k) {
        z.open_dataset("d0").write_array<int64_t>("v", {kCount - 1},
                                                  tavrin::NdArray<int64_t>::from_vector({1}, {-k}));
        z.flush();
      }
      done = true;
    });
    std::vector<std::string> seen;
    const DatasetView view = z.open_dataset("d0");
    while (!done) seen.push_back(stats_of(view));
    writer.join();
    seen.push_back(stats_of(view));
    for (const std::string& got : seen) {
      bool known = got == "0..4095";
      for (int k = 1; k <= kFlushes && !known; ++k) known = got == std::to_string(-k) + "..4094";
      EXPECT_TRUE(known) << got;
    }
    EXPECT_EQ(seen.back(), std::to_string(-kFlushes) + "..4094");
  }
}

// A reader whose store another object changed, before it ever opened the array's file, is
// refused the statistics as it is refused the values and the fill value.
TEST(ProvenStatsTest, TheStatisticsOfAFileThatCannotBeOpenedAreRefusedAsItsValuesAre) {
  auto objects = std::make_shared<os::MemoryStore>(true);
  {
    Zerlo z = Zerlo::create(objects, "", view_config(TypeMismatchPolicy::Error));
    for (const char* name : {"a", "b"}) {
      DatasetView d = z.create_dataset(name);
      d.define_array<int64_t>("x", {"t"}, {4}, std::nullopt, std::nullopt);
      d.write_array<int64_t>("x", {0}, tavrin::NdArray<int64_t>::from_vector({4}, {0, 1, 2, 3}));
    }
    z.flush();
  }
  Zerlo reader = open(objects);
  {
    Zerlo other = open(objects);
    other.delete_dataset("b");
    other.compact();
  }
  const DatasetView view = reader.open_dataset("a");
  const std::pair<Error::Kind, std::string> values =
      error_of([&] { view.read_array<int64_t>("x", {}, {}); });
  EXPECT_EQ(values.second,
            "object store error: the store was changed by another store object since this one "
            "opened it; open it again");
  EXPECT_EQ(error_of([&] { view.array_stats("x"); }), values);
  EXPECT_EQ(error_of([&] { view.array_fill_value("x"); }), values);
  // Opened again, the statistics are the values'.
  EXPECT_EQ(stats_of(open(objects).open_dataset("a"), "x"), "0..3");
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store
