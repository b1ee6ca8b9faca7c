/*
 * Checks that DatasetView writes and reads declared arrays through a store::Zerlo built over an
 * in-memory object store. Each test makes a fresh MemoryStore and store, takes views from
 * create_dataset, and declares arrays with define_array before it calls write_array or read_array.
 * The tests cover typed round trips and windows, refusals for undeclared arrays and bad blocks, a
 * missing file, failed read-backs, per-array write locking and the logged spans. Each array name
 * maps to one "<name>/data.tv" object. Every dataset that declares that name keeps its own entry
 * in that file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dataset_test_support.hpp"
#include "stderr_capture.hpp"
#include "tavrin/array.hpp"
#include "tavrin/nd_array.hpp"
#include "tavrin/object_store/error.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/dataset/cache.hpp"
#include "zerlo/dataset/view.hpp"
#include "zerlo/error.hpp"
#include "zerlo/store.hpp"

namespace zerlo::dataset {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using error::Error;
using tavrin::FillValue;
using tavrin::NdArray;
using tavrin::TimestampNs;
using Kind = Error::Kind;
using Shape = std::vector<uint64_t>;
using Names = std::vector<std::string>;
using testing::error_of;
using testing::paths;

// Every test here uses this configuration: type mismatches raise errors, metadata is JSON, and the
// three codec slots are set to Zstd, Uncompressed and Zstd in that order.
StoreConfig config() {
  return StoreConfig{TypeMismatchPolicy::Error, MetaFormat::Json, Codec::Zstd,
                     Codec::Uncompressed, Codec::Zstd};
}

// The values are laid out row by row. The expected-value arithmetic below, such as row r, column c
// of a 5x7 array at index r * 7 + c, relies on that order.
template <class T>
NdArray<T> from(std::vector<size_t> shape, std::vector<T> values) {
  return NdArray<T>::from_vector(std::move(shape), std::move(values));
}

// The i-th value of a typed sequence: distinct, non-zero, and readable in failures.
template <class T>
T value_at(size_t i) {
  // Every third string ends in a non-ASCII character, so the string path also carries multi-byte
  // text, for example "s0é", "s1", "s2", "s3é".
  if constexpr (std::is_same_v<T, std::string>) {
    return "s" + std::to_string(i) + (i % 3 == 0 ? "\u00e9" : "");
  } else if constexpr (std::is_same_v<T, TimestampNs>) {
    // The step is not round and the offset is negative, so i = 0 gives -5 and i = 1 gives
    // 1'000'000'002. Both are non-zero and unlike the fill of 9.
    return TimestampNs{static_cast<int64_t>(i) * 1'000'000'007 - 5};
  } else {
    // Shifting by one keeps every value non-zero and so unlike a zero default. Twelve values reach
    // at most 12, which fits even int8_t.
    return static_cast<T>(i + 1);
  }
}

// The fixture is empty. It exists only so that TYPED_TEST can run each case once per element type.
template <class T>
class DatasetDataTyped : public ::testing::Test {};

using ElementTypes = ::testing::Types<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                                      int64_t, uint64_t, float, double, TimestampNs, std::string>;
// Each typed test runs twelve times, once for each listed type.
TYPED_TEST_SUITE(DatasetDataTyped, ElementTypes);

// A 3x4 block at (1, 2) of a 5x7 array in 2x3 chunks: six chunks touched, four in part; the
// read gives the block where it was written and the fill (strings: "") elsewhere.
TYPED_TEST(DatasetDataTyped, WriteThenReadWholeAndWindow) {
  using T = TypeParam;
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = store::Zerlo::create(objects, "", config());
  DatasetView view = z.create_dataset("ds");
  // A string array needs a string fill. Numeric and timestamp arrays share the integer fill 9.
  const std::optional<FillValue> fill =
      std::is_same_v<T, std::string> ? FillValue{std::string("f")} : FillValue{int64_t{9}};
  // With 2x3 chunks, a 5 by 7 array is split into 3 chunk rows by 3 chunk columns. The last row
  // and column of chunks are partial.
  view.define_array<T>("a", {"y", "x"}, {5, 7}, Shape{2, 3}, fill);

  std::vector<T> block;
  for (size_t i = 0; i < 12; ++i) block.push_back(value_at<T>(i));
  const NdArray<T> data = from<T>({3, 4}, block);
  // The block covers rows 1..3 and columns 2..5.
  view.write_array<T>("a", {1, 2}, data);

  // The lambda uses if constexpr so that static_cast<T>(9) is compiled only for numeric types. The
  // outer ternary still needs both branches to have type T.
  const T unwritten = std::is_same_v<T, std::string> ? T{} : [] {
    if constexpr (std::is_same_v<T, std::string>) {
      return T{};
    } else if constexpr (std::is_same_v<T, TimestampNs>) {
      return TimestampNs{9};
    } else {
      return static_cast<T>(9);
    }
  }();
  // The 35 slots are 5 * 7, one per element of the whole array, each first set to the unwritten
  // value.
  std::vector<T> expected(35, unwritten);
  for (size_t r = 0; r < 3; ++r) {
    // For example, block[0] lands at (1 + 0) * 7 + 0 + 2 = 9, and block[11] at 3 * 7 + 3 + 2 = 26.
    for (size_t c = 0; c < 4; ++c) expected[(r + 1) * 7 + c + 2] = block[r * 4 + c];
  }
  // An empty start and an empty shape ask for the whole array.
  std::optional<NdArray<T>> whole = view.read_array<T>("a", {}, {});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, from<T>({5, 7}, expected));

  // A window reaching past the end is cut there; one starting past it is empty.
  std::optional<NdArray<T>> window = view.read_array<T>("a", {3, 5}, {9, 9});
  // Start (3, 5) with shape (9, 9) is cut to rows 3..4 and columns 5..6. That gives flat indices
  // 26, 27, 33 and 34. Only index 26 (block[11]) was written; the rest are the fill.
  EXPECT_EQ(*window, from<T>({2, 2}, {expected[26], expected[27], expected[33], expected[34]}));
  // Row 6 lies past the 5 rows, so that axis gets zero length. The column axis keeps its length of
  // 1.
  EXPECT_EQ(view.read_array<T>("a", {6, 0}, {1, 1})->shape(), (std::vector<size_t>{0, 1}));
}

// The array "a" is declared only in "first", and "b" in neither dataset. So each refused write
// names an array that its own dataset lacks.
TEST(DatasetDataTest, UndeclaredArrayWritesRefusedAndReadsNoneWithoutOpeningAFile) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = store::Zerlo::create(objects, "", config());
  DatasetView first = z.create_dataset("first");
  DatasetView second = z.create_dataset("second");
  first.define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt);
  const NdArray<int32_t> data = from<int32_t>({1}, {5});

  EXPECT_EQ(error_of([&] { second.write_array<int32_t>("a", {0}, data); }),
            std::make_pair(Kind::ArrayNotFound, std::string("array not found: a")));
  EXPECT_EQ(error_of([&] { first.write_array<int32_t>("b", {0}, data); }),
            std::make_pair(Kind::ArrayNotFound, std::string("array not found: b")));
  EXPECT_FALSE(second.read_array<int32_t>("a", {}, {}).has_value());
  EXPECT_FALSE(first.read_array<int32_t>("b", {}, {}).has_value());
  // Only the file made by the one define exists. The refused writes and the empty reads created
  // neither a "b" file nor anything else.
  EXPECT_EQ(paths(*objects), (Names{"a/data.tv", "zerlo.json"}));
  // The cache still holds just the file opened by define_array, so refusals and empty reads open
  // no file.
  EXPECT_EQ(z.cache()->opened_files().size(), 1u);

  // A view outliving its dataset declares nothing.
  z.delete_dataset("first");
  // Only the kind is checked here. The message is the same ArrayNotFound form as above.
  EXPECT_EQ(error_of([&] { first.write_array<int32_t>("a", {0}, data); }).first,
            Kind::ArrayNotFound);
  EXPECT_FALSE(first.read_array<int32_t>("a", {}, {}).has_value());
}

// Errors from the array file come back as Kind::ArrayFormat with the "tavrin error: " prefix. None
// of them alters the written values.
TEST(DatasetDataTest, ArrayFileRefusalsAreWrappedAndChangeNothing) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = store::Zerlo::create(objects, "", config());
  DatasetView view = z.create_dataset("ds");
  view.define_array<int32_t>("a", {"x"}, {10}, Shape{4}, std::nullopt);
  view.write_array<int32_t>("a", {0}, from<int32_t>({10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  struct Case {
    std::function<void()> write;
    std::string message;
  };
  // The cases, in order: a float64 block, an int64 block that also has rank 2, an offset of rank 2
  // on a 1-D array, a region [8, 11) past the extent of 10, and an offset whose end overflows
  // uint64.
  const Case cases[] = {
      {[&] { view.write_array<double>("a", {0}, from<double>({1}, {1.5})); },
       "tavrin error: dtype mismatch: expected Int32, got Float64"},
      {[&] { view.write_array<int64_t>("a", {0, 0}, from<int64_t>({1, 1}, {1})); },
       "tavrin error: dtype mismatch: expected Int32, got Int64"},
      {[&] { view.write_array<int32_t>("a", {0, 0}, from<int32_t>({1}, {1})); },
       "tavrin error: invalid footer: 'ds' has 1 dimensions but offset has 2 and data has 1"},
      {[&] { view.write_array<int32_t>("a", {8}, from<int32_t>({3}, {0, 0, 0})); },
       "tavrin error: invalid footer: write region [8, 11) exceeds array size 10 on axis 0"},
      {[&] {
         view.write_array<int32_t>("a", {UINT64_MAX}, from<int32_t>({3}, {0, 0, 0}));
       },
       "tavrin error: invalid footer: offset overflow on axis 0"},
  };
  // Each case must map to the same kind, with the file's message kept word for word after the
  // prefix.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.write), std::make_pair(Kind::ArrayFormat, c.message));
  }
  // After all five refusals, the data written at the start reads back unchanged.
  EXPECT_EQ(*view.read_array<int32_t>("a", {}, {}),
            from<int32_t>({10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // A zero-length block touches nothing and succeeds.
  view.write_array<int32_t>("a", {3}, from<int32_t>({0}, {}));
  // An empty block at offset 10, which equals the extent, is accepted. The empty region [10, 10)
  // does not count as exceeding the size.
  view.write_array<int32_t>("a", {10}, from<int32_t>({0}, {}));
}

// The declaration stays in the catalogue while its file object is removed. The read then has to
// reach the store for a file that is not there.
TEST(DatasetDataTest, ReadOfADeclaredArrayWithoutAFileCreatesNothing) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = store::Zerlo::create(objects, "", config());
  DatasetView view = z.create_dataset("ds");
  view.define_array<float>("a", {"x"}, {4}, std::nullopt, std::nullopt);
  // define_array had already created this file, so removing it leaves only the catalogue
  // declaration.
  objects->delete_object("a/data.tv");

  // A view on the same catalogue whose cache has not opened the file yet.
  StoreHandles handles = z.handles();
  // A new cache, built with nullptr, replaces the store's cache. The read below therefore has to
  // open the file itself and cannot reuse the handle that the define left open.
  handles.cache = std::make_shared<ArrayCache>(nullptr);
  DatasetView fresh("ds", handles);
  // The file names its entries by dataset, so the message says "ds" rather than the array name
  // "a".
  EXPECT_EQ(error_of([&] { fresh.read_array<float>("a", {}, {}); }),
            std::make_pair(Kind::ArrayFormat, std::string("tavrin error: array not found: ds")));
  // The failed open did not write an empty file in place of the missing one.
  EXPECT_EQ(paths(*objects), (Names{"zerlo.json"}));
}

TEST(DatasetDataTest, FailedReadBackLeavesTheArrayAsItWasAndARetryWrites) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = store::Zerlo::create(objects, "", config());
  DatasetView view = z.create_dataset("ds");
  // Chunks of 3 over 12 elements give four chunks: [0,3), [3,6), [6,9) and [9,12).
  view.define_array<int64_t>("a", {"x"}, {12}, Shape{3}, std::nullopt);
  std::vector<int64_t> first(12);
  for (size_t i = 0; i < 12; ++i) first[i] = static_cast<int64_t>(i);
  view.write_array<int64_t>("a", {0}, from<int64_t>({12}, first));
  // Flushing through the store's own cache commits the first write. The cold cache below can then
  // find the blocks only in the object store.
  z.cache()->get_or_insert(z.object_store(), "a", z.codec())->get()->write()->flush();

  // Read through a cache that has not seen the committed blocks: the write over chunks 0..3,
  // partly covering chunks 0 and 3, must read them back from the store.
  StoreHandles handles = z.handles();
  // This second cache is given a delta cache, so it differs from the store's own cache. Its file
  // handle starts with none of the committed blocks loaded.
  handles.cache = std::make_shared<ArrayCache>(
      std::make_shared<tavrin::delta::DeltaCache>(1 << 20, 1 << 20));
  DatasetView cold("ds", handles);
  // The handle is taken now so that, after the failure, the test can check that the file kept no
  // pending state.
  const array::FileHandle cold_file =
      handles.cache->get_or_insert(z.object_store(), "a", z.codec())->get();
  // Eight values at offset 2 fill [2,10). Only elements 2 of chunk 0 and 9 of chunk 3 are covered,
  // so elements 0, 1, 10 and 11 must come from the store.
  const NdArray<int64_t> block = from<int64_t>({8}, {-1, -2, -3, -4, -5, -6, -7, -8});
  // Every kind of object get fails while the hook is set. This forces the read-back of the partial
  // chunks to fail.
  objects->set_fault_hook([](os::MemoryStore::Op op, const std::string&) {
    if (op == os::MemoryStore::Op::GetRange || op == os::MemoryStore::Op::GetRanges ||
        op == os::MemoryStore::Op::Get) {
      throw os::Error::generic("injected");
    }
  });
  // The object-store failure reaches the caller as ArrayFormat, with the injected text still
  // inside the message.
  const auto [kind, message] = error_of([&] { cold.write_array<int64_t>("a", {2}, block); });
  EXPECT_EQ(kind, Kind::ArrayFormat) << message;
  EXPECT_NE(message.find("injected"), std::string::npos) << message;
  objects->set_fault_hook(nullptr);
  // A null pending pointer shows the failed write left nothing buffered. A later flush cannot
  // commit half a block.
  EXPECT_EQ(cold_file->read()->pending(), nullptr);

  EXPECT_EQ(*cold.read_array<int64_t>("a", {}, {}), from<int64_t>({12}, first));
  // With the hook cleared, the same write succeeds. Elements 0, 1, 10 and 11 keep 0, 1, 10 and 11
  // from the first write.
  cold.write_array<int64_t>("a", {2}, block);
  EXPECT_EQ(*cold.read_array<int64_t>("a", {}, {}),
            from<int64_t>({12}, {0, 1, -1, -2, -3, -4, -5, -6, -7, -8, 10, 11}));
}

TEST(DatasetDataTest, WritesOfOneArrayWaitForItsLockOthersDoNot) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = store::Zerlo::create(objects, "", config());
  DatasetView one = z.create_dataset("one");
  DatasetView two = z.create_dataset("two");
  // Both datasets declare "a" and "b". A name maps to one file, so "one" and "two" share
  // "a/data.tv" as two entries.
  for (DatasetView* v : {&one, &two}) {
    v->define_array<uint16_t>("a", {"x"}, {4}, std::nullopt, std::nullopt);
    v->define_array<uint16_t>("b", {"x"}, {4}, std::nullopt, std::nullopt);
  }
  const NdArray<uint16_t> data = from<uint16_t>({2}, {7, 8});

  std::atomic<bool> a_done = false;
  std::thread a_writer;
  {
    // Holding array a's lock as a writer would: b's write runs, a's waits.
    auto held = z.cache()->get_or_insert(z.object_store(), "a", z.codec())->get()->write();
    a_writer = std::thread([&] {
      // This write targets file "a" through dataset "two". It blocks on the held guard even though
      // the guard was not taken for "two".
      two.write_array<uint16_t>("a", {1}, data);
      a_done = true;
    });
    std::thread b_writer([&] { one.write_array<uint16_t>("b", {0}, data); });
    b_writer.join();
    // The fixed 50 ms wait gives a_writer time to finish if it were not blocked. The check that
    // follows shows it was still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(a_done.load());
  }
  a_writer.join();
  // No fill was given, so unwritten uint16 elements read as 0.
  EXPECT_EQ(*one.read_array<uint16_t>("b", {}, {}), from<uint16_t>({4}, {7, 8, 0, 0}));
  EXPECT_EQ(*two.read_array<uint16_t>("a", {}, {}), from<uint16_t>({4}, {0, 7, 8, 0}));

  // Two writers of one array from two datasets: both land.
  std::thread w1([&] { one.write_array<uint16_t>("a", {0}, data); });
  std::thread w2([&] { two.write_array<uint16_t>("a", {2}, data); });
  w1.join();
  w2.join();
  EXPECT_EQ(*one.read_array<uint16_t>("a", {}, {}), from<uint16_t>({4}, {7, 8, 0, 0}));
  // Offset 2 writes 7 and 8 over the 8 at index 2 and the 0 at index 3, both left from the earlier
  // write at offset 1. The result is {0, 7, 7, 8}.
  EXPECT_EQ(*two.read_array<uint16_t>("a", {}, {}), from<uint16_t>({4}, {0, 7, 7, 8}));
}

TEST(DatasetDataTest, SpansAndEvents) {
  std::string out = testing::stderr_of(
      [] {
        auto objects = std::make_shared<os::MemoryStore>();
        store::Zerlo z = store::Zerlo::create(objects, "", config());
        DatasetView view = z.create_dataset("ds");
        view.define_array<int16_t>("a", {"y", "x"}, {4, 4}, std::nullopt, std::nullopt);
        view.define_array<std::string>("s", {"x"}, {10}, std::nullopt, std::nullopt);
        view.write_array<int16_t>("a", {1, 0},
                                  from<int16_t>({3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
        view.write_array<std::string>("s", {0}, from<std::string>({10}, Names(10, "long text")));
        view.read_array<int16_t>("a", {0}, {2});
        view.read_array<int16_t>("missing", {}, {});
      },
      "zerlo::dataset::view=trace");
  // Timestamps and elapsed times differ between runs. Both are masked before the comparison.
  out = std::regex_replace(testing::without_timestamps(out), std::regex("elapsed_us=\\d+"),
                           "elapsed_us=N");
  // When no chunk shape is given, the defined chunk shape is the full shape. The int16 write of 12
  // elements logs 24 bytes. The ranged read logs at TRACE, and the read of an undeclared array
  // logs one DEBUG line instead.
  EXPECT_EQ(out,
            "DEBUG define_array{array=\"a\" dims=[\"y\", \"x\"] shape=[4, 4] chunk_shape=None "
            "dataset=ds dtype=Int16}: zerlo::dataset::view: defined array shape=[4, 4] "
            "chunk_shape=[4, 4]\n"
            "DEBUG define_array{array=\"s\" dims=[\"x\"] shape=[10] chunk_shape=None "
            "dataset=ds dtype=String}: zerlo::dataset::view: defined array shape=[10] "
            "chunk_shape=[10]\n"
            "DEBUG write_array{array=\"a\" start=[1, 0] dataset=ds elems=12}: "
            "zerlo::dataset::view: wrote chunk array=\"a\" start=[1, 0] shape=[3, 4] bytes=24 "
            "elapsed_us=N\n"
            "DEBUG write_array{array=\"s\" start=[0] dataset=ds elems=10}: "
            "zerlo::dataset::view: wrote chunk array=\"s\" start=[0] shape=[10] bytes=240 "
            "elapsed_us=N\n"
            "TRACE read_array{array=\"a\" start=[0] shape=[2] dataset=ds}: "
            "zerlo::dataset::view: reading array start=[0] shape=[2]\n"
            "DEBUG read_array{array=\"missing\" start=[] shape=[] dataset=ds}: "
            "zerlo::dataset::view: array not present in dataset\n");
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::dataset
