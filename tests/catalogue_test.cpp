/*
 * Stress tests for the shared catalogue under concurrency. Both tests use run_writers_and_readers:
 * fixed writer threads change the catalogue while reader threads keep querying it until the last
 * writer finishes. The first test works on a bare Catalogue through its with() callback, so each
 * callback runs as one unit. The second goes through a Zerlo store, whose dataset views record
 * arrays and are dropped on writer threads while readers call the store's listing and schema
 * queries.
 */
#include "zerlo/meta/catalogue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/dataset/view.hpp"
#include "zerlo/store.hpp"

namespace zerlo::meta {
namespace {
namespace ZERLO_TEST_FILE {

using tavrin::DType;
using K = DType::Kind;

// Each writer makes kPerWriter datasets, so each test ends with 8 * 40 = 320 dataset rows.
constexpr int kWriters = 8;
constexpr int kReaders = 4;
constexpr int kPerWriter = 40;

// A one-dimensional array of four elements in a single chunk; only the dtype varies between calls.
ArraySchema array_of(K kind) {
  ArraySchema a;
  a.dtype = DType(kind);
  a.shape = {4};
  a.chunk_shape = {4};
  a.dimension_names = {"t"};
  return a;
}

// Names are unique per writer and index, such as "w3-17", so no two threads ever touch the same
// dataset.
std::string name_of(int writer, int k) {
  return "w" + std::to_string(writer) + "-" + std::to_string(k);
}

// Runs `write(i)` on kWriters threads and `read()` repeatedly on kReaders threads until every
// writer has finished.
template <typename Write, typename Read>
void run_writers_and_readers(Write write, Read read) {
  // Counts writers still running; readers stop once it reaches zero, so a reader may never call
  // read() at all if every writer finishes first.
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // Captures by reference: write, read and the counter outlive the threads because every thread
    // is joined before the function returns.
    threads.emplace_back([&, i] {
      write(i);
      writing.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writing.load() > 0) read();
    });
  }
  for (std::thread& t : threads) t.join();
}

// Operations of many threads on one catalogue each happen whole: a reader never sees a
// dataset without the array recorded with it, and the rows add up at the end.
TEST(CatalogueTest, ConcurrentOperationsEachHappenWhole) {
  // StoreMeta is handed to the catalogue at construction; all later access in this test goes
  // through with().
  Catalogue catalogue{StoreMeta(Codec::Zstd)};
  std::atomic<bool> torn{false};
  run_writers_and_readers(
      [&](int i) {
        for (int k = 0; k < kPerWriter; ++k) {
          const std::string name = name_of(i, k);
          // Add, record and seal happen in one with() call, so a reader either sees none of them
          // or all three.
          catalogue.with([&](StoreMeta& m) {
            m.add_dataset(name);
            m.record_array(name, "x", array_of(k % 2 ? K::Int32 : K::Int64));
            m.seal_dataset(name);
          });
          // Every fourth dataset (k = 3, 7, ...) is unrecorded in a separate call, leaving 30 of
          // each writer's 40 live.
          if (k % 4 == 3) catalogue.with([&](StoreMeta& m) { m.unrecord_dataset(name); });
        }
      },
      [&] {
        catalogue.with([&](StoreMeta& m) {
          // Within one with() call every live dataset must already carry array "x", and the name
          // list must match the live count.
          for (const auto& [row, name, schema] : m.live_datasets()) {
            if (!schema->arrays.contains("x")) torn = true;
          }
          if (m.live_names().size() != m.live_count()) torn = true;
        });
      });
  EXPECT_FALSE(torn.load());
  catalogue.with([&](StoreMeta& m) {
    // Rows are counted whether or not they were later unrecorded: 320, while live ones are 320 * 3
    // / 4 = 240.
    EXPECT_EQ(m.row_count(), uint64_t{kWriters * kPerWriter});
    EXPECT_EQ(m.live_count(), uint64_t{kWriters * kPerWriter * 3 / 4});
    // Odd k recorded Int32 and even k Int64 under "x"; the query is expected to answer Int64.
    EXPECT_EQ(m.other_array_dtype("", "x"), DType(K::Int64));
  });
}

// A store's dataset views seal their schemas into the catalogue when dropped on other threads
// while the store answers catalogue queries.
TEST(CatalogueTest, ViewsDroppedOnOtherThreadsWhileTheStoreAnswers) {
  auto objects = std::make_shared<tavrin::object_store::MemoryStore>();
  store::Zerlo z = store::Zerlo::create(
      objects, "",
      StoreConfig{TypeMismatchPolicy::Warn, MetaFormat::Json, Codec::Zstd, Codec::Zstd,
                  Codec::Zstd});
  // Views are held in optionals so each writer can drop its own views with reset() on its own
  // thread.
  std::vector<std::vector<std::optional<dataset::DatasetView>>> views(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    // All 320 datasets exist before any thread starts, so the listing the readers check never
    // changes size.
    for (int k = 0; k < kPerWriter; ++k) views[i].emplace_back(z.create_dataset(name_of(i, k)));
  }
  std::atomic<bool> wrong{false};
  run_writers_and_readers(
      [&](int i) {
        for (std::optional<dataset::DatasetView>& view : views[i]) {
          view->catalogue()->with(
              [&](StoreMeta& m) { m.record_array(view->name(), "x", array_of(K::Int16)); });
          view.reset();
        }
      },
      [&] {
        if (z.list_datasets().size() != size_t{kWriters * kPerWriter}) wrong = true;
        const MergedSchema merged = z.merged_schema();
        // Every dataset records only "x", so the merged schema never holds more than one array.
        if (merged.arrays.size() > 1) wrong = true;
        if (!z.dataset_exists(name_of(kWriters - 1, kPerWriter - 1))) wrong = true;
      });
  EXPECT_FALSE(wrong.load());
  EXPECT_EQ(z.list_arrays(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(z.array_dtype("x"), DType(K::Int16));
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::meta
