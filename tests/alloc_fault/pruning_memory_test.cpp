// The pruning index's queries and its first load when an allocation fails: for every n, the
// n-th allocation of the call fails; the call raises an out-of-memory error saying what it was
// for, and changes nothing: the same call without failures then answers as it would have, the
// index is not taken for damaged (a flush without changes writes nothing), and another store
// object's flush is not refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "../dataset_test_support.hpp"
#include "fail_nth.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/error.hpp"
#include "zerlo/pruning/column_key.hpp"
#include "zerlo/store.hpp"

namespace zerlo::store {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using dataset::DatasetView;
using error::Error;
using pruning::ColumnKey;
using schema::Attr;
using tavrin::NdArray;
using testing::call_failing;
using testing::FailNth;
using testing::names_memory;

Attr text(std::string s) { return Attr::make<Attr::Kind::String>(std::move(s)); }
Attr i64(int64_t v) { return Attr::make<Attr::Kind::Int64>(v); }

// A store that tells versions apart (so that queries keep the index's directory) of four
// datasets with an array, attributes of both kinds and one deleted dataset, flushed.
std::shared_ptr<os::MemoryStore> built() {
  auto objects = std::make_shared<os::MemoryStore>(true);
  Zerlo z = Zerlo::create(objects, "", testing::view_config(TypeMismatchPolicy::Error));
  for (int i = 0; i < 4; ++i) {
    DatasetView d = z.create_dataset("d" + std::to_string(i));
    d.define_array<int32_t>("a", {"t"}, {3}, std::nullopt, std::nullopt);
    d.write_array<int32_t>("a", {0}, NdArray<int32_t>::from_vector({3}, {i, -i, 2 * i}));
    d.set_attribute("g", i64(i));
    d.set_array_attribute("a", "units", text("m"));
  }
  z.flush();
  z.delete_dataset("d2");
  z.flush();
  return objects;
}

// Every object's path with its version.
std::map<std::string, std::string> versions(os::MemoryStore& objects) {
  std::map<std::string, std::string> out;
  for (const os::ObjectMeta& m : objects.list("")) out[m.path] = objects.head_version(m.path).tag;
  return out;
}

Zerlo open(const std::shared_ptr<os::MemoryStore>& objects) {
  return Zerlo::open_with_config(objects, "", testing::view_config(TypeMismatchPolicy::Error));
}

std::string bits(const std::vector<bool>& v) {
  std::string out;
  for (bool b : v) out += b ? '1' : '0';
  return out;
}

// An answer of pruning_index as text: rows, live rows, names, and each column's rows.
std::string render(const pruning::PruningIndex& index, const std::vector<ColumnKey>& keys) {
  std::string out = "rows " + std::to_string(index.rows) + " live " + bits(index.live) + " names";
  for (const auto& name : index.dataset_names) out += " " + name.value_or("-");
  for (const ColumnKey& key : keys) {
    out += "\n" + key.debug() + ":";
    const pruning::StatColumn* column = index.column(key);
    if (column == nullptr) {
      out += " absent";
      continue;
    }
    const pruning::DenseColumn dense = column->dense();
    for (size_t r = 0; r < dense.row_count.size(); ++r) {
      out += " [" + std::to_string(dense.present.get(r)) +
             std::to_string(dense.stats_valid.get(r)) + " " + std::to_string(dense.row_count[r]) +
             "/" + std::to_string(dense.null_count[r]);
      for (const auto* bound : {&dense.min[r], &dense.max[r]}) {
        out += " ";
        if (!*bound) {
          out += "-";
        } else if (const auto* v = std::get_if<int64_t>(&(*bound)->value)) {
          out += std::to_string(*v);
        } else {
          out += "?";
        }
      }
      out += "]";
    }
  }
  return out;
}

std::string render(const std::vector<std::pair<ColumnKey, pruning::ColumnSummary>>& summaries) {
  std::string out;
  for (const auto& [key, summary] : summaries) {
    out += key.debug() + " " + std::to_string(summary.present_count) + "\n";
  }
  return out;
}

// The in-memory index a load installed, as text.
std::string loaded(const Zerlo& z) {
  return z.pruning()->with([](std::optional<pruning::PruningIndex>& index) -> std::string {
    if (!index) return "not loaded";
    std::vector<ColumnKey> keys = index->order;
    std::string out = "epoch " + std::to_string(index->meta_epoch) + " ";
    return out + render(*index, keys);
  });
}

const std::vector<ColumnKey> kOne{ColumnKey::Array("a")};
const std::vector<ColumnKey> kSeveral{ColumnKey::Array("a"), ColumnKey::GlobalAttr("g"),
                                      ColumnKey::ArrayAttr("a", "units"),
                                      ColumnKey::Array("missing")};

// What a call answered, kept as it came until the allocation failures end.
struct Answer {
  std::optional<pruning::PruningIndex> index;
  std::vector<std::pair<ColumnKey, pruning::ColumnSummary>> summaries;
};

struct QueryCase {
  const char* name;
  // Whether the object answers one query before the failing call (its directory kept).
  bool warm;
  // The call, which leaves its answer in `out`.
  std::function<void(Zerlo&, Answer& out)> call;
  // The answer as text.
  std::function<std::string(const Zerlo&, const Answer&)> render;
};

std::string render_one(const Zerlo&, const Answer& a) { return render(*a.index, kOne); }
std::string render_several(const Zerlo&, const Answer& a) { return render(*a.index, kSeveral); }
std::string render_summaries(const Zerlo&, const Answer& a) { return render(a.summaries); }

const QueryCase kQueries[] = {
    {"load", false, [](Zerlo& z, Answer&) { z.ensure_pruning_loaded(); },
     [](const Zerlo& z, const Answer&) { return loaded(z); }},
    {"one_column", false, [](Zerlo& z, Answer& a) { a.index = z.pruning_index(kOne); }, render_one},
    {"several_columns", false, [](Zerlo& z, Answer& a) { a.index = z.pruning_index(kSeveral); },
     render_several},
    {"one_column_kept_directory", true,
     [](Zerlo& z, Answer& a) { a.index = z.pruning_index(kOne); }, render_one},
    {"several_columns_kept_directory", true,
     [](Zerlo& z, Answer& a) { a.index = z.pruning_index(kSeveral); }, render_several},
    {"summaries", false, [](Zerlo& z, Answer& a) { a.summaries = z.column_summaries(); },
     render_summaries},
    {"summaries_kept_directory", true,
     [](Zerlo& z, Answer& a) { a.summaries = z.column_summaries(); }, render_summaries},
};

// The call made without failures, its answer as text.
std::string answered(const QueryCase& c, Zerlo& z) {
  Answer a;
  c.call(z, a);
  return c.render(z, a);
}

class PruningMemoryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(PruningMemoryTest, EveryFailedAllocationChangesNothing) {
  const QueryCase& c = GetParam();
  std::string expected;
  uint64_t allocations = 0;
  {
    const auto objects = built();
    Zerlo z = open(objects);
    if (c.warm) answered(c, z);
    Answer a;
    {
      FailNth none(0);
      c.call(z, a);
      allocations = FailNth::counted();
    }
    expected = c.render(z, a);
  }
  ASSERT_GT(allocations, 0u);
  uint64_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(std::string(c.name) + ": allocation " + std::to_string(n) + " of " +
                 std::to_string(allocations) + " fails");
    // Built anew each time: the same requests give the same versions.
    const auto objects = built();
    Zerlo other = open(objects);
    Zerlo z = open(objects);
    if (c.warm) answered(c, z);
    const auto before = versions(*objects);
    Answer a;
    const auto [failed, raised, escaped] = call_failing(n, [&] { c.call(z, a); });
    if (!failed) {
      ASSERT_FALSE(raised.has_value()) << raised->message();
      break;
    }
    EXPECT_FALSE(escaped) << "std::bad_alloc escaped";
    if (raised) {
      ++failures;
      EXPECT_TRUE(names_memory(*raised)) << raised->message();
    }
    try {
      EXPECT_EQ(answered(c, z), expected);
      z.flush();
      EXPECT_EQ(versions(*objects), before) << "a flush without changes wrote";
      other.create_dataset("late");
      other.flush();
      EXPECT_TRUE(open(objects).dataset_exists("late"));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "after " << (raised ? raised->message() : "no error") << ": " << e.what();
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Queries, PruningMemoryTest, ::testing::ValuesIn(kQueries),
                         [](const auto& info) { return std::string(info.param.name); });

// The first create_dataset after an open loads the index: memory failing in the load is an
// error saying what for, the dataset is not created, and the next call creates it.
TEST(PruningMemoryCreateTest, AFailedLoadCreatesNothing) {
  uint64_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    const auto objects = built();
    Zerlo z = open(objects);
    const auto before = versions(*objects);
    const auto [failed, raised, escaped] = call_failing(n, [&] { z.create_dataset("new"); });
    if (!failed) break;
    // Past the load, the failure is the catalogue's change, which the call tests walk: only
    // the load's are looked at here.
    if (loaded(z) != "not loaded") break;
    EXPECT_FALSE(escaped) << "std::bad_alloc escaped before the index was loaded";
    ASSERT_TRUE(raised.has_value());
    ++failures;
    EXPECT_TRUE(names_memory(*raised)) << raised->message();
    EXPECT_FALSE(z.dataset_exists("new"));
    EXPECT_EQ(loaded(z), "not loaded");
    z.flush();
    EXPECT_EQ(versions(*objects), before) << "a flush without changes wrote";
    z.create_dataset("new");
    z.flush();
    EXPECT_TRUE(open(objects).dataset_exists("new"));
    if (HasFailure()) break;
  }
  EXPECT_GT(failures, 0u);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store
