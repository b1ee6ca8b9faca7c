/*
 * Checks that delete_array removes one dataset's declaration of an array without disturbing
 * anything else that dataset or other datasets hold. Tests build a new_store over a MemoryStore,
 * declare arrays with define_i32, and then compare the catalogue, the array files through file_of,
 * the attributes and the object paths. Other tests cover refusals that make no object-store calls,
 * deleted datasets, file entries already gone, arrays with no file, a failed open followed by a
 * retry, and concurrent deletes. The catalogue's merged type index must track the datasets that
 * still declare each name. It must equal a rebuild from the catalogue's rows through deletes,
 * flushes, a compaction and reopenings.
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
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/dataset/view.hpp"
#include "zerlo/error.hpp"
#include "zerlo/store.hpp"

namespace zerlo::dataset {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using meta::StoreMeta;
using schema::Attr;
using tavrin::DType;
using K = DType::Kind;
using Kind = error::Error::Kind;
using Names = std::vector<std::string>;
using testing::error_of;
using testing::file_of;
using testing::new_store;
using testing::paths;
using testing::reopen;

// Declares a 1-D int32 array of extent 4 on axis "x", with default chunks and fill.
void define_i32(DatasetView& view, const std::string& array) {
  view.define_array<int32_t>(array, {"x"}, {4}, std::nullopt, std::nullopt);
}

// Wraps a string as a string-kind attribute for the attribute setters.
Attr text(std::string s) { return Attr::make<Attr::Kind::String>(std::move(s)); }

TEST(DatasetDeleteTest, DeletionClearsTheEntryTheBufferedAttributesAndTheDeclaration) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  DatasetView other = z.create_dataset("o");
  for (const char* array : {"a", "b", "c"}) define_i32(view, array);
  define_i32(other, "b");
  view.set_array_attribute("b", "units", text("m"));
  other.set_array_attribute("b", "units", text("m"));
  view.set_attribute("title", text("t"));
  // Snapshots the paths to show that deletion neither removes nor adds stored objects.
  const Names before = paths(*objects);

  view.delete_array("b");
  // The shared file "b/data.tv" stays, because dataset "o" still has an entry in it.
  EXPECT_EQ(paths(*objects), before);
  EXPECT_EQ(view.list_arrays(), (Names{"a", "c"}));
  EXPECT_EQ(view.array_codec("b"), DatasetView::kNoCodec);
  EXPECT_EQ(view.schema().array_attrs.find("b"), nullptr);
  // Only the "d" entry is gone from the shared file. The "o" entry resolves as before.
  EXPECT_EQ(file_of(z, "b")->read()->resolve_array_meta("d"), nullptr);
  EXPECT_NE(file_of(z, "b")->read()->resolve_array_meta("o"), nullptr);
  EXPECT_EQ(view.get_array_attribute("b", "units"), std::nullopt);
  EXPECT_EQ(other.get_array_attribute("b", "units")->value, text("m").value);
  // Dataset-level attributes are not touched by an array deletion.
  EXPECT_EQ(view.get_attribute("title")->value, text("t").value);
  EXPECT_EQ(other.list_arrays(), Names{"b"});

  // Defined again, the name starts afresh and is listed last.
  view.define_array<double>("b", {"t"}, {2}, std::nullopt, std::nullopt);
  // The name is appended after the surviving arrays rather than put back in its old place. It also
  // comes back without the old attributes.
  EXPECT_EQ(view.list_arrays(), (Names{"a", "c", "b"}));
  EXPECT_EQ(view.array_meta("b")->dtype, DType(K::Float64));
  EXPECT_TRUE(view.array_attributes("b").empty());
}

TEST(DatasetDeleteTest, UndeclaredNamesAreRefusedWithoutTouchingAFile) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  DatasetView other = z.create_dataset("o");
  define_i32(other, "theirs");
  define_i32(view, "twice");
  view.delete_array("twice");
  const Names before = paths(*objects);
  objects->reset_counts();
  // The names include an empty name, names that break the naming rules, a name never used, one
  // declared only by another dataset, and one already deleted. All of them report ArrayNotFound,
  // not InvalidName.
  for (const char* array : {"", "_global", "a/b", "never", "theirs", "twice"}) {
    EXPECT_EQ(error_of([&] { view.delete_array(array); }),
              std::pair(Kind::ArrayNotFound, "array not found: " + std::string(array)));
  }
  // Resetting the counts beforehand shows that none of the refusals made a single object-store
  // call.
  EXPECT_EQ(objects->total_count(), 0u);
  EXPECT_EQ(paths(*objects), before);
}

TEST(DatasetDeleteTest, AViewOfADeletedDatasetDeletesNothing) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  define_i32(view, "a");
  z.delete_dataset("d");
  // Here the deleted dataset gives ArrayNotFound, whereas define_array on such a view reports
  // DatasetNotFound.
  EXPECT_EQ(error_of([&] { view.delete_array("a"); }),
            std::pair(Kind::ArrayNotFound, std::string("array not found: a")));
}

TEST(DatasetDeleteTest, AnEntryAlreadyGoneFromTheFileCountsAsDeleted) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  define_i32(view, "a");
  // The file entry is removed behind the catalogue's back before the delete.
  file_of(z, "a")->write()->delete_array("d");
  view.delete_array("a");
  EXPECT_EQ(view.list_arrays(), Names{});
  define_i32(view, "a");
  EXPECT_EQ(view.list_arrays(), Names{"a"});
}

TEST(DatasetDeleteTest, AnArrayWithoutAFileIsDeletedWithoutCreatingOne) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  meta::ArraySchema declared;
  declared.dtype = DType(K::Int32);
  declared.codec = Codec::Lz4;
  // The catalogue gets a row for "lost" with no file behind it.
  z.catalogue()->with([&](StoreMeta& m) { m.record_array("d", "lost", declared); });
  const Names before = paths(*objects);
  view.delete_array("lost");
  // The deletion opened nothing, so no empty "lost/data.tv" was created.
  EXPECT_EQ(paths(*objects), before);
  EXPECT_EQ(view.list_arrays(), Names{});
}

TEST(DatasetDeleteTest, AFileThatCannotBeOpenedLeavesEverythingForARetry) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  define_i32(view, "a");
  // A second store object on the same objects, whose first use of the name meets a failing
  // object store.
  store::Zerlo second = testing::reopen(objects);
  // The second store has its own catalogue, so the dataset and the array row are recorded in it
  // directly. Its cache has not yet opened file "a".
  second.create_dataset("d");
  meta::ArraySchema declared = *view.array_meta("a");
  second.catalogue()->with([&](StoreMeta& m) { m.record_array("d", "a", declared); });
  DatasetView again = second.open_dataset("d");
  // Only the next Head call fails. That is enough to make the first open of "a" through the second
  // store's cache fail.
  objects->fail_next(os::MemoryStore::Op::Head, os::Error::generic("down"));
  const auto [kind, message] = error_of([&] { again.delete_array("a"); });
  EXPECT_EQ(kind, Kind::ObjectStore) << message;
  // The failed delete left the declaration in place, so the retry below can still find and delete
  // it.
  EXPECT_EQ(again.list_arrays(), Names{"a"});
  again.delete_array("a");
  EXPECT_EQ(again.list_arrays(), Names{});
}

TEST(DatasetDeleteTest, TwoViewsDeletingOneArrayAtOnceDeleteItOnce) {
  // Fifty rounds repeat the race to catch interleavings.
  for (int round = 0; round < 50; ++round) {
    auto objects = std::make_shared<os::MemoryStore>();
    store::Zerlo z = new_store(objects);
    DatasetView first = z.create_dataset("d");
    DatasetView second = z.open_dataset("d");
    define_i32(first, "a");
    std::atomic<int> ready{0};
    std::atomic<int> refused{0};
    const auto run = [&](DatasetView& view) {
      ready.fetch_add(1);
      // Both threads spin until both are ready, so the two deletes overlap.
      while (ready.load() < 2) {
      }
      try {
        view.delete_array("a");
      } catch (const error::Error& e) {
        EXPECT_EQ(e.kind(), Kind::ArrayNotFound);
        refused.fetch_add(1);
      }
    };
    std::thread a(run, std::ref(first));
    std::thread b(run, std::ref(second));
    a.join();
    b.join();
    // Exactly one delete wins. The other sees the name already gone and gets ArrayNotFound.
    ASSERT_EQ(refused.load(), 1) << "round " << round;
    EXPECT_EQ(first.list_arrays(), Names{});
  }
}

TEST(DatasetDeleteTest, TheNamesMergedTypeFollowsTheDatasetsStillDeclaringIt) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects, TypeMismatchPolicy::Warn);
  DatasetView a = z.create_dataset("a");
  DatasetView b = z.create_dataset("b");
  define_i32(a, "t");
  // Under the Warn policy, "b" keeps String even though "a" holds Int32. The merged type for "t"
  // then spans two types.
  b.define_array<std::string>("t", {"x"}, {4}, std::nullopt, std::nullopt);
  b.delete_array("t");
  z.catalogue()->with([](StoreMeta& m) {
    // After "b" deletes, the only other dataset declaring "t" is "a". The merged constraint
    // narrows back to fixed Int32.
    EXPECT_EQ(m.other_array_dtype("b", "t"), DType(K::Int32));
    EXPECT_EQ(m.type_index().array_constraint("t", false),
              meta::TypeConstraint::fixed(DType(K::Int32)));
  });
  a.delete_array("t");
  z.catalogue()->with(
      [](StoreMeta& m) { EXPECT_EQ(m.other_array_dtype("b", "t"), std::nullopt); });
}

// The type index entries of the names a store test uses equal those of a rebuild from the
// catalogue's rows; `other`, when given, is a catalogue that must hold the same entries.
void expect_type_index_exact(store::Zerlo& z, const std::string& where,
                             const StoreMeta* other = nullptr) {
  z.catalogue()->with([&](StoreMeta& m) {
    StoreMeta rebuilt = m.clone();
    rebuilt.rebuild_index();
    for (const StoreMeta* want : {static_cast<const StoreMeta*>(&rebuilt), other}) {
      if (want == nullptr) continue;
      const meta::TypeIndex& g = m.type_index();
      const meta::TypeIndex& w = want->type_index();
      for (const char* array : {"a", "b"}) {
        // ASSERT inside the lambda returns from the lambda only. A missing entry on one side skips
        // the remaining comparisons for that catalogue.
        ASSERT_EQ(g.array_entry(array) == nullptr, w.array_entry(array) == nullptr)
            << where << " " << array;
        if (g.array_entry(array) != nullptr) {
          EXPECT_EQ(*g.array_entry(array), *w.array_entry(array)) << where << " " << array;
        }
        const meta::MergedType* ga = g.array_attr_entry(array, "units");
        const meta::MergedType* wa = w.array_attr_entry(array, "units");
        ASSERT_EQ(ga == nullptr, wa == nullptr) << where << " " << array << ".units";
        if (ga != nullptr) {
          EXPECT_EQ(*ga, *wa) << where << " " << array << ".units";
        }
      }
      const meta::MergedType* gt = g.global_attr_entry("title");
      const meta::MergedType* wt = w.global_attr_entry("title");
      ASSERT_EQ(gt == nullptr, wt == nullptr) << where << " title";
      if (gt != nullptr) {
        EXPECT_EQ(*gt, *wt) << where << " title";
      }
      EXPECT_EQ(m.live_names(), want->live_names()) << where;
    }
  });
}

// Deletions interleaved with definitions, revivals, flushes, a compaction and reopenings: the
// catalogue's type index stays what a rebuild gives, and a reopened store reads the same.
TEST(DatasetDeleteTest, TypeIndexStaysExactThroughFlushReopenAndCompaction) {
  auto objects = std::make_shared<os::MemoryStore>();
  // Held in an optional so the store can be destroyed and a reopened one put in its place.
  std::optional<store::Zerlo> z(new_store(objects, TypeMismatchPolicy::Warn));
  // Width picks int8, int16 or int32. The "units" attribute is a string for width 8 and Int16
  // otherwise, so attribute types change along with array types.
  const auto define = [&](const std::string& ds, const std::string& array, int width) {
    DatasetView view = z->open_dataset(ds);
    if (width == 8) {
      view.define_array<int8_t>(array, {"x"}, {4}, std::nullopt, std::nullopt);
    } else if (width == 16) {
      view.define_array<int16_t>(array, {"x"}, {4}, std::nullopt, std::nullopt);
    } else {
      view.define_array<int32_t>(array, {"x"}, {4}, std::nullopt, std::nullopt);
    }
    view.set_array_attribute(array, "units", width == 8 ? text("m") : Attr::make<Attr::Kind::Int16>(
                                                                         int16_t{1}));
  };
  const auto reopen_and_compare = [&](const std::string& where) {
    z->flush();
    // Clones the flushed catalogue before the reopen, so the reopened index can be compared
    // against it as well as against a rebuild.
    StoreMeta before = z->catalogue()->with([](StoreMeta& m) { return m.clone(); });
    // The old store is destroyed before the reopen, so only what was flushed to the objects can
    // carry over.
    z.reset();
    z.emplace(reopen(objects, TypeMismatchPolicy::Warn));
    expect_type_index_exact(*z, where + ", reopened", &before);
  };
  // With i = 0..7, even datasets declare "a" as int8 and odd ones as int16. Datasets 0, 3 and 6
  // also declare "b" as int32.
  for (int i = 0; i < 8; ++i) {
    const std::string ds = "d" + std::to_string(i);
    z->create_dataset(ds);
    define(ds, "a", i % 2 == 0 ? 8 : 16);
    if (i % 3 == 0) define(ds, "b", 32);
    z->open_dataset(ds).set_attribute("title", text(ds));
  }
  expect_type_index_exact(*z, "built");
  z->delete_dataset("d0");
  expect_type_index_exact(*z, "d0 deleted");
  define("d1", "b", 8);  // "b" now in two types
  z->delete_dataset("d3");
  expect_type_index_exact(*z, "d3 deleted");
  z->flush();
  z->create_dataset("d0");  // revived, empty
  define("d0", "a", 32);
  expect_type_index_exact(*z, "d0 revived");
  z->delete_dataset("d1");
  z->delete_dataset("d2");
  expect_type_index_exact(*z, "d1 and d2 deleted");
  reopen_and_compare("after deletions");
  z->delete_dataset("d4");
  z->create_dataset("d8");
  define("d8", "b", 16);
  expect_type_index_exact(*z, "d4 deleted, d8 made");
  z->compact();
  expect_type_index_exact(*z, "compacted");
  reopen_and_compare("after compaction");
  // Datasets 1 to 4 are already gone, so these five deletes empty the store.
  for (const char* ds : {"d0", "d5", "d6", "d7", "d8"}) z->delete_dataset(ds);
  expect_type_index_exact(*z, "all deleted");
  z->catalogue()->with([](StoreMeta& m) {
    EXPECT_EQ(m.type_index().array_entry("a"), nullptr);
    EXPECT_EQ(m.type_index().global_attr_entry("title"), nullptr);
  });
  reopen_and_compare("empty");
}

TEST(DatasetDeleteTest, SpanAndDebugEvent) {
  const std::string out = testing::stderr_of(
      [] {
        auto objects = std::make_shared<os::MemoryStore>();
        store::Zerlo z = new_store(objects);
        DatasetView view = z.create_dataset("d");
        define_i32(view, "a");
        view.delete_array("a");
        try {
          view.delete_array("a");
        } catch (const error::Error&) {
        }
      },
      "zerlo::dataset=debug");
  const std::string logged = testing::without_timestamps(out);
  const std::string event =
      "DEBUG delete_array{array=\"a\" dataset=d}: zerlo::dataset::view: deleted array\n";
  // The refused second delete must add no line after the event. The event must be the last thing
  // logged.
  ASSERT_GE(logged.size(), event.size());
  EXPECT_EQ(logged.substr(logged.size() - event.size()), event);
  // find equals rfind only when "deleted array" occurs exactly once. The refused delete therefore
  // logged no deletion.
  EXPECT_EQ(logged.find("deleted array"), logged.rfind("deleted array"));
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::dataset
