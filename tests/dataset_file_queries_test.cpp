/*
 * Tests how a dataset view answers fill-value and statistics queries for its arrays. Each array
 * has one file, and that file holds one entry per dataset that declares the array. The local
 * helper writes and flushes an entry through the store's own file handle, bypassing the view, so
 * the statistics exist before the view is asked. The cases check four things: names the dataset
 * does not declare cost no storage request, entries of different datasets stay apart, an entry
 * removed from its file is handled, and a failed storage request is reported the same way by each
 * query.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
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
using meta::StoreMeta;
using tavrin::FillValue;
using Kind = error::Error::Kind;
using Names = std::vector<std::string>;
using testing::error_of;
using testing::file_of;
using testing::new_store;
using testing::paths;

// Writes `values` as chunk 0 of the dataset's entry of `array` and flushes the file, which
// computes its statistics.
void write_and_flush(store::Zerlo& z, const std::string& array, const std::string& dataset,
                     const std::vector<int32_t>& values) {
  // The guard lives until the function returns, so the chunk write and the flush run on the same
  // guard.
  auto guard = file_of(z, array)->write();
  // Chunk {0} holds the whole array, because the callers define it with shape {2} and no chunk
  // length and pass two values.
  guard->write_chunk_raw(dataset, {0}, tavrin::array::ArrayElement<int32_t>::encode_chunk(values));
  guard->flush();
}

TEST(DatasetFileQueriesTest, UndeclaredArraysAnswerNoneWithoutTouchingAFile) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  DatasetView other = z.create_dataset("o");
  other.define_array<int32_t>("theirs", {"x"}, {2}, std::nullopt, FillValue{int64_t{1}});
  view.define_array<int32_t>("gone", {"x"}, {2}, std::nullopt, FillValue{int64_t{1}});
  view.delete_array("gone");
  // Counts are reset after the setup, so the total checked below covers only the queries in the
  // loop.
  objects->reset_counts();
  // The names are, in turn, a reserved name, an array of another dataset, an array deleted from
  // this dataset, and a name never declared.
  for (const char* array : {"_global", "theirs", "gone", "never"}) {
    EXPECT_FALSE(view.array_stats(array).has_value()) << array;
    EXPECT_EQ(view.array_fill_value(array), std::nullopt) << array;
  }
  // Zero requests of any kind: none of the eight queries reached the object store.
  EXPECT_EQ(objects->total_count(), 0u);
}

TEST(DatasetFileQueriesTest, FillValuesAndStatisticsOfEachDatasetsEntry) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView a = z.create_dataset("a");
  DatasetView b = z.create_dataset("b");
  a.define_array<int32_t>("t", {"x"}, {2}, std::nullopt, FillValue{int64_t{-1}});
  // Dataset b declares the same array name without a fill, so its entry answers None while a's
  // entry answers -1.
  b.define_array<int32_t>("t", {"x"}, {2}, std::nullopt, std::nullopt);
  EXPECT_EQ(a.array_fill_value("t"), (FillValue{int64_t{-1}}));
  EXPECT_EQ(b.array_fill_value("t"), std::nullopt);
  // A declared array whose entry was never flushed has no statistics yet.
  EXPECT_FALSE(a.array_stats("t").has_value());

  // Only a's entry is written, so b's entry in the same file stays without statistics.
  write_and_flush(z, "t", "a", {5, 7});
  const std::optional<tavrin::ArrayStats> stats = a.array_stats("t");
  ASSERT_TRUE(stats.has_value());
  // The statistics are named after the dataset, which is the entry's name within the array's file.
  EXPECT_EQ(stats->name, "a");
  EXPECT_EQ(stats->row_count, 2u);
  EXPECT_EQ(stats->null_count, 0u);
  EXPECT_EQ(std::get<int64_t>(stats->min->value), 5);
  EXPECT_EQ(std::get<int64_t>(stats->max->value), 7);
  EXPECT_FALSE(b.array_stats("t").has_value());
}

TEST(DatasetFileQueriesTest, AnEntryTheFileNoLongerHolds) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  view.define_array<int32_t>("t", {"x"}, {2}, std::nullopt, FillValue{int64_t{3}});
  write_and_flush(z, "t", "d", {1, 2});
  // The entry is removed from the file directly, while the catalogue still declares "t" for
  // dataset d.
  file_of(z, "t")->write()->delete_array("d");
  // The fill query turns the missing entry into an ArrayFormat error, yet the statistics query
  // below answers None.
  EXPECT_EQ(error_of([&] { view.array_fill_value("t"); }),
            std::pair(Kind::ArrayFormat, std::string("tavrin error: array not found: d")));
  EXPECT_FALSE(view.array_stats("t").has_value());
}

// The statistics of an array whose file this object cannot open are refused as its fill and
// its values are: never None, which says that nothing of the array was flushed.
TEST(DatasetFileQueriesTest, AFailingStoreIsTheSameErrorForTheFillTheValuesAndTheStatistics) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  view.define_array<int32_t>("t", {"x"}, {2}, std::nullopt, std::nullopt);
  write_and_flush(z, "t", "d", {4, 6});
  // The store flush persists the catalogue so that the reopened object finds dataset d.
  z.flush();
  // A fresh store object on the same objects must open the file from storage, which is what the
  // injected Head failures hit.
  store::Zerlo second = testing::reopen(objects);
  DatasetView again = second.open_dataset("d");
  const std::pair<Kind, std::string> refused{Kind::ObjectStore, "object store error: down"};
  // Each fail_next fails a single Head request, so it is armed again before each query.
  objects->fail_next(os::MemoryStore::Op::Head, os::Error::generic("down"));
  EXPECT_EQ(error_of([&] { again.array_stats("t"); }), refused);
  objects->fail_next(os::MemoryStore::Op::Head, os::Error::generic("down"));
  EXPECT_EQ(error_of([&] { again.array_fill_value("t"); }), refused);
  objects->fail_next(os::MemoryStore::Op::Head, os::Error::generic("down"));
  EXPECT_EQ(error_of([&] { again.read_array<int32_t>("t", {}, {}); }), refused);
  // Later queries try the opening again.
  const std::optional<tavrin::ArrayStats> stats = again.array_stats("t");
  ASSERT_TRUE(stats.has_value());
  // These are the bounds of the written values {4, 6}, read once the retried opening succeeds.
  EXPECT_EQ(std::get<int64_t>(stats->min->value), 4);
  EXPECT_EQ(std::get<int64_t>(stats->max->value), 6);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::dataset
