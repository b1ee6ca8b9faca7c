/*
 * Checks that define_array records a declaration in two places: the store catalogue, and an entry
 * keyed by dataset in the file named after the array. Most tests declare through a view from
 * create_dataset on a new_store over a MemoryStore. They read back through array_meta and through
 * file_of, which reaches the array file. Refusals are checked to leave both the stored objects and
 * the list of arrays unchanged. Other tests cover deleted and recreated datasets, file entries the
 * catalogue never recorded, concurrent definitions under the Error policy, and the logs under Warn
 * and debug.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dataset_test_support.hpp"
#include "stderr_capture.hpp"
#include "tavrin/array.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/dataset/view.hpp"
#include "zerlo/error.hpp"
#include "zerlo/store.hpp"

namespace zerlo::dataset {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using error::Error;
using meta::StoreMeta;
using tavrin::DType;
using tavrin::FillValue;
using K = DType::Kind;
using Kind = Error::Kind;
using Shape = std::vector<uint64_t>;
using Names = std::vector<std::string>;
using testing::error_of;
using testing::file_of;
using testing::new_store;
using testing::paths;
using testing::reopen;

// Every array this declares is 1-D with extent 4 on axis "x", with the default chunk shape and
// fill. Only the element type varies.
template <class T>
void define_one(DatasetView& view, const std::string& array) {
  view.define_array<T>(array, {"x"}, {4}, std::nullopt, std::nullopt);
}

// Pairs a define_one instantiation with the dtype kind it must record, so one loop can check every
// element type.
struct TypeCase {
  void (*define)(DatasetView&, const std::string&);
  K kind;
};

TEST(DatasetDefineTest, EachElementTypeRecordsItsType) {
  const TypeCase cases[] = {
      {&define_one<int8_t>, K::Int8},       {&define_one<int16_t>, K::Int16},
      {&define_one<int32_t>, K::Int32},     {&define_one<int64_t>, K::Int64},
      {&define_one<uint8_t>, K::UInt8},     {&define_one<uint16_t>, K::UInt16},
      {&define_one<uint32_t>, K::UInt32},   {&define_one<uint64_t>, K::UInt64},
      {&define_one<float>, K::Float32},     {&define_one<double>, K::Float64},
      {&define_one<std::string>, K::String}, {&define_one<tavrin::TimestampNs>, K::TimestampNs},
  };
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  for (const TypeCase& c : cases) {
    // Naming each array after its dtype gives every case its own file.
    const std::string array = "a" + DType(c.kind).debug();
    c.define(view, array);
    EXPECT_EQ(view.array_meta(array)->dtype, DType(c.kind)) << array;
    // Entries in the array file are keyed by dataset name, so the lookup uses "d" rather than the
    // array name.
    EXPECT_EQ(file_of(z, array)->read()->get_array("d").dtype, DType(c.kind)) << array;
  }
}

TEST(DatasetDefineTest, CatalogueAndFileRecordTheDefinition) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  // This is a 3-D array with no chunk shape and a fill of -7.
  view.define_array<int32_t>("t", {"x", "y", "z"}, {3, 4, 5}, std::nullopt, FillValue{int64_t{-7}});
  // This array has a zero extent, matched by a zero chunk extent on that axis.
  view.define_array<double>("u", {"y", "x"}, {6, 0}, Shape{4, 0}, std::nullopt);
  // This array has rank 0: no dimensions, no shape and no chunk shape.
  view.define_array<float>("s", {}, {}, std::nullopt, std::nullopt);

  // Only the empty bases reach storage.
  EXPECT_EQ(paths(*objects), (Names{"s/data.tv", "t/data.tv", "u/data.tv", "zerlo.json"}));
  meta::ArraySchema t = *view.array_meta("t");
  EXPECT_EQ(t.dtype, DType(K::Int32));
  EXPECT_EQ(t.shape, (Shape{3, 4, 5}));
  // With no chunk shape given, the whole array is one chunk.
  EXPECT_EQ(t.chunk_shape, (Shape{3, 4, 5}));
  EXPECT_EQ(t.dimension_names, (Names{"x", "y", "z"}));
  // The test expects Lz4 even though this test never names a codec.
  EXPECT_EQ(t.codec, Codec::Lz4);
  EXPECT_EQ(view.array_meta("u")->chunk_shape, (Shape{4, 0}));
  EXPECT_EQ(view.array_meta("s")->shape, Shape{});
  // Arrays are listed in the order they were defined, not sorted by name.
  EXPECT_EQ(view.list_arrays(), (Names{"t", "u", "s"}));

  const tavrin::ArrayMeta entry = file_of(z, "t")->read()->get_array("d");
  // The file keeps extents as uint32_t. Extents past that range are refused in the test below.
  EXPECT_EQ(entry.layout.shape, (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_EQ(entry.layout.chunk_shape, (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_EQ(entry.layout.dims, (Names{"x", "y", "z"}));
  EXPECT_EQ(entry.fill_value, (FillValue{int64_t{-7}}));
  EXPECT_EQ(file_of(z, "u")->read()->get_array("d").layout.dims, (Names{"y", "x"}));
  // The rank-0 array's chunk shape is empty in the file too, not a single chunk of 1.
  EXPECT_EQ(file_of(z, "s")->read()->get_array("d").layout.chunk_shape,
            std::vector<uint32_t>{});
}

// Each case carries a define call, the error kind it must raise and the exact message.
struct RefusalCase {
  const char* what;
  std::function<void(DatasetView&)> define;
  Kind kind;
  std::string message;
};

// file_dims is what the array file records, which can differ from what the catalogue keeps.
struct DimsCase {
  const char* what;
  Names dims;
  Shape shape;
  Names file_dims;
};

// The count of dimension names is not compared with the rank: the catalogue keeps the names
// as given, and the file names the axes of an entry whose names do not match "dim0", "dim1", ...
TEST(DatasetDefineTest, DimensionNamesOfAnotherCountAreKeptAndTheFileNamesItsAxes) {
  const DimsCase cases[] = {
      {"more names", {"t", "u"}, {10}, {"dim0"}},
      {"fewer names", {"t"}, {2, 3}, {"dim0", "dim1"}},
      {"no names", {}, {4}, {"dim0"}},
      {"names, no axes", {"t"}, {}, {}},
      {"one per axis", {"t", "u"}, {2, 3}, {"t", "u"}},
  };
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  int i = 0;
  for (const DimsCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string array = "m" + std::to_string(i++);
    view.define_array<float>(array, c.dims, c.shape, std::nullopt, std::nullopt);
    EXPECT_EQ(view.array_meta(array)->dimension_names, c.dims);
    EXPECT_EQ(view.array_meta(array)->shape, c.shape);
    EXPECT_EQ(file_of(z, array)->read()->get_array("d").layout.dims, c.file_dims);
  }
  // A flush followed by a reopen shows that both the kept catalogue names and the generated file
  // names survive a restart.
  z.flush();
  store::Zerlo again = reopen(objects);
  EXPECT_EQ(again.open_dataset("d").array_meta("m0")->dimension_names, (Names{"t", "u"}));
  EXPECT_EQ(file_of(again, "m1")->read()->get_array("d").layout.dims, (Names{"dim0", "dim1"}));
}

TEST(DatasetDefineTest, RefusalsInCheckOrderChangeNothing) {
  // Gives one "x" name per axis, so no case fails on dimension names. The only faults are those
  // each case sets up.
  const auto i32 = [](std::string array, Shape shape, std::optional<Shape> chunks) {
    return [=](DatasetView& v) {
      v.define_array<int32_t>(array, Names(shape.size(), "x"), shape, chunks, std::nullopt);
    };
  };
  // 2^32, one past the largest uint32_t, is the first extent that does not fit.
  const std::string too_big = "4294967296";
  // Several cases hold more than one fault, and each expects the one checked first. The "_x" case
  // also has extents of 2^30 and 2^31 and a 1-axis chunk shape on rank 2, yet it reports the name.
  // The "existing" case also has an extent of 2^32 and a zero chunk, yet it reports the existing
  // array.
  const std::vector<RefusalCase> cases = {
      {"name", i32("_x", {1u << 30, 1u << 31}, Shape{1}), Kind::InvalidName,
       "invalid name '_x': must be non-empty, no '/', no '..', no leading '_'"},
      {"root object name", i32("pruning.idx", {1}, std::nullopt), Kind::InvalidName,
       "invalid name 'pruning.idx': must be non-empty, no '/', no '..', no leading '_'"},
      {"existing", i32("a", {4294967296}, Shape{0}), Kind::ArrayExists, "array already exists: a"},
      {"extent", i32("b", {2, 4294967296}, std::nullopt), Kind::ArrayFormat,
       "tavrin error: serialization error: extent " + too_big +
           " on axis 1 of array \"b\" does not fit in u32"},
      {"rank", i32("b", {2, 3}, Shape{2}), Kind::ArrayFormat,
       "tavrin error: serialization error: chunk shape of array \"b\" has 1 axes, its shape 2"},
      {"chunk extent", i32("b", {2, 3}, Shape{1, 4294967296}), Kind::ArrayFormat,
       "tavrin error: serialization error: chunk extent " + too_big +
           " on axis 1 of array \"b\" does not fit in u32"},
      {"zero chunk", i32("b", {2, 3}, Shape{0, 3}), Kind::ArrayFormat,
       "tavrin error: serialization error: chunk extent 0 on axis 0 of array \"b\", whose "
       "extent is 2"},
      {"type", [](DatasetView& v) { define_one<std::string>(v, "shared"); }, Kind::TypeMismatch,
       "type mismatch for shared: existing type Int32 cannot merge with String (widening is "
       "only allowed within numeric types or between string and timestamp)"},
  };
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  DatasetView other = z.create_dataset("o");
  // Declaring "a" here sets up the "existing" case.
  define_one<int32_t>(view, "a");
  define_one<int32_t>(other, "shared");
  // Snapshots the stored object paths so each refusal can be checked to write nothing.
  const Names before = paths(*objects);
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(error_of([&] { c.define(view); }), std::pair(c.kind, c.message)) << c.what;
    EXPECT_EQ(paths(*objects), before) << c.what;
    EXPECT_EQ(view.list_arrays(), Names{"a"}) << c.what;
  }
  // Zero extents with a zero chunk extent are a valid empty array.
  view.define_array<int32_t>("b", {"x", "y"}, {0, 3}, Shape{0, 3}, std::nullopt);
  EXPECT_EQ(view.list_arrays(), (Names{"a", "b"}));
}

TEST(DatasetDefineTest, AViewOfADeletedDatasetDefinesNothing) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  z.delete_dataset("d");
  const Names before = paths(*objects);
  // The view names a dataset that no longer exists, so define reports DatasetNotFound before any
  // array check.
  EXPECT_EQ(error_of([&] { define_one<int32_t>(view, "a"); }),
            std::pair(Kind::DatasetNotFound, std::string("dataset not found: d")));
  EXPECT_EQ(paths(*objects), before);
  // Nothing was recorded under "d" by the refused define.
  z.catalogue()->with(
      [](StoreMeta& m) { EXPECT_TRUE(m.datasets().find("d")->get()->arrays.empty()); });

  // The view addresses the dataset made again under its name.
  DatasetView fresh = z.create_dataset("d");
  // The old view works again because it looks its dataset up by name.
  define_one<int32_t>(view, "a");
  EXPECT_EQ(fresh.list_arrays(), Names{"a"});
}

TEST(DatasetDefineTest, DeleteThenDefineAgain) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  define_one<int32_t>(view, "a");
  // Both the catalogue row and the file entry are removed directly, without delete_array.
  // Redefining with another type and chunk shape must then succeed.
  z.catalogue()->with([](StoreMeta& m) { m.unrecord_array("d", "a"); });
  file_of(z, "a")->write()->delete_array("d");
  view.define_array<double>("a", {"t"}, {9}, Shape{3}, std::nullopt);
  EXPECT_EQ(view.array_meta("a")->dtype, DType(K::Float64));
  EXPECT_EQ(file_of(z, "a")->read()->get_array("d").layout.chunk_shape,
            std::vector<uint32_t>{3});
}

TEST(DatasetDefineTest, AFileEntryTheCatalogueDoesNotRecordIsReplacedWithoutItsChunks) {
  auto objects = std::make_shared<os::MemoryStore>();
  {
    // A file whose committed entry for "d" the catalogue never recorded, as a stop between
    // the flush of the files and the save of the catalogue leaves it.
    store::Zerlo z = new_store(objects);
    // This outer store is dropped at the end of the block, after only the file has been flushed.
    array::FileHandle file = file_of(z, "a");
    auto guard = file->write();
    guard->define_array<int32_t>("d", {"x"}, {4}, Shape{2}, std::nullopt);
    const std::vector<int32_t> values = {1, 2};
    // Chunk 0 holds 1 and 2, committed to the file but unknown to the catalogue.
    guard->write_chunk_raw("d", {0}, tavrin::array::ArrayElement<int32_t>::encode_chunk(values));
    guard->flush();
  }
  {
    store::Zerlo z = reopen(objects);
    DatasetView view = z.create_dataset("d");
    // The catalogue has no record of "a" under "d", so this define replaces the file's entry. The
    // new entry uses a fill of 9 and starts with no chunks.
    view.define_array<int32_t>("a", {"x"}, {4}, Shape{2}, FillValue{int64_t{9}});
    array::FileHandle file = file_of(z, "a");
    EXPECT_EQ(file->read()->get_chunked_schema("d").chunks.size(), 0u);
    // The chunk reads as the new fill, not the old 1 and 2.
    EXPECT_EQ(file->read()->read_chunk<int32_t>("d", std::vector<uint32_t>{0}),
              (std::vector<int32_t>{9, 9}));
    z.flush();
  }
  store::Zerlo z = reopen(objects);
  array::FileHandle file = file_of(z, "a");
  // After a flush and a reopen, the old chunk still does not come back.
  EXPECT_EQ(file->read()->read_chunk<int32_t>("d", std::vector<uint32_t>{0}),
            (std::vector<int32_t>{9, 9}));
}

TEST(DatasetDefineTest, TwoDatasetsDefiningOneNameWithUnmergeableTypesUnderErrorOneWins) {
  // Fifty rounds give the race many chances to interleave. Exactly one define must win in each
  // round.
  for (int round = 0; round < 50; ++round) {
    auto objects = std::make_shared<os::MemoryStore>();
    store::Zerlo z = new_store(objects, TypeMismatchPolicy::Error);
    DatasetView first = z.create_dataset("first");
    DatasetView second = z.create_dataset("second");
    std::atomic<int> ready{0};
    std::atomic<int> refused{0};
    const auto run = [&](const std::function<void()>& define) {
      ready.fetch_add(1);
      // Each thread spins until both have arrived, so the two defines start as close together as
      // possible.
      while (ready.load() < 2) {
      }
      try {
        define();
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Kind::TypeMismatch);
        refused.fetch_add(1);
      }
    };
    std::thread a(run, [&] { define_one<int32_t>(first, "x"); });
    std::thread b(run, [&] { define_one<std::string>(second, "x"); });
    a.join();
    b.join();
    // Int32 and String cannot merge, so under the Error policy exactly one define is refused.
    ASSERT_EQ(refused.load(), 1) << "round " << round;
    // The refused define leaves no array behind in its dataset, so the two datasets together hold
    // one declaration.
    EXPECT_EQ(first.list_arrays().size() + second.list_arrays().size(), 1u);
  }
}

TEST(DatasetDefineTest, WarnPolicyLogsTheMismatchOnceAndRecordsOwnType) {
  const std::string out = testing::stderr_of(
      [] {
        auto objects = std::make_shared<os::MemoryStore>();
        store::Zerlo z = new_store(objects, TypeMismatchPolicy::Warn);
        DatasetView first = z.create_dataset("first");
        DatasetView second = z.create_dataset("second");
        define_one<int32_t>(first, "temp");
        define_one<std::string>(second, "temp");
        // The second dataset keeps its own String type even though the merged type already holds
        // Int32.
        if (second.array_meta("temp")->dtype != DType(K::String)) std::abort();
      },
      "zerlo::dataset=info");
  // The mismatch produces exactly one WARN line. It names the existing and new types.
  EXPECT_EQ(testing::without_timestamps(out),
            " WARN define_array{array=\"temp\" dims=[\"x\"] shape=[4] chunk_shape=None "
            "dataset=second dtype=String}: zerlo::dataset::view: type mismatch: stored under "
            "this dataset's own type; the merged schema holds Int32 "
            "kind=\"array\" name=\"temp\" existing=Int32 new=String\n");
}

TEST(DatasetDefineTest, SpanAndDebugEvent) {
  const std::string out = testing::stderr_of(
      [] {
        auto objects = std::make_shared<os::MemoryStore>();
        store::Zerlo z = new_store(objects);
        DatasetView view = z.create_dataset("d");
        view.define_array<uint16_t>("a", {"x", "y"}, {4, 6}, std::nullopt, std::nullopt);
        view.define_array<uint16_t>("b", {"x", "y"}, {4, 6}, Shape{2, 3}, std::nullopt);
      },
      "zerlo::dataset=debug");
  // The span logs the chunk shape argument as None or Some(...). The event logs the chunk shape
  // actually used, which is the full shape when none was given.
  EXPECT_EQ(testing::without_timestamps(out),
            "DEBUG define_array{array=\"a\" dims=[\"x\", \"y\"] shape=[4, 6] chunk_shape=None "
            "dataset=d dtype=UInt16}: zerlo::dataset::view: defined array shape=[4, 6] "
            "chunk_shape=[4, 6]\n"
            "DEBUG define_array{array=\"b\" dims=[\"x\", \"y\"] shape=[4, 6] "
            "chunk_shape=Some([2, 3]) dataset=d dtype=UInt16}: zerlo::dataset::view: defined "
            "array shape=[4, 6] chunk_shape=[2, 3]\n");
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::dataset
