// Flush and compaction when allocations fail: for every n, the n-th allocation of the pass
// fails, or every one from the n-th on; the pass raises an out-of-memory error naming what it
// was for, keeps every pending change, and the next pass of the same object stores exactly
// what a pass without failures stores.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "../dataset_test_support.hpp"
#include "../store_render.hpp"
#include "fail_nth.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/error.hpp"
#include "zerlo/pruning/column.hpp"
#include "zerlo/pruning/column_key.hpp"
#include "zerlo/pruning/mod.hpp"
#include "zerlo/pruning/value.hpp"
#include "zerlo/store.hpp"

namespace zerlo::store {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using dataset::DatasetView;
using error::Error;
using schema::Attr;
using tavrin::NdArray;
using testing::call_failing;
using testing::FailNth;
using testing::names_memory;
using testing::new_store;
using testing::reopen;
using testing::show;

Attr text(std::string s) { return Attr::make<Attr::Kind::String>(std::move(s)); }
Attr i64(int64_t v) { return Attr::make<Attr::Kind::Int64>(v); }

NdArray<int32_t> ints(std::vector<int32_t> values) {
  const size_t n = values.size();
  return NdArray<int32_t>::from_vector({n}, std::move(values));
}

// A flushed store of three datasets with arrays and attributes of both kinds.
void build(Zerlo& z) {
  for (int i = 0; i < 3; ++i) {
    DatasetView d = z.create_dataset("d" + std::to_string(i));
    d.define_array<int32_t>("a", {"t"}, {4}, std::vector<uint64_t>{2}, std::nullopt);
    d.write_array<int32_t>("a", {0}, ints({i, i + 1, i + 2, i + 3}));
    d.set_attribute("g", i64(i));
    d.set_array_attribute("a", "units", text("m"));
  }
  z.flush();
}

// Pending changes of every kind a pass stores: new datasets with values and attributes (a long
// key among them), new values and attributes of stored datasets, a deletion.
void change(Zerlo& z) {
  for (int i = 3; i < 5; ++i) {
    DatasetView d = z.create_dataset("d" + std::to_string(i));
    d.define_array<int32_t>("a", {"t"}, {2}, std::nullopt, std::nullopt);
    d.write_array<int32_t>("a", {0}, ints({10 * i, -i}));
    d.set_attribute("g", i64(i));
    d.set_attribute(std::string(40, 'k'), text("long key"));
    d.set_array_attribute("a", "units", text("s"));
  }
  DatasetView d0 = z.open_dataset("d0");
  d0.write_array<int32_t>("a", {2}, ints({7}));
  d0.set_attribute("g", i64(100));
  d0.set_attribute("h", text("new"));
  z.delete_dataset("d1");
}

// Each live dataset as its text, by name.
std::map<std::string, std::string> texts(const Zerlo& z, bool stats) {
  std::map<std::string, std::string> out;
  for (const std::string& name : z.list_datasets()) {
    out[name] = testing::render_stored(z, name, stats);
  }
  return out;
}

// The stored index's summaries as text, by column.
std::map<std::string, std::string> summaries(const Zerlo& z) {
  std::map<std::string, std::string> out;
  for (const auto& [key, summary] : z.column_summaries()) {
    out[key.debug()] =
        std::to_string(summary.present_count) + " " + show(summary.min) + " " + show(summary.max);
  }
  return out;
}

struct Outcome {
  std::map<std::string, std::string> pending;  // read through the object before the pass
  std::map<std::string, std::string> stored;   // read after a reopen
  std::map<std::string, std::string> summaries;
};

// A pass made with failures (the n-th allocation, or with `from_nth` every one from the n-th
// on: then nothing at all can be recorded once an allocation has failed), then `retry` made
// without: the stored values, attributes, statistics and index summaries are those of the pass
// made without failures (a compaction changes none of them). The store tells versions apart
// with `from_nth`, so that an object replaced by the pass is never taken for the one opened.
struct PassCase {
  const char* name;
  std::function<void(Zerlo&)> pass;
  std::function<void(Zerlo&)> retry;
  bool from_nth = false;
};

std::shared_ptr<os::MemoryStore> objects_for(const PassCase& c) {
  return std::make_shared<os::MemoryStore>(c.from_nth);
}

const PassCase kPasses[] = {
    {"flush", [](Zerlo& z) { z.flush(); }, [](Zerlo& z) { z.flush(); }},
    {"compact", [](Zerlo& z) { z.compact(); }, [](Zerlo& z) { z.compact(); }},
    {"compact_then_flush", [](Zerlo& z) { z.compact(); }, [](Zerlo& z) { z.flush(); }},
    {"flush_from_nth", [](Zerlo& z) { z.flush(); }, [](Zerlo& z) { z.flush(); }, true},
    // A compaction whose new base is stored but cannot be read back: the retry takes that base
    // for the object's own by the mark its upload put in it.
    {"compact_from_nth", [](Zerlo& z) { z.compact(); }, [](Zerlo& z) { z.compact(); }, true},
    {"compact_from_nth_then_flush", [](Zerlo& z) { z.compact(); }, [](Zerlo& z) { z.flush(); },
     true},
};

class StoreMemoryTest : public ::testing::TestWithParam<PassCase> {};

// The outcome of the pass without failures, and the number of allocations it makes.
std::pair<Outcome, uint64_t> reference(const PassCase& c) {
  auto objects = objects_for(c);
  Outcome out;
  uint64_t allocations = 0;
  {
    Zerlo built = new_store(objects);
    build(built);
  }
  Zerlo z = reopen(objects);
  change(z);
  out.pending = texts(z, false);
  {
    FailNth none(0);
    c.pass(z);
    allocations = FailNth::counted();
  }
  Zerlo again = reopen(objects);
  out.stored = texts(again, true);
  out.summaries = summaries(again);
  return {out, allocations};
}

TEST_P(StoreMemoryTest, EveryFailedAllocationKeepsEveryChangeForTheNextFlush) {
  const PassCase& c = GetParam();
  const auto [expected, allocations] = reference(c);
  ASSERT_GT(allocations, 100u);
  uint64_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(std::string(c.name) + ": allocation " + std::to_string(n) + " of " +
                 std::to_string(allocations) + " fails");
    auto objects = objects_for(c);
    {
      Zerlo built = new_store(objects);
      build(built);
    }
    Zerlo z = reopen(objects);
    change(z);
    const auto [failed, raised, escaped] = call_failing(n, [&] { c.pass(z); }, c.from_nth);
    if (!failed) {
      // Fewer allocations than n (threads make the count vary a little): every one was tried.
      ASSERT_FALSE(raised.has_value()) << raised->message();
      break;
    }
    if (escaped && c.from_nth) {
      // With every allocation failing, not even the text can be had: the bare out-of-memory
      // error, which changes nothing either.
      ++failures;
      EXPECT_EQ(texts(z, false), expected.pending);
    } else {
      EXPECT_FALSE(escaped) << "std::bad_alloc escaped";
    }
    if (raised) {
      ++failures;
      EXPECT_TRUE(names_memory(*raised)) << raised->message();
      EXPECT_EQ(texts(z, false), expected.pending);
    }
    try {
      c.retry(z);
      Zerlo again = reopen(objects);
      EXPECT_EQ(texts(again, true), expected.stored);
      EXPECT_EQ(summaries(again), expected.summaries);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the pass after " << (raised ? raised->message() : "no error")
                    << " raised " << e.what();
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Passes, StoreMemoryTest, ::testing::ValuesIn(kPasses),
                         [](const auto& info) { return std::string(info.param.name); });

// What an object answers of every live dataset: its row, its attributes and, per array, its
// values, fill, statistics and attributes, each value with its kind.
struct DatasetAnswer {
  std::optional<uint64_t> row;
  dataset::AttrList attributes;
  std::map<std::string, std::string> arrays;
  std::map<std::string, dataset::AttrList> array_attributes;

  friend bool operator==(const DatasetAnswer& a, const DatasetAnswer& b) {
    const auto same = [](const dataset::AttrList& x, const dataset::AttrList& y) {
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& p, const auto& q) {
        return p.first == q.first && p.second.value == q.second.value;
      });
    };
    if (a.row != b.row || a.arrays != b.arrays || !same(a.attributes, b.attributes) ||
        a.array_attributes.size() != b.array_attributes.size()) {
      return false;
    }
    for (const auto& [array, listed] : a.array_attributes) {
      const auto found = b.array_attributes.find(array);
      if (found == b.array_attributes.end() || !same(listed, found->second)) return false;
    }
    return true;
  }
};

void PrintTo(const DatasetAnswer& a, std::ostream* out) {
  *out << "row " << (a.row ? std::to_string(*a.row) : "none") << ", " << a.attributes.size()
       << " attributes";
  for (const auto& [array, text] : a.arrays) *out << "; " << array << ": " << text;
}

std::map<std::string, DatasetAnswer> answers(const Zerlo& z) {
  std::map<std::string, DatasetAnswer> out;
  for (const std::string& name : z.list_datasets()) {
    DatasetAnswer& answer = out[name];
    answer.row = z.dataset_row(name);
    DatasetView view = z.open_dataset(name);
    answer.attributes = view.attributes();
    std::sort(answer.attributes.begin(), answer.attributes.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const std::string& array : view.list_arrays()) {
      answer.arrays[array] = testing::render_stored(z, name, true);
      dataset::AttrList listed = view.array_attributes(array);
      std::sort(listed.begin(), listed.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      answer.array_attributes[array] = std::move(listed);
    }
  }
  return out;
}

// The columns of the pruning queries of the stores built by build_with_deletions().
const std::vector<pruning::ColumnKey> kPruned = {
    pruning::ColumnKey::Array("a"),       pruning::ColumnKey::Array("y"),
    pruning::ColumnKey::GlobalAttr("k"),  pruning::ColumnKey::GlobalAttr("s"),
    pruning::ColumnKey::GlobalAttr("f"),  pruning::ColumnKey::ArrayAttr("a", "unit"),
    pruning::ColumnKey::ArrayAttr("y", "unit")};

// What a pruning query naming kPruned answers of every live dataset, by name: per column, the
// row's present and stats-valid bits, counts and bounds.
std::map<std::string, std::string> pruning_answers(const Zerlo& z) {
  const pruning::PruningIndex index = z.pruning_index(kPruned);
  std::map<std::string, std::string> out;
  for (uint64_t row = 0; row < index.dataset_names.size(); ++row) {
    if (!index.dataset_names[row]) continue;
    std::string& text = out[*index.dataset_names[row]];
    for (const pruning::ColumnKey& key : kPruned) {
      text += key.debug() + ":";
      const pruning::StatColumn* column = index.column(key);
      if (column == nullptr) {
        text += " none; ";
        continue;
      }
      text += column->present(row) ? " present" : " absent";
      text += column->stats_valid(row) ? " valid" : "";
      if (const pruning::StatColumn::Entry* e = column->entry(row)) {
        text += " " + std::to_string(e->row_count) + "/" + std::to_string(e->null_count) + " [" +
                show(e->min) + ", " + show(e->max) + "]";
      }
      text += "; ";
    }
  }
  return out;
}

// pruning_answers(), or "refused" when the query refuses the stored index (as stale, or newer
// than the catalogue) with a text that has `advice`.
std::map<std::string, std::string> pruning_or_refused(const Zerlo& z, std::string_view advice) {
  try {
    return pruning_answers(z);
  } catch (const Error& e) {
    const bool refusal = e.kind() == Error::Kind::CorruptPruningIndex ||
                         (e.kind() == Error::Kind::ObjectStore &&
                          e.message().find("pruning index is newer") != std::string::npos);
    if (!refusal || e.message().find(advice) == std::string::npos) throw;
    return {{"refused", ""}};
  }
}

std::map<std::string, DatasetAnswer> without_rows(std::map<std::string, DatasetAnswer> answers) {
  for (auto& [name, answer] : answers) answer.row.reset();
  return answers;
}

// A flushed store whose compaction drops rows and entries: four datasets with attributes of
// several kinds on themselves and on their arrays, one dataset deleted, one array of another
// deleted.
void build_with_deletions(Zerlo& z) {
  for (int i = 0; i < 4; ++i) {
    DatasetView d = z.create_dataset("d" + std::to_string(i));
    d.define_array<int32_t>("a", {"t"}, {4}, std::vector<uint64_t>{2}, std::nullopt);
    d.write_array<int32_t>("a", {0}, ints({i, i + 1, i + 2, i + 3}));
    d.define_array<double>("y", {"t"}, {3}, std::nullopt, std::nullopt);
    d.write_array<double>("y", {0}, NdArray<double>::from_vector({3}, {0.5 * i, 1.0, 2.0}));
    d.set_attribute("k", i64(10 + i));
    d.set_attribute("f", Attr::make<Attr::Kind::Float64>(1.5 + i));
    d.set_attribute("b", Attr::make<Attr::Kind::Bool>(i % 2 == 1));
    d.set_attribute("s", text("text " + std::to_string(i)));
    d.set_attribute("raw", Attr::make<Attr::Kind::Binary>(tavrin::ByteVec(3, uint8_t(i))));
    d.set_attribute("when", Attr::make<Attr::Kind::TimestampNs>(tavrin::TimestampNs{1000 * i}));
    d.set_attribute("list", Attr::make<Attr::Kind::Int32List>(std::vector<int32_t>{i, -i}));
    d.set_array_attribute("a", "unit", text("u" + std::to_string(i)));
    d.set_array_attribute("y", "unit", text("w" + std::to_string(i)));
  }
  z.flush();
  z.delete_dataset("d1");
  z.flush();
  z.open_dataset("d2").delete_array("y");
  z.flush();
}

// What fails after the k-th new base of a compaction is in place (each file's, whatever the
// allocation and request counts before it).
enum class AfterBase {
  kMemory,       // every allocation from the m-th on
  kRequestFails, // the m-th request
  kAnswerLost,   // the answer of the m-th request that stores or removes, its effect kept
};

// Every m is walked up to kEveryAfterBase, where the file takes its new base in memory, then one
// in kStrideAfterBase; ZERLO_WALK_FULL=1 walks every m.
constexpr uint64_t kEveryAfterBase = 120;
constexpr uint64_t kStrideAfterBase = 7;

class StoreCompactionFaultTest : public ::testing::TestWithParam<AfterBase> {};

// Once the compaction raises, the object answers every value, row and attribute as before and
// every pruning query as before per dataset (or refuses it as stale, to be rebuilt by a flush),
// a store opened afresh reads the same values (under the rows of before or after) and pruning
// answers (or refuses them), the next flush stores exactly what the object reads, pruning
// answers included, and a compaction then completes. With `second`, another store object
// opened after the failure changes and compacts the store instead: the object's reads then
// answer its own values or refuse as reads of objects replaced since they were opened (on a
// store that tells versions apart: on others a reader has no way to tell).
TEST_P(StoreCompactionFaultTest, EveryFailureAfterEachNewBaseLeavesTheStoreReadingAsBefore) {
  const AfterBase inject = GetParam();
  const char* full_text = std::getenv("ZERLO_WALK_FULL");
  const bool full = full_text != nullptr && std::string_view(full_text) == "1";
  using Op = os::MemoryStore::Op;
  // The object refuses an index it did not commit as stale (advising a flush, or, on a store
  // that tells no versions apart and holds a metadata file of its own whose answer was lost,
  // to open the store again).
  constexpr std::string_view kStale = "pruning index is stale";
  constexpr std::string_view kReplaced = "was replaced since it was opened; open it again";
  for (const auto& [versions, second] : {std::pair{true, false}, std::pair{false, false},
                                         std::pair{true, true}}) {
    uint64_t walked = 0;
    int bases_walked = 0;
    for (int k = 1;; ++k) {
      bool reached = false;
      for (uint64_t m = 1;; m += m < kEveryAfterBase || full ? 1 : kStrideAfterBase) {
        SCOPED_TRACE("versions " + std::to_string(versions) + ", second writer " +
                     std::to_string(second) + ", base " + std::to_string(k) + ", failure " +
                     std::to_string(m) + " after it");
        auto objects = std::make_shared<os::MemoryStore>(versions);
        {
          Zerlo built = new_store(objects);
          build_with_deletions(built);
        }
        Zerlo z = reopen(objects);
        const auto before = answers(z);
        const auto pruned_before = pruning_answers(z);
        std::optional<FailNth> failing;
        int bases = 0;
        bool after = false;
        uint64_t requests = 0;
        bool injected = false;
        objects->set_fault_hook([&](Op, const std::string&) {
          if (inject != AfterBase::kRequestFails || !after || injected || ++requests != m) return;
          injected = true;
          throw os::Error::generic("injected failure");
        });
        objects->set_answer_hook([&](Op op, const std::string& path) {
          const bool stores = op == Op::CompleteMultipart || op == Op::Put || op == Op::Delete;
          if (after && inject == AfterBase::kAnswerLost && stores && !injected &&
              ++requests == m) {
            injected = true;
            throw os::Error::generic("answer lost");
          }
          if (op == Op::Delete || !stores || !path.ends_with("/data.tv") || ++bases != k) return;
          after = true;
          if (inject == AfterBase::kMemory) failing.emplace(m, true);
        });
        bool raised = false;
        try {
          z.compact();
        } catch (const Error&) {
          raised = true;
        } catch (const std::bad_alloc&) {
          raised = true;
        }
        if (inject == AfterBase::kMemory) injected = failing.has_value() && FailNth::failed();
        failing.reset();
        objects->set_answer_hook({});
        objects->set_fault_hook({});
        if (bases < k) break;  // every file's base has been walked
        reached = true;
        if (!injected) {
          EXPECT_FALSE(raised);
          break;
        }
        if (!raised) continue;  // a failure the compaction did without
        ++walked;
        const char* step = "reading";
        const std::map<std::string, std::string> refused = {{"refused", ""}};
        try {
          if (second) {
            step = "compacting through a second object";
            Zerlo other = reopen(objects);
            other.delete_dataset("d0");
            other.open_dataset("d2").write_array<int32_t>("a", {0}, ints({-5, -5, -5, -5}));
            other.compact();
            step = "reading after the second object's compaction";
            // Each array answers as before or refuses; the rest comes from memory.
            auto after = answers(z);
            for (auto& [name, answer] : after) {
              const auto was = before.find(name);
              if (was == before.end()) continue;
              for (auto& [array, text] : answer.arrays) {
                const auto it = was->second.arrays.find(array);
                if (it != was->second.arrays.end() && text != it->second &&
                    text.find(kReplaced) != std::string::npos) {
                  text = it->second;
                }
              }
            }
            EXPECT_EQ(after, before);
            if (HasFailure()) return;
            continue;
          }
          EXPECT_EQ(answers(z), before);
          const auto pruned = pruning_or_refused(z, kStale);
          if (pruned != refused) {
            EXPECT_EQ(pruned, pruned_before);
          }
          // Afresh, the store reads as before the compaction or as after it: the same values,
          // the rows of one or the other, and the same pruning answers, or a refusal.
          Zerlo fresh = reopen(objects);
          EXPECT_EQ(without_rows(answers(fresh)), without_rows(before));
          const auto pruned_afresh = pruning_or_refused(fresh, "");
          if (pruned_afresh != refused) {
            EXPECT_EQ(pruned_afresh, pruned_before);
          }
          // Nothing else changed: a flush stores what the object reads, and the object then
          // compacts, with the same answers through it and through a fresh object.
          step = "flushing";
          z.flush();
          EXPECT_EQ(answers(z), before);
          EXPECT_EQ(pruning_answers(z), pruned_before);
          EXPECT_EQ(answers(reopen(objects)), before);
          EXPECT_EQ(pruning_answers(reopen(objects)), pruned_before);
          step = "compacting";
          z.compact();
          const auto compacted = answers(reopen(objects));
          EXPECT_EQ(answers(z), compacted);
          EXPECT_EQ(without_rows(compacted), without_rows(before));
          EXPECT_EQ(pruning_answers(z), pruned_before);
          EXPECT_EQ(pruning_answers(reopen(objects)), pruned_before);
        } catch (const std::exception& e) {
          ADD_FAILURE() << step << " after the failed compaction raised " << e.what();
        }
        if (HasFailure()) return;
      }
      if (!reached) break;
      bases_walked = k;
    }
    EXPECT_GT(walked, 10u);
    std::printf("store %s versions%s: %llu failed compactions walked after %d new bases\n",
                versions ? "telling" : "not telling", second ? ", second writer" : "",
                static_cast<unsigned long long>(walked), bases_walked);
  }
}

INSTANTIATE_TEST_SUITE_P(Injections, StoreCompactionFaultTest,
                         ::testing::Values(AfterBase::kMemory, AfterBase::kRequestFails,
                                           AfterBase::kAnswerLost),
                         [](const auto& info) {
                           switch (info.param) {
                             case AfterBase::kMemory:
                               return std::string("memory");
                             case AfterBase::kRequestFails:
                               return std::string("request_fails");
                             case AfterBase::kAnswerLost:
                               return std::string("answer_lost");
                           }
                           return std::string("unknown");
                         });

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store
