// The calls besides flush when an allocation fails: for every n, the n-th allocation of the
// call fails; the call raises an out-of-memory error naming what it was for, the object reads
// as before, and the same call made again without failures does exactly what a call without
// failures does, up to what a flush stores.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../dataset_test_support.hpp"
#include "../store_render.hpp"
#include "fail_nth.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/error.hpp"
#include "zerlo/store.hpp"
#include "zerlo/store/read_permits.hpp"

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

Attr text(std::string s) { return Attr::make<Attr::Kind::String>(std::move(s)); }
Attr i64(int64_t v) { return Attr::make<Attr::Kind::Int64>(v); }

StoreConfig config(Codec codec) {
  return StoreConfig{TypeMismatchPolicy::Warn, MetaFormat::Json, codec, Codec::Uncompressed,
                     Codec::Zstd};
}

Zerlo open_on(const std::shared_ptr<os::MemoryStore>& objects) {
  return Zerlo::open_with_config(objects, "", config(Codec::Zstd));
}

// A copy of every object of `from`.
std::shared_ptr<os::MemoryStore> copy_of(os::MemoryStore& from) {
  auto to = std::make_shared<os::MemoryStore>();
  for (const os::ObjectMeta& m : from.list("")) to->put(m.path, from.get(m.path));
  return to;
}

NdArray<int32_t> ramp(size_t rows, size_t cols, int32_t from) {
  std::vector<int32_t> values(rows * cols);
  for (size_t i = 0; i < values.size(); ++i) values[i] = from + static_cast<int32_t>(i % 1000);
  return NdArray<int32_t>::from_vector({rows, cols}, std::move(values));
}

// A flushed store of four datasets with a 2-d array "a" in chunks, attributes of both kinds,
// and one change pending in "d3" (an attribute), as an object left open holds it.
std::shared_ptr<os::MemoryStore> small_store() {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(objects, "", config(Codec::Zstd));
  for (int i = 0; i < 4; ++i) {
    DatasetView d = z.create_dataset("d" + std::to_string(i));
    d.define_array<int32_t>("a", {"y", "x"}, {8, 6}, std::vector<uint64_t>{4, 3}, std::nullopt);
    d.write_array<int32_t>("a", {0, 0}, ramp(8, 6, 100 * i));
    d.set_attribute("g", i64(i));
    d.set_attribute("name", text("dataset " + std::to_string(i)));
    d.set_array_attribute("a", "units", text("m"));
  }
  z.flush();
  return objects;
}

// The schema of each live dataset as text: its arrays and attribute types.
std::string schemas(const Zerlo& z) {
  std::string out;
  for (const std::string& name : z.list_datasets()) {
    const meta::DatasetSchema s = z.open_dataset(name).schema();
    out += name + ":";
    for (const auto& [array, declared] : s.arrays) out += " array " + array;
    for (const auto& [key, t] : s.global_attrs) out += " " + key + "=" + t.debug();
    for (const auto& [array, types] : s.array_attrs) {
      for (const auto& [key, t] : types) out += " " + array + "." + key + "=" + t.debug();
    }
    out += "\n";
  }
  return out;
}

// What the object reads: every live dataset with its values and attributes, and the schemas.
// The dataset count is given beside the names listed, so that a count the catalogue keeps and
// its rows cannot part.
std::string reads(const Zerlo& z) {
  return testing::render_store(z, false) + schemas(z) + "datasets " +
         std::to_string(z.dataset_count()) + " of " + std::to_string(z.list_datasets().size());
}

std::string values_text(const std::optional<NdArray<int32_t>>& a) {
  if (!a) return "none;";
  std::string out = "[";
  for (size_t e : a->shape()) out += std::to_string(e) + ",";
  out += "]";
  for (int32_t v : a->values()) out += std::to_string(v) + ",";
  return out + ";";
}

const std::vector<std::string> kNames = {"d0", "d2", "missing", "d3", "d1"};
const std::vector<std::string> kStacked = {"d3", "d0", "d2"};

// A call made ready on an object: `run` makes it (allocating nothing of its own: its
// arguments are made beforehand) and `result` tells its result as text (empty for none).
struct Ready {
  std::function<void()> run;
  std::function<std::string()> result = [] { return std::string(); };
};

// A call on an object opened on the small store, after `prepare` (when given) made pending
// changes on it first; an unfailed run makes more than `least_allocations`.
struct CallCase {
  const char* name;
  std::function<Ready(Zerlo&)> ready;
  std::function<void(Zerlo&)> prepare = nullptr;
  uint64_t least_allocations = 10;
};

Ready set_attribute(Zerlo& z, std::string dataset, std::string key, Attr value) {
  auto args = std::make_shared<std::tuple<std::string, std::string, Attr>>(
      std::move(dataset), std::move(key), std::move(value));
  return {[&z, args] {
    auto& [dataset, key, value] = *args;
    z.open_dataset(dataset).set_attribute(key, std::move(value));
  }};
}

Ready set_array_attribute(Zerlo& z, std::string dataset, std::string key, Attr value) {
  auto args = std::make_shared<std::tuple<std::string, std::string, Attr>>(
      std::move(dataset), std::move(key), std::move(value));
  return {[&z, args] {
    auto& [dataset, key, value] = *args;
    z.open_dataset(dataset).set_array_attribute("a", key, std::move(value));
  }};
}

// A write of one element of "a" of `dataset`: part of a chunk, held in memory.
void write_one_element(Zerlo& z, const std::string& dataset) {
  z.open_dataset(dataset).write_array<int32_t>("a", {1, 1}, ramp(1, 1, 7000));
}

Ready delete_array(Zerlo& z, std::string array) {
  return {[&z, array = std::move(array)] { z.open_dataset("d1").delete_array(array); }};
}

const CallCase kCalls[] = {
    {"set_attribute_new_key",
     [](Zerlo& z) { return set_attribute(z, "d1", "note", text(std::string(4096, 'n'))); }},
    {"set_attribute_new_type",
     [](Zerlo& z) { return set_attribute(z, "d1", "g", text("was an integer")); }},
    {"set_array_attribute_new_key",
     [](Zerlo& z) { return set_array_attribute(z, "d2", "scale", text(std::string(4096, 's'))); }},
    {"set_array_attribute_new_type",
     [](Zerlo& z) { return set_array_attribute(z, "d2", "units", i64(7)); }},
    {"delete_dataset", [](Zerlo& z) { return Ready{[&z] { z.delete_dataset("d1"); }}; }},
    {"create_dataset", [](Zerlo& z) { return Ready{[&z] { z.create_dataset("new"); }}; }},
    {"define_array",
     [](Zerlo& z) {
       auto dims = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"t"});
       auto shape = std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{5});
       return Ready{[&z, dims, shape] {
         z.open_dataset("d1").define_array<int32_t>("b", std::move(*dims), std::move(*shape),
                                                    std::nullopt, std::nullopt);
       }};
     }},
    {"get_attribute",
     [](Zerlo& z) {
       auto out = std::make_shared<std::optional<Attr>>();
       return Ready{[&z, out] { *out = z.open_dataset("d2").get_attribute("name"); },
                    [out] { return *out ? testing::show(**out) : std::string("none"); }};
     }},
    {"attributes",
     [](Zerlo& z) {
       auto out = std::make_shared<dataset::AttrList>();
       return Ready{[&z, out] { *out = z.open_dataset("d3").array_attributes("a"); },
                    [out] {
                      std::string text;
                      for (const auto& [key, value] : *out) text += key + testing::show(value);
                      return text;
                    }};
     }},
    {"read_array_across",
     [](Zerlo& z) {
       auto out = std::make_shared<std::vector<std::optional<NdArray<int32_t>>>>();
       std::vector<uint64_t> start{1, 1};
       std::vector<uint64_t> shape{6, 4};
       return Ready{[&z, out, start, shape]() mutable {
                      *out = z.read_array_across<int32_t>("a", kNames, std::move(start),
                                                          std::move(shape));
                    },
                    [out] {
                      std::string text;
                      for (const auto& a : *out) text += values_text(a);
                      return text;
                    }};
     }},
    {"read_array_across_stacked",
     [](Zerlo& z) {
       auto out = std::make_shared<std::optional<StackedArray<int32_t>>>();
       return Ready{
           [&z, out] { out->emplace(z.read_array_across_stacked<int32_t>("a", kStacked, {}, {})); },
           [out] {
             std::string text;
             for (int32_t v : (*out)->values()) text += std::to_string(v) + ",";
             return text;
           }};
     }},
    // Deletions made on pending changes (their file open): the object then reads exactly as
    // before, the deleted entry's held chunks included.
    {"delete_array_of_an_open_file", [](Zerlo& z) { return delete_array(z, "a"); },
     [](Zerlo& z) { (void)z.open_dataset("d1").read_array<int32_t>("a", {}, {}); }, 5},
    {"delete_array_with_a_held_chunk", [](Zerlo& z) { return delete_array(z, "a"); },
     [](Zerlo& z) { write_one_element(z, "d1"); }, 5},
    {"delete_array_defined_and_written_since_the_flush",
     [](Zerlo& z) { return delete_array(z, "b"); },
     [](Zerlo& z) {
       DatasetView d = z.open_dataset("d1");
       d.define_array<int32_t>("b", {"y", "x"}, {4, 4}, std::vector<uint64_t>{2, 2}, std::nullopt);
       d.write_array<int32_t>("b", {0, 0}, ramp(2, 2, 50));
       d.write_array<int32_t>("b", {3, 3}, ramp(1, 1, 60));
     },
     5},
    {"delete_dataset_with_a_held_chunk",
     [](Zerlo& z) { return Ready{[&z] { z.delete_dataset("d1"); }}; },
     [](Zerlo& z) { write_one_element(z, "d1"); }, 5},
};

struct Outcome {
  std::string result;
  std::string after;   // what the object reads after the call
  std::string stored;  // what a new object reads once the object flushed
};

// The object the calls are made on: opened on a copy of the store, with a pending change.
Zerlo prepared(const std::shared_ptr<os::MemoryStore>& objects) {
  Zerlo z = open_on(objects);
  z.open_dataset("d3").set_attribute("pending", i64(3));
  return z;
}

Outcome finish(Zerlo& z, const std::shared_ptr<os::MemoryStore>& objects, std::string result) {
  Outcome out;
  out.result = std::move(result);
  out.after = reads(z);
  z.flush();
  out.stored = reads(open_on(objects));
  return out;
}

class CallMemoryTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(CallMemoryTest, EveryFailedAllocationIsNamedAndLeavesTheObjectAsItWas) {
  const CallCase& c = GetParam();
  const std::shared_ptr<os::MemoryStore> built = small_store();
  ReadPermitsOverride permits(3);
  const auto ready = [&](const std::shared_ptr<os::MemoryStore>& objects) {
    Zerlo z = prepared(objects);
    if (c.prepare) c.prepare(z);
    return z;
  };
  Outcome expected;
  uint64_t allocations = 0;
  std::string before;  // what the object reads before the call
  {
    auto objects = copy_of(*built);
    before = reads(ready(objects));
  }
  {
    auto objects = copy_of(*built);
    Zerlo z = ready(objects);
    Ready call = c.ready(z);
    {
      FailNth none(0);
      call.run();
      allocations = FailNth::counted();
    }
    expected = finish(z, objects, call.result());
  }
  ASSERT_GT(allocations, c.least_allocations);
  uint64_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(std::string(c.name) + ": allocation " + std::to_string(n) + " of " +
                 std::to_string(allocations) + " fails");
    auto objects = copy_of(*built);
    Zerlo z = ready(objects);
    Ready call = c.ready(z);
    const auto [failed, raised, escaped] = call_failing(n, [&] { call.run(); });
    if (!failed) {
      ASSERT_FALSE(raised.has_value()) << raised->message();
      break;
    }
    EXPECT_FALSE(escaped) << "std::bad_alloc escaped";
    if (raised) {
      ++failures;
      EXPECT_TRUE(names_memory(*raised)) << raised->message();
      EXPECT_EQ(reads(z), before);
      call = c.ready(z);
      try {
        call.run();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the call after " << raised->message() << " raised " << e.what();
      }
    }
    if (HasFailure()) break;
    const Outcome got = finish(z, objects, call.result());
    EXPECT_EQ(got.result, expected.result);
    EXPECT_EQ(got.after, expected.after);
    EXPECT_EQ(got.stored, expected.stored);
    if (HasFailure()) break;
  }
  EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Calls, CallMemoryTest, ::testing::ValuesIn(kCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// The requests that change stored objects.
uint64_t writes(const os::MemoryStore& objects) {
  using Op = os::MemoryStore::Op;
  return objects.count(Op::Put) + objects.count(Op::Delete) +
         objects.count(Op::CreateMultipart) + objects.count(Op::CompleteMultipart);
}

// A mutating call made on an object of the small store flushed, with nothing pending.
struct CleanCase {
  const char* name;
  std::function<Ready(Zerlo&)> ready;
};

Ready define_array(Zerlo& z, std::string dataset, std::string array) {
  auto args = std::make_shared<std::tuple<std::string, std::string, std::vector<std::string>,
                                          std::vector<uint64_t>, std::vector<uint64_t>>>(
      std::move(dataset), std::move(array), std::vector<std::string>{"t"},
      std::vector<uint64_t>{5}, std::vector<uint64_t>{2});
  return {[&z, args] {
    auto& [dataset, array, dims, shape, chunks] = *args;
    z.open_dataset(dataset).define_array<int32_t>(array, std::move(dims), std::move(shape),
                                                  std::move(chunks), std::nullopt);
  }};
}

Ready write_block(Zerlo& z, std::vector<uint64_t> start, size_t rows, size_t cols) {
  auto block = std::make_shared<NdArray<int32_t>>(ramp(rows, cols, 900));
  auto view = std::make_shared<tavrin::nd::Block<int32_t>>(*block);
  auto at = std::make_shared<std::vector<uint64_t>>(std::move(start));
  return {[&z, block, view, at] {
    z.open_dataset("d2").write_array<int32_t>("a", std::move(*at), *view);
  }};
}

const CleanCase kCleanCalls[] = {
    {"create_dataset", [](Zerlo& z) { return Ready{[&z] { z.create_dataset("new"); }}; }},
    {"define_array_new_file", [](Zerlo& z) { return define_array(z, "d1", "c"); }},
    {"define_array_known_name",
     [](Zerlo& z) {
       // "b" of d0 is stored, d1 defines it too: an entry in a file that exists.
       return define_array(z, "d1", "b");
     }},
    {"write_array_part_of_a_chunk", [](Zerlo& z) { return write_block(z, {1, 1}, 1, 1); }},
    {"write_array_whole_chunks", [](Zerlo& z) { return write_block(z, {0, 0}, 4, 6); }},
    {"set_attribute_new_key",
     [](Zerlo& z) { return set_attribute(z, "d1", "note", text(std::string(4096, 'n'))); }},
    {"set_attribute_new_type",
     [](Zerlo& z) { return set_attribute(z, "d1", "g", text("a longer text value")); }},
    {"set_attribute_same_type",
     [](Zerlo& z) { return set_attribute(z, "d1", "name", text("another name")); }},
    {"set_array_attribute_new_key",
     [](Zerlo& z) { return set_array_attribute(z, "d2", "scale", text(std::string(4096, 's'))); }},
    {"set_array_attribute_new_type",
     [](Zerlo& z) { return set_array_attribute(z, "d2", "units", i64(7)); }},
    {"delete_array", [](Zerlo& z) { return delete_array(z, "a"); }},
    {"delete_dataset", [](Zerlo& z) { return Ready{[&z] { z.delete_dataset("d1"); }}; }},
};

// The small store with "b" defined in d0 as well, flushed: nothing pending.
std::shared_ptr<os::MemoryStore> clean_store() {
  std::shared_ptr<os::MemoryStore> objects = small_store();
  Zerlo z = open_on(objects);
  z.open_dataset("d0").define_array<int32_t>("b", {"t"}, {5}, std::vector<uint64_t>{2},
                                             std::nullopt);
  z.flush();
  return objects;
}

class CleanCallMemoryTest
    : public ::testing::TestWithParam<std::tuple<CleanCase, bool /* from_nth */>> {};

// On a flushed object with nothing pending, a call that raises leaves nothing for a flush to
// store: the next flush writes no object, and another object opened before the call can
// still flush its own change.
TEST_P(CleanCallMemoryTest, AFailedCallLeavesNothingForTheNextFlush) {
  const auto& [c, from_nth] = GetParam();
  const std::shared_ptr<os::MemoryStore> built = clean_store();
  ReadPermitsOverride permits(3);
  uint64_t allocations = 0;
  {
    auto objects = copy_of(*built);
    Zerlo z = open_on(objects);
    (void)reads(z);
    Ready call = c.ready(z);
    FailNth none(0);
    call.run();
    allocations = FailNth::counted();
  }
  ASSERT_GT(allocations, 5u);
  uint64_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(std::string(c.name) + (from_nth ? ": every allocation from " : ": allocation ") +
                 std::to_string(n) + " of " + std::to_string(allocations) + " fails");
    auto objects = copy_of(*built);
    Zerlo z = open_on(objects);
    Zerlo other = open_on(objects);
    const std::string before = reads(z);
    Ready call = c.ready(z);
    // The error is looked at once nothing fails any more: with every allocation failing even
    // its copy could not be made. Then, memory too short even for the text of the error, a
    // bare std::bad_alloc is what reaches the caller (the binding's bare MemoryError).
    std::optional<FailNth> fail(std::in_place, n, from_nth);
    std::optional<std::string> raised;
    bool named = false;
    bool escaped = false;
    try {
      call.run();
    } catch (const Error& e) {
      fail.reset();
      raised = e.message();
      named = names_memory(e);
    } catch (const std::bad_alloc&) {
      fail.reset();
      escaped = true;
    }
    fail.reset();
    if (!FailNth::failed()) {
      ASSERT_FALSE(raised.has_value()) << *raised;
      ASSERT_FALSE(escaped);
      break;
    }
    if (!raised && !escaped) continue;
    ++failures;
    if (raised) {
      EXPECT_TRUE(named) << *raised;
    }
    EXPECT_TRUE(from_nth || !escaped) << "std::bad_alloc escaped";
    EXPECT_EQ(reads(z), before);
    objects->reset_counts();
    z.flush();
    EXPECT_EQ(writes(*objects), 0u) << "a flush with nothing changed wrote";
    try {
      other.open_dataset("d0").set_attribute("other", i64(1));
      other.flush();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another object's flush raised " << e.what();
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CleanCallMemoryTest,
    ::testing::Combine(::testing::ValuesIn(kCleanCalls), ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_from_nth" : "_nth");
    });

TEST(CallMemoryTest, EveryFailedAllocationOfAnOpeningIsNamedAndTheNextOpeningWorks) {
  const std::shared_ptr<os::MemoryStore> objects = small_store();
  const std::string expected = reads(open_on(objects));
  uint64_t allocations = 0;
  {
    FailNth none(0);
    Zerlo z = open_on(objects);
    allocations = FailNth::counted();
  }
  ASSERT_GT(allocations, 10u);
  uint64_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations) +
                 " fails");
    const auto [failed, raised, escaped] = call_failing(n, [&] { Zerlo z = open_on(objects); });
    if (!failed) {
      ASSERT_FALSE(raised.has_value()) << raised->message();
      break;
    }
    EXPECT_FALSE(escaped) << "std::bad_alloc escaped";
    if (raised) {
      ++failures;
      EXPECT_TRUE(names_memory(*raised)) << raised->message();
    }
    EXPECT_EQ(reads(open_on(objects)), expected);
    if (HasFailure()) break;
  }
  EXPECT_GT(failures, 0u);
}

// A digest of every value of each live dataset's arrays, and its attributes.
std::string digest(const Zerlo& z) {
  std::string out;
  for (const std::string& name : z.list_datasets()) {
    DatasetView d = z.open_dataset(name);
    out += name + ":";
    for (const std::string& array : d.list_arrays()) {
      const std::optional<NdArray<int32_t>> got = d.read_array<int32_t>(array, {}, {});
      uint64_t sum = 0;
      uint64_t mixed = 0;
      if (got) {
        for (int32_t v : got->values()) {
          sum += static_cast<uint32_t>(v);
          mixed = mixed * 1099511628211u + static_cast<uint32_t>(v);
        }
      }
      out += " " + array + "=" + std::to_string(sum) + "/" + std::to_string(mixed);
    }
    out += " attrs{" +
           testing::stored_attrs(d.attributes(),
                                 [&](const std::string& k) { return d.get_attribute(k); }) +
           "}\n";
  }
  return out;
}

// Two datasets with two arrays of 256 x 128 int32 elements in chunks of 128 x 128 (64 KiB),
// each array in a file of its own, all stored: a compaction of several files of large blocks,
// whose statistics are computed on several threads.
std::shared_ptr<os::MemoryStore> chunked_store() {
  auto objects = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(objects, "", config(Codec::Zstd));
  for (int i = 0; i < 2; ++i) {
    DatasetView d = z.create_dataset("big" + std::to_string(i));
    for (const char* array : {"p", "q"}) {
      d.define_array<int32_t>(array, {"y", "x"}, {256, 128}, std::vector<uint64_t>{128, 128},
                              std::nullopt);
      d.write_array<int32_t>(array, {0, 0}, ramp(256, 128, 1 + i));
    }
    d.set_attribute("kind", text("chunked"));
  }
  z.flush();
  return objects;
}

// Changes of every file: partial chunks, whole chunks, an attribute, a new dataset.
void change_chunked(Zerlo& z) {
  for (int i = 0; i < 2; ++i) {
    DatasetView d = z.open_dataset("big" + std::to_string(i));
    d.write_array<int32_t>("p", {100, 10}, ramp(100, 100, 5000 + i));
    d.write_array<int32_t>("q", {128, 0}, ramp(128, 128, 7000 + i));
  }
  z.open_dataset("big1").set_attribute("kind", text("compacted"));
  z.create_dataset("small").set_attribute("n", i64(1));
}

TEST(CallMemoryTest, EveryFailedAllocationOfACompactionOfLargeChunksKeepsEveryChange) {
  const std::shared_ptr<os::MemoryStore> built = chunked_store();
  std::string pending;
  std::string stored;
  uint64_t allocations = 0;
  {
    auto objects = copy_of(*built);
    Zerlo z = open_on(objects);
    change_chunked(z);
    pending = digest(z);
    {
      FailNth none(0);
      z.compact();
      allocations = FailNth::counted();
    }
    stored = digest(open_on(objects));
  }
  ASSERT_GT(allocations, 100u);
  uint64_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations) +
                 " fails");
    auto objects = copy_of(*built);
    Zerlo z = open_on(objects);
    change_chunked(z);
    const auto [failed, raised, escaped] = call_failing(n, [&] { z.compact(); });
    if (!failed) {
      ASSERT_FALSE(raised.has_value()) << raised->message();
      break;
    }
    EXPECT_FALSE(escaped) << "std::bad_alloc escaped";
    if (raised) {
      ++failures;
      EXPECT_TRUE(names_memory(*raised)) << raised->message();
      EXPECT_EQ(digest(z), pending);
    }
    try {
      z.compact();
      EXPECT_EQ(digest(open_on(objects)), stored);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the compaction after " << (raised ? raised->message() : "no error")
                    << " raised " << e.what();
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(failures, 0u);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store
