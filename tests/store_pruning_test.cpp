#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "forged_index.hpp"
#include "stderr_capture.hpp"
#include "tavrin/nd_array.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "test_util.hpp"
#include "zerlo/error.hpp"
#include "zerlo/meta/persist.hpp"
#include "zerlo/pruning/format.hpp"
#include "zerlo/pruning/mod.hpp"
#include "zerlo/store.hpp"

namespace zerlo::store {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using error::Error;
using meta::StoreMeta;
using pruning::Bitmap;
using pruning::DenseColumn;
using pruning::ColumnKey;
using pruning::ColumnSummary;
using pruning::PruningIndex;
using pruning::StatColumn;
using pruning::StatVal;
using Kind = Error::Kind;
using Op = os::MemoryStore::Op;
using Names = std::vector<std::optional<std::string>>;
using Summaries = std::vector<std::pair<ColumnKey, ColumnSummary>>;

const ColumnKey kTemp = ColumnKey::Array("temp");
const ColumnKey kSite = ColumnKey::GlobalAttr("site");

StoreConfig config() {
  return StoreConfig{TypeMismatchPolicy::Warn, MetaFormat::Json, Codec::Zstd, Codec::Uncompressed,
                     Codec::Zstd};
}

std::pair<Kind, std::string> error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return {e.kind(), e.message()};
  }
  return {Kind::Internal, "<no error>"};
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Three rows: "temp" with statistics in row 0 and only counts in row 2, "site" with
// statistics in row 1.
PruningIndex sample_index() {
  PruningIndex idx = PruningIndex::with_rows(3);
  DenseColumn temp = StatColumn(3).dense();
  temp.present = Bitmap{{0x05}, 3};
  temp.stats_valid = Bitmap{{0x01}, 3};
  temp.min[0] = StatVal::Float(-1.5);
  temp.max[0] = StatVal::Float(20.0);
  temp.row_count = {10, 0, 4};
  temp.null_count = {1, 0, 0};
  idx.insert_column(kTemp, StatColumn::from_dense(temp));
  DenseColumn site = StatColumn(3).dense();
  site.present = Bitmap{{0x02}, 3};
  site.stats_valid = Bitmap{{0x02}, 3};
  site.min[1] = StatVal::Bytes(bytes_of("north"));
  site.max[1] = StatVal::Bytes(bytes_of("south"));
  site.row_count = {0, 1, 0};
  idx.insert_column(kSite, StatColumn::from_dense(site));
  return idx;
}

const Summaries kSampleSummaries = {
    {kTemp, ColumnSummary{StatVal::Float(-1.5), StatVal::Float(20.0), 2}},
    {kSite, ColumnSummary{StatVal::Bytes(bytes_of("north")), StatVal::Bytes(bytes_of("south")), 1}},
};

class StorePruningTest : public ::testing::Test {
 protected:
  ~StorePruningTest() override { mem->set_fault_hook({}); }

  // Catalogue rows added directly, so that nothing loads the pruning index.
  void add_rows(std::initializer_list<const char*> names) {
    z.catalogue()->with([&](StoreMeta& m) {
      for (const char* n : names) m.add_dataset(n);
    });
  }
  void tombstone(const char* name) {
    z.catalogue()->with([&](StoreMeta& m) { m.unrecord_dataset(name); });
  }
  void set_epoch(uint64_t epoch) {
    z.catalogue()->with([&](StoreMeta& m) { m.set_meta_epoch(epoch); });
  }
  void put_index(const PruningIndex& index, uint64_t epoch) {
    put_bytes(index.encode(epoch, Codec::Zstd, std::vector<bool>(index.rows, true)));
  }
  void put_bytes(std::vector<uint8_t> bytes) {
    mem->put("pruning.idx", tavrin::Bytes(std::move(bytes)));
  }
  std::optional<PruningIndex> loaded() const {
    return z.pruning()->with([](std::optional<PruningIndex>& index) { return index; });
  }

  std::shared_ptr<os::MemoryStore> mem = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(mem, "", config());
};

TEST_F(StorePruningTest, WithoutAnIndexObjectReadsAreEmptyAndTheLoadIsEmpty) {
  add_rows({"a", "b"});
  EXPECT_FALSE(loaded().has_value());
  mem->reset_counts();

  const PruningIndex index = z.pruning_index(std::vector{kTemp});
  EXPECT_EQ(index.rows, 0u);
  EXPECT_EQ(index.meta_epoch, 0u);
  EXPECT_TRUE(index.columns.empty());
  EXPECT_TRUE(index.live.empty());
  EXPECT_TRUE(index.dataset_names.empty());
  EXPECT_TRUE(z.column_summaries().empty());
  EXPECT_EQ(mem->count(Op::Head), 2u);
  EXPECT_EQ(mem->total_count(), 2u);
  EXPECT_FALSE(loaded().has_value());  // the reads never touch the in-memory index

  z.ensure_pruning_loaded();
  const std::optional<PruningIndex> in_memory = loaded();
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_EQ(in_memory->rows, 2u);
  EXPECT_EQ(in_memory->meta_epoch, 0u);
  EXPECT_TRUE(in_memory->columns.empty());
}

TEST_F(StorePruningTest, IndexOfTheCatalogueEpochIsRead) {
  add_rows({"a", "b", "c"});
  set_epoch(7);
  put_index(sample_index(), 7);
  mem->reset_counts();

  // A key the file lacks is left out; a key asked twice gives one column.
  const std::vector<ColumnKey> keys = {kTemp, ColumnKey::Array("absent"), kTemp};
  PruningIndex index = z.pruning_index(keys);
  EXPECT_EQ(index.rows, 3u);
  EXPECT_EQ(index.meta_epoch, 7u);
  EXPECT_EQ(index.order, std::vector{kTemp});
  ASSERT_NE(index.column(kTemp), nullptr);
  EXPECT_EQ(*index.column(kTemp), *sample_index().column(kTemp));
  EXPECT_EQ(index.live, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(index.dataset_names, (Names{"a", "b", "c"}));
  EXPECT_EQ(mem->count(Op::Get), 0u);  // never the whole object
  EXPECT_EQ(mem->count(Op::GetRanges), 1u);
  EXPECT_EQ(z.column_summaries(), kSampleSummaries);

  // A dataset created since the flush: one more live flag, names cut to the flushed rows.
  z.create_dataset("d");
  index = z.pruning_index(std::vector{kSite});
  EXPECT_EQ(index.rows, 3u);
  EXPECT_EQ(index.live, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(index.dataset_names, (Names{"a", "b", "c"}));

  // A deleted dataset: live flag false, no name, its column data still there.
  z.delete_dataset("b");
  index = z.pruning_index(std::vector{kSite});
  EXPECT_EQ(index.live, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(index.dataset_names, (Names{"a", std::nullopt, "c"}));
  ASSERT_NE(index.column(kSite), nullptr);
  EXPECT_EQ(index.column(kSite)->present_mask(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(z.column_summaries(), kSampleSummaries);
}

TEST_F(StorePruningTest, IndexOfAnotherEpochIsStaleForReadsButLoads) {
  add_rows({"a", "b"});
  set_epoch(5);
  put_index(sample_index(), 4);
  const std::pair<Kind, std::string> stale = {
      Kind::CorruptPruningIndex,
      "corrupt or stale pruning index: pruning index is stale: epoch 4 but metadata is at 5; "
      "flush to rebuild it"};
  EXPECT_EQ(error_of([&] { z.pruning_index(std::vector{kTemp}); }), stale);
  EXPECT_EQ(error_of([&] { z.column_summaries(); }), stale);

  // The load checks no epoch; the object's row past the catalogue's holds no dataset and is
  // not loaded.
  z.ensure_pruning_loaded();
  const std::optional<PruningIndex> in_memory = loaded();
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_EQ(in_memory->meta_epoch, 4u);
  EXPECT_EQ(in_memory->rows, 2u);
  EXPECT_EQ(in_memory->order, (std::vector{kTemp, kSite}));
  EXPECT_EQ(in_memory->column(kTemp)->present_mask(), (std::vector<bool>{true, false}));
  EXPECT_EQ(in_memory->column(kSite)->present_mask(), (std::vector<bool>{false, true}));
}

TEST_F(StorePruningTest, RowsPastTheCatalogueAreCut) {
  add_rows({"a", "b"});
  set_epoch(5);
  put_index(sample_index(), 5);
  PruningIndex index = z.pruning_index(std::vector{kTemp, kSite});
  EXPECT_EQ(index.rows, 2u);
  EXPECT_EQ(index.column(kTemp)->rows(), 2u);
  EXPECT_EQ(index.column(kTemp)->present_mask(), (std::vector<bool>{true, false}));
  EXPECT_EQ(index.column(kTemp)->dense().row_count, (std::vector<uint64_t>{10, 0}));
  EXPECT_EQ(index.column(kSite)->present_mask(), (std::vector<bool>{false, true}));
  EXPECT_EQ(index.live, (std::vector<bool>{true, true}));
  EXPECT_EQ(index.dataset_names, (Names{"a", "b"}));

  // A footer claiming the largest row count allocates nothing per claimed row.
  put_bytes(PruningIndex::with_rows(pruning::kMaxRows).encode(5, Codec::Zstd, {}));
  index = z.pruning_index(std::vector{kTemp});
  EXPECT_EQ(index.rows, 2u);
  EXPECT_TRUE(index.columns.empty());
  EXPECT_EQ(index.dataset_names, (Names{"a", "b"}));
}

// An index object of a few kilobytes whose footer and column claim 2^27 rows costs the reads
// and the load only the catalogue's rows, with the address space held to 1 GiB.
TEST_F(StorePruningTest, AnIndexClaimingMillionsOfRowsIsReadToTheCatalogue) {
  if (zerlo::testing::kSanitized) GTEST_SKIP() << "an address-space limit cannot be set under ASan";
  constexpr uint64_t kLimit = uint64_t{1} << 30;
  add_rows({"a", "b"});
  set_epoch(5);
  put_bytes(zerlo::testing::forged_index_file(uint64_t{1} << 27, 5, kTemp));
  auto present = [](const PruningIndex& index) {
    std::string out = "rows " + std::to_string(index.rows) + ", present";
    for (bool b : index.column(kTemp)->present_mask()) out += b ? " 1" : " 0";
    return out;
  };
  auto in_child = [&](const std::function<std::string()>& body) {
    return zerlo::testing::outcome_in_child(kLimit, [&]() -> std::string {
      try {
        return body();
      } catch (const Error& e) {
        return e.message();
      }
    });
  };
  EXPECT_EQ(in_child([&] { return present(z.pruning_index(std::vector{kTemp})); }),
            "rows 2, present 1 1");
  // The load keeps the catalogue's rows; creating a dataset then adds its own, cleared.
  EXPECT_EQ(in_child([&] {
              z.create_dataset("c");
              return present(*loaded());
            }),
            "rows 3, present 1 1 0");
}

TEST_F(StorePruningTest, OnlyNotFoundMeansNoIndex) {
  add_rows({"a", "b", "c"});
  put_index(sample_index(), 0);
  const std::pair<Kind, std::string> failed = {Kind::ObjectStore,
                                               "object store error: disk on fire"};
  const auto fire = [] { return os::Error::generic("disk on fire"); };

  // Reads of the persisted index: a HEAD that finds nothing is no index, any other
  // failure of any request is an error.
  mem->fail_next(Op::Head, os::Error::not_found("pruning.idx"));
  EXPECT_EQ(z.pruning_index(std::vector{kTemp}).rows, 0u);
  mem->fail_next(Op::Head, os::Error::not_found("pruning.idx"));
  EXPECT_TRUE(z.column_summaries().empty());
  const struct {
    Op op;
    std::function<void()> call;
  } reads[] = {
      {Op::Head, [&] { z.pruning_index(std::vector{kTemp}); }},
      {Op::GetRange, [&] { z.pruning_index(std::vector{kTemp}); }},
      {Op::GetRanges, [&] { z.pruning_index(std::vector{kTemp}); }},
      {Op::Head, [&] { z.column_summaries(); }},
      {Op::GetRange, [&] { z.column_summaries(); }},
  };
  for (const auto& c : reads) {
    mem->fail_next(c.op, fire());
    EXPECT_EQ(error_of(c.call), failed) << static_cast<int>(c.op);
  }

  // The load: a failed GET installs nothing and the next call tries again.
  mem->fail_next(Op::Get, fire());
  EXPECT_EQ(error_of([&] { z.ensure_pruning_loaded(); }), failed);
  EXPECT_FALSE(loaded().has_value());
  z.ensure_pruning_loaded();
  ASSERT_TRUE(loaded().has_value());
  EXPECT_EQ(loaded()->order, (std::vector{kTemp, kSite}));

  // A GET that finds nothing loads an empty index, grown to the catalogue's rows.
  Zerlo other = Zerlo::open_with_config(mem, "", config());
  other.catalogue()->with([](StoreMeta& m) { m.add_dataset("x"); });
  mem->fail_next(Op::Get, os::Error::not_found("pruning.idx"));
  other.ensure_pruning_loaded();
  const auto in_memory =
      other.pruning()->with([](std::optional<PruningIndex>& index) { return index; });
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_EQ(in_memory->rows, 1u);
  EXPECT_TRUE(in_memory->columns.empty());
}

TEST_F(StorePruningTest, FailedCreateLeavesNoDataset) {
  add_rows({"gone"});
  tombstone("gone");
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::pair<Kind, std::string> expected;
  } cases[] = {
      {"failed get",
       [&] { mem->fail_next(Op::Get, os::Error::generic("disk on fire")); },
       {Kind::ObjectStore, "object store error: disk on fire"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_EQ(error_of([&] { z.create_dataset("new"); }), c.expected);
    c.arrange();
    EXPECT_EQ(error_of([&] { z.create_dataset("gone"); }), c.expected);
    EXPECT_EQ(z.row_slots(), 1u);
    EXPECT_FALSE(z.dataset_exists("new"));
    EXPECT_FALSE(z.dataset_exists("gone"));
    EXPECT_EQ(z.dataset_row("gone"), std::nullopt);
    EXPECT_EQ(error_of([&] { z.open_dataset("new"); }),
              (std::pair<Kind, std::string>{Kind::DatasetNotFound, "dataset not found: new"}));
    EXPECT_FALSE(loaded().has_value());
  }

  z.create_dataset("new");
  EXPECT_EQ(z.dataset_row("new"), 1u);
  EXPECT_EQ(loaded()->rows, 2u);
}

// The index is derived data: one that cannot be decoded is rebuilt from the files'
// statistics, with one WARN, instead of failing every creation and flush.
TEST_F(StorePruningTest, AnUndecodableIndexIsRebuilt) {
  add_rows({"a"});
  put_bytes(bytes_of("garbage"));
  const std::string out = testing::stderr_of(
      [&] {
        z.create_dataset("new");
        z.flush();
      },
      "warn");
  EXPECT_EQ(testing::without_timestamps(out),
            " WARN zerlo::store: pruning index unreadable; rebuilding it error=corrupt or stale "
            "pruning index: pruning index suffix shorter than its trailer\n");
  // The same in this process: the creation and the flush go on, the flush writes a sound
  // index.
  EXPECT_EQ(z.create_dataset("new").name(), "new");
  z.flush();
  EXPECT_EQ(z.dataset_row("new"), 1u);
  EXPECT_EQ(z.pruning_index(std::vector{kTemp}).rows, 2u);
}

TEST_F(StorePruningTest, CreatingALiveNameAsksNothingOfTheObjectStore) {
  add_rows({"a"});
  mem->fail_next(Op::Get, os::Error::generic("disk on fire"));
  mem->reset_counts();
  EXPECT_EQ(error_of([&] { z.create_dataset("a"); }),
            (std::pair<Kind, std::string>{Kind::DatasetExists, "dataset already exists: a"}));
  EXPECT_EQ(mem->total_count(), 0u);
}

TEST_F(StorePruningTest, CreateClearsARevivedRowAndGrowsTheIndex) {
  add_rows({"a", "b", "c"});
  tombstone("b");
  put_index(sample_index(), 0);

  z.create_dataset("b");
  EXPECT_EQ(z.dataset_row("b"), 1u);
  std::optional<PruningIndex> in_memory = loaded();
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_EQ(in_memory->rows, 3u);
  const StatColumn& site = *in_memory->column(kSite);
  EXPECT_EQ(site.present_mask(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(site.dense().min[1], std::nullopt);
  EXPECT_EQ(site.dense().row_count[1], 0u);
  EXPECT_EQ(*in_memory->column(kTemp), *sample_index().column(kTemp));

  z.create_dataset("d");
  in_memory = loaded();
  EXPECT_EQ(in_memory->rows, 4u);
  EXPECT_EQ(in_memory->column(kTemp)->present_mask(),
            (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(mem->count(Op::Get), 1u);  // loaded once per store object
}

// A creation grows the loaded index without touching its columns, so that it costs the same
// whatever their number; a column read afterwards has every row.
TEST_F(StorePruningTest, CreateLeavesTheLoadedColumnsAsTheyWere) {
  add_rows({"a", "b", "c"});
  put_index(sample_index(), 0);

  z.create_dataset("d");
  z.create_dataset("e");
  const std::optional<PruningIndex> in_memory = loaded();
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_EQ(in_memory->rows, 5u);
  ASSERT_EQ(in_memory->columns.size(), 2u);
  for (const auto& [key, held] : in_memory->columns) {
    EXPECT_EQ(held.rows_seen, 3u) << key.debug();
    EXPECT_EQ(held.column.rows(), 3u) << key.debug();
  }
  EXPECT_EQ(in_memory->column(kTemp)->present_mask(),
            (std::vector<bool>{true, false, true, false, false}));
  EXPECT_EQ(in_memory->column(kSite)->stats_valid_len(), 5u);
}

TEST_F(StorePruningTest, ALateFirstLoadKeepsTheInstalledIndex) {
  add_rows({"a", "b", "c"});
  tombstone("a");
  put_index(sample_index(), 0);

  // The first GET of the index waits until the test lets it go.
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  mem->set_fault_hook([&](Op op, const std::string&) {
    if (op != Op::Get) return;
    std::unique_lock lock(mutex);
    if (entered) return;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });

  std::thread first([&] { z.ensure_pruning_loaded(); });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  // The first load is inside its GET and holds no store mutex: the catalogue answers, and
  // a create loads, installs and clears the revived row meanwhile.
  EXPECT_EQ(z.row_slots(), 3u);
  z.create_dataset("a");
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  first.join();

  EXPECT_EQ(mem->count(Op::Get), 2u);
  const std::optional<PruningIndex> in_memory = loaded();
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_EQ(in_memory->column(kTemp)->present_mask(), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(in_memory->column(kTemp)->dense().row_count, (std::vector<uint64_t>{0, 0, 4}));
}

// Queries of the stored index on one thread while another thread flushes the same store
// object again and again, each flush adding a dataset with statistics: every answer is that
// of one stored index, whose rows are the catalogue's of its epoch.
dataset::DatasetView add_temp(Zerlo& z, const std::string& name, int64_t value) {
  dataset::DatasetView v = z.create_dataset(name);
  v.define_array<int64_t>("temp", {"x"}, {2}, std::nullopt, std::nullopt);
  v.write_array<int64_t>("temp", {0}, tavrin::NdArray<int64_t>::from_vector({2}, {value, value}));
  return v;
}

// On a store that tells versions apart the footer is read once per stored version: never
// again while that version stays, and anew, never from the kept one, once it is replaced. The
// object that writes the index keeps the directory of what it wrote and reads no footer.
TEST(StorePruningKeptDirectoryTest, AQueryReadsTheFooterOncePerStoredVersion) {
  auto objects = std::make_shared<os::MemoryStore>(true);
  Zerlo z = Zerlo::create(objects, "", config());
  add_temp(z, "d0", 5);
  z.flush();
  const std::vector<ColumnKey> keys{kTemp};
  const auto requests = [&](const std::function<void()>& call) {
    objects->reset_counts();
    call();
    return std::vector<uint64_t>{objects->count(Op::Head), objects->count(Op::GetRange),
                                 objects->count(Op::GetRanges)};
  };
  using Counts = std::vector<uint64_t>;
  Zerlo reader = Zerlo::open_with_config(objects, "", config());
  EXPECT_EQ(requests([&] { reader.pruning_index(keys); }), (Counts{2, 1, 1}));
  EXPECT_EQ(requests([&] { reader.pruning_index(keys); }), (Counts{2, 0, 1}));
  EXPECT_EQ(requests([&] { reader.column_summaries(); }), (Counts{1, 0, 0}));
  EXPECT_EQ(requests([&] { z.pruning_index(keys); }), (Counts{2, 0, 1}));

  // This object's flush writes the index anew: its next query reads the new columns through
  // the directory of what it wrote.
  add_temp(z, "d1", 7);
  z.flush();
  PruningIndex index;
  EXPECT_EQ(requests([&] { index = z.pruning_index(keys); }), (Counts{2, 0, 1}));
  EXPECT_EQ(index.rows, 2u);
  EXPECT_EQ(index.column(kTemp)->present_mask(), (std::vector<bool>{true, true}));
  EXPECT_EQ(requests([&] { index = z.pruning_index(keys); }), (Counts{2, 0, 1}));

  // Another object's flush replaces the index: this one's query refuses it.
  Zerlo other = Zerlo::open_with_config(objects, "", config());
  add_temp(other, "d2", 9);
  other.flush();
  const auto [kind, message] = error_of([&] { z.pruning_index(keys); });
  EXPECT_EQ(kind, Kind::ObjectStore);
  EXPECT_TRUE(message.ends_with(meta::persist::kStoreChanged)) << message;
  EXPECT_EQ(Zerlo::open_with_config(objects, "", config()).pruning_index(keys).rows, 3u);
}

// Queries beside flushes of the same object, on a store that tells versions apart (each
// query may take the kept directory) and on one that does not.
void queries_during_flushes(bool tell_versions) {
  auto objects = std::make_shared<os::MemoryStore>(tell_versions);
  Zerlo z = Zerlo::create(objects, "", config());
  constexpr int kFlushes = 40;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kFlushes; ++i) {
      dataset::DatasetView v = z.create_dataset("d" + std::to_string(i));
      v.define_array<int64_t>("temp", {"x"}, {64}, std::nullopt, std::nullopt);
      v.write_array<int64_t>("temp", {0},
                             tavrin::NdArray<int64_t>::from_vector({64}, std::vector<int64_t>(64, i)));
      v.set_attribute("site", schema::Attr::make<schema::Attr::Kind::Int64>(int64_t{i}));
      z.flush();
    }
    done = true;
  });
  std::vector<std::string> failures;
  int answers = 0;
  while (!done) {
    try {
      const PruningIndex index = z.pruning_index(std::vector<ColumnKey>{kTemp, kSite});
      for (const ColumnKey& key : {kTemp, kSite}) {
        const StatColumn* column = index.column(key);
        if (column == nullptr) continue;
        // Every row of a stored index is a flushed dataset, each with the column.
        for (uint64_t row = 0; row < index.rows; ++row) {
          if (!column->present_mask()[row]) failures.push_back("row without " + key.debug());
        }
      }
      for (const auto& [key, summary] : z.column_summaries()) {
        if (summary.present_count == 0) failures.push_back("empty summary of " + key.debug());
      }
      ++answers;
    } catch (const Error& e) {
      failures.push_back(e.message());
    }
  }
  writer.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(answers, 0);
}

TEST(StorePruningRaceTest, QueriesDuringFlushesOfTheSameObjectReadOneIndex) {
  queries_during_flushes(false);
}

TEST(StorePruningRaceTest, QueriesDuringFlushesOfTheSameObjectReadOneKeptIndex) {
  queries_during_flushes(true);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store
