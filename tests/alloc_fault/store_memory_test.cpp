// Flush and compaction when allocations fail: for every n, the n-th allocation of the pass
// fails, or every one from the n-th on; the pass raises an out-of-memory error naming what it
// was for, keeps every pending change, and the next pass of the same object stores exactly
// what a pass without failures stores.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
#include "zerlo/pruning/value.hpp"
#include "zerlo/store.hpp"

namespace zerlo::store {
namespace {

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
  const auto show = [](const std::optional<pruning::StatVal>& v) -> std::string {
    if (!v) return "-";
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            return std::string(x.begin(), x.end());
          } else if constexpr (std::is_same_v<T, tavrin::TimestampNs>) {
            return std::to_string(x.ns) + "ns";
          } else {
            return std::to_string(x);
          }
        },
        v->value);
  };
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

}  // namespace
}  // namespace zerlo::store
