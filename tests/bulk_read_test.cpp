#include <gtest/gtest.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dataset_test_support.hpp"
#include "stderr_capture.hpp"
#include "tavrin/nd_array.hpp"
#include "tavrin/object_store/error.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "tavrin/timestamp.hpp"
#include "zerlo/array/array_file.hpp"
#include "zerlo/error.hpp"
#include "zerlo/logging.hpp"
#include "zerlo/meta/persist.hpp"
#include "zerlo/runtime.hpp"
#include "zerlo/store.hpp"
#include "zerlo/store/read_permits.hpp"
#include "zerlo/store/stacked_array.hpp"
#include "zerlo/sync/blocking_entry.hpp"

namespace zerlo::store {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using error::Error;
using tavrin::NdArray;
using tavrin::NdView;
using tavrin::TimestampNs;
using testing::error_of;
using Kind = Error::Kind;
using Names = std::vector<std::string>;
using Sizes = std::vector<size_t>;
using Op = os::MemoryStore::Op;

StoreConfig config() {
  return StoreConfig{TypeMismatchPolicy::Warn, MetaFormat::Json, Codec::Zstd,
                     Codec::Uncompressed, Codec::Zstd};
}

template <class T>
T value(size_t dataset, size_t i) {
  const size_t v = dataset * 10 + i + 1;
  if constexpr (std::is_same_v<T, TimestampNs>) {
    return TimestampNs{static_cast<int64_t>(v) * 1'000'000'007};
  } else {
    return static_cast<T>(v);
  }
}

// The 2x3 values of dataset number `dataset`.
template <class T>
NdArray<T> block(size_t dataset, Sizes shape = {2, 3}) {
  size_t n = 1;
  for (size_t e : shape) n *= e;
  std::vector<T> values;
  for (size_t i = 0; i < n; ++i) values.push_back(value<T>(dataset, i));
  return NdArray<T>::from_vector(std::move(shape), std::move(values));
}

template <class T>
void define_and_write(Zerlo& z, const std::string& name, size_t number, Sizes shape = {2, 3}) {
  dataset::DatasetView view = z.create_dataset(name);
  const std::vector<uint64_t> extents(shape.begin(), shape.end());
  std::vector<std::string> dims;
  for (size_t d = 0; d < shape.size(); ++d) dims.push_back("d" + std::to_string(d));
  view.define_array<T>("x", dims, extents, std::nullopt, std::nullopt);
  view.write_array<T>("x", std::vector<uint64_t>(shape.size(), 0), block<T>(number, shape));
}

// Commits every open array file and saves the catalogue, as a flush does, then opens a new
// store object on the same objects: its block cache has seen nothing.
Zerlo persisted(Zerlo& z, const std::shared_ptr<os::MemoryStore>& objects) {
  for (const array::FileHandle& file : z.all_initialized_files()) {
    auto guard = file->write();
    guard->flush();
    z.catalogue()->with([&](meta::StoreMeta& m) {
      m.record_committed_sidecar(array::array_name_of(guard->location().base_path),
                                 guard->highest_sidecar());
    });
  }
  const meta::StoreMeta copy = z.catalogue()->with([](meta::StoreMeta& m) { return m; });
  meta::persist::save_meta(*objects, copy, z.meta_compression(), z.meta_format());
  return Zerlo::open_with_config(objects, "", config());
}

// A store of `n` datasets "d0".. each declaring "x" (2x3 of T, values of its number), each
// dataset's chunk committed in a sidecar of its own, opened anew.
template <class T>
Zerlo sidecar_per_dataset(const std::shared_ptr<os::MemoryStore>& objects, size_t n) {
  Zerlo z = Zerlo::create(objects, "", config());
  for (size_t i = 0; i < n; ++i) {
    define_and_write<T>(z, "d" + std::to_string(i), i);
    testing::file_of(z, "x")->write()->flush();
  }
  return persisted(z, objects);
}

// The elements a bulk read of every name's whole array gives, stacked or listed, in order.
template <class T>
std::vector<T> read_flat(const Zerlo& z, bool stacked, const Names& names) {
  std::vector<T> got;
  if (stacked) {
    const StackedArray<T> s = z.read_array_across_stacked<T>("x", names, {}, {});
    got.assign(s.values().begin(), s.values().end());
  } else {
    for (const auto& entry : z.read_array_across<T>("x", names, {}, {})) {
      got.insert(got.end(), entry->begin(), entry->end());
    }
  }
  return got;
}

template <class T>
class BulkReadTyped : public ::testing::Test {};

using ElementTypes = ::testing::Types<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                                      int64_t, uint64_t, float, double, TimestampNs>;
TYPED_TEST_SUITE(BulkReadTyped, ElementTypes);

// Gaps where a name is unknown, deleted or lacks the array; a name listed twice read twice.
TYPED_TEST(BulkReadTyped, ListAndStackedInListOrder) {
  using T = TypeParam;
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(objects, "", config());
  define_and_write<T>(z, "a", 1);
  z.create_dataset("b");
  define_and_write<T>(z, "c", 2);
  define_and_write<T>(z, "gone", 3);
  z.delete_dataset("gone");

  const Names names = {"a", "b", "unknown", "c", "gone", "a"};
  const auto list = z.read_array_across<T>("x", names, {}, {});
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0], block<T>(1));
  EXPECT_FALSE(list[1] || list[2] || list[4]);
  EXPECT_EQ(list[3], block<T>(2));
  EXPECT_EQ(list[5], block<T>(1));

  const Names rows = {"c", "a", "c"};
  const StackedArray<T> stacked = z.read_array_across_stacked<T>("x", rows, {0, 1}, {2, 9});
  EXPECT_EQ(stacked.shape(), (Sizes{3, 2, 2}));
  const std::vector<T> got(stacked.values().begin(), stacked.values().end());
  std::vector<T> expected;
  for (size_t d : {2, 1, 2}) {
    for (size_t i : {1, 2, 4, 5}) expected.push_back(value<T>(d, i));
  }
  EXPECT_EQ(got, expected);

  // Committed and read anew through a cold cache: the same.
  Zerlo cold = persisted(z, objects);
  EXPECT_EQ(cold.read_array_across<T>("x", names, {}, {}), list);
  const StackedArray<T> again = cold.read_array_across_stacked<T>("x", rows, {0, 1}, {2, 9});
  EXPECT_EQ(std::vector<T>(again.values().begin(), again.values().end()), expected);
}

TEST(BulkReadTest, RefusalsBeforeAnyRead) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(objects, "", config());
  for (const char* name : {"d1", "d2", "d3", "d4", "d5"}) define_and_write<int32_t>(z, name, 0);
  z.create_dataset("other").define_array<int32_t>("y", {"i"}, {2}, std::nullopt, std::nullopt);
  z.delete_dataset("d3");
  z.open_dataset("d5").delete_array("x");

  struct Case {
    bool stacked;
    Names names;
    std::string message;
  };
  const Case cases[] = {
      {false, {}, "array not found: x"},
      {false, {"other", "d3", "unknown", "d5"}, "array not found: x"},
      {true, {}, "array not found: x"},
      {true, {"d1", "d2", "d3", "d4", "d5"}, "array not found: x (in dataset d3)"},
      {true, {"d1", "d2", "d4", "d5", "d3"}, "array not found: x (in dataset d5)"},
  };
  for (const Case& c : cases) {
    const auto [kind, message] = error_of([&] {
      if (c.stacked) {
        z.read_array_across_stacked<int32_t>("x", c.names, {}, {});
      } else {
        z.read_array_across<int32_t>("x", c.names, {}, {});
      }
    });
    EXPECT_EQ(kind, Kind::ArrayNotFound) << message;
    EXPECT_EQ(message, c.message);
  }
}

TEST(BulkReadTest, ReadsNeverCreateTheArraysFile) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(objects, "", config());
  z.create_dataset("a").define_array<int32_t>("x", {"i"}, {2}, std::nullopt, std::nullopt);
  z.create_dataset("b").define_array<int32_t>("x", {"i"}, {2}, std::nullopt, std::nullopt);
  Zerlo reopened = persisted(z, objects);
  objects->delete_object("x/data.tv");
  const std::vector<std::string> before = testing::paths(*objects);
  for (bool stacked : {false, true}) {
    const auto [kind, message] = error_of([&] {
      if (stacked) {
        reopened.read_array_across_stacked<int32_t>("x", Names{"b", "a"}, {}, {});
      } else {
        reopened.read_array_across<int32_t>("x", Names{"none", "b", "a"}, {}, {});
      }
    });
    EXPECT_EQ(kind, Kind::ArrayFormat);
    EXPECT_EQ(message, "tavrin error: array not found: b");
  }
  EXPECT_EQ(testing::paths(*objects), before);
}

// The element type is that of the first listed dataset declaring the array.
TEST(BulkReadTest, ElementTypeOfTheListedDatasets) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(objects, "", config());
  define_and_write<int32_t>(z, "a", 1);
  define_and_write<int64_t>(z, "b", 2);
  define_and_write<int64_t>(z, "c", 3);
  EXPECT_EQ(z.array_dtype("x"), tavrin::DType(tavrin::DType::Kind::Int32));
  EXPECT_EQ(z.bulk_read_dtype("x", Names{"none", "b", "c"}),
            tavrin::DType(tavrin::DType::Kind::Int64));
  EXPECT_EQ(z.bulk_read_dtype("x", Names{"none"}), tavrin::DType(tavrin::DType::Kind::Int32));
  EXPECT_EQ(z.bulk_read_dtype("y", Names{"a"}), std::nullopt);
  const auto list = z.read_array_across<int64_t>("x", Names{"b", "c"}, {}, {});
  EXPECT_EQ(list[1], block<int64_t>(3));

  // A listed dataset storing another type fails the whole call, told from the call's side:
  // the first declaring dataset's type was expected, the other one found.
  for (bool stacked : {false, true}) {
    const auto [kind, message] = error_of([&] {
      if (stacked) {
        z.read_array_across_stacked<int64_t>("x", Names{"b", "a", "c"}, {}, {});
      } else {
        z.read_array_across<int64_t>("x", Names{"b", "a", "c"}, {}, {});
      }
    });
    EXPECT_EQ(kind, Kind::ArrayFormat);
    EXPECT_EQ(message, "tavrin error: dtype mismatch: expected Int64, got Int32");
  }
}

// The list form adds up its windows before it reads: a sum no allocation can give, or more
// than the machine's memory, is refused with the "too large to allocate" kind of error.
TEST(BulkReadTest, WindowsMemoryCannotHoldAreRefusedBeforeReading) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(objects, "", config());
  Names names;
  for (int k = 0; k < 3; ++k) {
    names.push_back("d" + std::to_string(k));
    z.create_dataset(names.back())
        .define_array<double>("x", {"y", "x"}, {4294967295, 4294967295}, std::nullopt,
                              std::nullopt);
  }
  struct Case {
    std::vector<uint64_t> start;
    std::vector<uint64_t> shape;
    std::string message;
  };
  const Case cases[] = {
      {{},
       {},
       "tavrin error: I/O error: the windows of 3 datasets of array \"x\" are too large to "
       "allocate"},
      // 3 windows of 2^32 - 1 by 2^18 doubles: 27 PB, within one allocation's reach.
      {{0, 0},
       {4294967295, 262144},
       "tavrin error: I/O error: the windows of 3 datasets of array \"x\" hold "
       "27021597757931520 bytes, more than the "},
  };
  for (const Case& c : cases) {
    try {
      z.read_array_across<double>("x", names, c.start, c.shape);
      ADD_FAILURE() << "read " << c.message;
    } catch (const Error& e) {
      ASSERT_EQ(e.kind(), Kind::ArrayFormat);
      ASSERT_NE(e.array_format_error(), nullptr);
      EXPECT_EQ(e.array_format_error()->os_errno(), ENOMEM);
      EXPECT_EQ(e.message().substr(0, c.message.size()), c.message);
    }
  }
  // A window past the arrays' ends is cut before it is counted.
  const auto small = z.read_array_across<double>("x", names, {4294967293, 4294967294}, {9, 9});
  ASSERT_EQ(small.size(), 3u);
  EXPECT_EQ(small[0]->shape(), (std::vector<size_t>{2, 1}));
}

// Every row must have the first row's shape: one of the same element count is not
// reinterpreted in it.
TEST(BulkReadTest, StackedRowsOfAnotherShapeAreRefused) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(objects, "", config());
  define_and_write<float>(z, "a", 1, {3, 2});
  define_and_write<float>(z, "b", 2, {2, 3});
  define_and_write<float>(z, "c", 3, {3, 3});
  struct Case {
    Names names;
    std::string message;
  };
  const Case cases[] = {
      {{"a", "b"}, "internal error: per-dataset read of b returned shape [2, 3] where the "
                   "first dataset's is [3, 2]"},
      {{"a", "a", "c"}, "internal error: per-dataset read of c returned shape [3, 3] where the "
                        "first dataset's is [3, 2]"},
  };
  for (const Case& c : cases) {
    const auto [kind, message] =
        error_of([&] { z.read_array_across_stacked<float>("x", c.names, {}, {}); });
    EXPECT_EQ(kind, Kind::Internal);
    EXPECT_EQ(message, c.message);
  }
  // A window cut to the same shape in each is stacked.
  const StackedArray<float> cut = z.read_array_across_stacked<float>("x", Names{"a", "b", "c"},
                                                                     {0, 0}, {2, 2});
  EXPECT_EQ(cut.shape(), (Sizes{3, 2, 2}));
  EXPECT_EQ(std::vector<float>(cut.values().begin(), cut.values().end()),
            (std::vector<float>{11, 12, 13, 14, 21, 22, 24, 25, 31, 32, 34, 35}));
  // The list form keeps each dataset's own shape.
  const auto list = z.read_array_across<float>("x", Names{"a", "b"}, {}, {});
  EXPECT_EQ(list[0]->shape(), (Sizes{3, 2}));
  EXPECT_EQ(list[1]->shape(), (Sizes{2, 3}));
}

TEST(BulkReadTest, EmptyWindowsAndRankZero) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(objects, "", config());
  define_and_write<uint16_t>(z, "a", 1);
  define_and_write<uint16_t>(z, "b", 2);
  const StackedArray<uint16_t> past = z.read_array_across_stacked<uint16_t>(
      "x", Names{"a", "b"}, {5, 1}, {1, 1});
  EXPECT_EQ(past.shape(), (Sizes{2, 0, 1}));
  EXPECT_EQ(past.size(), 0u);
  const auto list = z.read_array_across<uint16_t>("x", Names{"b"}, {1, 2}, {4, 4});
  EXPECT_EQ(list[0], NdArray<uint16_t>::from_vector({1, 1}, {26}));

  define_and_write<uint16_t>(z, "s", 7, {});
  define_and_write<uint16_t>(z, "t", 8, {});
  const StackedArray<uint16_t> scalars =
      z.read_array_across_stacked<uint16_t>("x", Names{"t", "s", "t"}, {}, {});
  EXPECT_EQ(scalars.shape(), (Sizes{3}));
  EXPECT_EQ(std::vector<uint16_t>(scalars.values().begin(), scalars.values().end()),
            (std::vector<uint16_t>{81, 71, 81}));
}

// Counts the data requests the read tasks (on the pool's workers) have in flight at once,
// each held for a moment; those of the calling thread pass.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void install(os::MemoryStore& objects) {
    objects.set_fault_hook([this](Op op, const std::string& path) {
      if (op != Op::GetRange || path.find("data.") == std::string::npos) return;
      if (!runtime::on_worker_thread()) return;
      const int n = ++now;
      for (int seen = most.load(); n > seen && !most.compare_exchange_weak(seen, n);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      --now;
    });
  }
};

TEST(BulkReadTest, NeverMoreReadsAtOnceThanPermits) {
  auto objects = std::make_shared<os::MemoryStore>();
  sidecar_per_dataset<int32_t>(objects, 12);
  Names names;
  for (size_t i = 12; i-- > 0;) names.push_back("d" + std::to_string(i));
  std::vector<int32_t> expected;
  for (size_t i = 12; i-- > 0;) {
    for (size_t j = 0; j < 6; ++j) expected.push_back(value<int32_t>(i, j));
  }
  for (size_t permits : {1, 2, 4}) {
    SCOPED_TRACE(permits);
    ReadPermitsOverride override(permits);
    EXPECT_EQ(read_permits(), permits);
    for (bool stacked : {false, true}) {
      Zerlo cold = Zerlo::open_with_config(objects, "", config());
      testing::file_of(cold, "x");  // the open's own requests are not counted
      InFlight in_flight;
      in_flight.install(*objects);
      const std::vector<int32_t> got = read_flat<int32_t>(cold, stacked, names);
      objects->set_fault_hook(nullptr);
      EXPECT_EQ(got, expected);
      EXPECT_LE(in_flight.most.load(), static_cast<int>(permits));
    }
  }
  EXPECT_EQ(read_permits(), runtime::logical_cpus());
}

// A failure injected at every request of a cold read, with the blocks kept in the cache or
// not: the call fails with the store's error once all its tasks have stopped (the file's
// write lock is free at once), or succeeds where the failed request only loaded a block
// ahead; the next call reads everything.
TEST(BulkReadTest, FailureAtEveryRequestReleasesEverything) {
  auto objects = std::make_shared<os::MemoryStore>();
  sidecar_per_dataset<double>(objects, 6);
  const Names names = {"d0", "d1", "d2", "d3", "d4", "d5"};
  ReadPermitsOverride override(2);
  for (const auto& [stacked, keep_none] :
       {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(::testing::Message() << "stacked " << stacked << ", keep none " << keep_none);
    std::optional<KeepNoBlocksOverride> no_blocks_kept;
    if (keep_none) no_blocks_kept.emplace();
    const auto read = [&](Zerlo& z) { return read_flat<double>(z, stacked, names); };
    Zerlo clean = Zerlo::open_with_config(objects, "", config());
    objects->reset_counts();
    const std::vector<double> expected = read(clean);
    const uint64_t requests = objects->total_count();
    ASSERT_GT(requests, 6u);
    uint64_t failed = 0;
    for (uint64_t k = 1; k <= requests; ++k) {
      SCOPED_TRACE(k);
      Zerlo z = Zerlo::open_with_config(objects, "", config());
      std::atomic<uint64_t> seen{0};
      objects->set_fault_hook([&](Op, const std::string& path) {
        if (++seen == k) throw os::Error::generic("injected at " + path);
      });
      std::vector<double> got;
      const auto [kind, message] = error_of([&] { got = read(z); });
      objects->set_fault_hook(nullptr);
      if (message == "<no error>") {
        EXPECT_EQ(got, expected);
      } else {
        ++failed;
        EXPECT_TRUE(kind == Kind::ArrayFormat || kind == Kind::ObjectStore) << message;
        EXPECT_NE(message.find("injected at"), std::string::npos) << message;
      }
      if (array::FileHandle file = z.cache()->get_or_insert(objects, "x", z.codec())->opened()) {
        auto locked = std::async(std::launch::async, [&] { auto guard = file->write(); });
        EXPECT_EQ(locked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      }
      EXPECT_EQ(read(z), expected);
    }
    EXPECT_GE(failed, 6u);  // the opening's requests and at least the tasks' own
  }
}

// Datasets of one uint16 array of kRows rows of kRowLength elements, one row per chunk (2 MiB):
// four chunks to a stored block of 8 MiB, so every dataset's rows lie in two blocks and
// neighbouring datasets share blocks.
constexpr uint64_t kRows = 5;
constexpr uint64_t kRowLength = uint64_t{1} << 20;

uint16_t spread(size_t seed, uint64_t row, uint64_t col) {
  return static_cast<uint16_t>(seed * 7919 + row * 131 + col * 3);
}

void write_rows(Zerlo& z, const std::string& name, size_t seed, bool define) {
  dataset::DatasetView view = define ? z.create_dataset(name) : z.open_dataset(name);
  if (define) {
    view.define_array<uint16_t>("x", {"r", "c"}, {kRows, kRowLength},
                                std::vector<uint64_t>{1, kRowLength}, std::nullopt);
  }
  for (uint64_t r = 0; r < kRows; ++r) {
    std::vector<uint16_t> row(kRowLength);
    for (uint64_t c = 0; c < kRowLength; ++c) row[c] = spread(seed, r, c);
    view.write_array<uint16_t>("x", {r, 0},
                               NdArray<uint16_t>::from_vector({1, kRowLength}, std::move(row)));
  }
}

// The window [start, start + shape) of dataset `seed`'s rows, row `rewritten` (when below
// kRows) holding the values of seed + 100.
std::vector<uint16_t> rows_window(size_t seed, const std::vector<uint64_t>& start,
                                  const std::vector<uint64_t>& shape, uint64_t rewritten) {
  std::vector<uint16_t> out;
  for (uint64_t r = start[0]; r < std::min(kRows, start[0] + shape[0]); ++r) {
    for (uint64_t c = start[1]; c < std::min(kRowLength, start[1] + shape[1]); ++c) {
      out.push_back(spread(r == rewritten ? seed + 100 : seed, r, c));
    }
  }
  return out;
}

// Reads grouped by block give exactly what each dataset holds: windows across several blocks
// and blocks shared by several datasets, committed and pending, chunks of the block being
// filled, a dataset whose rows lie in both; with the blocks kept in the cache and not, with
// one permit and several; and no thread but the caller and the pool's workers loads data.
TEST(BulkReadTest, ReadsGroupedByBlockAreExact) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo first = Zerlo::create(objects, "", config());
  for (size_t i = 0; i < 5; ++i) write_rows(first, "c" + std::to_string(i), i, true);
  Zerlo z = persisted(first, objects);
  for (size_t i = 5; i < 8; ++i) write_rows(z, "p" + std::to_string(i), i, true);
  {
    // Row 1 of c1 rewritten: pending, the other rows committed.
    std::vector<uint16_t> row(kRowLength);
    for (uint64_t c = 0; c < kRowLength; ++c) row[c] = spread(101, 1, c);
    z.open_dataset("c1").write_array<uint16_t>(
        "x", {1, 0}, NdArray<uint16_t>::from_vector({1, kRowLength}, std::move(row)));
  }
  const Names names = {"p6", "c3", "c1", "p7", "c0", "c4", "p5", "c2", "c3"};
  const auto seed_of = [](const std::string& name) { return size_t(name[1] - '0'); };
  const std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> windows = {
      {{0, kRowLength - 5}, {5, 8}}, {{1, 7}, {3, 5}}};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  objects->set_fault_hook([&](Op, const std::string&) {
    if (std::this_thread::get_id() != caller && !runtime::on_worker_thread()) ++elsewhere;
  });
  // Not kept first, while the cache holds none of the blocks.
  for (bool keep_none : {true, false}) {
    std::optional<KeepNoBlocksOverride> no_blocks_kept;
    if (keep_none) no_blocks_kept.emplace();
    for (size_t permits : {1, 4}) {
      ReadPermitsOverride override(permits);
      for (const auto& [start, shape] : windows) {
        SCOPED_TRACE(::testing::Message() << "keep none " << keep_none << ", permits " << permits
                                          << ", start " << start[1]);
        std::vector<uint16_t> expected;
        for (const std::string& name : names) {
          const std::vector<uint16_t> one =
              rows_window(seed_of(name), start, shape, name == "c1" ? 1 : kRows);
          expected.insert(expected.end(), one.begin(), one.end());
        }
        const StackedArray<uint16_t> stacked =
            z.read_array_across_stacked<uint16_t>("x", names, start, shape);
        EXPECT_TRUE(std::equal(stacked.values().begin(), stacked.values().end(),
                               expected.begin(), expected.end()));
        Names listed = names;
        listed.insert(listed.begin() + 2, "nobody");
        const auto list = z.read_array_across<uint16_t>("x", listed, start, shape);
        ASSERT_EQ(list.size(), listed.size());
        EXPECT_FALSE(list[2].has_value());
        std::vector<uint16_t> flat;
        for (const auto& entry : list) {
          if (entry) flat.insert(flat.end(), entry->begin(), entry->end());
        }
        EXPECT_EQ(flat, expected);
      }
    }
  }
  objects->set_fault_hook(nullptr);
  EXPECT_EQ(elsewhere.load(), 0);
  // The blocks not kept went through the pool, and every buffer is back.
  tavrin::delta::BlockBufferPool& pool = testing::file_of(z, "x")->read()->cache()->buffers();
  EXPECT_GT(pool.buffers(), 0u);
  EXPECT_EQ(pool.idle(), pool.buffers());
}

// An exception out of a task's read that is no array-file error breaks the task off.
TEST(BulkReadTest, TaskThatBreaksOffIsAnInternalError) {
  auto objects = std::make_shared<os::MemoryStore>();
  sidecar_per_dataset<int8_t>(objects, 3);
  Zerlo z = Zerlo::open_with_config(objects, "", config());
  testing::file_of(z, "x");
  objects->set_fault_hook([](Op op, const std::string& path) {
    if (op == Op::GetRange && path == "x/data.3.tv") throw 42;
  });
  const auto [kind, message] =
      error_of([&] { z.read_array_across<int8_t>("x", Names{"d0", "d1", "d2"}, {}, {}); });
  objects->set_fault_hook(nullptr);
  EXPECT_EQ(kind, Kind::Internal);
  EXPECT_EQ(message, "internal error: read task failed: task 2 panicked");
  EXPECT_EQ(z.read_array_across<int8_t>("x", Names{"d2"}, {}, {})[0], block<int8_t>(2));
}

// A writer of the file (as a flush takes it) is served while readers keep coming.
TEST(BulkReadTest, WriterIsServedDuringAStreamOfBulkReads) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(objects, "", config());
  Names names;
  for (size_t i = 0; i < 16; ++i) {
    names.push_back("d" + std::to_string(i));
    define_and_write<int64_t>(z, names.back(), i);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        z.read_array_across_stacked<int64_t>("x", names, {}, {});
        ++reads;
      }
    });
  }
  while (reads < 8) std::this_thread::yield();
  const array::FileHandle file = testing::file_of(z, "x");
  auto written = std::async(std::launch::async, [&] {
    auto guard = file->write();
    guard->flush();
  });
  EXPECT_EQ(written.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  stop = true;
  for (std::thread& t : readers) t.join();
}

TEST(BulkReadTest, RefusedOnAWorkerOfThePool) {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(objects, "", config());
  define_and_write<int32_t>(z, "a", 1);
  const std::string refusal = runtime::spawn([&]() -> std::string {
                                try {
                                  z.read_array_across_stacked<int32_t>("x", Names{"a"}, {}, {});
                                } catch (const sync::NestedBlockingCall& e) {
                                  return e.what();
                                }
                                return "<not refused>";
                              }).get();
  EXPECT_EQ(refusal,
            "Cannot start a runtime from within a runtime. This happens because a function (like "
            "`block_on`) attempted to block the current thread while the thread is being used to "
            "drive asynchronous tasks.");
  // A bulk read inside a blocking entry runs; another entry inside it is refused.
  const auto list = sync::block_on([&] {
    EXPECT_THROW(sync::block_on([] { return 0; }), sync::NestedBlockingCall);
    return z.read_array_across<int32_t>("x", Names{"a"}, {}, {});
  });
  EXPECT_EQ(list[0], block<int32_t>(1));
}

TEST(BulkReadTest, Spans) {
  auto objects = std::make_shared<os::MemoryStore>();
  {
    Zerlo z = Zerlo::create(objects, "", config());
    define_and_write<int16_t>(z, "a", 1);
    persisted(z, objects);
  }
  const std::string out = testing::without_timestamps(testing::stderr_of(
      [&] {
        Zerlo z = Zerlo::open_with_config(objects, "", config());
        z.read_array_across<int16_t>("x", Names{"a", "b"}, {0, 1}, {1, 2});
        Zerlo again = Zerlo::open_with_config(objects, "", config());
        again.read_array_across_stacked<int16_t>("x", Names{"a"}, {}, {});
      },
      "zerlo::store::bulk_read=info,zerlo::array=debug"));
  EXPECT_EQ(out,
            "DEBUG read_array_across{start=[0, 1] shape=[1, 2] array=x n=2}: zerlo::array: "
            "opening existing array file (read-only) array=\"x\" codec=Zstd\n"
            "DEBUG read_array_across_stacked{start=[] shape=[] array=x n=1}: zerlo::array: "
            "opening existing array file (read-only) array=\"x\" codec=Zstd\n");
}

// --- The row copy ---

TEST(WriteRowTest, LayoutAndCountTable) {
  const std::vector<int32_t> source = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    Sizes shape;
    Sizes strides;
    uint64_t row_length;
    std::string outcome;  // "copied" or the error message
  };
  const std::string non_contiguous =
      "internal error: per-dataset read returned non-contiguous array";
  const Case cases[] = {
      {{}, {}, 1, "copied"},
      {{0, 4}, {9, 2}, 0, "copied"},
      {{0, 4}, {4, 1}, 3, "internal error: per-dataset read returned 0 elements where a row "
                          "holds 3"},
      {{2, 3}, {3, 1}, 6, "copied"},
      {{2, 3}, {1, 2}, 6, non_contiguous},
      {{1, 3}, {7, 1}, 3, "copied"},
      {{3, 1}, {1, 5}, 3, "copied"},
      {{2, 1, 3}, {3, 0, 1}, 6, "copied"},
      {{3, 2}, {2, 1}, 6, "copied"},
      {{6}, {1}, 6, "copied"},
      {{2, 3}, {1, 2}, 4, non_contiguous},
      {{2, 2}, {2, 1}, 6, "internal error: per-dataset read returned 4 elements where a row "
                          "holds 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("shape {} strides {}", c.shape, c.strides));
    std::vector<int32_t> buffer(3 * std::max<uint64_t>(c.row_length, 1), -1);
    const NdView<const int32_t> row(source.data(), c.shape, c.strides);
    std::string outcome = "copied";
    try {
      write_row<int32_t>(buffer, 1, c.row_length, row);
    } catch (const Error& e) {
      outcome = e.message();
    }
    EXPECT_EQ(outcome, c.outcome);
    std::vector<int32_t> expected(buffer.size(), -1);
    if (outcome == "copied") {
      std::copy_n(source.begin(), c.row_length, expected.begin() + c.row_length);
    }
    EXPECT_EQ(buffer, expected);
  }
  std::vector<int32_t> small(4);
  EXPECT_THROW(write_row<int32_t>(small, 2, 2, NdView<const int32_t>(source.data(), {2}, {1})),
               std::out_of_range);
}

TEST(WriteRowTest, StackedArrayTooLargeForOneAllocation) {
  try {
    StackedArray<uint64_t> huge(Sizes{size_t{1} << 32, size_t{1} << 29});
    FAIL() << "allocated";
  } catch (const tavrin::error::Error& e) {
    EXPECT_STREQ(e.what(),
                 "I/O error: cannot allocate 2^64 bytes or more for a slice of shape "
                 "[4294967296, 536870912]");
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store
