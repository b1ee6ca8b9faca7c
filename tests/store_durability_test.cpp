#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tavrin/tests/as_nobody.hpp"
#include "../tavrin/tests/forwarding_store.hpp"
#include "../tavrin/tests/temp_dir.hpp"
#include "dataset_test_support.hpp"
#include "durability_support.hpp"
#include "request_pause.hpp"
#include "stderr_capture.hpp"
#include "store_render.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/footer.hpp"
#include "tavrin/nd_array.hpp"
#include "tavrin/object_store/error.hpp"
#include "tavrin/object_store/local_store.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/array/array_file.hpp"
#include "zerlo/error.hpp"
#include "zerlo/meta/persist.hpp"
#include "zerlo/pruning/io.hpp"
#include "zerlo/store.hpp"

namespace zerlo::store {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using dataset::DatasetView;
using error::Error;
using meta::StoreMeta;
using pruning::ColumnKey;
using schema::Attr;
using tavrin::NdArray;
using testing::build;
using testing::BuiltArray;
using testing::error_of;
using testing::failing;
using testing::file_of;
using testing::from;
using testing::HookedLocal;
using testing::is_write;
using testing::kChanged;
using testing::new_store;
using testing::numbers;
using testing::paths;
using testing::Place;
using testing::read;
using testing::reopen;
using testing::run_of;
using testing::statistics_mismatches;
using testing::strays;
using Kind = Error::Kind;
using Op = os::MemoryStore::Op;
using Names = std::vector<std::string>;

// An attribute value as the expectations below give it: it converts to the value it holds (to
// set it), and compares by payload with what a store answers, a value or none. The comparisons
// are its own, found only through it, so that no other test file sees them.
struct Expected {
  Attr attr;
  operator Attr() const { return attr; }  // NOLINT: implicit, as a value to set
  friend bool operator==(const Attr& a, const Expected& e) { return a.value == e.attr.value; }
  friend bool operator==(const std::optional<Attr>& a, const Expected& e) {
    return a.has_value() && *a == e;
  }
};
// The same for a value as an array file stores it.
struct ExpectedStored {
  tavrin::AttributeValue value;
  friend bool operator==(const tavrin::AttributeValue& a, const ExpectedStored& e) {
    return a.eq(e.value);
  }
};

Expected text(std::string s) { return {Attr::make<Attr::Kind::String>(std::move(s))}; }
Expected i64(int64_t v) { return {Attr::make<Attr::Kind::Int64>(v)}; }
Expected f64(double v) { return {Attr::make<Attr::Kind::Float64>(v)}; }
Expected timestamp(int64_t ns) {
  return {Attr::make<Attr::Kind::TimestampNs>(tavrin::TimestampNs{ns})};
}
ExpectedStored stored_text(std::string s) {
  return {tavrin::AttributeValue::make<tavrin::AttributeValue::Kind::String>(std::move(s))};
}
ExpectedStored stored_f64(double v) {
  return {tavrin::AttributeValue::make<tavrin::AttributeValue::Kind::Float64>(v)};
}

// Every object with its size.
std::map<std::string, uint64_t> sizes(os::ObjectStore& objects) {
  std::map<std::string, uint64_t> out;
  for (const os::ObjectMeta& m : objects.list("")) out[m.path] = m.size;
  return out;
}

// The epoch of the stored pruning index.
uint64_t stored_index_epoch(const std::shared_ptr<os::MemoryStore>& objects) {
  return pruning::PruningStore(objects).load_all(UINT64_MAX).meta_epoch;
}

std::vector<bool> present(const Zerlo& z, const ColumnKey& key) {
  const pruning::PruningIndex index = z.pruning_index(std::vector<ColumnKey>{key});
  const pruning::StatColumn* column = index.column(key);
  if (column == nullptr) return {};
  return column->present_mask();
}

// --- What a flush stores ---

TEST(StoreFlushTest, AnEmptyStoreWritesTheIndexAndTheMetadataFileOnly) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  z.create_dataset("d");
  objects->reset_counts();
  z.flush();
  EXPECT_EQ(paths(*objects), (Names{"pruning.idx", "zerlo.json"}));
  EXPECT_EQ(objects->count(Op::Put), 2u);
  EXPECT_EQ(objects->count(Op::CreateMultipart), 0u);
  EXPECT_EQ(stored_index_epoch(objects), 1u);
  EXPECT_EQ(reopen(objects).catalogue()->with([](StoreMeta& m) { return m.meta_epoch(); }), 1u);
}

// A store object with nothing to write touches nothing: flushing one that only read puts
// nothing back over what another store object wrote meanwhile.
TEST(StoreFlushTest, AFlushWithNothingToWriteWritesNothing) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  objects->reset_counts();
  z.flush();
  EXPECT_EQ(paths(*objects), (Names{"zerlo.json"}));
  z.create_dataset("d").define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt);
  z.flush();
  Zerlo reader = reopen(objects);
  EXPECT_EQ(reader.list_datasets(), (Names{"d"}));
  z.create_dataset("e");
  z.flush();
  objects->reset_counts();
  reader.flush();
  EXPECT_EQ(objects->count(Op::Put), 0u);
  EXPECT_EQ(objects->count(Op::CreateMultipart), 0u);
  EXPECT_EQ(reopen(objects).list_datasets(), (Names{"d", "e"}));
}

TEST(StoreFlushTest, EachFlushRaisesTheEpochOfBothObjects) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  z.create_dataset("d").define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt);
  z.flush();
  z.create_dataset("e");
  objects->reset_counts();
  z.flush();
  // Only the catalogue changed: no array file is written, both store-level objects are.
  EXPECT_EQ(objects->count(Op::Put), 2u);
  EXPECT_EQ(objects->count(Op::CreateMultipart), 0u);
  EXPECT_EQ(stored_index_epoch(objects), 2u);
  Zerlo again = reopen(objects);
  EXPECT_EQ(again.catalogue()->with([](StoreMeta& m) { return m.meta_epoch(); }), 2u);
  EXPECT_EQ(again.column_summaries().size(), 1u);
}

// Two datasets, two arrays, attributes of both kinds: the objects one flush leaves.
TEST(StoreFlushTest, TheObjectsOfAFlushAndWhatTheyHold) {
  auto objects = std::make_shared<os::MemoryStore>();
  {
    Zerlo z = new_store(objects);
    DatasetView north = z.create_dataset("north");
    DatasetView south = z.create_dataset("south");
    north.define_array<float>("temperature", {"time"}, {4}, std::vector<uint64_t>{2},
                              std::nullopt);
    south.define_array<float>("temperature", {"time"}, {4}, std::vector<uint64_t>{2},
                              std::nullopt);
    north.define_array<int64_t>("counts", {"bin"}, {3}, std::nullopt, std::nullopt);
    north.write_array<float>("temperature", {0}, from<float>({1.5f, 2.5f, 3.5f, 4.5f}));
    south.write_array<float>("temperature", {2}, from<float>({-1.0f, 7.0f}));
    north.write_array<int64_t>("counts", {0}, from<int64_t>({3, 1, 4}));
    north.set_attribute("site", text("ridge"));
    north.set_attribute("elevation", f64(1250.0));
    south.set_attribute("site", text("valley"));
    north.set_array_attribute("temperature", "units", text("degC"));
    EXPECT_EQ(paths(*objects),
              (Names{"counts/data.tv", "temperature/data.tv", "zerlo.json"}));
    z.flush();
  }
  // A statistics object: its mark (16 bytes), the record of its two layers (8 + 2 * 40), then
  // the statistics.
  EXPECT_EQ(sizes(*objects), (std::map<std::string, uint64_t>{
                                 {"_global/data.1.tv", 580},
                                 {"_global/data.stats", 140},
                                 {"_global/data.tv", 108},
                                 {"counts/data.1.tv", 435},
                                 {"counts/data.stats", 236},
                                 {"counts/data.tv", 108},
                                 {"pruning.idx", 1007},
                                 {"temperature/data.1.tv", 778},
                                 {"temperature/data.stats", 332},
                                 {"temperature/data.tv", 108},
                                 {"zerlo.json", 2182},
                             }));

  Zerlo z = reopen(objects);
  // The metadata file records the sidecars this flush committed.
  EXPECT_EQ(z.catalogue()->with([](StoreMeta& m) { return m.committed_sidecars(); }),
            (std::map<std::string, uint32_t>{{"_global", 1}, {"counts", 1}, {"temperature", 1}}));
  EXPECT_EQ(z.list_datasets(), (Names{"north", "south"}));
  DatasetView north = z.open_dataset("north");
  DatasetView south = z.open_dataset("south");
  EXPECT_EQ(read<float>(north, "temperature"), (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
  EXPECT_EQ(read<float>(south, "temperature"), (std::vector<float>{0.0f, 0.0f, -1.0f, 7.0f}));
  EXPECT_EQ(read<int64_t>(north, "counts"), (std::vector<int64_t>{3, 1, 4}));

  // Dataset attributes sit on placeholder entries of "_global", in the order first set.
  {
    auto global = file_of(z, "_global")->read();
    std::vector<std::string> entries;
    for (const tavrin::MergedArrayMeta& m : global->list_arrays()) entries.push_back(m.name);
    EXPECT_EQ(entries, (Names{"north", "south"}) );
    const tavrin::ArrayMeta& placeholder = global->get_array("north");
    EXPECT_EQ(placeholder.dtype, tavrin::DType(tavrin::DType::Kind::UInt8));
    EXPECT_TRUE(placeholder.layout.shape.empty());
    EXPECT_TRUE(placeholder.layout.chunks.empty());
    EXPECT_EQ(*global->get_attribute("north", "site"), stored_text("ridge"));
    EXPECT_EQ(*global->get_attribute("north", "elevation"), stored_f64(1250.0));
    EXPECT_EQ(*global->get_attribute("south", "site"), stored_text("valley"));
  }
  EXPECT_EQ(north.get_array_attribute("temperature", "units"), text("degC"));
  EXPECT_EQ(south.get_attribute("site"), text("valley"));

  // The pruning index: attribute columns first, then the arrays.
  std::vector<std::string> columns;
  for (const auto& [key, summary] : z.column_summaries()) columns.push_back(key.debug());
  EXPECT_EQ(columns, (Names{"GlobalAttr(\"site\")", "GlobalAttr(\"elevation\")",
                            "ArrayAttr(\"temperature\", \"units\")", "Array(\"temperature\")",
                            "Array(\"counts\")"}));
  const ColumnKey temperature = ColumnKey::Array("temperature");
  const pruning::PruningIndex index = z.pruning_index(std::vector<ColumnKey>{temperature});
  const pruning::StatColumn* column = index.column(temperature);
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->present_mask(), (std::vector<bool>{true, true}));
  EXPECT_EQ(column->dense().row_count, (std::vector<uint64_t>{4, 4}));
  EXPECT_EQ(column->dense().null_count, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(column->dense().min[0], pruning::StatVal::Float(1.5));
  EXPECT_EQ(column->dense().max[1], pruning::StatVal::Float(7.0));
}

TEST(StoreFlushTest, AStoreOpenedFromCompressedMessagePackIsSavedUnderThatName) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo::create(objects, "",
                StoreConfig{TypeMismatchPolicy::Warn, MetaFormat::MsgPack, Codec::Zstd,
                            Codec::Zstd, Codec::Zstd});
  Zerlo z = reopen(objects);
  z.create_dataset("d");
  z.flush();
  EXPECT_EQ(paths(*objects), (Names{"pruning.idx", "zerlo.msgpack.zst"}));
  EXPECT_EQ(reopen(objects).list_datasets(), (Names{"d"}));
}

TEST(StoreFlushTest, FlushLogsItsSpanAndEvents) {
  const std::string out = testing::stderr_of(
      [] {
        auto objects = std::make_shared<os::MemoryStore>();
        Zerlo z = new_store(objects);
        z.create_dataset("a").define_array<int8_t>("t", {"x"}, {1}, std::nullopt, std::nullopt);
        z.create_dataset("b");
        z.delete_dataset("b");
        z.flush();
      },
      "warn,zerlo::store::durability=debug");
  EXPECT_EQ(testing::without_timestamps(out),
            "DEBUG flush: zerlo::store::durability: flushing array files files=1\n"
            " INFO flush: zerlo::store::durability: flushed zerlo store files=1 datasets=1\n");
}

TEST(StoreFlushTest, AFailedFlushLogsNothing) {
  const std::string out = testing::stderr_of(
      [] {
        auto objects = std::make_shared<os::MemoryStore>();
        Zerlo z = new_store(objects);
        z.create_dataset("d");
        objects->fail_next(Op::Put, os::Error::generic("down"));
        if (error_of([&] { z.flush(); }).first != Kind::ObjectStore) std::abort();
      },
      "warn,zerlo::store::durability=info");
  EXPECT_EQ(out, "");
}

// --- The attribute drain ---

TEST(StoreFlushTest, AFailedDrainPutsBackWhatItTookAndARetryWritesIt) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  DatasetView d = z.create_dataset("d");
  d.define_array<int32_t>("a", {"x"}, {1}, std::nullopt, std::nullopt);
  d.set_attribute("first", i64(1));
  d.set_attribute("second", i64(2));
  d.set_array_attribute("a", "units", text("m"));
  // "_global" has no file yet: its opening is the drain's first request to the store.
  objects->fail_next(Op::Head, os::Error::generic("down"));
  EXPECT_EQ(error_of([&] { z.flush(); }),
            std::pair(Kind::ObjectStore, std::string("object store error: down")));
  // Everything is buffered again, in its order; a key set since keeps its newer value.
  d.set_attribute("second", i64(20));
  d.set_attribute("third", i64(3));
  const std::vector<dataset::DrainedAttrs> buffered =
      z.pending()->with([](dataset::PendingAttrs& p) {
        std::vector<dataset::DrainedAttrs> all = p.drain_all();
        for (const dataset::DrainedAttrs& pair : all) {
          for (const auto& [key, value] : pair.attrs) p.set(pair.array, pair.dataset, key, *value);
        }
        return all;
      });
  std::map<std::string, std::vector<std::pair<std::string, Attr>>> by_array;
  for (const dataset::DrainedAttrs& pair : buffered) {
    for (const auto& [key, value] : pair.attrs) by_array[pair.array].emplace_back(key, *value);
  }
  using Keys = std::vector<std::pair<std::string, Expected>>;
  const auto same = [](const auto& got, const Keys& want) {
    return std::ranges::equal(got, want, [](const auto& g, const auto& w) {
      return g.first == w.first && g.second == w.second;
    });
  };
  EXPECT_TRUE(
      same(by_array["_global"], Keys{{"first", i64(1)}, {"second", i64(20)}, {"third", i64(3)}}));
  EXPECT_TRUE(same(by_array["a"], Keys{{"units", text("m")}}));

  z.flush();
  Zerlo again = reopen(objects);
  DatasetView view = again.open_dataset("d");
  EXPECT_EQ(view.get_attribute("first"), i64(1));
  EXPECT_EQ(view.get_attribute("second"), i64(20));
  EXPECT_EQ(view.get_attribute("third"), i64(3));
  EXPECT_EQ(view.get_array_attribute("a", "units"), text("m"));
}

TEST(StoreFlushTest, AttributesOfWhatIsGoneAreDroppedNotResurrected) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  DatasetView d = z.create_dataset("d");
  d.define_array<int32_t>("a", {"x"}, {1}, std::nullopt, std::nullopt);
  z.create_dataset("gone");
  z.delete_dataset("gone");
  // Values a drain put back after their dataset or array went.
  z.pending()->with([](dataset::PendingAttrs& p) {
    p.set("_global", "gone", "k", i64(1));
    p.set("_global", "never", "k", i64(1));
    p.set("a", "gone", "k", i64(1));
    p.set("b", "d", "k", i64(1));
  });
  z.flush();
  // No placeholder anywhere, no file for "b".
  EXPECT_EQ(paths(*objects), (Names{"_global/data.tv", "a/data.1.tv", "a/data.stats",
                                    "a/data.tv", "b/data.tv", "pruning.idx", "zerlo.json"}));
  EXPECT_TRUE(file_of(z, "_global")->read()->list_arrays().empty());
  EXPECT_EQ(file_of(z, "b")->read()->list_arrays().size(), 0u);
  EXPECT_EQ(file_of(z, "a")->read()->resolve_array_meta("gone"), nullptr);
}

TEST(StoreFlushTest, ATimestampAttributeIsStoredAsUtcText) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  z.create_dataset("d").set_attribute("at", timestamp(0));
  z.flush();
  EXPECT_EQ(*file_of(z, "_global")->read()->get_attribute("d", "at"),
            stored_text("1970-01-01T00:00:00Z"));
  EXPECT_EQ(reopen(objects).open_dataset("d").get_attribute("at"), timestamp(0));
}

TEST(StoreFlushTest, ADatasetMadeAgainGetsAFreshPlaceholder) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  z.create_dataset("d").set_attribute("old", i64(1));
  z.flush();
  z.delete_dataset("d");
  z.create_dataset("d").set_attribute("new", i64(2));
  z.flush();
  DatasetView view = reopen(objects).open_dataset("d");
  EXPECT_EQ(view.get_attribute("old"), std::nullopt);
  EXPECT_EQ(view.get_attribute("new"), i64(2));
}

// --- The file loop ---

TEST(StoreFlushTest, AFileThatFailsKeepsItsChangesAndARetryCompletesTheRest) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  DatasetView d = z.create_dataset("d");
  for (const char* array : {"a", "b", "c"}) {
    d.define_array<int32_t>(array, {"x"}, {2}, std::nullopt, std::nullopt);
    d.write_array<int32_t>(array, {0}, from<int32_t>({array[0], 2}));
  }
  objects->set_fault_hook([](Op op, const std::string& path) {
    if (op == Op::Put && path == "b/data.1.tv") throw os::Error::generic("down");
  });
  const auto [kind, message] = error_of([&] { z.flush(); });
  EXPECT_EQ(kind, Kind::ArrayFormat);
  EXPECT_EQ(message.rfind("tavrin error: ", 0), 0u) << message;
  objects->set_fault_hook({});
  EXPECT_EQ(stored_index_epoch(objects), 0u);
  z.flush();
  DatasetView view = reopen(objects).open_dataset("d");
  for (const char* array : {"a", "b", "c"}) {
    EXPECT_EQ(read<int32_t>(view, array), (std::vector<int32_t>{array[0], 2})) << array;
  }
}

TEST(StoreFlushTest, AnArrayOnlyDeletedDatasetsDeclareIsNotOpened) {
  auto objects = std::make_shared<os::MemoryStore>();
  {
    Zerlo z = new_store(objects);
    z.create_dataset("d").define_array<int32_t>("a", {"x"}, {1}, std::nullopt, std::nullopt);
    z.flush();
  }
  Zerlo z = reopen(objects);
  z.delete_dataset("d");  // finds no open file, opens "a" to tombstone the entry
  Zerlo fresh = reopen(objects);
  fresh.catalogue()->with([](StoreMeta& m) { m.unrecord_dataset("d"); });
  EXPECT_TRUE(fresh.force_init_all_known_arrays().empty());
  EXPECT_TRUE(fresh.all_initialized_files().empty());
}

// --- A declared entry its file lost ---

TEST(StoreFlushTest, AnEntryTheFileLostReadsAsFillAndTakesWritesAgain) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  DatasetView d = z.create_dataset("d");
  d.define_array<int32_t>("a", {"x", "y"}, {2, 2}, std::vector<uint64_t>{1, 2}, std::nullopt);
  d.write_array<int32_t>("a", {0, 0}, NdArray<int32_t>::from_vector({2, 2}, {1, 2, 3, 4}));
  z.flush();
  // A deletion the files committed and the catalogue never recorded.
  {
    auto file = file_of(z, "a")->write();
    file->delete_array("d");
    file->flush();
  }
  EXPECT_EQ(read<int32_t>(d, "a"), (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(d.read_array<int32_t>("a", {1, 1}, {1, 1})->values().size(), 1u);
  d.write_array<int32_t>("a", {1, 0}, NdArray<int32_t>::from_vector({1, 2}, {7, 8}));
  d.set_array_attribute("a", "units", text("m"));
  z.flush();
  DatasetView again = reopen(objects).open_dataset("d");
  EXPECT_EQ(read<int32_t>(again, "a"), (std::vector<int32_t>{0, 0, 7, 8}));
  EXPECT_EQ(again.get_array_attribute("a", "units"), text("m"));
  again.delete_array("a");
  EXPECT_FALSE(again.array_meta("a").has_value());
}

TEST(StoreFlushTest, AnEntryWhoseDeletionIsPendingIsNotRestoredByAWrite) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  DatasetView d = z.create_dataset("d");
  d.define_array<int32_t>("a", {"x"}, {1}, std::nullopt, std::nullopt);
  // As a dataset deletion does before it tombstones the catalogue row.
  file_of(z, "a")->write()->delete_array("d");
  EXPECT_EQ(error_of([&] { d.write_array<int32_t>("a", {0}, from<int32_t>({1})); }),
            std::pair(Kind::ArrayFormat, std::string("tavrin error: array not found: d")));
  EXPECT_EQ(file_of(z, "a")->read()->resolve_array_meta("d"), nullptr);
}

// --- The store gate ---

TEST(StoreFlushTest, FlushWaitsForOperationsHoldingTheGate) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  std::atomic<bool> done{false};
  std::thread flusher;
  {
    auto held = z.gate()->enter_shared();
    flusher = std::thread([&] {
      z.flush();
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(objects->count(Op::Put), 1u);  // the creation's metadata file only
  }
  flusher.join();
  EXPECT_TRUE(done.load());
}

// --- The pruning refresh and write ---

TEST(StoreFlushTest, ARowLosesWhatItsDatasetNoLongerDeclares) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  DatasetView d = z.create_dataset("d");
  DatasetView e = z.create_dataset("e");
  for (DatasetView* view : {&d, &e}) {
    view->define_array<int32_t>("a", {"x"}, {1}, std::nullopt, std::nullopt);
    view->write_array<int32_t>("a", {0}, from<int32_t>({1}));
    view->set_array_attribute("a", "units", text("m"));
  }
  z.flush();
  EXPECT_EQ(present(z, ColumnKey::Array("a")), (std::vector<bool>{true, true}));
  EXPECT_EQ(present(z, ColumnKey::ArrayAttr("a", "units")), (std::vector<bool>{true, true}));
  d.delete_array("a");
  z.flush();
  EXPECT_EQ(present(z, ColumnKey::Array("a")), (std::vector<bool>{false, true}));
  EXPECT_EQ(present(z, ColumnKey::ArrayAttr("a", "units")), (std::vector<bool>{false, true}));
  // Defined again without a chunk: declared, but nothing stored to describe.
  d.define_array<int32_t>("a", {"x"}, {1}, std::nullopt, std::nullopt);
  z.flush();
  EXPECT_EQ(present(z, ColumnKey::Array("a")), (std::vector<bool>{false, true}));
}

TEST(StoreFlushTest, AnIndexOfAnotherEpochIsRebuiltNotCarriedForward) {
  auto objects = std::make_shared<os::MemoryStore>();
  {
    Zerlo z = new_store(objects);
    DatasetView d = z.create_dataset("d");
    d.define_array<int32_t>("a", {"x"}, {1}, std::nullopt, std::nullopt);
    z.flush();
    // The index of the next flush is stored, its metadata file is not.
    d.define_array<int32_t>("b", {"x"}, {1}, std::nullopt, std::nullopt);
    d.write_array<int32_t>("b", {0}, from<int32_t>({5}));
    objects->set_fault_hook([](Op op, const std::string& path) {
      if (op == Op::Put && path == "zerlo.json") throw os::Error::generic("down");
    });
    EXPECT_EQ(error_of([&] { z.flush(); }).first, Kind::ObjectStore);
    objects->set_fault_hook({});
  }
  EXPECT_EQ(stored_index_epoch(objects), 2u);
  Zerlo z = reopen(objects);
  EXPECT_EQ(error_of([&] { z.column_summaries(); }),
            std::pair(Kind::ObjectStore,
                      std::string("object store error: pruning index is newer than this store "
                                  "object's catalogue: epoch 2 but metadata is at 1; open the "
                                  "store again once another store object's flush is done, or, "
                                  "if none is under way, flush or compact the store to rebuild "
                                  "it")));
  z.create_dataset("e");
  z.flush();
  std::vector<std::string> columns;
  for (const auto& [key, summary] : z.column_summaries()) columns.push_back(key.debug());
  EXPECT_EQ(columns, (Names{"Array(\"a\")"}));
}

TEST(StoreFlushTest, TheStoredIndexNeverHasMoreRowsThanTheCatalogueCopy) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  z.create_dataset("d");
  z.refresh_pruning_index();
  const StoreMeta snapshot = z.catalogue()->with([](StoreMeta& m) { return m.clone(); });
  z.create_dataset("later");
  z.write_pruning_index(snapshot);
  EXPECT_EQ(pruning::PruningStore(objects).load_all(UINT64_MAX).rows, 1u);
}

// --- Crash consistency ---

// A store flushed once, then changed in every way a flush has to carry: chunks in three
// array files (one of them new), dataset and array attributes, a deleted dataset.
void build_scenario(Zerlo& z) {
  DatasetView d1 = z.create_dataset("d1");
  DatasetView d2 = z.create_dataset("d2");
  DatasetView d3 = z.create_dataset("d3");
  d1.define_array<int32_t>("a", {"x"}, {4}, std::vector<uint64_t>{2}, std::nullopt);
  d2.define_array<int32_t>("a", {"x"}, {4}, std::vector<uint64_t>{2}, std::nullopt);
  d2.define_array<double>("c", {"x"}, {2}, std::nullopt, std::nullopt);
  d3.define_array<double>("c", {"x"}, {2}, std::nullopt, std::nullopt);
  d1.write_array<int32_t>("a", {0}, from<int32_t>({1, 2, 3, 4}));
  d2.write_array<int32_t>("a", {0}, from<int32_t>({5, 6, 7, 8}));
  d2.write_array<double>("c", {0}, from<double>({0.5, 1.5}));
  d3.write_array<double>("c", {0}, from<double>({2.5, 3.5}));
  d1.set_attribute("g", text("x"));
  z.flush();

  d1.write_array<int32_t>("a", {0}, from<int32_t>({10, 20}));
  d1.define_array<int64_t>("b", {"x"}, {3}, std::nullopt, std::nullopt);
  d1.write_array<int64_t>("b", {0}, from<int64_t>({7, 8, 9}));
  d1.set_attribute("g", text("y"));
  d1.set_attribute("h", i64(5));
  d1.set_array_attribute("a", "units", text("m"));
  z.delete_dataset("d2");
  d3.write_array<double>("c", {1}, from<double>({9.5}));
  d3.set_attribute("g", text("z"));
}

// Checks that every value `z` reads is the one before the scenario's last flush or after it
// (a dataset whose deletion was not committed reads wholly as before), then that everything
// works: writes, reads, definitions,
// deletions, attributes and a flush, whose results a reopen reads.
void check_consistent_and_usable(const std::shared_ptr<os::MemoryStore>& objects,
                                 const std::string& context) {
  SCOPED_TRACE(context);
  using I32 = std::vector<int32_t>;
  using I64 = std::vector<int64_t>;
  using F64 = std::vector<double>;
  Zerlo z = reopen(objects);
  const Names datasets = z.list_datasets();
  const bool before = datasets == Names{"d1", "d2", "d3"};
  ASSERT_TRUE(before || datasets == (Names{"d1", "d3"}));

  DatasetView d1 = z.open_dataset("d1");
  const I32 a1 = read<int32_t>(d1, "a");
  EXPECT_TRUE(a1 == (I32{1, 2, 3, 4}) || a1 == (I32{10, 20, 3, 4}));
  const std::optional<Attr> g1 = d1.get_attribute("g");
  EXPECT_TRUE(g1 == text("x") || g1 == text("y"));
  const std::optional<Attr> h1 = d1.get_attribute("h");
  EXPECT_TRUE(!h1 || h1 == i64(5));
  const bool declares_b = d1.array_meta("b").has_value();
  if (declares_b) {
    EXPECT_EQ(read<int64_t>(d1, "b"), (I64{7, 8, 9}));
    EXPECT_EQ(d1.get_array_attribute("a", "units"), text("m"));
  }
  DatasetView d3 = z.open_dataset("d3");
  const F64 c3 = read<double>(d3, "c");
  EXPECT_TRUE(c3 == (F64{2.5, 3.5}) || c3 == (F64{2.5, 9.5}));
  if (before) {
    DatasetView d2 = z.open_dataset("d2");
    const I32 a2 = read<int32_t>(d2, "a");
    EXPECT_EQ(a2, (I32{5, 6, 7, 8}));
    EXPECT_EQ(read<double>(d2, "c"), (F64{0.5, 1.5}));
    EXPECT_EQ(d2.array_fill_value("a"), std::nullopt);
    d2.write_array<int32_t>("a", {3}, from<int32_t>({-2}));
    d2.delete_array("c");
    d2.set_attribute("k", i64(2));
  }

  // Everything works from here, whatever the stop left.
  if (!declares_b) {
    // An entry the catalogue does not know is replaced, its chunks unseen.
    d1.define_array<int64_t>("b", {"x"}, {3}, std::nullopt, std::nullopt);
    EXPECT_EQ(read<int64_t>(d1, "b"), (I64{0, 0, 0}));
  }
  d1.write_array<int64_t>("b", {2}, from<int64_t>({-1}));
  d1.write_array<int32_t>("a", {1}, from<int32_t>({-3}));
  d1.set_array_attribute("a", "units", text("km"));
  d3.delete_array("c");
  d3.define_array<double>("c", {"x"}, {2}, std::nullopt, std::nullopt);
  d3.write_array<double>("c", {0}, from<double>({4.0}));
  z.create_dataset("d4").define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt);
  z.flush();

  Zerlo again = reopen(objects);
  DatasetView r1 = again.open_dataset("d1");
  EXPECT_EQ(read<int32_t>(r1, "a"), (I32{a1[0], -3, 3, 4}));
  const I64 b1 = read<int64_t>(r1, "b");
  EXPECT_TRUE(b1 == (I64{7, 8, -1}) || b1 == (I64{0, 0, -1})) << b1[0];
  EXPECT_EQ(r1.get_array_attribute("a", "units"), text("km"));
  EXPECT_EQ(read<double>(again.open_dataset("d3"), "c"), (F64{4.0, 0.0}));
  EXPECT_EQ(read<int32_t>(again.open_dataset("d4"), "a"), (I32{0, 0, 0, 0}));
  if (before) {
    DatasetView r2 = again.open_dataset("d2");
    EXPECT_EQ(read<int32_t>(r2, "a").back(), -2);
    EXPECT_FALSE(r2.array_meta("c").has_value());
    EXPECT_EQ(r2.get_attribute("k"), i64(2));
  }
}

// The state the scenario's last flush leaves, as every read gives it.
void expect_flushed_scenario(Zerlo& z) {
  EXPECT_EQ(z.list_datasets(), (Names{"d1", "d3"}));
  DatasetView d1 = z.open_dataset("d1");
  EXPECT_EQ(read<int32_t>(d1, "a"), (std::vector<int32_t>{10, 20, 3, 4}));
  EXPECT_EQ(read<int64_t>(d1, "b"), (std::vector<int64_t>{7, 8, 9}));
  EXPECT_EQ(d1.get_attribute("g"), text("y"));
  EXPECT_EQ(d1.get_attribute("h"), i64(5));
  EXPECT_EQ(d1.get_array_attribute("a", "units"), text("m"));
  DatasetView d3 = z.open_dataset("d3");
  EXPECT_EQ(read<double>(d3, "c"), (std::vector<double>{2.5, 9.5}));
  EXPECT_EQ(d3.get_attribute("g"), text("z"));
}

// The scenario run up to its last flush, then `pass` run on it (the scenario's last flush,
// or, after it, a compaction) with its k-th write (1-based) failing, which makes the pass
// fail; with k = 0 nothing fails.
struct PassRun {
  std::shared_ptr<os::MemoryStore> objects;
  Zerlo z;
  uint64_t writes;  // the writes the pass asked for
};

PassRun run_pass(bool compaction, uint64_t k) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  build_scenario(z);
  if (compaction) z.flush();
  auto writes = std::make_shared<std::atomic<uint64_t>>(0);
  objects->set_fault_hook([writes, k](Op op, const std::string&) {
    if (is_write(op) && ++*writes == k) throw os::Error::generic("injected");
  });
  const auto [kind, message] = error_of([&] { compaction ? z.compact() : z.flush(); });
  objects->set_fault_hook({});
  if (k > 0) {
    EXPECT_NE(message, "<no error>") << "write " << k;
  }
  return {objects, std::move(z), writes->load()};
}

TEST(StoreFlushTest, AStopAtAnyWriteOfAFlushLeavesAConsistentUsableStore) {
  const uint64_t n = run_pass(false, 0).writes;
  ASSERT_GE(n, 10u);
  for (uint64_t k = 1; k <= n; ++k) {
    auto [objects, abandoned, writes] = run_pass(false, k);
    check_consistent_and_usable(objects, "stop at write " + std::to_string(k));
  }
}

TEST(StoreFlushTest, AFailureAtAnyWriteOfAFlushIsCompletedByTheNextFlush) {
  const uint64_t n = run_pass(false, 0).writes;
  for (uint64_t k = 1; k <= n; ++k) {
    SCOPED_TRACE("failure at write " + std::to_string(k));
    auto [objects, z, writes] = run_pass(false, k);
    z.flush();
    Zerlo again = reopen(objects);
    expect_flushed_scenario(again);
    EXPECT_EQ(present(again, ColumnKey::Array("a")), (std::vector<bool>{true, true, false}));
    check_consistent_and_usable(objects, "after the retry of write " + std::to_string(k));
  }
}

// --- Crash tables of single operations ---
//
// A flushed store with two datasets, opened again (so that no file is open yet); then one
// operation and a flush, with the k-th request from the start of the operation failing
// (kFail) or with the object store dead from the k-th request on and the store object
// abandoned (kStop). Afterwards every dataset reads wholly as before the operation or wholly
// as after it, in the object and after a reopen; the next flush makes it durable.

enum class Stop { kFail, kStop };

void build_two_datasets(Zerlo& z) {
  DatasetView d1 = z.create_dataset("d1");
  DatasetView d2 = z.create_dataset("d2");
  const tavrin::FillValue seven{int64_t{7}};
  d1.define_array<int32_t>("a", {"t"}, {4}, std::vector<uint64_t>{2}, seven);
  d2.define_array<int32_t>("a", {"t"}, {4}, std::vector<uint64_t>{2}, seven);
  d1.define_array<double>("y", {"t"}, {2}, std::nullopt, tavrin::FillValue{0.5});
  d1.write_array<int32_t>("a", {0}, from<int32_t>({1, 2, 3}));
  d2.write_array<int32_t>("a", {1}, from<int32_t>({5, 6}));
  d1.write_array<double>("y", {0}, from<double>({2.5, 3.5}));
  d1.set_attribute("g", text("x"));
  d1.set_array_attribute("a", "units", text("m"));
  d2.set_attribute("g", text("w"));
  z.flush();
}

struct OperationCase {
  const char* name;
  std::function<void(Zerlo&)> run;
};

const OperationCase kOperationCases[] = {
    {"delete_dataset", [](Zerlo& z) { z.delete_dataset("d1"); }},
    {"delete_array", [](Zerlo& z) { z.open_dataset("d1").delete_array("a"); }},
    {"delete_array and define again",
     [](Zerlo& z) {
       DatasetView d1 = z.open_dataset("d1");
       d1.delete_array("a");
       d1.define_array<int32_t>("a", {"t"}, {6}, std::vector<uint64_t>{3},
                                tavrin::FillValue{int64_t{9}});
       d1.write_array<int32_t>("a", {4}, from<int32_t>({-1}));
     }},
    {"attribute changes",
     [](Zerlo& z) {
       DatasetView d1 = z.open_dataset("d1");
       d1.set_attribute("g", text("y"));
       d1.set_attribute("h", timestamp(1700000000000000001));
       d1.set_array_attribute("a", "units", text("km"));
       d1.set_array_attribute("y", "units", text("s"));
       z.open_dataset("d2").set_attribute("n", i64(3));
     }},
    // Changes of values alone leave the catalogue as stored: only the record of the files'
    // new sidecars tells the next flush that a failed one left something to write.
    {"new values",
     [](Zerlo& z) { z.open_dataset("d2").write_array<int32_t>("a", {3}, from<int32_t>({-4})); }},
    {"new attribute value",
     [](Zerlo& z) { z.open_dataset("d1").set_attribute("g", text("v")); }},
    {"delete_dataset and create again",
     [](Zerlo& z) {
       z.delete_dataset("d1");
       DatasetView d1 = z.create_dataset("d1");
       d1.define_array<double>("y", {"t"}, {3}, std::nullopt, tavrin::FillValue{1.5});
     }},
};

// Each live dataset of `z` as its text, by name.
std::map<std::string, std::string> texts(const Zerlo& z, bool stats = true) {
  std::map<std::string, std::string> out;
  for (const std::string& name : z.list_datasets()) {
    out[name] = testing::render_stored(z, name, stats);
  }
  return out;
}

// Every dataset of `got` (and every one `got` lacks) is as in `before` or as in `after`.
void expect_each_old_or_new(const std::map<std::string, std::string>& got,
                            const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
  std::set<std::string> names;
  for (const auto* m : {&got, &before, &after}) {
    for (const auto& [name, text] : *m) names.insert(name);
  }
  const auto text_of = [](const std::map<std::string, std::string>& m, const std::string& name) {
    const auto it = m.find(name);
    return it == m.end() ? std::string("<absent>") : it->second;
  };
  for (const std::string& name : names) {
    const std::string now = text_of(got, name);
    EXPECT_TRUE(now == text_of(before, name) || now == text_of(after, name))
        << name << " reads\n  " << now << "\nnot\n  " << text_of(before, name) << "\nnor\n  "
        << text_of(after, name);
  }
}

TEST(StoreCrashTableTest, AnOperationAndItsFlushAreWhollyOldOrNewAtEveryRequest) {
  for (const OperationCase& c : kOperationCases) {
    SCOPED_TRACE(c.name);
    // The faultless run: what the store reads before and after, and the requests it takes.
    auto clean = std::make_shared<os::MemoryStore>();
    {
      Zerlo z = new_store(clean);
      build_two_datasets(z);
    }
    const std::map<std::string, std::string> before = texts(reopen(clean));
    uint64_t requests = 0;
    {
      Zerlo z = reopen(clean);
      clean->reset_counts();
      c.run(z);
      z.flush();
      requests = clean->total_count();
    }
    const std::map<std::string, std::string> after = texts(reopen(clean));
    const std::map<std::string, std::string> after_in_memory = texts(reopen(clean), false);
    const std::map<std::string, std::string> before_in_memory = [&] {
      auto first = std::make_shared<os::MemoryStore>();
      Zerlo z = new_store(first);
      build_two_datasets(z);
      return texts(reopen(first), false);
    }();
    const bool compound = std::string(c.name).find(" and ") != std::string::npos;
    ASSERT_NE(before, after);
    ASSERT_GE(requests, 5u);

    for (const Stop mode : {Stop::kFail, Stop::kStop}) {
      for (uint64_t k = 1; k <= requests; ++k) {
        SCOPED_TRACE((mode == Stop::kFail ? "failure at request " : "stop at request ") +
                     std::to_string(k));
        auto objects = std::make_shared<os::MemoryStore>();
        {
          Zerlo z = new_store(objects);
          build_two_datasets(z);
        }
        Zerlo z = reopen(objects);
        auto seen = std::make_shared<uint64_t>(0);
        const bool stop = mode == Stop::kStop;
        objects->set_fault_hook([seen, k, stop](Op, const std::string&) {
          ++*seen;
          if (*seen == k || (stop && *seen > k)) throw os::Error::generic("injected");
        });
        bool op_done = false;
        const auto [kind, message] = error_of([&] {
          c.run(z);
          op_done = true;
          z.flush();
        });
        objects->set_fault_hook({});
        EXPECT_NE(message, "<no error>");
        EXPECT_NE(kind, Kind::Internal) << message;
        if (!stop) {
          // The object: as before when the operation raised, as after when only its flush did.
          if (op_done) {
            EXPECT_EQ(texts(z, false), after_in_memory);
          } else if (!compound) {
            EXPECT_EQ(texts(z, false), before_in_memory);
          }
          expect_each_old_or_new(texts(reopen(objects)), before, after);
          if (!op_done && compound) {
            // A sequence cut short stays as far as it got, and the next flush stores that.
            const std::map<std::string, std::string> reached = texts(z, false);
            z.flush();
            EXPECT_EQ(texts(reopen(objects), false), reached);
            continue;
          }
          if (!op_done) c.run(z);
          z.flush();
          EXPECT_EQ(texts(reopen(objects)), after);
          continue;
        }
        // A stop: the store reopened reads each dataset old or new, and works on.
        Zerlo again = reopen(objects);
        const std::map<std::string, std::string> got = texts(again);
        expect_each_old_or_new(got, before, after);
        again.flush();
        expect_each_old_or_new(texts(reopen(objects)), got, got);
      }
    }
  }
}

// A store written before the record of committed sidecars existed: every sidecar counts,
// and the first flush records every file a dataset may read, opened or not.
TEST(StoreFlushTest, AStoreWithoutARecordTrustsEverySidecarAndTheFirstFlushRecordsAll) {
  auto objects = std::make_shared<os::MemoryStore>();
  {
    Zerlo z = new_store(objects);
    build_scenario(z);
    z.flush();
  }
  // The metadata file as an older writer wrote it: no "sidecars" key.
  const tavrin::Bytes written = objects->get("zerlo.json");
  std::string json(reinterpret_cast<const char*>(written.span().data()), written.size());
  const size_t at = json.find(",\n  \"sidecars\"");
  ASSERT_NE(at, std::string::npos);
  json = json.substr(0, at) + "\n}";
  objects->put("zerlo.json", tavrin::Bytes::copy_of(std::string_view(json)));

  Zerlo z = reopen(objects);
  EXPECT_EQ(z.catalogue()->with([](StoreMeta& m) { return m.committed_sidecars(); }),
            std::nullopt);
  expect_flushed_scenario(z);
  z.open_dataset("d3").write_array<double>("c", {0}, from<double>({6.5}));
  z.flush();
  EXPECT_EQ(z.catalogue()->with([](StoreMeta& m) { return m.committed_sidecars(); }),
            (std::map<std::string, uint32_t>{{"_global", 2}, {"a", 2}, {"b", 1}, {"c", 3}}));
  Zerlo again = reopen(objects);
  EXPECT_EQ(read<double>(again.open_dataset("d3"), "c"), (std::vector<double>{6.5, 9.5}));
  EXPECT_EQ(read<int32_t>(again.open_dataset("d1"), "a"), (std::vector<int32_t>{10, 20, 3, 4}));
  EXPECT_EQ(again.open_dataset("d1").get_attribute("h"), i64(5));
}

// A compacted base that cannot be read back: the file goes on over what it uploaded, the next
// flush takes the stored base back by its mark (raising while storage still fails), nothing
// raises the panic, and every file's changes are stored by the next flush.
TEST(StoreCompactTest, AFailedReadBackOfANewBaseNeverBlocksTheStoreObject) {
  for (const bool storage_stays_down : {false, true}) {
    SCOPED_TRACE(storage_stays_down ? "reads keep failing" : "one failure");
    auto objects = std::make_shared<os::MemoryStore>();
    Zerlo z = new_store(objects);
    build_scenario(z);
    z.flush();
    auto stored = std::make_shared<bool>(false);
    auto failed = std::make_shared<bool>(false);
    objects->set_fault_hook([=](Op op, const std::string& path) {
      if (path != "a/data.tv") return;
      if (op == Op::Put || op == Op::CompleteMultipart) {
        *stored = true;
      } else if (*stored && (storage_stays_down || !*failed)) {
        *failed = true;
        throw os::Error::generic("read-back lost");
      }
    });
    const auto [kind, message] = error_of([&] { z.compact(); });
    EXPECT_EQ(kind, Kind::ArrayFormat);
    EXPECT_EQ(message, "tavrin error: storage error: read-back lost");
    if (storage_stays_down) {
      // The file goes on over the base made of what was uploaded, and answers from memory; a
      // flush, which must read the stored base back first, raises a store error.
      DatasetView d1 = z.open_dataset("d1");
      EXPECT_TRUE(d1.array_stats("a").has_value());
      EXPECT_EQ(error_of([&] { z.flush(); }).first, Kind::ArrayFormat);
      EXPECT_TRUE(z.dataset_exists("d1"));
    }
    objects->set_fault_hook({});
    // Storage healthy again: the next flush opens the file again.
    if (storage_stays_down) z.flush();
    expect_flushed_scenario(z);
    z.open_dataset("d1").write_array<int32_t>("a", {3}, from<int32_t>({44}));
    z.open_dataset("d3").write_array<double>("c", {0}, from<double>({7.5}));
    z.flush();
    Zerlo again = reopen(objects);
    EXPECT_EQ(read<int32_t>(again.open_dataset("d1"), "a"), (std::vector<int32_t>{10, 20, 3, 44}));
    EXPECT_EQ(read<double>(again.open_dataset("d3"), "c"), (std::vector<double>{7.5, 9.5}));
    again.compact();
    EXPECT_EQ(read<int32_t>(reopen(objects).open_dataset("d1"), "a"),
              (std::vector<int32_t>{10, 20, 3, 44}));
  }
}

// --- Compaction ---

TEST(StoreCompactTest, DeletedDatasetsLeaveAndTheRestRenumber) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  for (const char* name : {"a", "b", "c"}) {
    DatasetView view = z.create_dataset(name);
    view.define_array<int32_t>("t", {"x"}, {1}, std::nullopt, std::nullopt);
    view.write_array<int32_t>("t", {0}, from<int32_t>({name[0]}));
  }
  z.flush();
  z.delete_dataset("b");
  z.compact();
  EXPECT_EQ(z.dataset_row("a"), 0u);
  EXPECT_EQ(z.dataset_row("c"), 1u);
  EXPECT_EQ(z.row_slots(), 2u);
  EXPECT_EQ(present(z, ColumnKey::Array("t")), (std::vector<bool>{true, true}));
  const pruning::PruningIndex stored = pruning::PruningStore(objects).load_all(UINT64_MAX);
  EXPECT_EQ(stored.rows, 2u);
  // One for the flush, two for the compaction: it commits what is pending before rewriting.
  EXPECT_EQ(stored.meta_epoch, 3u);
  Zerlo again = reopen(objects);
  EXPECT_EQ(again.row_slots(), 2u);
  EXPECT_EQ(again.catalogue()->with([](StoreMeta& m) { return m.deleted_ordinals(); }),
            std::vector<uint32_t>{});
  EXPECT_EQ(again.create_dataset("b").name(), "b");
  EXPECT_EQ(again.dataset_row("b"), 2u);
  EXPECT_EQ(paths(*objects), (Names{"pruning.idx", "t/data.stats", "t/data.tv", "zerlo.json"}));
  auto file = file_of(again, "t")->read();
  std::vector<std::string> entries;
  for (const tavrin::MergedArrayMeta& m : file->list_arrays()) entries.push_back(m.name);
  EXPECT_EQ(entries, (Names{"a", "c"}));
}

TEST(StoreCompactTest, EverythingReadsTheSameAfterCompactionAndAfterAReopen) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  build_scenario(z);
  z.flush();
  DatasetView d1 = z.open_dataset("d1");
  // Deleted and defined again before a flush: the older chunks stay hidden.
  d1.delete_array("b");
  d1.define_array<int64_t>("b", {"x"}, {3}, std::nullopt, std::nullopt);
  d1.write_array<int64_t>("b", {1}, from<int64_t>({8}));
  d1.define_array<std::string>("s", {"i"}, {2}, std::nullopt, std::nullopt);
  d1.write_array<std::string>("s", {0}, from<std::string>({"north", ""}));
  d1.define_array<tavrin::TimestampNs>("at", {"i"}, {2}, std::nullopt, std::nullopt);
  d1.write_array<tavrin::TimestampNs>(
      "at", {0}, from<tavrin::TimestampNs>({tavrin::TimestampNs{-5}, tavrin::TimestampNs{7}}));
  z.flush();
  d1.write_array<int32_t>("a", {3}, from<int32_t>({40}));  // pending at the compaction

  const auto check = [](Zerlo& store) {
    DatasetView v = store.open_dataset("d1");
    EXPECT_EQ(read<int32_t>(v, "a"), (std::vector<int32_t>{10, 20, 3, 40}));
    EXPECT_EQ(read<int64_t>(v, "b"), (std::vector<int64_t>{0, 8, 0}));
    EXPECT_EQ(read<std::string>(v, "s"), (std::vector<std::string>{"north", ""}));
    EXPECT_EQ(read<tavrin::TimestampNs>(v, "at"),
              (std::vector<tavrin::TimestampNs>{tavrin::TimestampNs{-5}, tavrin::TimestampNs{7}}));
    EXPECT_EQ(v.get_attribute("g"), text("y"));
    EXPECT_EQ(v.get_array_attribute("a", "units"), text("m"));
    EXPECT_EQ(read<double>(store.open_dataset("d3"), "c"), (std::vector<double>{2.5, 9.5}));
    EXPECT_EQ(store.list_datasets(), (Names{"d1", "d3"}));
  };
  z.compact();
  check(z);
  EXPECT_EQ(paths(*objects),
            (Names{"_global/data.stats", "_global/data.tv", "a/data.stats", "a/data.tv", "at/data.stats",
                   "at/data.tv", "b/data.stats", "b/data.tv", "c/data.stats", "c/data.tv",
                   "pruning.idx", "s/data.stats", "s/data.tv", "zerlo.json"}));
  Zerlo again = reopen(objects);
  check(again);
  // The next commit of a compacted file takes the number above every one it had, which the
  // metadata file recorded.
  const uint32_t recorded =
      again.catalogue()->with([](StoreMeta& m) { return *m.committed_sidecar("a"); });
  EXPECT_EQ(recorded, 3u);
  again.open_dataset("d1").write_array<int32_t>("a", {0}, from<int32_t>({1}));
  again.flush();
  EXPECT_EQ(objects->head("a/data.4.tv").path, "a/data.4.tv");
}

TEST(StoreCompactTest, AFileOnlyDeletedDatasetsUsedShrinksThoughNeverOpened) {
  auto objects = std::make_shared<os::MemoryStore>();
  {
    Zerlo z = new_store(objects);
    DatasetView keep = z.create_dataset("keep");
    keep.define_array<int32_t>("x", {"i"}, {1}, std::nullopt, std::nullopt);
    DatasetView gone = z.create_dataset("gone");
    gone.define_array<double>("y", {"i"}, {4096}, std::nullopt, std::nullopt);
    std::vector<double> values(4096);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * 1.25;
    gone.write_array<double>("y", {0}, from<double>(values));
    gone.set_attribute("k", i64(1));
    z.flush();
    z.delete_dataset("gone");
    z.flush();
  }
  const uint64_t before = sizes(*objects)["y/data.1.tv"];
  ASSERT_GT(before, 1000u);
  Zerlo z = reopen(objects);
  EXPECT_TRUE(z.all_initialized_files().empty());
  z.compact();
  const std::map<std::string, uint64_t> after = sizes(*objects);
  EXPECT_FALSE(after.contains("y/data.1.tv"));
  EXPECT_FALSE(after.contains("y/data.2.tv"));
  EXPECT_LT(after.at("y/data.tv"), 200u);
  EXPECT_FALSE(after.contains("_global/data.1.tv"));
  EXPECT_TRUE(file_of(z, "_global")->read()->list_arrays().empty());
}

TEST(StoreCompactTest, AnArrayDeletedFromItsOnlyDatasetShrinksAfterAReopen) {
  auto objects = std::make_shared<os::MemoryStore>();
  {
    Zerlo z = new_store(objects);
    DatasetView only = z.create_dataset("only");
    only.define_array<double>("big", {"i"}, {4096}, std::nullopt, std::nullopt);
    only.define_array<int32_t>("kept", {"i"}, {2}, std::nullopt, std::nullopt);
    std::vector<double> values(4096);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * 0.5;
    only.write_array<double>("big", {0}, from<double>(values));
    only.write_array<int32_t>("kept", {0}, from<int32_t>({1, 2}));
    z.flush();
    only.delete_array("big");
    z.flush();
  }
  ASSERT_GT(sizes(*objects)["big/data.1.tv"], 1000u);
  Zerlo z = reopen(objects);
  z.compact();
  const std::map<std::string, uint64_t> after = sizes(*objects);
  EXPECT_FALSE(after.contains("big/data.1.tv"));
  EXPECT_FALSE(after.contains("big/data.2.tv"));
  EXPECT_LT(after.at("big/data.tv"), 200u);
  EXPECT_TRUE(file_of(z, "big")->read()->list_arrays().empty());
  EXPECT_EQ(read<int32_t>(reopen(objects).open_dataset("only"), "kept"),
            (std::vector<int32_t>{1, 2}));
}

TEST(StoreCompactTest, GlobalSidecarsGoThoughTheStoreObjectNeverTouchedAttributes) {
  auto objects = std::make_shared<os::MemoryStore>();
  {
    Zerlo z = new_store(objects);
    DatasetView d = z.create_dataset("d");
    d.set_attribute("site", text("north"));
    z.flush();
    d.set_attribute("site", text("south"));
    z.flush();
  }
  ASSERT_EQ(objects->head("_global/data.2.tv").path, "_global/data.2.tv");
  Zerlo z = reopen(objects);
  z.compact();
  EXPECT_EQ(paths(*objects), (Names{"_global/data.stats", "_global/data.tv", "pruning.idx",
                                    "zerlo.json"}));
  EXPECT_EQ(reopen(objects).open_dataset("d").get_attribute("site"), text("south"));
}

TEST(StoreCompactTest, AnUndeclaredFileIsCompacted) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  z.create_dataset("d");
  z.flush();
  {
    // A file no dataset declares: an entry left live in its base, and a sidecar written
    // outside the store's flushes (so not in its record of committed sidecars: a leftover).
    tavrin::ArrayFileOptions o;
    o.codec = std::make_shared<tavrin::codec::NoCompression>();
    tavrin::ArrayFile stray = tavrin::ArrayFile::create(objects, "stray/data.tv", o);
    stray.define_array<int32_t>("x", {"i"}, {2}, std::nullopt, std::nullopt);
    stray.write_array<int32_t>("x", {0}, from<int32_t>({5, 6}));
    stray.flush();
    stray.write_array<int32_t>("x", {1}, from<int32_t>({7}));
    stray.flush();
    stray.compact();
    stray.define_array<int32_t>("y", {"i"}, {2}, std::nullopt, std::nullopt);
    stray.flush();
  }
  Zerlo again = reopen(objects);
  again.compact();
  EXPECT_EQ(paths(*objects), (Names{"pruning.idx", "stray/data.stats", "stray/data.tv",
                                    "zerlo.json"}));
  auto file = file_of(again, "stray")->read();
  EXPECT_EQ(file->read_chunk<int32_t>("x", std::vector<uint32_t>{0}),
            (std::vector<int32_t>{5, 7}));
  EXPECT_EQ(file->resolve_array_meta("y"), nullptr);
}

// A tavrin value of the "_global" base's value table, as text.
std::vector<std::string> global_values(os::MemoryStore& objects) {
  const tavrin::Footer footer = tavrin::Footer::deserialize(objects.get("_global/data.tv").span());
  std::vector<std::string> out;
  for (const tavrin::AttributeValue& v : footer.attr_values) {
    out.push_back(std::get<std::string>(v.value));
  }
  return out;
}

TEST(StoreCompactTest, AttributeValuesOfDeletedDatasetsLeaveTheTables) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = new_store(objects);
  for (const char* name : {"a", "b", "c"}) {
    z.create_dataset(name).set_attribute("site", text(std::string("at ") + name));
  }
  z.open_dataset("b").set_attribute("note", text("b only"));
  z.flush();
  z.open_dataset("c").set_attribute("site", text("moved"));
  z.delete_dataset("b");
  z.compact();
  EXPECT_EQ(global_values(*objects), (Names{"at a", "moved"}));
  const auto check = [](Zerlo& store, std::string d_site) {
    EXPECT_EQ(store.open_dataset("a").get_attribute("site"), text("at a"));
    EXPECT_EQ(store.open_dataset("c").get_attribute("site"), text("moved"));
    if (!d_site.empty()) {
      EXPECT_EQ(store.open_dataset("d").get_attribute("site"), text(d_site));
    }
  };
  check(z, "");
  Zerlo again = reopen(objects);
  check(again, "");
  again.create_dataset("d").set_attribute("site", text("at a"));
  again.create_dataset("b").set_attribute("site", text("back"));
  again.flush();
  check(again, "at a");
  EXPECT_EQ(again.open_dataset("b").get_attribute("site"), text("back"));
  EXPECT_EQ(again.open_dataset("b").get_attribute("note"), std::nullopt);
  Zerlo third = reopen(objects);
  check(third, "at a");
  EXPECT_EQ(third.open_dataset("b").get_attribute("site"), text("back"));
}

TEST(StoreCompactTest, CompactionLogsItsSpanAndEvents) {
  const std::string out = testing::stderr_of(
      [] {
        auto objects = std::make_shared<os::MemoryStore>();
        Zerlo z = new_store(objects);
        z.compact();
      },
      "warn,zerlo::store::durability=debug");
  EXPECT_EQ(testing::without_timestamps(out),
            "DEBUG compact: zerlo::store::durability: compacting array files files=0\n"
            " INFO compact: zerlo::store::durability: compacted zerlo store files=0\n");
}

TEST(StoreCompactTest, AStopAtAnyWriteOfACompactionChangesNoValue) {
  const uint64_t n = run_pass(true, 0).writes;
  ASSERT_GE(n, 10u);
  for (uint64_t k = 1; k <= n; ++k) {
    SCOPED_TRACE("stop at write " + std::to_string(k));
    auto [objects, abandoned, writes] = run_pass(true, k);
    Zerlo z = reopen(objects);
    expect_flushed_scenario(z);
    z.compact();
    expect_flushed_scenario(z);
    Zerlo again = reopen(objects);
    expect_flushed_scenario(again);
    EXPECT_EQ(again.row_slots(), 2u);
  }
}

TEST(StoreCompactTest, AFailureAtAnyWriteOfACompactionIsCompletedByTheNext) {
  const uint64_t n = run_pass(true, 0).writes;
  for (uint64_t k = 1; k <= n; ++k) {
    SCOPED_TRACE("failure at write " + std::to_string(k));
    auto [objects, z, writes] = run_pass(true, k);
    expect_flushed_scenario(z);
    z.compact();
    expect_flushed_scenario(z);
    Zerlo again = reopen(objects);
    expect_flushed_scenario(again);
    EXPECT_EQ(again.row_slots(), 2u);
    check_consistent_and_usable(objects, "after the retry of write " + std::to_string(k));
  }
}

// --- A pruning index its catalogue does not match ---
//
// A stop between a flush's index and its metadata file, and an index damaged, lost or put
// back, each on a store that tells versions apart (a local directory) and on one that does
// not (the in-memory store): a store object opened afterwards is refused with the remedy that
// works, and following it once makes every store object answer.

using Summaries = std::vector<std::pair<ColumnKey, pruning::ColumnSummary>>;

// Two flushed datasets with statistics; returns the store's summaries.
Summaries build_indexed(Place& place) {
  Zerlo z = Zerlo::create(place.store, "", testing::view_config(TypeMismatchPolicy::Error));
  DatasetView d1 = z.create_dataset("d1");
  d1.define_array<int32_t>("a", {"x"}, {3}, std::nullopt, std::nullopt);
  d1.write_array<int32_t>("a", {0}, from<int32_t>({4, -2, 9}));
  DatasetView d2 = z.create_dataset("d2");
  d2.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt);
  d2.write_array<int32_t>("a", {0}, from<int32_t>({1, 30}));
  d2.set_attribute("g", i64(5));
  z.flush();
  return z.column_summaries();
}

const std::string kAheadText =
    "object store error: pruning index is newer than this store object's catalogue: epoch 2 "
    "but metadata is at 1; open the store again once another store object's flush is done, "
    "or, if none is under way, flush or compact the store to rebuild it";
const std::string kRebuildText = "; flush or compact the store to rebuild it";
const std::string kStaleText = "; flush to rebuild it";

struct MismatchCase {
  const char* name;
  // Leaves the mismatched index; returns the summaries the store's catalogue committed.
  std::function<Summaries(Place&)> arrange;
  std::pair<Kind, std::string> refusal;
};

const MismatchCase kMismatchCases[] = {
    {"a flush stopped between the index and the metadata file",
     [](Place& place) {
       const Summaries committed = build_indexed(place);
       Zerlo writer = place.open();
       writer.create_dataset("d3")
           .define_array<int32_t>("a", {"x"}, {1}, std::nullopt, std::nullopt);
       writer.open_dataset("d3").write_array<int32_t>("a", {0}, from<int32_t>({-50}));
       place.on_write([](const std::string& path) {
         if (path == "zerlo.json") throw os::Error::generic("stopped");
       });
       EXPECT_EQ(error_of([&] { writer.flush(); }).first, Kind::ObjectStore);
       place.on_write({});
       return committed;
     },
     {Kind::ObjectStore, kAheadText}},
    {"an older index put back",
     [](Place& place) {
       build_indexed(place);
       const tavrin::Bytes old = place.store->get("pruning.idx");
       Zerlo writer = place.open();
       writer.open_dataset("d1").write_array<int32_t>("a", {1}, from<int32_t>({-7}));
       writer.flush();
       const Summaries committed = writer.column_summaries();
       place.store->put("pruning.idx", old);
       return committed;
     },
     {Kind::CorruptPruningIndex,
      "corrupt or stale pruning index: pruning index is stale: epoch 1 but metadata is at 2" +
          kStaleText}},
    {"an unreadable index",
     [](Place& place) {
       const Summaries committed = build_indexed(place);
       place.store->put("pruning.idx", tavrin::Bytes::copy_of(std::string_view("not an index!")));
       return committed;
     },
     {Kind::CorruptPruningIndex,
      "corrupt or stale pruning index: pruning index magic mismatch"}},
    {"a lost index",
     [](Place& place) {
       const Summaries committed = build_indexed(place);
       place.store->delete_object("pruning.idx");
       return committed;
     },
     {Kind::CorruptPruningIndex,
      "corrupt or stale pruning index: pruning index is missing though the catalogue has "
      "flushed rows" +
          kRebuildText}},
};

TEST(StoreIndexMismatchTest, EachRefusalsRemedyFollowedOnceMakesEveryStoreObjectAnswer) {
  for (const bool local : {true, false}) {
    for (const MismatchCase& c : kMismatchCases) {
      for (const bool compaction : {false, true}) {
        SCOPED_TRACE(std::string(local ? "local, " : "memory, ") + c.name +
                     (compaction ? ", compact" : ", flush"));
        Place place(local);
        const Summaries committed = c.arrange(place);
        Zerlo reader = place.open();
        const Names datasets = reader.list_datasets();
        EXPECT_EQ(error_of([&] { reader.column_summaries(); }), c.refusal);
        EXPECT_EQ(error_of([&] { reader.pruning_index(std::vector{ColumnKey::Array("a")}); }),
                  c.refusal);
        // Opening again does not help: the store is as the stop left it.
        EXPECT_EQ(error_of([&] { place.open().column_summaries(); }), c.refusal);
        // Another object opened before the remedy answers after it too.
        Zerlo other = place.open();
        if (compaction) {
          reader.compact();
        } else {
          std::set<std::string> before;
          for (std::string& path : paths(*place.store)) before.insert(std::move(path));
          before.insert("pruning.idx");
          const tavrin::Bytes catalogue = place.store->get("zerlo.json");
          reader.flush();
          EXPECT_EQ(place.store->get("zerlo.json"), catalogue);
          const Names after = paths(*place.store);
          EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), before)
              << "only the index is written";
        }
        EXPECT_EQ(reader.column_summaries(), committed);
        EXPECT_EQ(present(reader, ColumnKey::Array("a")),
                  std::vector<bool>(datasets.size(), true));
        EXPECT_EQ(place.open().column_summaries(), committed);
        if (compaction) {
          // The compaction committed a new catalogue: an object opened before is behind it.
          const std::string message = error_of([&] { other.column_summaries(); }).second;
          EXPECT_TRUE(message.ends_with(meta::persist::kStoreChanged)) << message;
        } else {
          EXPECT_EQ(other.column_summaries(), committed);
        }
        EXPECT_EQ(place.open().list_datasets(), datasets);
      }
    }
  }
}

// A catalogue does not always encode back to the bytes it was read from: "b" sets the
// attributes "c" set in the other order, so the file lists one schema for both, in the order
// of "c", which is deleted, while its merged schema follows "b". An object that opens it after
// a flush stopped between the index and the metadata file still takes the file for the one it
// read, and its flush mends the index.
TEST(StoreIndexMismatchTest, AStopBeforeACatalogueThatReadsBackInAnotherOrderIsMendedByAFlush) {
  const auto summary = [](const Summaries& all, const ColumnKey& key) {
    const auto it =
        std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.first == key; });
    return it == all.end() ? std::nullopt : std::optional(it->second);
  };
  for (const bool local : {true, false}) {
    for (const bool compaction : {false, true}) {
      SCOPED_TRACE(std::string(local ? "local" : "memory") +
                   (compaction ? ", compact" : ", flush"));
      Place place(local);
      {
        Zerlo z = Zerlo::create(place.store, "", testing::view_config(TypeMismatchPolicy::Error));
        for (const char* name : {"c", "b"}) {
          DatasetView d = z.create_dataset(name);
          d.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt);
          d.write_array<int32_t>("a", {0}, from<int32_t>({3, 8}));
          for (const char* key :
               name == std::string("c") ? std::vector{"k", "j"} : std::vector{"j", "k"}) {
            d.set_attribute(key, i64(1));
          }
        }
        z.delete_dataset("c");
        z.flush();
      }
      const Summaries committed = place.open().column_summaries();
      Zerlo writer = place.open();
      writer.open_dataset("b").write_array<int32_t>("a", {1}, from<int32_t>({-50}));
      place.on_write([](const std::string& path) {
        if (path == "zerlo.json") throw os::Error::generic("stopped");
      });
      EXPECT_EQ(error_of([&] { writer.flush(); }).first, Kind::ObjectStore);
      place.on_write({});
      Zerlo reader = place.open();
      EXPECT_EQ(error_of([&] { reader.column_summaries(); }),
                std::pair(Kind::ObjectStore, kAheadText));
      const tavrin::Bytes catalogue = place.store->get("zerlo.json");
      if (compaction) {
        reader.compact();
      } else {
        reader.flush();
        EXPECT_EQ(place.store->get("zerlo.json"), catalogue);
      }
      const auto answers_as_committed = [&](const Zerlo& z) {
        const Summaries now = z.column_summaries();
        EXPECT_EQ(now.size(), committed.size());
        for (const ColumnKey& key :
             {ColumnKey::Array("a"), ColumnKey::GlobalAttr("j"), ColumnKey::GlobalAttr("k")}) {
          EXPECT_EQ(summary(now, key), summary(committed, key));
        }
        EXPECT_EQ(present(z, ColumnKey::Array("a")).back(), true);
      };
      answers_as_committed(reader);
      answers_as_committed(place.open());
    }
  }
}

// The remedy of an object behind a writer that committed since it opened is to open again:
// its flush with nothing to write leaves the writer's index alone.
TEST(StoreIndexMismatchTest, AnObjectBehindACommittedWriterIsToldToOpenAgainAndKeepsItsIndex) {
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "memory");
    Place place(local);
    build_indexed(place);
    Zerlo reader = place.open();
    Zerlo writer = place.open();
    writer.open_dataset("d2").write_array<int32_t>("a", {0}, from<int32_t>({-4}));
    writer.flush();
    const Summaries written = writer.column_summaries();
    EXPECT_EQ(error_of([&] { reader.column_summaries(); }),
              std::pair(Kind::ObjectStore,
                        "object store error: pruning index is newer than this store object's "
                        "catalogue: epoch 2 but metadata is at 1; " +
                            std::string(meta::persist::kStoreChanged)));
    const tavrin::Bytes index = place.store->get("pruning.idx");
    reader.flush();
    EXPECT_EQ(place.store->get("pruning.idx"), index);
    EXPECT_EQ(place.open().column_summaries(), written);
  }
}

// Where a flush needs nothing, checking the index reads its end once, and then, on a store
// that tells versions apart, only asks whether it is still that version.
TEST(StoreIndexMismatchTest, AFlushWithNothingToWriteOnlyLooksAtTheIndex) {
  tavrin::testing::TempDir dir;
  auto hooked = std::make_shared<HookedLocal>(dir.path());
  const StoreConfig config = testing::view_config(TypeMismatchPolicy::Error);
  Zerlo z = Zerlo::create(hooked, "", config);
  z.create_dataset("d").define_array<int32_t>("a", {"x"}, {1}, std::nullopt, std::nullopt);
  z.flush();
  Zerlo reader = Zerlo::open_with_config(hooked, "", config);
  hooked->before_write = [](const std::string& path) { ADD_FAILURE() << "wrote " << path; };
  hooked->requests = 0;
  reader.flush();
  EXPECT_EQ(hooked->requests.load(), 2u);  // the index's version and its end
  hooked->requests = 0;
  reader.flush();
  EXPECT_EQ(hooked->requests.load(), 1u);  // its version only
  hooked->before_write = {};
}

// Without a writers' lock, a flush with nothing to write that looks at the index while another
// object's flush is between its index and its metadata file takes the index for a leftover:
// the store then refuses with the flush remedy until a flush, never answers wrongly.
TEST(StoreIndexMismatchTest, ARepairBesideAFlushWithoutALockEndsInARefusalAFlushMends) {
  Place place(false);
  build_indexed(place);
  Zerlo reader = place.open();
  Zerlo writer = place.open();
  writer.open_dataset("d1").write_array<int32_t>("a", {0}, from<int32_t>({100}));
  bool once = false;
  place.on_write([&](const std::string& path) {
    if (path == "zerlo.json" && !std::exchange(once, true)) reader.flush();
  });
  writer.flush();
  place.on_write({});
  Zerlo after = place.open();
  EXPECT_EQ(error_of([&] { after.column_summaries(); }),
            std::pair(Kind::CorruptPruningIndex,
                      "corrupt or stale pruning index: pruning index is stale: epoch 1 but "
                      "metadata is at 2" +
                          kStaleText));
  after.flush();
  EXPECT_EQ(place.open().column_summaries(), writer.column_summaries());
}

// One flushed dataset with statistics on a store that tells versions apart; returns its
// summaries.
Summaries build_versioned(const std::shared_ptr<os::MemoryStore>& objects) {
  Zerlo z = new_store(objects);
  DatasetView d1 = z.create_dataset("d1");
  d1.define_array<int32_t>("a", {"x"}, {3}, std::nullopt, std::nullopt);
  d1.write_array<int32_t>("a", {0}, from<int32_t>({4, -2, 9}));
  z.flush();
  return z.column_summaries();
}

// A metadata file without the index tag (as earlier versions wrote it) takes any index of its
// epoch for its own, as before: queries answer it, and a flush with nothing to write writes
// nothing. With the tag, the same index stored again is another version, and refused.
TEST(StoreIndexMismatchTest, AMetadataFileWithoutTheIndexTagTakesAnIndexOfItsEpochAsBefore) {
  auto objects = std::make_shared<os::MemoryStore>(true);
  const Summaries committed = build_versioned(objects);
  objects->put("pruning.idx", objects->get("pruning.idx"));
  EXPECT_EQ(error_of([&] { reopen(objects).column_summaries(); }),
            std::pair(Kind::CorruptPruningIndex,
                      "corrupt or stale pruning index: pruning index is not the version the "
                      "metadata file records" +
                          kRebuildText));
  StoreMeta old = meta::persist::decode(objects->get("zerlo.json").span(), MetaFormat::Json);
  ASSERT_FALSE(old.index_tag().empty());
  old.set_index_tag("");
  meta::persist::save_meta(*objects, old, Codec::Uncompressed, MetaFormat::Json);
  Zerlo reader = reopen(objects);
  EXPECT_EQ(reader.column_summaries(), committed);
  const std::string index = objects->head_version("pruning.idx").tag;
  const std::string catalogue = objects->head_version("zerlo.json").tag;
  reader.flush();
  EXPECT_EQ(objects->head_version("zerlo.json").tag, catalogue);
  EXPECT_EQ(objects->head_version("pruning.idx").tag, index);
}

// The metadata file names its index's version only where no writers' lock keeps another
// flush's index from landing between a flush's index and its metadata file.
TEST(StoreIndexMismatchTest, TheIndexVersionIsRecordedOnlyWithoutAWritersLock) {
  auto objects = std::make_shared<os::MemoryStore>(true);
  build_versioned(objects);
  const StoreMeta versioned =
      meta::persist::decode(objects->get("zerlo.json").span(), MetaFormat::Json);
  EXPECT_EQ(versioned.index_tag(), objects->head_version("pruning.idx").tag);
  EXPECT_FALSE(versioned.index_tag().empty());
  Place place(true);
  build_indexed(place);
  const StoreMeta local =
      meta::persist::decode(place.store->get("zerlo.json").span(), MetaFormat::Json);
  EXPECT_EQ(local.index_tag(), "");
}

// The metadata write of a flush that rebuilds the index loses its answer after storage applied
// it (the look after it failing too), or gets the refusal a client's retry of it meets: the
// flush, or else the next one, knows the file for its own; nothing locks the object out.
TEST(StoreIndexMismatchTest, ALostAnswerOfTheMetadataWriteOfARebuildLocksNoObjectOut) {
  for (const bool retried : {false, true}) {
    SCOPED_TRACE(retried ? "retried" : "lost");
    auto objects = std::make_shared<os::MemoryStore>(true);
    const Summaries committed = build_versioned(objects);
    objects->put("pruning.idx", objects->get("pruning.idx"));
    Zerlo reader = reopen(objects);
    EXPECT_EQ(error_of([&] { reader.column_summaries(); }).first, Kind::CorruptPruningIndex);
    bool answered = false;
    bool down = false;
    objects->set_answer_hook([&](Op op, const std::string& path) {
      if (op != Op::Put || path != "zerlo.json" || std::exchange(answered, true)) return;
      if (retried) throw os::Error(os::Error::Kind::Changed, "object zerlo.json was replaced");
      down = true;
      throw os::Error::generic("connection reset");
    });
    objects->set_fault_hook([&](Op, const std::string&) {
      if (std::exchange(down, false)) throw os::Error::generic("connection reset");
    });
    const auto [kind, message] = error_of([&] { reader.flush(); });
    objects->set_answer_hook({});
    objects->set_fault_hook({});
    EXPECT_TRUE(answered);
    if (retried) {
      EXPECT_EQ(message, "<no error>");
    } else {
      EXPECT_EQ(kind, Kind::ObjectStore) << message;
      reader.flush();
    }
    EXPECT_EQ(reader.column_summaries(), committed);
    EXPECT_EQ(reopen(objects).column_summaries(), committed);
    reader.open_dataset("d1").write_array<int32_t>("a", {0}, from<int32_t>({40, 40, 40}));
    reader.flush();
    Zerlo after = reopen(objects);
    EXPECT_EQ(after.column_summaries(), reader.column_summaries());
    EXPECT_EQ(read<int32_t>(after.open_dataset("d1"), "a"), (std::vector<int32_t>{40, 40, 40}));
  }
}

// --- Lost answers ---
//
// On a store that tells versions apart, the k-th write of a pass fails: before it takes
// effect (kBefore), after it took effect with its answer lost and the request after it failing
// too (kLost), or after it took effect with the answer a client's retry of it gets (kRetried:
// the refusal of a conditional or create-only request, for the metadata file, the sidecars and
// the statistics objects only; the pass finds its own write at once and succeeds). The next
// pass of the same store object completes the others: no refusal, nothing lost.

namespace lost {

enum class Mode { kBefore, kLost, kRetried };

const char* name_of(Mode mode) {
  switch (mode) {
    case Mode::kBefore:
      return "failure before write ";
    case Mode::kLost:
      return "lost answer of write ";
    case Mode::kRetried:
      return "retried answer of write ";
  }
  return "";
}

// Whether `path` names a sidecar ("{stem}.{n}.tv").
bool is_sidecar(const std::string& path) {
  if (!path.ends_with(".tv")) return false;
  const std::string stem = path.substr(0, path.size() - 3);
  const size_t dot = stem.rfind('.');
  return dot != std::string::npos && dot + 1 < stem.size() &&
         stem.find_first_not_of("0123456789", dot + 1) == std::string::npos;
}

// The error a retry of a request that took effect gets: none for a request a retry repeats
// harmlessly (a plain put, a removal: its absence counts as removed).
std::optional<os::Error> retried_answer(Op op, const std::string& path) {
  if (op == Op::Put && path == "zerlo.json") {
    return os::Error(os::Error::Kind::Changed, "object zerlo.json was replaced");
  }
  if ((op == Op::Put || op == Op::CompleteMultipart) && is_sidecar(path)) {
    return os::Error::already_exists(path);
  }
  if (op == Op::Put && path.ends_with(".stats")) {
    return os::Error(os::Error::Kind::Changed, "object " + path + " was replaced");
  }
  return std::nullopt;
}

struct Run {
  std::shared_ptr<os::MemoryStore> objects;
  Zerlo z;
  uint64_t writes;  // the writes the pass asked for (Put, CompleteMultipart and Delete)
  bool failed;
  std::string path;  // the object of the k-th write
};

// The scenario up to its last flush on a versioned store, then `pass` (that flush, or after
// it a compaction) with its k-th write failing as `mode` says; with k = 0 nothing fails.
Run run(bool compaction, uint64_t k, Mode mode) {
  auto objects = std::make_shared<os::MemoryStore>(true);
  Zerlo z = new_store(objects);
  build_scenario(z);
  if (compaction) z.flush();
  auto writes = std::make_shared<std::atomic<uint64_t>>(0);
  const auto counted = [](Op op) {
    return op == Op::Put || op == Op::CompleteMultipart || op == Op::Delete;
  };
  auto down = std::make_shared<bool>(false);  // the next request fails
  auto failed_path = std::make_shared<std::string>();
  const auto hook = [=](Op op, const std::string& path) {
    if (!counted(op) || ++*writes != k) return;
    *failed_path = path;
    if (mode == Mode::kLost) *down = true;
    if (mode != Mode::kRetried) throw os::Error::generic("connection reset");
    if (std::optional<os::Error> answer = retried_answer(op, path)) throw *answer;
  };
  if (mode == Mode::kBefore) {
    objects->set_fault_hook(hook);
  } else {
    objects->set_answer_hook(hook);
    objects->set_fault_hook([=](Op, const std::string&) {
      if (*down) {
        *down = false;
        throw os::Error::generic("connection reset");
      }
    });
  }
  const auto [kind, message] = error_of([&] { compaction ? z.compact() : z.flush(); });
  objects->set_fault_hook({});
  objects->set_answer_hook({});
  return {objects, std::move(z), writes->load(), message != "<no error>", *failed_path};
}

// Runs the pass with each write failing in each mode, then `retry` on what it left.
void for_each_failure(bool compaction,
                      const std::function<void(Run&, const std::string& context)>& retry) {
  const uint64_t n = run(compaction, 0, Mode::kLost).writes;
  ASSERT_GE(n, 10u);
  for (const Mode mode : {Mode::kBefore, Mode::kLost, Mode::kRetried}) {
    for (uint64_t k = 1; k <= n; ++k) {
      const std::string context = name_of(mode) + std::to_string(k);
      SCOPED_TRACE(context);
      Run done = run(compaction, k, mode);
      // A compaction whose base upload lost its answer finds its own base there, and goes on.
      const bool own_base = mode == Mode::kLost && done.path.ends_with("/data.tv");
      EXPECT_EQ(done.failed, mode != Mode::kRetried && !own_base);
      retry(done, context);
    }
  }
}

}  // namespace lost

TEST(StoreLostAnswerTest, AFlushAfterAnyLostAnswerOfAFlushCompletesIt) {
  lost::for_each_failure(false, [](lost::Run& done, const std::string& context) {
    done.z.flush();
    Zerlo again = reopen(done.objects);
    expect_flushed_scenario(again);
    EXPECT_EQ(present(again, ColumnKey::Array("a")), (std::vector<bool>{true, true, false}));
    check_consistent_and_usable(done.objects, "after the retry of " + context);
  });
}

TEST(StoreLostAnswerTest, ACompactionAfterAnyLostAnswerOfACompactionCompletesIt) {
  lost::for_each_failure(true, [](lost::Run& done, const std::string& context) {
    expect_flushed_scenario(done.z);
    done.z.compact();
    expect_flushed_scenario(done.z);
    Zerlo again = reopen(done.objects);
    expect_flushed_scenario(again);
    EXPECT_EQ(again.row_slots(), 2u);
    check_consistent_and_usable(done.objects, "after the retry of " + context);
  });
}

// A metadata file another store object wrote after this one's answer was lost is not this
// one's: the refusal stands, and opening again (its remedy) works.
TEST(StoreLostAnswerTest, AnotherObjectsMetadataFileAfterALostAnswerIsRefused) {
  for (const bool applied : {true, false}) {
    SCOPED_TRACE(applied ? "the lost write took effect" : "the lost write did not");
    auto objects = std::make_shared<os::MemoryStore>(true);
    Zerlo z = new_store(objects);
    build_scenario(z);
    // Taken effect or not, the write fails, and so does the request after it.
    const auto lose = [&](Op op, const std::string& path) {
      if (op != Op::Put || path != "zerlo.json") return;
      objects->fail_next(Op::Head, os::Error::generic("connection reset"));
      throw os::Error::generic("connection reset");
    };
    applied ? objects->set_answer_hook(lose) : objects->set_fault_hook(lose);
    EXPECT_EQ(error_of([&] { z.flush(); }).second, "object store error: connection reset");
    objects->set_answer_hook({});
    objects->set_fault_hook({});

    Zerlo other = reopen(objects);
    other.create_dataset("o");
    other.flush();
    const std::string refused =
        "object store error: the store was changed by another store object since this one "
        "opened it; open it again";
    EXPECT_EQ(error_of([&] { z.flush(); }), std::pair(Kind::ObjectStore, refused));
    EXPECT_EQ(error_of([&] { z.compact(); }), std::pair(Kind::ObjectStore, refused));
    Zerlo again = reopen(objects);
    EXPECT_EQ(again.list_datasets(),
              applied ? (Names{"d1", "d3", "o"}) : (Names{"d1", "d2", "d3", "o"}));
    again.create_dataset("p");
    again.flush();
    EXPECT_TRUE(reopen(objects).dataset_exists("p"));
  }
}

// A sidecar whose upload failed without an answer is removed by the retry only when it holds
// what this object sent: another writer's sidecar at that number is left. The retry goes up
// under the next number and is refused at the statistics object the other writer replaced.
TEST(StoreLostAnswerTest, AnotherWritersSidecarAtTheNumberOfAnUnansweredUploadIsLeft) {
  auto objects = std::make_shared<os::MemoryStore>(true);
  {
    Zerlo z = new_store(objects);
    z.create_dataset("d").define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt);
    z.flush();
  }
  Zerlo mine = reopen(objects);
  Zerlo theirs = reopen(objects);
  mine.open_dataset("d").write_array<int32_t>("a", {0}, from<int32_t>({1, 2}));
  theirs.open_dataset("d").write_array<int32_t>("a", {0}, from<int32_t>({3, 4}));
  const std::string sidecar = "a/data.2.tv";
  // This object's upload fails unanswered and did not take effect; the other writer's flush
  // stores its sidecar there and stops before its metadata file.
  objects->set_fault_hook([&](Op op, const std::string& path) {
    if (op == Op::Put && path == sidecar) throw os::Error::generic("connection reset");
  });
  EXPECT_EQ(error_of([&] { mine.flush(); }).second,
            "tavrin error: storage error: connection reset");
  objects->set_fault_hook([](Op op, const std::string& path) {
    if (op == Op::Put && path == "zerlo.json") throw os::Error::generic("stopped");
  });
  EXPECT_EQ(error_of([&] { theirs.flush(); }).second, "object store error: stopped");
  objects->set_fault_hook({});
  const tavrin::Bytes stored = objects->get(sidecar);

  EXPECT_EQ(error_of([&] { mine.flush(); }),
            std::pair(Kind::ArrayFormat,
                      std::string("tavrin error: storage error: object a/data.stats was replaced "
                                  "since it was opened; open it again")));
  EXPECT_EQ(objects->get(sidecar).span().size(), stored.size());
  EXPECT_TRUE(std::ranges::equal(objects->get(sidecar).span(), stored.span()));
  // The remedy: opened again, the store reads as committed and takes writes.
  Zerlo again = reopen(objects);
  EXPECT_EQ(read<int32_t>(again.open_dataset("d"), "a"), (std::vector<int32_t>{0, 0}));
  again.open_dataset("d").write_array<int32_t>("a", {0}, from<int32_t>({5, 6}));
  again.flush();
  EXPECT_EQ(read<int32_t>(reopen(objects).open_dataset("d"), "a"), (std::vector<int32_t>{5, 6}));
}

// A sidecar large enough for a multipart upload, whose completion took effect but whose
// answer was lost (or was the refusal a retried completion gets): the retry stores it.
TEST(StoreLostAnswerTest, ALostAnswerOfAMultipartSidecarIsCompletedByTheNextFlush) {
  // Values zstd cannot shrink below the size of one part.
  std::vector<int64_t> values(1'300'000);
  uint64_t x = 88172645463325252u;
  for (int64_t& v : values) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = static_cast<int64_t>(x);
  }
  for (const bool retried : {false, true}) {
    SCOPED_TRACE(retried ? "retried answer" : "lost answer");
    auto objects = std::make_shared<os::MemoryStore>(true);
    Zerlo z = new_store(objects);
    DatasetView d = z.create_dataset("d");
    const uint64_t n = values.size();
    d.define_array<int64_t>("big", {"x"}, {n}, std::nullopt, std::nullopt);
    z.flush();
    d.write_array<int64_t>("big", {0}, from<int64_t>(values));
    auto completions = std::make_shared<int>(0);
    objects->set_answer_hook([=](Op op, const std::string& path) {
      if (op != Op::CompleteMultipart || ++*completions != 1) return;
      if (retried) throw os::Error::already_exists(path);
      throw os::Error::generic("connection reset");
    });
    const auto [kind, message] = error_of([&] { z.flush(); });
    objects->set_answer_hook({});
    EXPECT_EQ(*completions, 1);
    EXPECT_EQ(message, retried ? "<no error>" : "tavrin error: storage error: connection reset");
    z.flush();
    EXPECT_EQ(read<int64_t>(reopen(objects).open_dataset("d"), "big"), values);
  }
}

// --- Late copies of writes ---
//
// A request can reach storage after the client gave up on it and sent it again: the store
// holds the retry's result, and then the first copy lands. No such copy may replace newer
// data.

// An in-memory store telling versions apart whose `nth` put (of any kind) of `target` is
// delivered twice: the first copy is kept back, the retry applied at once and answered; late()
// then delivers the first copy as it was sent, and gives what the store answered it.
class LateCopyStore final : public tavrin::testing::ForwardingStore {
 public:
  LateCopyStore(std::string target, int nth)
      : LateCopyStore(std::make_shared<os::MemoryStore>(true), std::move(target), nth) {}

  const std::shared_ptr<os::MemoryStore> inner;

  std::string late() {
    if (!late_) return "no copy kept back";
    try {
      late_();
    } catch (const os::Error& e) {
      return e.message();
    }
    return "applied";
  }

  void put(const std::string& path, tavrin::Bytes data) override {
    keep_back(path, [=, this] { inner->put(path, data); });
    ForwardingStore::put(path, std::move(data));
  }
  void put_if_absent(const std::string& path, tavrin::Bytes data) override {
    keep_back(path, [=, this] { inner->put_if_absent(path, data); });
    ForwardingStore::put_if_absent(path, std::move(data));
  }
  std::string put_if_version(const std::string& path, tavrin::Bytes data,
                             const std::optional<std::string>& expected) override {
    keep_back(path, [=, this] { inner->put_if_version(path, data, expected); });
    return ForwardingStore::put_if_version(path, std::move(data), expected);
  }

 private:
  LateCopyStore(std::shared_ptr<os::MemoryStore> memory, std::string target, int nth)
      : ForwardingStore(memory), inner(std::move(memory)), target_(std::move(target)), nth_(nth) {}

  void keep_back(const std::string& path, std::function<void()> copy) {
    if (path == target_ && ++seen_ == nth_) late_ = std::move(copy);
  }

  std::string target_;
  int nth_;
  int seen_ = 0;
  std::function<void()> late_;
};

// A put of the life below whose first copy lands at its end: the empty base of define_array,
// the first flush's statistics object, the first compaction's base. A new reader then reads
// what the life stored last.
TEST(StoreLateCopyTest, ACopyLandingLateNeverReplacesNewerData) {
  struct Case {
    std::string target;
    int nth;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"x/data.tv", 1, "object already exists: x/data.tv"},
      {"x/data.stats", 1, "object x/data.stats was replaced"},
      {"x/data.tv", 2, "object x/data.tv was replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " #" + std::to_string(c.nth));
    auto late = std::make_shared<LateCopyStore>(c.target, c.nth);
    {
      Zerlo z = Zerlo::create(late, "", testing::view_config(TypeMismatchPolicy::Error));
      DatasetView d = z.create_dataset("d1");
      d.define_array<int64_t>("x", {"i"}, {3}, std::nullopt, tavrin::FillValue{int64_t{7}});
      d.set_array_attribute("x", "units", text("m"));
      d.write_array<int64_t>("x", {0}, from<int64_t>({1, 2, 3}));
      z.flush();
      z.compact();
      d.write_array<int64_t>("x", {1}, from<int64_t>({5}));
      z.flush();
      z.compact();
    }
    EXPECT_EQ(late->late(), c.answer);

    Zerlo reader = reopen(late->inner);
    const DatasetView d = reader.open_dataset("d1");
    EXPECT_EQ(read<int64_t>(d, "x"), (std::vector<int64_t>{1, 5, 3}));
    EXPECT_EQ(d.array_fill_value("x"), (tavrin::FillValue{int64_t{7}}));
    EXPECT_EQ(d.get_array_attribute("x", "units"), text("m"));
    const std::optional<tavrin::ArrayStats> stats = d.array_stats("x");
    ASSERT_TRUE(stats && stats->min && stats->max);
    EXPECT_EQ(std::get<int64_t>(stats->min->value), 1);
    EXPECT_EQ(std::get<int64_t>(stats->max->value), 5);
  }
}

// Two writers storing the same values make sidecars of the same content: a create refused
// because such a sidecar is there is not taken for this object's own upload, nor is it removed
// as this object's leftover by the next flush.
TEST(StoreLateCopyTest, AnotherWritersSidecarOfTheSameValuesIsNotTakenForOnesOwn) {
  for (const bool unanswered : {false, true}) {
    SCOPED_TRACE(unanswered ? "after an unanswered upload" : "at the upload");
    auto objects = std::make_shared<os::MemoryStore>(true);
    {
      Zerlo z = new_store(objects);
      z.create_dataset("d").define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt);
      z.flush();
    }
    Zerlo mine = reopen(objects);
    Zerlo theirs = reopen(objects);
    mine.open_dataset("d").write_array<int32_t>("a", {0}, from<int32_t>({1, 2}));
    theirs.open_dataset("d").write_array<int32_t>("a", {0}, from<int32_t>({1, 2}));
    const std::string sidecar = "a/data.2.tv";
    if (unanswered) {
      objects->set_fault_hook([&](Op op, const std::string& path) {
        if (op == Op::Put && path == sidecar) throw os::Error::generic("connection reset");
      });
      EXPECT_EQ(error_of([&] { mine.flush(); }).second,
                "tavrin error: storage error: connection reset");
    }
    // The other writer stores its sidecar and stops before its metadata file.
    objects->set_fault_hook([](Op op, const std::string& path) {
      if (op == Op::Put && path == "zerlo.json") throw os::Error::generic("stopped");
    });
    EXPECT_EQ(error_of([&] { theirs.flush(); }).second, "object store error: stopped");
    objects->set_fault_hook({});
    const tavrin::Bytes stored = objects->get(sidecar);
    const std::string tag = objects->head_version(sidecar).tag;

    // After its own unanswered upload of the number, this object's retry goes up under the
    // next one, and is refused at the statistics object the other writer replaced.
    EXPECT_EQ(error_of([&] { mine.flush(); }),
              std::pair(Kind::ArrayFormat,
                        unanswered ? std::string("tavrin error: storage error: object "
                                                 "a/data.stats was replaced since it was "
                                                 "opened; open it again")
                                   : "tavrin error: storage error: sidecar " + sidecar +
                                         " exists already: another writer stored it since this "
                                         "file was opened; open it again"));
    EXPECT_EQ(objects->head_version(sidecar).tag, tag);
    EXPECT_TRUE(objects->get(sidecar) == stored);
    Zerlo again = reopen(objects);
    again.open_dataset("d").write_array<int32_t>("a", {0}, from<int32_t>({5, 6}));
    again.flush();
    EXPECT_EQ(read<int32_t>(reopen(objects).open_dataset("d"), "a"),
              (std::vector<int32_t>{5, 6}));
  }
}

// --- A reader beside another store object's flushes and compactions ---

Zerlo open_local(const std::filesystem::path& root) {
  return Zerlo::open_path_with_config(root, testing::view_config(TypeMismatchPolicy::Error));
}

// Dataset `name` with int32 array `array` of two elements, each `value`.
void put_pair(Zerlo& z, const std::string& name, const std::string& array, int32_t value) {
  DatasetView view = z.dataset_exists(name) ? z.open_dataset(name) : z.create_dataset(name);
  if (!view.schema().arrays.contains(array)) {
    view.define_array<int32_t>(array, {"i"}, {2}, std::nullopt, std::nullopt);
  }
  view.write_array<int32_t>(array, {0}, from<int32_t>({value, value}));
}

// A new store at `root` whose two flushes stored "d0" (array "a" of 1s), then "d1" (2s).
Zerlo two_flushes(const std::filesystem::path& root) {
  Zerlo writer = Zerlo::create_path(root, testing::view_config(TypeMismatchPolicy::Error));
  put_pair(writer, "d0", "a", 1);
  writer.flush();
  put_pair(writer, "d1", "a", 2);
  writer.flush();
  return writer;
}

std::string stored_tag(const std::filesystem::path& root, const std::string& path) {
  return os::LocalStore(root).head_version(path).tag;
}

// Another object's flush only adds sidecars above the reader's record: a file the reader opens
// after it reads as the reader's catalogue says, and every file is recorded by its base.
TEST(StoreReaderTest, AReaderBesideAnotherObjectsFlushReadsItsViewOfFilesItOpensAfter) {
  tavrin::testing::TempDir tmp;
  const std::filesystem::path root = tmp.path() / "s";
  Zerlo writer = Zerlo::create_path(root, testing::view_config(TypeMismatchPolicy::Error));
  put_pair(writer, "d0", "a", 1);
  put_pair(writer, "d0", "b", 5);
  writer.flush();
  Zerlo reader = open_local(root);
  EXPECT_EQ(reader.catalogue()->with([](StoreMeta& m) { return m.recorded_bases(); }),
            (std::map<std::string, StoreMeta::RecordedBase>{
                {"a", {stored_tag(root, "a/data.tv"), "", 0}},
                {"b", {stored_tag(root, "b/data.tv"), "", 0}}}));
  put_pair(writer, "d0", "a", 7);
  put_pair(writer, "d1", "a", 2);
  writer.flush();
  put_pair(writer, "d1", "b", 3);
  writer.flush();
  EXPECT_EQ(reader.list_datasets(), Names{"d0"});
  EXPECT_EQ(read<int32_t>(reader.open_dataset("d0"), "a"), (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(read<int32_t>(reader.open_dataset("d0"), "b"), (std::vector<int32_t>{5, 5}));
  Zerlo again = open_local(root);
  EXPECT_EQ(read<int32_t>(again.open_dataset("d0"), "a"), (std::vector<int32_t>{7, 7}));
  EXPECT_EQ(read<int32_t>(again.open_dataset("d1"), "b"), (std::vector<int32_t>{3, 3}));
}

// A compaction replaces the base: a reader whose catalogue predates it reads on only when the
// new base was made of its recorded base with none but its committed sidecars folded in;
// otherwise it is refused, and opening the store again is the remedy.
TEST(StoreReaderTest, AReaderOpenedBeforeACompactionReadsOnlyWhatItsCatalogueHolds) {
  struct Case {
    const char* name;
    std::function<void(Zerlo&)> change;
    bool refused;
    std::vector<int32_t> d1_after;
  };
  const Case cases[] = {
      {"nothing pending", [](Zerlo& w) { w.compact(); }, false, {2, 2}},
      {"a flush first", [](Zerlo& w) { w.flush(); w.compact(); }, false, {2, 2}},
      {"a pending deletion", [](Zerlo& w) { w.delete_dataset("d0"); w.compact(); }, true, {2, 2}},
      {"a pending write",
       [](Zerlo& w) {
         put_pair(w, "d1", "a", 8);
         w.compact();
       },
       true,
       {8, 8}},
      {"a flushed write",
       [](Zerlo& w) {
         put_pair(w, "d1", "a", 8);
         w.flush();
         w.compact();
       },
       true,
       {8, 8}},
      {"two compactions",
       [](Zerlo& w) {
         w.compact();
         w.compact();
       },
       true,
       {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin::testing::TempDir tmp;
    const std::filesystem::path root = tmp.path() / "s";
    Zerlo writer = two_flushes(root);
    Zerlo reader = open_local(root);
    c.change(writer);
    if (c.refused) {
      EXPECT_EQ(error_of([&] { read<int32_t>(reader.open_dataset("d1"), "a"); }),
                std::pair(Kind::ObjectStore, kChanged));
    } else {
      EXPECT_EQ(read<int32_t>(reader.open_dataset("d0"), "a"), (std::vector<int32_t>{1, 1}));
      EXPECT_EQ(read<int32_t>(reader.open_dataset("d1"), "a"), (std::vector<int32_t>{2, 2}));
    }
    Zerlo again = open_local(root);
    EXPECT_EQ(read<int32_t>(again.open_dataset("d1"), "a"), c.d1_after);
    const std::string tag = stored_tag(root, "a/data.tv");
    EXPECT_EQ(again.catalogue()->with([](StoreMeta& m) { return *m.recorded_base("a"); }).tag,
              tag);
  }
}

// A metadata file without the record of bases (written before it existed): a file opened after
// another object's flush is refused as before; that object's flush records the files it had
// open, and a reader of its catalogue reads beside the next flush.
TEST(StoreReaderTest, WithoutTheRecordOfBasesAFileOpenedAfterAnotherFlushIsRefused) {
  tavrin::testing::TempDir tmp;
  const std::filesystem::path root = tmp.path() / "s";
  {
    Zerlo z = Zerlo::create_path(root, testing::view_config(TypeMismatchPolicy::Error));
    put_pair(z, "d0", "a", 1);
    z.flush();
  }
  std::string json;
  {
    std::ifstream in(root / "zerlo.json", std::ios::binary);
    json.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = json.find(",\n  \"bases\"");
  ASSERT_NE(at, std::string::npos);
  std::ofstream(root / "zerlo.json", std::ios::binary | std::ios::trunc) << json.substr(0, at)
                                                                          << "\n}";
  Zerlo reader = open_local(root);
  EXPECT_TRUE(reader.catalogue()->with([](StoreMeta& m) { return m.recorded_bases(); }).empty());
  Zerlo writer = open_local(root);
  put_pair(writer, "d1", "a", 2);
  writer.flush();
  EXPECT_EQ(error_of([&] { read<int32_t>(reader.open_dataset("d0"), "a"); }),
            std::pair(Kind::ObjectStore, kChanged));
  Zerlo later = open_local(root);
  put_pair(writer, "d2", "a", 3);
  writer.flush();
  EXPECT_EQ(read<int32_t>(later.open_dataset("d1"), "a"), (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(later.list_datasets(), (Names{"d0", "d1"}));
}

// A compaction writes the metadata file before it rewrites any base only when it has something
// to commit first.
TEST(StoreCompactTest, ACompactionWritesTheMetadataFileBeforeItsRewritesOnlyWithPendingChanges) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "pending" : "nothing pending");
    auto objects = std::make_shared<os::MemoryStore>();
    Zerlo z = new_store(objects);
    put_pair(z, "d0", "a", 1);
    z.flush();
    if (pending) put_pair(z, "d0", "a", 4);
    auto puts = std::make_shared<int>(0);
    objects->set_fault_hook([=](Op op, const std::string& path) {
      if (op == Op::Put && path == "zerlo.json") ++*puts;
    });
    z.compact();
    objects->set_fault_hook({});
    EXPECT_EQ(*puts, pending ? 2 : 1);
    EXPECT_EQ(stored_index_epoch(objects), pending ? 3u : 2u);
    EXPECT_EQ(read<int32_t>(reopen(objects).open_dataset("d0"), "a"),
              (std::vector<int32_t>{pending ? 4 : 1, pending ? 4 : 1}));
  }
}

// A local store whose next listing runs `on_list` once, before or after it lists, and whose
// next read of a version of `read_path` runs `on_read` once before it reads: the moment
// another store object's compaction or flush lands in the middle of an opening.
class ListHookedStore final : public tavrin::testing::ForwardingStore {
 public:
  explicit ListHookedStore(const std::filesystem::path& root)
      : ForwardingStore(std::make_shared<os::LocalStore>(root)) {}

  std::function<void()> on_list;
  bool after_listing = false;
  std::string read_path;
  std::function<void()> on_read;

  tavrin::Bytes get_range_of_version(const std::string& path, uint64_t start, uint64_t end,
                                     const std::string& tag) override {
    if (path == read_path && on_read) {
      const std::function<void()> hook = std::move(on_read);
      on_read = nullptr;
      hook();
    }
    return ForwardingStore::get_range_of_version(path, start, end, tag);
  }
  std::vector<os::ObjectMeta> list(const std::string& prefix) override {
    if (!after_listing) fire();
    std::vector<os::ObjectMeta> listed = ForwardingStore::list(prefix);
    fire();
    return listed;
  }
  os::ListResult list_with_delimiter(const std::string& prefix) override {
    if (!after_listing) fire();
    os::ListResult listed = ForwardingStore::list_with_delimiter(prefix);
    fire();
    return listed;
  }

 private:
  void fire() {
    if (!on_list) return;
    const std::function<void()> hook = std::move(on_list);
    on_list = nullptr;
    hook();
  }
};

Zerlo open_hooked(const std::shared_ptr<ListHookedStore>& hooked) {
  return Zerlo::open_with_config(hooked, "", testing::view_config(TypeMismatchPolicy::Error));
}

// A compaction that lands in an opening after its look at the base, before or after its
// listing of the sidecars (which it then finds gone): the opening is made again on the new
// base, which reads as the reader's catalogue says when only committed sidecars were folded in,
// and is refused otherwise.
TEST(StoreReaderTest, ACompactionDuringAnOpeningIsSeenThroughOrRefused) {
  for (const auto& [pending, after_listing] :
       {std::pair{false, false}, std::pair{false, true}, std::pair{true, false},
        std::pair{true, true}}) {
    SCOPED_TRACE(pending ? "a write pending at the compaction" : "nothing pending");
    SCOPED_TRACE(after_listing ? "after the listing" : "before the listing");
    tavrin::testing::TempDir tmp;
    const std::filesystem::path root = tmp.path() / "s";
    Zerlo writer = two_flushes(root);
    auto hooked = std::make_shared<ListHookedStore>(root);
    Zerlo reader = open_hooked(hooked);
    DatasetView d1 = reader.open_dataset("d1");
    hooked->after_listing = after_listing;
    hooked->on_list = [&] {
      if (pending) put_pair(writer, "d1", "a", 8);
      writer.compact();
    };
    if (pending) {
      EXPECT_EQ(error_of([&] { read<int32_t>(d1, "a"); }), std::pair(Kind::ObjectStore, kChanged));
    } else {
      EXPECT_EQ(read<int32_t>(d1, "a"), (std::vector<int32_t>{2, 2}));
      EXPECT_EQ(read<int32_t>(reader.open_dataset("d0"), "a"), (std::vector<int32_t>{1, 1}));
    }
    EXPECT_EQ(paths(*hooked), (Names{"a/data.stats", "a/data.tv", "pruning.idx", "zerlo.json"}));
    EXPECT_EQ(read<int32_t>(open_local(root).open_dataset("d1"), "a"),
              (std::vector<int32_t>{pending ? 8 : 2, pending ? 8 : 2}));
  }
}

// Every flush replaces a file's statistics object in place: one replaced between an opening's
// look at it and its read is read again, and the opening goes on.
TEST(StoreReaderTest, AStatisticsObjectReplacedDuringAnOpeningIsReadAgain) {
  tavrin::testing::TempDir tmp;
  const std::filesystem::path root = tmp.path() / "s";
  Zerlo writer = two_flushes(root);
  auto hooked = std::make_shared<ListHookedStore>(root);
  Zerlo reader = open_hooked(hooked);
  const std::string before = stored_tag(root, "a/data.stats");
  hooked->read_path = "a/data.stats";
  hooked->on_read = [&] {
    put_pair(writer, "d2", "a", 3);
    writer.flush();
  };
  DatasetView d1 = reader.open_dataset("d1");
  EXPECT_EQ(read<int32_t>(d1, "a"), (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(hooked->on_read, nullptr);
  EXPECT_NE(stored_tag(root, "a/data.stats"), before);
  EXPECT_EQ(reader.list_datasets(), (Names{"d0", "d1"}));
}

// --- Two writers on a store without a writers' lock ---
//
// Writers B and A open one store; B's flush stores its sidecar of "a" and stops just before its
// metadata write; A then writes to "a" and flushes, taking B's sidecar for a leftover (A opens
// the file after it was stored) and storing its own under that number. Either A's metadata
// write lands first, or A too stops before it and B's lands first. Every flush that reports
// success has its values stored; every other one is refused, and opening again works.

// Holds the first `count` metadata writes, each on its own thread, until the test resumes it.
class MetaWritePause {
 public:
  MetaWritePause(os::MemoryStore& objects, int count) : objects_(objects), count_(count) {
    objects_.set_fault_hook([this](Op op, const std::string& path) {
      if (op != Op::Put || path != "zerlo.json") return;
      std::unique_lock lock(mutex_);
      const int me = arrived_++;
      changed_.notify_all();
      changed_.wait(lock, [&] { return me >= count_ || resumed_ > me || released_.contains(me); });
    });
  }
  ~MetaWritePause() { objects_.set_fault_hook({}); }

  // Waits until the `n`-th held write (0-based) has arrived.
  void wait_held(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ > n; });
  }
  // Lets the `n`-th held write, and those before it, go on.
  void resume(int n) {
    std::lock_guard lock(mutex_);
    resumed_ = n + 1;
    changed_.notify_all();
  }
  // Lets the `n`-th held write alone go on.
  void release(int n) {
    std::lock_guard lock(mutex_);
    released_.insert(n);
    changed_.notify_all();
  }

 private:
  os::MemoryStore& objects_;
  const int count_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int resumed_ = 0;
  std::set<int> released_;
};

TEST(StoreTwoWritersTest, NoFlushReportsSuccessForValuesAnotherWriterRemoved) {
  for (const bool same_region : {true, false}) {
    for (const bool paused_lands_first : {false, true}) {
      SCOPED_TRACE(std::string(same_region ? "same region" : "different regions") +
                   (paused_lands_first ? ", the paused write lands first"
                                       : ", the other write lands first"));
      auto objects = std::make_shared<os::MemoryStore>(true);
      {
        Zerlo z = new_store(objects);
        z.create_dataset("d").define_array<int32_t>("a", {"x"}, {4}, std::vector<uint64_t>{2},
                                                    std::nullopt);
        z.flush();
      }
      Zerlo b = reopen(objects);
      Zerlo a = reopen(objects);
      // B writes 1s at the start; A 2s there too, or 3s at the end.
      const uint64_t a_start = same_region ? 0 : 2;
      const int32_t a_value = same_region ? 2 : 3;
      std::vector<int32_t> a_values(4, 0);
      a_values[a_start] = a_values[a_start + 1] = a_value;
      b.open_dataset("d").write_array<int32_t>("a", {0}, from<int32_t>({1, 1}));

      std::pair<Kind, std::string> b_result;
      std::pair<Kind, std::string> a_result;
      {
        MetaWritePause pause(*objects, paused_lands_first ? 2 : 1);
        std::thread b_flush([&] { b_result = error_of([&] { b.flush(); }); });
        pause.wait_held(0);
        EXPECT_TRUE(objects->head("a/data.2.tv").size > 0);
        // A opens the file now, finding B's sidecar above its record.
        a.open_dataset("d").write_array<int32_t>("a", {a_start},
                                                 from<int32_t>({a_value, a_value}));
        std::thread a_flush([&] { a_result = error_of([&] { a.flush(); }); });
        if (paused_lands_first) {
          pause.wait_held(1);
          pause.resume(0);
          b_flush.join();
          pause.resume(1);
          a_flush.join();
        } else {
          a_flush.join();
          pause.resume(0);
          b_flush.join();
        }
      }
      const std::pair<Kind, std::string> refused{Kind::ObjectStore, kChanged};
      EXPECT_EQ(b_result, refused);
      EXPECT_EQ(a_result, paused_lands_first ? refused : std::pair(Kind::Internal,
                                                                    std::string("<no error>")));
      // A refused object stays refused: opening again is the remedy.
      EXPECT_EQ(error_of([&] { b.flush(); }), refused);
      Zerlo fresh = reopen(objects);
      if (!paused_lands_first) {
        EXPECT_EQ(read<int32_t>(fresh.open_dataset("d"), "a"), a_values);
      }
      fresh.open_dataset("d").write_array<int32_t>("a", {0}, from<int32_t>({7, 7, 7, 7}));
      fresh.flush();
      EXPECT_EQ(read<int32_t>(reopen(objects).open_dataset("d"), "a"),
                (std::vector<int32_t>{7, 7, 7, 7}));
    }
  }
}

// Writers B and A from one catalogue: B defines a new array "b", A writes to "a", so that neither
// takes the other's sidecar. Both flushes store their index (B's first, A's last) and stop just
// before their metadata write; then one of them lands first and the other is refused. When B's
// lands first, the index stored is A's, of the same epoch: queries refuse it (never answer A's
// values, which are not stored) with the flush remedy, and one flush makes every query answer
// B's true summaries. When A's lands first, its index is the one stored and queries answer it.
TEST(StoreTwoWritersTest, QueriesNeverAnswerFromTheIndexOfTheRefusedFlush) {
  const auto begin = [](Zerlo& z) {
    DatasetView d = z.create_dataset("d");
    d.define_array<int32_t>("a", {"x"}, {4}, std::vector<uint64_t>{2}, std::nullopt);
    d.write_array<int32_t>("a", {0}, from<int32_t>({1, 2, 3, 4}));
    z.flush();
  };
  const auto b_change = [](Zerlo& z) {
    DatasetView d = z.open_dataset("d");
    d.define_array<int32_t>("b", {"x"}, {2}, std::nullopt, std::nullopt);
    d.write_array<int32_t>("b", {0}, from<int32_t>({5, 6}));
  };
  const auto a_change = [](Zerlo& z) {
    z.open_dataset("d").write_array<int32_t>("a", {0}, from<int32_t>({50, 50}));
  };
  const auto sevens = [](Zerlo& z) {
    z.open_dataset("d").write_array<int32_t>("a", {0}, from<int32_t>({7, 7, 7, 7}));
  };
  // What a store that only the winner wrote to answers, and after it a write of sevens.
  const auto truth = [&](bool b_wins, bool then_sevens) {
    Zerlo z = new_store(std::make_shared<os::MemoryStore>(true));
    begin(z);
    b_wins ? b_change(z) : a_change(z);
    z.flush();
    if (then_sevens) {
      sevens(z);
      z.flush();
    }
    return z.column_summaries();
  };
  const std::string other_index =
      "corrupt or stale pruning index: pruning index is not the version the metadata file "
      "records";
  for (const bool b_wins : {true, false}) {
    SCOPED_TRACE(b_wins ? "B's metadata write lands first" : "A's metadata write lands first");
    auto objects = std::make_shared<os::MemoryStore>(true);
    {
      Zerlo z = new_store(objects);
      begin(z);
    }
    Zerlo b = reopen(objects);
    Zerlo a = reopen(objects);
    b_change(b);
    a_change(a);
    std::pair<Kind, std::string> b_result;
    std::pair<Kind, std::string> a_result;
    {
      MetaWritePause pause(*objects, 2);
      std::thread b_flush([&] { b_result = error_of([&] { b.flush(); }); });
      pause.wait_held(0);
      std::thread a_flush([&] { a_result = error_of([&] { a.flush(); }); });
      pause.wait_held(1);  // A's index is the one stored
      pause.release(b_wins ? 0 : 1);
      (b_wins ? b_flush : a_flush).join();
      pause.release(b_wins ? 1 : 0);
      (b_wins ? a_flush : b_flush).join();
    }
    const std::pair<Kind, std::string> success{Kind::Internal, "<no error>"};
    const std::pair<Kind, std::string> refused{Kind::ObjectStore, kChanged};
    EXPECT_EQ(b_result, b_wins ? success : refused);
    EXPECT_EQ(a_result, b_wins ? refused : success);
    Zerlo& winner = b_wins ? b : a;
    Zerlo& loser = b_wins ? a : b;
    const Summaries expected = truth(b_wins, false);
    // The loser's catalogue is not stored: whatever the index, it is told to open again.
    const auto [loser_kind, loser_message] = error_of([&] { loser.column_summaries(); });
    EXPECT_TRUE(loser_message.ends_with(meta::persist::kStoreChanged)) << loser_message;
    if (b_wins) {
      const std::pair<Kind, std::string> stale{Kind::CorruptPruningIndex,
                                               other_index + kRebuildText};
      EXPECT_EQ(error_of([&] { winner.column_summaries(); }), stale);
      EXPECT_EQ(error_of([&] { winner.pruning_index(std::vector{ColumnKey::Array("a")}); }),
                stale);
      Zerlo fresh = reopen(objects);
      EXPECT_EQ(error_of([&] { fresh.column_summaries(); }), stale);
      // The remedy the refusal names: one flush, with nothing to write. It stores the metadata
      // file again, naming the new index: an object opened before is told to open again.
      winner.flush();
      const std::string message = error_of([&] { fresh.column_summaries(); }).second;
      EXPECT_TRUE(message.ends_with(meta::persist::kStoreChanged)) << message;
    }
    EXPECT_EQ(winner.column_summaries(), expected);
    EXPECT_EQ(present(winner, ColumnKey::Array("b")), b_wins ? std::vector<bool>{true}
                                                              : std::vector<bool>{});
    Zerlo after = reopen(objects);
    EXPECT_EQ(after.column_summaries(), expected);
    EXPECT_EQ(read<int32_t>(after.open_dataset("d"), "a"),
              (b_wins ? std::vector<int32_t>{1, 2, 3, 4} : std::vector<int32_t>{50, 50, 3, 4}));
    // The store goes on: a change flushed through a new object is answered.
    sevens(after);
    after.flush();
    EXPECT_EQ(reopen(objects).column_summaries(), truth(b_wins, true));
  }
}

// The look at a flush's sidecars once its metadata file is stored fails: the flush raises, and
// the next flush makes the look first; it goes on when the sidecar is still the one stored, and
// is refused when another writer replaced it meanwhile.
TEST(StoreTwoWritersTest, AFailedLookAtTheStoredSidecarsIsMadeByTheNextFlush) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced meanwhile" : "left as stored");
    auto objects = std::make_shared<os::MemoryStore>(true);
    Zerlo z = new_store(objects);
    put_pair(z, "d1", "a", 1);
    z.flush();
    put_pair(z, "d1", "a", 2);
    auto stored = std::make_shared<bool>(false);
    objects->set_fault_hook([=](Op op, const std::string& path) {
      if (op == Op::Put && path == "zerlo.json") *stored = true;
      if (*stored && op == Op::Head && path == "a/data.2.tv") {
        *stored = false;
        throw os::Error::generic("connection reset");
      }
    });
    EXPECT_EQ(error_of([&] { z.flush(); }),
              std::pair(Kind::ArrayFormat,
                        std::string("tavrin error: storage error: connection reset")));
    objects->set_fault_hook({});
    EXPECT_EQ(read<int32_t>(reopen(objects).open_dataset("d1"), "a"),
              (std::vector<int32_t>{2, 2}));
    if (replaced) {
      objects->put("a/data.2.tv", objects->get("a/data.2.tv"));
      EXPECT_EQ(error_of([&] { z.flush(); }), std::pair(Kind::ObjectStore, kChanged));
      EXPECT_EQ(error_of([&] { z.flush(); }), std::pair(Kind::ObjectStore, kChanged));
      continue;
    }
    z.flush();
    put_pair(z, "d2", "a", 3);
    z.flush();
    Zerlo again = reopen(objects);
    EXPECT_EQ(read<int32_t>(again.open_dataset("d1"), "a"), (std::vector<int32_t>{2, 2}));
    EXPECT_EQ(read<int32_t>(again.open_dataset("d2"), "a"), (std::vector<int32_t>{3, 3}));
  }
}

// --- What a failed pass leaves in another store object's way ---
//
// Two store objects opened on one location, each with a change of its own in the same files;
// the first one's flush or compaction fails at its k-th write, after storing some of its
// objects (sidecars, statistics objects, the pruning index) but before its metadata file. On a
// local directory the passes of all store objects take turns under the writers' lock, so what
// the failed pass stored is a leftover: the second object's flush stores its change over it,
// and the first object is then told to open again; or the first object's retry stores its own
// change, and the second is told so. On a store without the lock the second object is refused
// as before.

// A store at `place` with dataset "d" of two arrays and an attribute, flushed.
void build_for_leftovers(Place& place) {
  Zerlo z = Zerlo::create(place.store, "", testing::view_config(TypeMismatchPolicy::Error));
  DatasetView d = z.create_dataset("d");
  d.define_array<int32_t>("a", {"x"}, {4}, std::vector<uint64_t>{2}, std::nullopt);
  d.write_array<int32_t>("a", {0}, from<int32_t>({1, 2, 3, 4}));
  d.define_array<int32_t>("b", {"x"}, {2}, std::nullopt, std::nullopt);
  d.write_array<int32_t>("b", {0}, from<int32_t>({5, 6}));
  d.set_attribute("g", i64(1));
  z.flush();
}

// Values of "a"; "b" deleted and defined again (its tombstone goes up beneath the delta, as
// a sidecar of its own); an attribute.
void first_change(Zerlo& z) {
  DatasetView d = z.open_dataset("d");
  d.write_array<int32_t>("a", {0}, from<int32_t>({20, 20}));
  d.delete_array("b");
  d.define_array<int32_t>("b", {"x"}, {3}, std::nullopt, std::nullopt);
  d.write_array<int32_t>("b", {0}, from<int32_t>({7, 7, 7}));
  d.set_attribute("p", i64(2));
}

void second_change(Zerlo& z) {
  DatasetView d = z.open_dataset("d");
  d.write_array<int32_t>("a", {2}, from<int32_t>({90, 90}));
  d.write_array<int32_t>("b", {1}, from<int32_t>({-8}));
  d.set_attribute("q", i64(3));
}

// What a store object answers: every dataset with its statistics, and the summaries.
struct Answers {
  std::map<std::string, std::string> datasets;
  Summaries summaries;
  friend bool operator==(const Answers&, const Answers&) = default;
};

// The summaries by column (a rebuilt index orders its columns afresh).
Answers answers(const Zerlo& z) {
  Summaries summaries = z.column_summaries();
  std::sort(summaries.begin(), summaries.end(),
            [](const auto& a, const auto& b) { return a.first.debug() < b.first.debug(); });
  return {texts(z), std::move(summaries)};
}

void PrintTo(const Answers& answers, std::ostream* out) {
  for (const auto& [name, text] : answers.datasets) *out << "\n" << name << ": " << text;
  const auto value = [](const std::optional<pruning::StatVal>& v) -> std::string {
    if (!v) return "none";
    if (const auto* i = std::get_if<int64_t>(&v->value)) return std::to_string(*i);
    return "other";
  };
  for (const auto& [key, summary] : answers.summaries) {
    *out << "\n"
         << key.debug() << ": " << summary.present_count << " present, " << value(summary.min)
         << ".." << value(summary.max);
  }
}

// What a location answers where only `change` was flushed after the build.
Answers answers_after(const std::function<void(Zerlo&)>& change) {
  Place place(true);
  build_for_leftovers(place);
  Zerlo z = place.open();
  change(z);
  z.flush();
  return answers(place.open());
}

TEST(StoreLeftoverTest, AFailedPassLeavesNoObstacleForAnotherWriterOnALocalDirectory) {
  const Answers first_stored = answers_after(first_change);
  const Answers second_stored = answers_after(second_change);
  ASSERT_NE(first_stored.datasets, second_stored.datasets);
  for (const bool compaction : {false, true}) {
    // The writes of an unfailed pass up to its (first) metadata file.
    uint64_t writes = 0;
    {
      Place place(true);
      build_for_leftovers(place);
      Zerlo first = place.open();
      first_change(first);
      bool committed = false;
      place.on_write([&](const std::string& path) {
        if (!committed) ++writes;
        if (path == "zerlo.json") committed = true;
      });
      compaction ? first.compact() : first.flush();
    }
    ASSERT_GE(writes, 8u);
    for (uint64_t k = 1; k <= writes; ++k) {
      for (const bool second_flushes : {true, false}) {
        SCOPED_TRACE(std::string(compaction ? "compact" : "flush") + " failing at write " +
                     std::to_string(k) + (second_flushes ? ", then the second object flushes"
                                                         : ", then its retry"));
        Place place(true);
        build_for_leftovers(place);
        Zerlo first = place.open();
        Zerlo second = place.open();
        first_change(first);
        second_change(second);
        uint64_t seen = 0;
        place.on_write([&](const std::string&) {
          if (++seen == k) throw os::Error::generic("stopped");
        });
        const std::string failed =
            error_of([&] { compaction ? first.compact() : first.flush(); }).second;
        EXPECT_TRUE(failed.ends_with("stopped")) << failed;
        place.on_write({});
        const std::pair<Kind, std::string> refused{Kind::ObjectStore, kChanged};
        if (second_flushes) {
          // It passes over what the failed pass stored, and removes it once committed.
          second.flush();
          EXPECT_EQ(answers(place.open()), second_stored);
          EXPECT_EQ(answers(second), second_stored);
          EXPECT_EQ(strays(place), Names{});
          EXPECT_EQ(error_of([&] { compaction ? first.compact() : first.flush(); }), refused);
        } else {
          compaction ? first.compact() : first.flush();
          EXPECT_EQ(answers(place.open()), first_stored);
          EXPECT_EQ(strays(place), Names{});
          EXPECT_EQ(error_of([&] { second.flush(); }), refused);
        }
        // The store goes on: a change through an object opened afresh is stored, and after its
        // compaction, and every flush after it, each file is its base, statistics and sidecars.
        Zerlo fresh = place.open();
        fresh.open_dataset("d").set_attribute("r", i64(4));
        fresh.compact();
        EXPECT_EQ(strays(place), Names{});
        EXPECT_EQ(place.open().open_dataset("d").get_attribute("r"), i64(4));
        first_change(fresh);
        fresh.flush();
        EXPECT_EQ(strays(place), Names{});
      }
    }
  }
}

// A failed pass's sidecars, which a second object opened after the failure removes as
// leftovers before its own pass fails too, are never recorded by the first object's retry: the
// retry refuses, where it would tell success over values that are gone, and the store reads as
// built. Every pass of both objects fails only at its metadata file, so this is sure to happen:
// each stored its sidecars and statistics.
TEST(StoreLeftoverTest, ARetryNeverRecordsSidecarsAnotherObjectRemovedAsLeftovers) {
  Place place(true);
  build_for_leftovers(place);
  const Answers built = answers(place.open());
  Zerlo first = place.open();
  first_change(first);
  place.on_write([](const std::string& path) {
    if (path == "zerlo.json") throw os::Error::generic("stopped");
  });
  EXPECT_EQ(error_of([&] { first.flush(); }).second, "object store error: stopped");
  Zerlo second = place.open();
  second_change(second);
  EXPECT_EQ(error_of([&] { second.flush(); }).second, "object store error: stopped");
  place.on_write({});
  // The refusal of the Exceptions table: the first object's change is lost, and every retry
  // is refused alike.
  const std::pair<Kind, std::string> gone{
      Kind::ArrayFormat,
      "tavrin error: storage error: object a/data.2.tv was replaced since it was opened; open "
      "it again"};
  EXPECT_EQ(error_of([&] { first.flush(); }), gone);
  EXPECT_EQ(error_of([&] { first.flush(); }), gone);
  EXPECT_EQ(error_of([&] { first.compact(); }), gone);
  // (The index the failed passes wrote is refused until a flush: values and statistics.)
  EXPECT_EQ(texts(place.open()), built.datasets);
  // The remedy: an object opened afresh stores its change, and removes what both failed
  // passes left.
  Zerlo fresh = place.open();
  first_change(fresh);
  fresh.flush();
  EXPECT_EQ(answers(place.open()), answers_after(first_change));
  EXPECT_EQ(strays(place), Names{});
}

// A temporary file that a writer which died left (here made by hand) is removed by the next pass
// that holds the writers' lock, in the store's directory and in every array file's directory,
// those of arrays no dataset declares included, with a base or none yet; nothing else is. A flush
// with nothing to store takes no lock and leaves them.
TEST(StoreLeftoverTest, APassUnderTheWritersLockRemovesTheTemporaryFilesOfDeadWriters) {
  namespace fs = std::filesystem;
  for (const bool compaction : {false, true}) {
    SCOPED_TRACE(compaction ? "compact" : "flush");
    Place place(true);
    build_for_leftovers(place);
    const fs::path root = place.dir.path();
    const std::string temp = std::string(os::LocalStore::kTempPrefix) + "00000000deadbeef";
    {
      // "gone": the array of a deleted dataset, its file still stored.
      Zerlo z = place.open();
      z.create_dataset("e").define_array<int32_t>("gone", {"x"}, {1}, std::nullopt, std::nullopt);
      z.flush();
      z.delete_dataset("e");
      z.flush();
    }
    fs::create_directories(root / "a" / (temp + "-dir"));
    // "fresh": where a writer killed as it defined a new array left its base's temporary file.
    fs::create_directories(root / "fresh");
    const std::vector<fs::path> abandoned{root / temp, root / "a" / temp, root / "gone" / temp,
                                          root / "fresh" / temp};
    const std::vector<fs::path> kept{root / "notes", root / "a" / "notes",
                                     root / "gone" / ".tavrin-tmp", root / "a" / (temp + "-dir")};
    for (const fs::path& file : abandoned) std::ofstream(file) << "half written";
    for (size_t i = 0; i < 3; ++i) std::ofstream(kept[i]) << "not ours";
    Zerlo z = place.open();
    z.flush();
    for (const fs::path& file : abandoned) EXPECT_TRUE(fs::exists(file)) << file;
    z.open_dataset("d").set_attribute("r", i64(4));
    compaction ? z.compact() : z.flush();
    for (const fs::path& file : abandoned) EXPECT_FALSE(fs::exists(file)) << file;
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(place.open().open_dataset("d").get_attribute("r"), i64(4));
  }
}

// A pass removes nothing of a store nested in its directory (a temporary file of a write of it
// under way, staging files of its objects) and nothing a user named like a store's object where
// no store writes one, or with the prefix of temporary files alone: the nested store's flush
// then succeeds.
TEST(StoreLeftoverTest, APassRemovesNothingOfANestedStoreNorAUsersFiles) {
  namespace fs = std::filesystem;
  for (const bool compaction : {false, true}) {
    SCOPED_TRACE(compaction ? "compact" : "flush");
    Place place(true);
    build_for_leftovers(place);
    const fs::path root = place.dir.path();
    fs::create_directories(root / "sub");
    const auto inner_store = std::make_shared<os::LocalStore>(root / "sub");
    const auto config = testing::view_config(TypeMismatchPolicy::Error);
    {
      Zerlo inner = Zerlo::create(inner_store, "", config);
      DatasetView d = inner.create_dataset("i");
      d.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt);
      d.write_array<int32_t>("a", {0}, from<int32_t>({8, 9}));
      inner.flush();
    }
    const std::string temp = std::string(os::LocalStore::kTempPrefix) + "0123456789abcdef";
    const std::vector<fs::path> kept{root / "sub" / temp,
                                     root / "sub" / "zerlo.json#1",
                                     root / "sub" / "a" / temp,
                                     root / "sub" / "a" / "data.2.tv#1",
                                     root / "data.tv#1",
                                     root / "a" / "zerlo.json#7",
                                     root / "a" / ".tavrin-tmp-user-notes",
                                     root / ".tavrin-tmp-user-notes",
                                     root / "a" / "data.tv.bak#1",
                                     root / "a" / "data.02.tv#1"};
    for (const fs::path& file : kept) std::ofstream(file) << "not this store's";
    const std::vector<fs::path> abandoned{root / temp,
                                          root / "a" / temp,
                                          root / "zerlo.json#2",
                                          root / "pruning.idx#1",
                                          root / "a" / "data.tv#3",
                                          root / "a" / "data.2.tv#1",
                                          root / "a" / "data.stats#1"};
    for (const fs::path& file : abandoned) std::ofstream(file) << "half written";
    Zerlo z = place.open();
    z.open_dataset("d").set_attribute("r", i64(4));
    compaction ? z.compact() : z.flush();
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    for (const fs::path& file : abandoned) EXPECT_FALSE(fs::exists(file)) << file;
    Zerlo inner = Zerlo::open_with_config(inner_store, "", config);
    EXPECT_EQ(read<int32_t>(inner.open_dataset("i"), "a"), (std::vector<int32_t>{8, 9}));
    inner.open_dataset("i").write_array<int32_t>("a", {1}, from<int32_t>({10}));
    inner.flush();
    EXPECT_EQ(
        read<int32_t>(Zerlo::open_with_config(inner_store, "", config).open_dataset("i"), "a"),
        (std::vector<int32_t>{8, 10}));
    EXPECT_EQ(place.open().open_dataset("d").get_attribute("r"), i64(4));
  }
}

// Runs in a child process without root's power over file permissions (as the user nobody when
// the tests run as root): a store whose directory holds one that this process may not list
// ("lost+found", mode 0, which holds a file named as a dead writer's temporary file) and one
// such file of its own. The flush and the compaction pass over the first and remove the second;
// the directory of an array the catalogue names fails them while it cannot be listed, and a
// flush after its mode is restored stores the change. Returns the number of failed checks,
// which it prints.
int passes_beside_a_directory_that_cannot_be_listed() {
  namespace fs = std::filesystem;
  int failed = 0;
  const auto expect = [&failed](const std::string& got, const std::string& want) {
    if (got == want) return;
    std::fprintf(stderr, "got  %s\nwant %s\n", got.c_str(), want.c_str());
    ++failed;
  };
  const auto told = [](const std::function<void()>& pass) {
    try {
      pass();
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  const auto values = [](Zerlo z) {
    std::string out;
    for (int32_t v : read<int32_t>(z.open_dataset("d"), "a")) out += std::to_string(v) + " ";
    return out;
  };
  tavrin::testing::TempDir dir;
  const fs::path root = dir.path();
  const std::string temp = std::string(os::LocalStore::kTempPrefix) + "00000000deadbeef";
  const auto store = std::make_shared<os::LocalStore>(root);
  const auto config = testing::view_config(TypeMismatchPolicy::Error);
  const auto open = [&] { return Zerlo::open_with_config(store, "", config); };
  {
    Zerlo z = Zerlo::create(store, "", config);
    z.create_dataset("d").define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt);
    z.flush();
  }
  fs::create_directory(root / "lost+found");
  std::ofstream(root / "lost+found" / temp) << "not this store's";
  fs::permissions(root / "lost+found", fs::perms::none);
  std::ofstream(root / temp) << "half written";
  Zerlo z = open();
  for (const int32_t v : {1, 2}) {
    z.open_dataset("d").write_array<int32_t>("a", {0}, from<int32_t>({v, v}));
    expect(told([&] { v == 1 ? z.flush() : z.compact(); }), "ok");
  }
  expect(values(open()), "2 2 ");
  expect(fs::exists(root / temp) ? "kept" : "removed", "removed");
  z.open_dataset("d").write_array<int32_t>("a", {0}, from<int32_t>({3, 3}));
  fs::permissions(root / "a", fs::perms::none);
  const std::string refused = "object store error: cannot list directory " +
                              (store->root() / "a").string() + ": Permission denied";
  expect(told([&] { z.flush(); }), refused);
  expect(told([&] { z.compact(); }), refused);
  fs::permissions(root / "a", fs::perms::owner_all);
  expect(told([&] { z.flush(); }), "ok");
  expect(values(open()), "3 3 ");
  fs::permissions(root / "lost+found", fs::perms::owner_all);
  std::ifstream kept(root / "lost+found" / temp);
  expect(std::string(std::istreambuf_iterator<char>(kept), {}), "not this store's");
  return failed;
}

TEST(StoreLeftoverTest, APassPassesOverADirectoryItMayNotListThatNamesNoArray) {
  const tavrin::testing::AsNobody nobody;
  if (!nobody.unreachable().empty()) GTEST_SKIP() << nobody.unreachable();
  EXPECT_EXIT(std::exit(nobody.run(passes_beside_a_directory_that_cannot_be_listed)),
              ::testing::ExitedWithCode(0), "");
}

// A local store that tells whether the writers' lock was held when each array file's empty
// base was created.
class LockWatchingLocal final : public tavrin::testing::ForwardingStore {
 public:
  explicit LockWatchingLocal(const std::filesystem::path& root)
      : ForwardingStore(std::make_shared<os::LocalStore>(root)) {}

  // Each base created, with whether the lock was held then.
  std::vector<std::pair<std::string, bool>> bases;

  std::unique_ptr<WritersLock> lock_writers(const std::string& path) override {
    return std::make_unique<Held>(ForwardingStore::lock_writers(path), held_);
  }
  void put_if_absent(const std::string& path, tavrin::Bytes data) override {
    if (path.ends_with("/data.tv")) bases.emplace_back(path, *held_ > 0);
    ForwardingStore::put_if_absent(path, std::move(data));
  }

 private:
  class Held final : public WritersLock {
   public:
    Held(std::unique_ptr<WritersLock> lock, std::shared_ptr<int> held)
        : lock_(std::move(lock)), held_(std::move(held)) {
      ++*held_;
    }
    ~Held() override { --*held_; }

   private:
    std::unique_ptr<WritersLock> lock_;
    std::shared_ptr<int> held_;
  };
  std::shared_ptr<int> held_ = std::make_shared<int>(0);
};

// The empty base that define_array writes at once (and any other creation of an array file
// outside a pass) is created under the writers' lock, so that no pass takes its temporary file
// for a dead writer's; a pass creates the bases it needs under its own.
TEST(StoreLeftoverTest, AnArrayFileIsCreatedUnderTheWritersLock) {
  tavrin::testing::TempDir dir;
  auto store = std::make_shared<LockWatchingLocal>(dir.path());
  Zerlo z = Zerlo::create(store, "", testing::view_config(TypeMismatchPolicy::Error));
  DatasetView d = z.create_dataset("d");
  d.define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt);
  d.set_attribute("g", i64(1));
  z.flush();
  using Creations = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(store->bases, (Creations{{"a/data.tv", true}, {"_global/data.tv", true}}));
  // The lock is free again: another object's pass takes it.
  Zerlo other = Zerlo::open_with_config(store, "", testing::view_config(TypeMismatchPolicy::Error));
  other.open_dataset("d").define_array<int32_t>("b", {"x"}, {2}, std::nullopt, std::nullopt);
  other.flush();
  EXPECT_EQ(store->bases.back(), std::pair(std::string("b/data.tv"), true));
}

// Without a writers' lock (the in-memory store here, as on S3) a sidecar another object stored
// since cannot be told from one of a flush still under way: the second object is refused.
TEST(StoreLeftoverTest, WithoutAWritersLockASidecarStoredSinceIsRefused) {
  Place place(false);
  build_for_leftovers(place);
  Zerlo first = place.open();
  Zerlo second = place.open();
  first_change(first);
  second_change(second);
  place.on_write([](const std::string& path) {
    if (path == "zerlo.json") throw os::Error::generic("stopped");
  });
  EXPECT_EQ(error_of([&] { first.flush(); }),
            std::pair(Kind::ObjectStore, std::string("object store error: stopped")));
  place.on_write({});
  EXPECT_EQ(error_of([&] { second.flush(); }),
            std::pair(Kind::ArrayFormat,
                      std::string("tavrin error: storage error: sidecar a/data.2.tv exists "
                                  "already: another writer stored it since this file was opened; "
                                  "open it again")));
}

// --- Statistics after failed passes ---
//
// Each array file keeps one statistics object that any pass may write; a reader takes it only
// for the layers it names. After every pass, told success, refused or failed, a store object
// opened afresh gives every array of every dataset the bounds of the values it reads, and so
// do the rows of a pruning query naming every array.

const std::string kStopped = "object store error: stopped";

// Datasets "a" and "b", each with an int64 array "x" holding 0, 1, 2, 3, flushed.
void build_ab(Place& place) {
  const BuiltArray x{"x", "t", tavrin::DType::Kind::Int64, std::nullopt, run_of(0, 4)};
  build(place, {{"a", {x}}, {"b", {x}}});
}

void write_x(Zerlo& z, const std::string& name, int64_t first) {
  z.open_dataset(name).write_array<int64_t>(
      "x", {0}, from<int64_t>({first, first + 1, first + 2, first + 3}));
}

// A's pass fails at the metadata file with its sidecar and statistics stored; B, opened before,
// passes over that sidecar, writes the statistics of its own over A's and fails at the metadata
// file too; A's retry is told success, and its statistics are the ones stored.
TEST(StoreStatisticsTest, ARetryToldSuccessOverAnotherObjectsStatisticsHasItsOwnRead) {
  Place place(true);
  build_ab(place);
  Zerlo first = place.open();
  Zerlo second = place.open();
  write_x(first, "a", 50);
  write_x(second, "b", 100);
  place.on_write(failing("zerlo.json"));
  EXPECT_EQ(error_of([&] { first.flush(); }).second, kStopped);
  EXPECT_EQ(error_of([&] { second.flush(); }).second, kStopped);
  place.on_write({});
  first.flush();
  EXPECT_EQ(statistics_mismatches(place, false), "");
  EXPECT_EQ(read<int64_t>(place.open().open_dataset("a"), "x"),
            (std::vector<int64_t>{50, 51, 52, 53}));
  EXPECT_EQ(error_of([&] { second.flush(); }), std::pair(Kind::ObjectStore, kChanged));
  EXPECT_EQ(statistics_mismatches(place, true), "");
}

// A's pass fails at the metadata file; C, opened after it, writes the statistics of the
// committed layers before it removes A's sidecar as a leftover, and fails at that removal; A's
// retry is told success.
TEST(StoreStatisticsTest, ARetryAfterALaterObjectsFailedPassHasItsOwnRead) {
  Place place(true);
  build_ab(place);
  Zerlo first = place.open();
  write_x(first, "a", 50);
  place.on_write(failing("zerlo.json"));
  EXPECT_EQ(error_of([&] { first.flush(); }).second, kStopped);
  Zerlo later = place.open();
  write_x(later, "b", 7);
  place.on_write(failing("x/data.2.tv"));
  EXPECT_TRUE(error_of([&] { later.flush(); }).second.ends_with("stopped"));
  place.on_write({});
  first.flush();
  EXPECT_EQ(statistics_mismatches(place, false), "");
  EXPECT_EQ(error_of([&] { later.flush(); }), std::pair(Kind::ObjectStore, kChanged));
  EXPECT_EQ(statistics_mismatches(place, true), "");
}

// A's pass fails at its statistics object, its sidecar stored; D, opened after it, removes A's
// sidecar as a leftover and fails at its own statistics; A's retry is refused before it writes
// anything, its sidecar gone: nothing of it is read.
TEST(StoreStatisticsTest, ARefusedRetryLeavesNoStatisticsAReaderTakes) {
  Place place(true);
  build_ab(place);
  Zerlo first = place.open();
  first.open_dataset("a").write_array<int64_t>("x", {0}, from<int64_t>({201}));
  place.on_write(failing("x/data.stats"));
  EXPECT_TRUE(error_of([&] { first.flush(); }).second.ends_with("stopped"));
  Zerlo later = place.open();
  later.open_dataset("b").write_array<int64_t>("x", {0}, from<int64_t>({-5}));
  bool removed = false;
  place.on_write([&](const std::string& path) {
    if (path == "x/data.2.tv") removed = true;
    if (path == "x/data.stats" && removed) throw os::Error::generic("stopped");
  });
  EXPECT_TRUE(error_of([&] { later.flush(); }).second.ends_with("stopped"));
  place.on_write({});
  EXPECT_TRUE(removed);
  const auto [kind, message] = error_of([&] { first.flush(); });
  EXPECT_EQ(kind, Kind::ArrayFormat);
  EXPECT_TRUE(message.ends_with("x/data.2.tv was replaced since it was opened; open it again"))
      << message;
  EXPECT_EQ(statistics_mismatches(place, false), "");
  EXPECT_EQ(read<int64_t>(place.open().open_dataset("a"), "x"), (std::vector<int64_t>{0, 1, 2, 3}));
  later.flush();
  EXPECT_EQ(statistics_mismatches(place, true), "");
}

// Datasets d0, d1, d2 with float64 arrays n, s and x of four elements, flushed.
void build_nsx(Place& place) {
  std::vector<std::pair<std::string, std::vector<BuiltArray>>> datasets;
  for (int d = 0; d < 3; ++d) {
    auto& arrays = datasets.emplace_back("d" + std::to_string(d), std::vector<BuiltArray>{}).second;
    for (const char* array : {"n", "s", "x"}) {
      const double base = 10.0 * (d + 1) + (array[0] - 'n');
      arrays.push_back({array, "t", tavrin::DType::Kind::Float64, 2, run_of(base, 4)});
    }
  }
  build(place, datasets);
}

// B's compaction passes over A's sidecar (A's flush failed at the metadata file), writes s's
// statistics over A's and fails; A's retry is told success.
TEST(StoreStatisticsTest, AnotherObjectsFailedCompactionLeavesNoStatisticsAReaderTakes) {
  Place place(true);
  build_nsx(place);
  Zerlo first = place.open();
  Zerlo second = place.open();
  first.open_dataset("d1").write_array<double>("s", {3}, from<double>({523}));
  second.open_dataset("d0").write_array<double>("s", {0}, from<double>({514.75}));
  place.on_write(failing("zerlo.json"));
  EXPECT_EQ(error_of([&] { first.flush(); }).second, kStopped);
  EXPECT_EQ(error_of([&] { second.compact(); }).second, kStopped);
  place.on_write({});
  first.flush();
  EXPECT_EQ(statistics_mismatches(place, false), "");
  EXPECT_EQ(error_of([&] { second.compact(); }), std::pair(Kind::ObjectStore, kChanged));
  EXPECT_EQ(statistics_mismatches(place, true), "");
}

// A's compaction fails at x's statistics object; B, opened before, removes A's sidecars as
// leftovers and fails at s's statistics object; A's retries are refused before they write
// anything: the statistics of layers no metadata file commits are never read, though they
// lack a dataset the store still holds.
TEST(StoreStatisticsTest, AFailedRetrysStatisticsAreNeverReadAsTheStores) {
  Place place(true);
  build_nsx(place);
  Zerlo first = place.open();
  Zerlo second = place.open();
  DatasetView d2 = first.open_dataset("d2");
  d2.write_array<double>("n", {0}, from<double>({-1}));
  d2.delete_array("s");
  first.delete_dataset("d1");
  d2.define_array<double>("y", {"t"}, {2}, std::nullopt, std::nullopt);
  d2.write_array<double>("y", {0}, from<double>({1, 2}));
  second.open_dataset("d2").write_array<double>("x", {2}, from<double>({90, 91}));
  const std::string stopped = "tavrin error: storage error: stopped";
  place.on_write(failing("x/data.stats"));
  EXPECT_EQ(error_of([&] { first.compact(); }).second, stopped);
  EXPECT_EQ(statistics_mismatches(place, false), "");
  place.on_write(failing("s/data.stats"));
  EXPECT_EQ(error_of([&] { second.flush(); }).second, stopped);
  EXPECT_EQ(statistics_mismatches(place, false), "");
  place.on_write({});
  EXPECT_EQ(place.open().list_datasets(), (Names{"d0", "d1", "d2"}));
  // B removed A's leftovers when it flushed: A's retry is refused, B's is told success.
  const std::pair<Kind, std::string> gone{
      Kind::ArrayFormat,
      "tavrin error: storage error: object n/data.2.tv was replaced since it was opened; open it "
      "again"};
  uint64_t writes = 0;
  place.on_write([&](const std::string&) { ++writes; });
  EXPECT_EQ(error_of([&] { first.compact(); }), gone);
  EXPECT_EQ(error_of([&] { first.flush(); }), gone);
  place.on_write({});
  EXPECT_EQ(writes, 0u);
  EXPECT_EQ(statistics_mismatches(place, false), "");
  second.flush();
  EXPECT_EQ(statistics_mismatches(place, false), "");
  place.open().compact();
  EXPECT_EQ(statistics_mismatches(place, true), "");
}

// Under the writers' lock a compaction writes over a failed pass's statistics object as a
// flush does: B, opened before A's flush failed at the metadata file, compacts.
TEST(StoreStatisticsTest, ACompactionUnderTheLockWritesOverALeftoverStatisticsObject) {
  Place place(true);
  build_ab(place);
  Zerlo first = place.open();
  Zerlo second = place.open();
  write_x(first, "a", 50);
  EXPECT_EQ(read<int64_t>(second.open_dataset("b"), "x"), (std::vector<int64_t>{0, 1, 2, 3}));
  place.on_write(failing("zerlo.json"));
  EXPECT_EQ(error_of([&] { first.flush(); }).second, kStopped);
  place.on_write({});
  EXPECT_EQ(error_of([&] { second.compact(); }).second, "<no error>");
  EXPECT_EQ(statistics_mismatches(place, false), "");
  EXPECT_EQ(error_of([&] { first.flush(); }), std::pair(Kind::ObjectStore, kChanged));
  EXPECT_EQ(statistics_mismatches(place, true), "");
}

// Datasets d0, d1 and d2 with a float64 array "x" of four elements and an int32 array "n" of
// six, d2's n holding 200..205, flushed once: n's file is its base and sidecar 1.
void build_xn(Place& place) {
  std::vector<std::pair<std::string, std::vector<BuiltArray>>> datasets;
  for (int d = 0; d < 3; ++d) {
    std::vector<double> x = run_of(1, 4);
    x[0] = d;
    datasets.emplace_back(
        "d" + std::to_string(d),
        std::vector<BuiltArray>{{"x", "t", tavrin::DType::Kind::Float64, std::nullopt, x},
                                {"n", "t", tavrin::DType::Kind::Int32, std::nullopt,
                                 run_of(100 * d, 6)}});
  }
  build(place, datasets);
}

// A number that a pass passed over and removed (A's failed sidecar of n, removed by C's
// compaction) is taken by a later object's failed flush (B's); C's next flush, which leaves n
// as it is, records only the layers it holds: B's sidecar is no layer for anyone, and every
// reader reads the values and statistics that were committed.
TEST(StoreLeftoverTest, ANumberAnotherObjectsFailedPassTookIsNeverRecordedByAThirdObject) {
  Place place(true);
  build_xn(place);
  Zerlo a = place.open();
  Zerlo c = place.open();
  // Both read every array: their files are open before any pass fails.
  for (Zerlo* z : {&a, &c}) {
    EXPECT_EQ(read<int32_t>(z->open_dataset("d2"), "n"),
              (std::vector<int32_t>{200, 201, 202, 203, 204, 205}));
    EXPECT_EQ(read<double>(z->open_dataset("d2"), "x"), (std::vector<double>{2, 2, 3, 4}));
  }
  const auto write_x = [](Zerlo& z, const std::string& name, double v) {
    z.open_dataset(name).write_array<double>("x", {0}, from<double>({v}));
  };
  write_x(c, "d0", 7);
  place.on_write(failing("zerlo.json"));
  EXPECT_EQ(error_of([&] { c.compact(); }).second, kStopped);
  a.delete_dataset("d1");
  EXPECT_EQ(error_of([&] { a.flush(); }).second, kStopped);
  place.on_write({});
  write_x(c, "d0", 8);
  EXPECT_EQ(error_of([&] { c.compact(); }).second, "<no error>");
  EXPECT_EQ(strays(place), Names{});
  Zerlo b = place.open();
  b.open_dataset("d2").write_array<int32_t>("n", {0}, from<int32_t>({73300, 73301, 73302, 73303}));
  place.on_write(failing("zerlo.json"));
  EXPECT_EQ(error_of([&] { b.flush(); }).second, kStopped);
  place.on_write({});
  write_x(c, "d2", 9);
  EXPECT_EQ(error_of([&] { c.flush(); }).second, "<no error>");
  EXPECT_EQ(read<int32_t>(place.open().open_dataset("d2"), "n"),
            (std::vector<int32_t>{200, 201, 202, 203, 204, 205}));
  EXPECT_EQ(statistics_mismatches(place, false), "");
  EXPECT_EQ(error_of([&] { b.flush(); }), std::pair(Kind::ObjectStore, kChanged));
  EXPECT_EQ(error_of([&] { a.flush(); }), std::pair(Kind::ObjectStore, kChanged));
  // The next pass of C over n passes over B's sidecar, and removes it once committed.
  c.open_dataset("d0").write_array<int32_t>("n", {5}, from<int32_t>({-6}));
  c.flush();
  EXPECT_EQ(strays(place), Names{});
  EXPECT_EQ(read<int32_t>(place.open().open_dataset("d2"), "n"),
            (std::vector<int32_t>{200, 201, 202, 203, 204, 205}));
  EXPECT_EQ(statistics_mismatches(place, true), "");
}

// A's flush fails at the metadata file, its sidecar of x stored; B, opened before, fails at the
// upload of its own sidecar, before it meets A's; B's retry goes up above A's sidecar, told
// success, and removes A's sidecar once its metadata file is stored.
TEST(StoreLeftoverTest, ARetryRemovesTheLeftoverItPassedOverThoughItsFirstTryNeverMetIt) {
  Place place(true);
  build_ab(place);
  Zerlo first = place.open();
  Zerlo second = place.open();
  write_x(first, "a", 50);
  write_x(second, "b", 100);
  place.on_write(failing("zerlo.json"));
  EXPECT_EQ(error_of([&] { first.flush(); }).second, kStopped);
  place.on_write(failing("x/data.2.tv"));
  EXPECT_TRUE(error_of([&] { second.flush(); }).second.ends_with("stopped"));
  place.on_write({});
  second.flush();
  EXPECT_EQ(strays(place), Names{});
  EXPECT_EQ(read<int64_t>(place.open().open_dataset("b"), "x"),
            (std::vector<int64_t>{100, 101, 102, 103}));
  EXPECT_EQ(read<int64_t>(place.open().open_dataset("a"), "x"), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(statistics_mismatches(place, false), "");
  write_x(second, "a", 60);
  second.flush();
  EXPECT_EQ(strays(place), Names{});
}

// Datasets d0, d1 and d2, each with int32 arrays "a" (four elements in chunks of two) and "b"
// (two), flushed: every array file holds an entry of each dataset.
void build_three(Place& place) {
  std::vector<std::pair<std::string, std::vector<BuiltArray>>> datasets;
  for (int i = 0; i < 3; ++i) {
    datasets.emplace_back(
        "d" + std::to_string(i),
        std::vector<BuiltArray>{{"a", "x", tavrin::DType::Kind::Int32, 2, run_of(1 + i, 4)},
                                {"b", "x", tavrin::DType::Kind::Int32, std::nullopt,
                                 run_of(5 + i, 2)}});
  }
  build(place, datasets);
}

// The change of the i-th object: values of its own dataset's arrays (its "b" deleted and
// defined again by the first, whose tombstone goes up as a sidecar of its own) and an
// attribute.
void change_own_dataset(Zerlo& z, int i) {
  DatasetView d = z.open_dataset("d" + std::to_string(i));
  d.write_array<int32_t>("a", {1}, from<int32_t>({-40 * (i + 1), 55 * (i + 1)}));
  if (i == 0) {
    d.delete_array("b");
    d.define_array<int32_t>("b", {"x"}, {3}, std::nullopt, std::nullopt);
    d.write_array<int32_t>("b", {0}, from<int32_t>({7, 70, 7}));
  } else {
    d.write_array<int32_t>("b", {0}, from<int32_t>({300 * i}));
  }
  d.set_attribute("p", i64(i));
}

// The walk above with two and three objects, all opened before the first failure, each with a
// change of its own: each one's pass (a flush, or a compaction) fails in turn at its k-th write,
// then each retries in turn. After every pass the store reads as built or as the one object
// told success left it, and a fresh object's statistics and pruning rows are the bounds of the
// values it reads.
TEST(StoreLeftoverTest, ObjectsFailingInTurnAtEveryWriteOfAPassThenRetryingKeepStatisticsTrue) {
  std::vector<std::map<std::string, std::string>> stored;
  std::map<std::string, std::string> built;
  {
    Place place(true);
    build_three(place);
    built = texts(place.open(), false);
  }
  for (int i = 0; i < 3; ++i) {
    Place place(true);
    build_three(place);
    Zerlo z = place.open();
    change_own_dataset(z, i);
    z.flush();
    stored.push_back(texts(place.open(), false));
  }
  for (const bool compaction : {false, true}) {
    uint64_t writes = 0;
    {
      Place place(true);
      build_three(place);
      Zerlo z = place.open();
      change_own_dataset(z, 0);
      place.on_write([&](const std::string&) { ++writes; });
      compaction ? z.compact() : z.flush();
    }
    for (const size_t objects : {size_t{2}, size_t{3}}) {
      for (uint64_t k = 1; k <= writes; ++k) {
        SCOPED_TRACE(std::to_string(objects) + " objects, each " +
                     (compaction ? "compaction" : "flush") + " failing at write " +
                     std::to_string(k));
        Place place(true);
        build_three(place);
        std::vector<Zerlo> zs;
        for (size_t i = 0; i < objects; ++i) {
          zs.push_back(place.open());
          change_own_dataset(zs.back(), static_cast<int>(i));
        }
        // The object whose change the store holds: told success, or (a compaction failing
        // after its metadata file) committed before it failed.
        std::optional<size_t> told;
        const auto pass = [&](size_t i, const std::string& doing) {
          SCOPED_TRACE("object " + std::to_string(i) + " " + doing);
          const auto [kind, message] =
              error_of([&] { compaction ? zs[i].compact() : zs[i].flush(); });
          const std::map<std::string, std::string> now = texts(place.open(), false);
          if (!told && now == stored[i]) told = i;
          if (message == "<no error>") {
            EXPECT_EQ(told, i);
          } else if (doing == "retrying") {
            EXPECT_TRUE(message == kChanged || message.ends_with("open it again")) << message;
          }
          EXPECT_EQ(now, told ? stored[*told] : built);
          EXPECT_EQ(statistics_mismatches(place, false), "");
        };
        for (size_t i = 0; i < objects; ++i) {
          uint64_t seen = 0;
          place.on_write([&](const std::string&) {
            if (++seen == k) throw os::Error::generic("stopped");
          });
          pass(i, "failing");
          place.on_write({});
        }
        for (size_t i = 0; i < objects; ++i) {
          if (told != i) pass(i, "retrying");
        }
        EXPECT_TRUE(told.has_value());
        EXPECT_EQ(statistics_mismatches(place, true), "");
      }
    }
  }
}

// --- A late copy of a metadata write ---
//
// A metadata write fails as if its answer timed out, and storage applies it later, during the
// next pass, just before that pass's own conditional write: the pass knows the file for one of
// its object's writes and goes on, never locking the object out.

// An object store that holds back the first put (of any kind) of `target` made once hold() is
// called: the request fails as a timed-out one does, and storage applies it as sent just before
// the `nth` later request (with `writes`, write) on `land_path`, or at land().
class HeldPutStore final : public tavrin::testing::ForwardingStore {
 public:
  explicit HeldPutStore(std::shared_ptr<os::MemoryStore> memory)
      : ForwardingStore(std::move(memory)) {}

  // What the late copy met: empty while none landed.
  std::string answer;

  void hold(std::string target, std::string land_path, int nth, bool writes = false) {
    target_ = std::move(target);
    land_path_ = std::move(land_path);
    nth_ = nth;
    writes_ = writes;
  }
  void land() {
    if (!copy_) return;
    const std::function<void()> copy = std::exchange(copy_, nullptr);
    answer = "applied";
    try {
      copy();
    } catch (const os::Error& e) {
      answer = e.message();
    }
  }

  void put(const std::string& path, tavrin::Bytes data) override {
    keep_back(path, [=, this] { inner_store().put(path, data); });
    ForwardingStore::put(path, std::move(data));
  }
  void put_if_absent(const std::string& path, tavrin::Bytes data) override {
    keep_back(path, [=, this] { inner_store().put_if_absent(path, data); });
    ForwardingStore::put_if_absent(path, std::move(data));
  }
  std::string put_if_version(const std::string& path, tavrin::Bytes data,
                             const std::optional<std::string>& expected) override {
    keep_back(path, [=, this] { inner_store().put_if_version(path, data, expected); });
    return ForwardingStore::put_if_version(path, std::move(data), expected);
  }
  void delete_object(const std::string& path) override {
    keep_back(path, [=, this] { inner_store().delete_object(path); });
    ForwardingStore::delete_object(path);
  }

 private:
  void before_request(const std::string& path, bool writes) override {
    if (copy_ && path == land_path_ && (writes || !writes_) && --nth_ == 0) land();
  }
  void keep_back(const std::string& path, std::function<void()> copy) {
    if (path != target_) return;
    target_.clear();
    copy_ = std::move(copy);
    throw os::Error::generic("operation timed out");
  }

  std::string target_;
  std::string land_path_;
  int nth_ = 0;
  bool writes_ = false;
  std::function<void()> copy_;
};

TEST(StoreLateWriteTest, ALateCopyOfAnEarlierMetadataWriteNeverLocksTheObjectOut) {
  for (const bool late_compaction : {false, true}) {
    for (const bool next_compaction : {false, true}) {
      SCOPED_TRACE(std::string(late_compaction ? "compaction" : "flush") + " held, then " +
                   (next_compaction ? "compaction" : "flush"));
      auto objects = std::make_shared<os::MemoryStore>(true);
      auto late = std::make_shared<HeldPutStore>(objects);
      Zerlo z = Zerlo::create(late, "", testing::view_config(TypeMismatchPolicy::Error));
      const auto pass = [&](bool compaction) { compaction ? z.compact() : z.flush(); };
      put_pair(z, "d1", "a", 1);
      z.flush();

      put_pair(z, "d1", "a", 5);
      put_pair(z, "d2", "a", 2);
      late->hold("zerlo.json", "zerlo.json", 1, true);
      EXPECT_EQ(error_of([&] { pass(late_compaction); }),
                std::pair(Kind::ObjectStore,
                          std::string("object store error: operation timed out")));
      put_pair(z, "d3", "b", 3);
      pass(next_compaction);
      EXPECT_EQ(late->answer, "applied");
      put_pair(z, "d4", "a", 4);
      z.flush();
      z.compact();

      Zerlo fresh = reopen(objects);
      EXPECT_EQ(fresh.list_datasets(), (Names{"d1", "d2", "d3", "d4"}));
      EXPECT_EQ(read<int32_t>(fresh.open_dataset("d1"), "a"), (std::vector<int32_t>{5, 5}));
      EXPECT_EQ(read<int32_t>(fresh.open_dataset("d2"), "a"), (std::vector<int32_t>{2, 2}));
      EXPECT_EQ(read<int32_t>(fresh.open_dataset("d3"), "b"), (std::vector<int32_t>{3, 3}));
      EXPECT_EQ(read<int32_t>(fresh.open_dataset("d4"), "a"), (std::vector<int32_t>{4, 4}));
    }
  }
}

// The late copy of a failed flush's metadata write lands while the next pass looks at the
// metadata file: the file is the object's own, and the pass goes on.
TEST(StoreLateWriteTest, ALateCopyOfAMetadataWriteLandingAtAnyLookIsTheObjectsOwn) {
  for (const int nth : {2, 3}) {
    for (const bool compaction : {false, true}) {
      SCOPED_TRACE("landing before request " + std::to_string(nth) + " on it, then " +
                   (compaction ? "compaction" : "flush"));
      auto objects = std::make_shared<os::MemoryStore>(true);
      auto held = std::make_shared<HeldPutStore>(objects);
      Zerlo z = Zerlo::create(held, "", testing::view_config(TypeMismatchPolicy::Error));
      put_pair(z, "d1", "a", 1);
      z.flush();
      put_pair(z, "d1", "a", 5);
      put_pair(z, "d2", "a", 2);
      held->hold("zerlo.json", "zerlo.json", nth);
      EXPECT_EQ(error_of([&] { z.flush(); }).second, "object store error: operation timed out");
      EXPECT_EQ(error_of([&] { compaction ? z.compact() : z.flush(); }).second, "<no error>");
      EXPECT_EQ(held->answer, "applied");
      put_pair(z, "d4", "a", 4);
      EXPECT_EQ(error_of([&] { z.flush(); }).second, "<no error>");

      Zerlo fresh = reopen(objects);
      EXPECT_EQ(read<int32_t>(fresh.open_dataset("d1"), "a"), (std::vector<int32_t>{5, 5}));
      EXPECT_EQ(read<int32_t>(fresh.open_dataset("d2"), "a"), (std::vector<int32_t>{2, 2}));
      EXPECT_EQ(read<int32_t>(fresh.open_dataset("d4"), "a"), (std::vector<int32_t>{4, 4}));
    }
  }
}

// --- Late copies ---
//
// A write of a pass fails as a timed-out one does; storage applies it later, during or after
// the next pass of the same object. That object goes on, as it does for the late copy of a
// metadata write above, never refusing with "open it again".

struct LateCase {
  std::string what;
  bool compaction;  // the kind of both passes
  std::string target;
  std::string land_path;  // "": it lands once the first pass has failed
  int nth;
  std::string failure;
  bool writes = false;  // only writes to land_path count towards nth
};

const std::string kTimedOut = "operation timed out";

void expect_late_copies_survived(const std::vector<LateCase>& cases) {
  for (const LateCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto objects = std::make_shared<os::MemoryStore>(true);
    auto held = std::make_shared<HeldPutStore>(objects);
    Zerlo z = Zerlo::create(held, "", testing::view_config(TypeMismatchPolicy::Error));
    put_pair(z, "d1", "a", 1);
    z.flush();
    put_pair(z, "d1", "a", 5);
    put_pair(z, "d2", "a", 2);
    held->hold(c.target, c.land_path, c.nth, c.writes);
    const auto pass = [&] { c.compaction ? z.compact() : z.flush(); };
    EXPECT_EQ(error_of(pass).second, c.failure);
    if (c.land_path.empty()) held->land();
    EXPECT_EQ(error_of(pass).second, "<no error>");
    EXPECT_EQ(held->answer, "applied");
    put_pair(z, "d4", "a", 4);
    EXPECT_EQ(error_of([&] { z.flush(); }).second, "<no error>");
    EXPECT_EQ(error_of([&] { z.compact(); }).second, "<no error>");

    Zerlo fresh = reopen(objects);
    EXPECT_EQ(read<int32_t>(fresh.open_dataset("d1"), "a"), (std::vector<int32_t>{5, 5}));
    EXPECT_EQ(read<int32_t>(fresh.open_dataset("d2"), "a"), (std::vector<int32_t>{2, 2}));
    EXPECT_EQ(read<int32_t>(fresh.open_dataset("d4"), "a"), (std::vector<int32_t>{4, 4}));
  }
}

TEST(StoreLateWriteTest, ALateCopyOfAWriteOfAPassNeverLocksTheObjectOut) {
  expect_late_copies_survived({
      {"compaction's base, landing once it failed", true, "a/data.tv", "", 0,
       "tavrin error: storage error: " + kTimedOut},
      {"sidecar, landing just before the next flush's look at it", false, "a/data.2.tv",
       "a/data.2.tv", 1, "tavrin error: storage error: " + kTimedOut},
      {"sidecar, landing once the pass failed", false, "a/data.2.tv", "", 0,
       "tavrin error: storage error: " + kTimedOut},
      {"statistics object, landing before the next flush's write", false, "a/data.stats",
       "a/data.stats", 1, "tavrin error: storage error: " + kTimedOut, true},
  });
}

// --- Sidecar numbers are never taken twice ---
//
// A removal or a copy of a sidecar upload that storage applies late reaches only the number it
// was sent for, which no later sidecar takes: it never removes or hides a sidecar a flush was
// told is stored, and a sidecar that lands over a base compacted since is no layer of it.

// What a fresh reader of `objects` reads of array "x" of dataset "d", its statistics as
// "min..max" and its attribute "units" (empty when absent).
struct ReadBack {
  std::vector<int32_t> values;
  std::string stats;
  std::string units;
  friend bool operator==(const ReadBack&, const ReadBack&) = default;
};
std::ostream& operator<<(std::ostream& out, const ReadBack& r) {
  out << "[";
  for (const int32_t v : r.values) out << v << ",";
  return out << "] stats " << r.stats << " units '" << r.units << "'";
}
ReadBack read_back(const std::shared_ptr<os::MemoryStore>& objects) {
  Zerlo fresh = reopen(objects);
  const DatasetView d = fresh.open_dataset("d");
  ReadBack out;
  out.values = read<int32_t>(d, "x");
  const std::optional<tavrin::ArrayStats> stats = d.array_stats("x");
  if (stats && stats->min && stats->max) {
    out.stats = std::to_string(std::get<int64_t>(stats->min->value)) + ".." +
                std::to_string(std::get<int64_t>(stats->max->value));
  }
  if (const std::optional<Attr> units = d.get_array_attribute("x", "units")) {
    out.units = std::get<std::string>(units->value);
  }
  return out;
}
// The statistics text of `values` as read_back gives it.
std::string stats_of(const std::vector<int32_t>& values) {
  return std::to_string(*std::min_element(values.begin(), values.end())) + ".." +
         std::to_string(*std::max_element(values.begin(), values.end()));
}

void write_x(Zerlo& z, std::vector<int32_t> values) {
  z.open_dataset("d").write_array<int32_t>("x", {0}, from<int32_t>(std::move(values)));
}

// Flush 2's sidecar is stored and its answer lost (or the writer stops just after it); the
// next flush's removal of it times out and lands late: at the end, or before the first request
// of the flush after it. Every flush told success has its values in a fresh reader.
TEST(StoreLateRemovalTest, ALateRemovalNeverRemovesASidecarAFlushWasToldIsStored) {
  struct Case {
    std::string what;
    bool stop;
    std::string land_path;
  };
  const std::vector<Case> cases = {
      {"after a lost answer, landing at the end", false, ""},
      {"after a lost answer, landing before the next flush's check", false, "zerlo.json"},
      {"after a stop, landing at the end", true, ""},
      {"after a stop, landing before the next flush's check", true, "zerlo.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto objects = std::make_shared<os::MemoryStore>(true);
    auto held = std::make_shared<HeldPutStore>(objects);
    const StoreConfig config = testing::view_config(TypeMismatchPolicy::Error);
    std::optional<Zerlo> z(Zerlo::create(held, "", config));
    z->create_dataset("d").define_array<int32_t>("x", {"i"}, {3}, std::nullopt, std::nullopt);
    write_x(*z, {1, 2, 3});
    z->flush();
    write_x(*z, {4, 5, 6});
    auto stopped = std::make_shared<bool>(false);
    objects->set_answer_hook([stopped, stop = c.stop](Op op, const std::string& path) {
      if (op != Op::Put || path != "x/data.2.tv" || *stopped) return;
      *stopped = true;
      if (!stop) throw os::Error::generic("answer lost");
    });
    if (c.stop) {
      objects->set_fault_hook([stopped](Op, const std::string&) {
        if (*stopped) throw os::Error::generic("stopped");
      });
    }
    EXPECT_NE(error_of([&] { z->flush(); }).second, "<no error>");
    objects->set_answer_hook({});
    objects->set_fault_hook({});
    ASSERT_TRUE(*stopped);
    if (c.stop) {
      z.reset();
      z.emplace(Zerlo::open_with_config(held, "", config));
    }
    write_x(*z, {7, 8, 9});
    held->hold("x/data.2.tv", c.land_path, 1);
    EXPECT_EQ(error_of([&] { z->flush(); }).second, "tavrin error: storage error: " + kTimedOut);
    EXPECT_EQ(error_of([&] { z->flush(); }).second, "<no error>");
    held->land();
    EXPECT_FALSE(held->answer.empty());
    EXPECT_EQ(read_back(objects), (ReadBack{{7, 8, 9}, "7..9", ""}));
    // And the store goes on.
    write_x(*z, {10, 11, 12});
    z->flush();
    z->compact();
    EXPECT_EQ(read_back(objects), (ReadBack{{10, 11, 12}, "10..12", ""}));
  }
}

// Flush 2's sidecar upload times out and storage applies it only after flush 3 stored its own
// sidecar and a compaction folded it into a new base: the copy is no layer of that base.
TEST(StoreLateRemovalTest, ALateCopyOfAFailedFlushsSidecarIsNeverReadOverACompactedBase) {
  for (const bool compact : {true, false}) {
    SCOPED_TRACE(compact ? "flush and compaction" : "flush");
    auto objects = std::make_shared<os::MemoryStore>(true);
    auto held = std::make_shared<HeldPutStore>(objects);
    Zerlo z = Zerlo::create(held, "", testing::view_config(TypeMismatchPolicy::Error));
    z.create_dataset("d").define_array<int32_t>("x", {"i"}, {3}, std::nullopt, std::nullopt);
    write_x(z, {1, 2, 3});
    z.flush();
    held->hold("x/data.2.tv", "", 0);
    write_x(z, {4, 5, 6});
    EXPECT_EQ(error_of([&] { z.flush(); }).second, "tavrin error: storage error: " + kTimedOut);
    write_x(z, {7, 8, 9});
    z.open_dataset("d").set_array_attribute("x", "units", text("m"));
    EXPECT_EQ(error_of([&] { z.flush(); }).second, "<no error>");
    if (compact) {
      EXPECT_EQ(error_of([&] { z.compact(); }).second, "<no error>");
    }
    held->land();
    EXPECT_EQ(held->answer, "applied");
    EXPECT_EQ(read_back(objects), (ReadBack{{7, 8, 9}, "7..9", "m"}));
    // The store object goes on, and so does a new one.
    write_x(z, {1, 1, 1});
    z.flush();
    EXPECT_EQ(read_back(objects), (ReadBack{{1, 1, 1}, "1..1", "m"}));
    Zerlo again = reopen(objects);
    write_x(again, {2, 2, 2});
    again.flush();
    again.compact();
    EXPECT_EQ(read_back(objects), (ReadBack{{2, 2, 2}, "2..2", "m"}));
  }
}

// Writers A and B open one store. A's flush is held at each of its requests in turn while B
// flushes and compacts. Every pass told success has its values and attributes in a fresh
// reader, the values of a refused flush are never read, and the statistics agree with the
// values read; a new store object then works.
TEST(StoreTwoWritersTest, APausedFlushBesideAnotherWritersFlushAndCompactionIsNeverRead) {
  const std::vector<int32_t> start{1, 2, 3};
  const std::vector<int32_t> a_values{7, 8, 9};
  const std::vector<int32_t> b_values{1, 2, 30};
  uint64_t held_at = 0;
  // Passes of A whose sidecar was created after B's compaction had folded and removed the one
  // of that number.
  uint64_t created_after = 0;
  for (uint64_t k = 1;; ++k) {
    SCOPED_TRACE("A held at its request " + std::to_string(k));
    auto objects = std::make_shared<os::MemoryStore>(true);
    {
      Zerlo z = new_store(objects);
      z.create_dataset("d").define_array<int32_t>("x", {"i"}, {3}, std::nullopt, std::nullopt);
      write_x(z, start);
      z.flush();
    }
    Zerlo a = reopen(objects);
    Zerlo b = reopen(objects);
    write_x(a, a_values);
    write_x(b, b_values);
    b.open_dataset("d").set_array_attribute("x", "units", text("m"));
    std::pair<Kind, std::string> a_result, b_flush, b_compact;
    bool held = false;
    {
      testing::RequestPause pause(*objects, k);
      std::atomic<bool> done = false;
      std::thread a_flush([&] {
        pause.count_this_thread();
        a_result = error_of([&] { a.flush(); });
        done = true;
      });
      held = pause.wait_held(done);
      if (held) {
        b_flush = error_of([&] { b.flush(); });
        b_compact = error_of([&] { b.compact(); });
      }
      pause.resume();
      a_flush.join();
    }
    if (!held) break;
    held_at = k;
    const std::string ok = "<no error>";
    const bool a_ok = a_result.second == ok;
    // B's compaction flushes what B's flush left pending first: its success is B's too.
    const bool b_ok = b_flush.second == ok || b_compact.second == ok;
    const ReadBack got = read_back(objects);
    SCOPED_TRACE("A: " + a_result.second + "; B's flush: " + b_flush.second +
                 "; B's compaction: " + b_compact.second);
    // At most one of the two is told success, and then its values and attributes are read.
    EXPECT_FALSE(a_ok && b_ok);
    if (b_ok) {
      EXPECT_EQ(got, (ReadBack{b_values, stats_of(b_values), "m"}));
    } else if (a_ok) {
      EXPECT_EQ(got, (ReadBack{a_values, stats_of(a_values), ""}));
    } else {
      EXPECT_EQ(got, (ReadBack{start, stats_of(start), ""}));
    }
    EXPECT_EQ(got.stats, stats_of(got.values));
    if (b_compact.second == ok && !paths(*objects).empty() &&
        std::ranges::count(paths(*objects), "x/data.2.tv") == 1) {
      ++created_after;
    }
    // The store goes on through a new object: what it flushes and compacts is read.
    Zerlo fresh = reopen(objects);
    write_x(fresh, {5, 5, 5});
    fresh.flush();
    fresh.compact();
    write_x(fresh, {6, 6, 6});
    fresh.flush();
    EXPECT_EQ(read_back(objects).values, (std::vector<int32_t>{6, 6, 6}));
    if (::testing::Test::HasFailure()) break;
  }
  // A's flush makes a handful of requests at least, and was held before its create.
  EXPECT_GT(held_at, 5u);
  EXPECT_GT(created_after, 0u);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store
