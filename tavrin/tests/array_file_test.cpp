/*
 * Tests for opening and creating array files over an in-memory object store: how a base object and
 * its numbered sidecars stack into layers, when statistics load, how cache options resolve, how
 * sidecar numbers advance, and how store failures surface as errors. The ArrayFileTest fixture
 * writes serialized footers straight into a MemoryStore, then opens or creates files with fixed
 * options and inspects layer sequences or stored paths. Several tests call reset_counts before an
 * open and then count operations by kind, which pins down exactly which reads an open performs.
 * Store failures are injected with fail_next, which affects one call, or with a fault hook keyed
 * on operation and path, cleared by passing an empty hook.
 */
#include "tavrin/array_file.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stats_object.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_names.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using testing::error_text;
namespace os = object_store;
using Op = os::MemoryStore::Op;

// Builds the smallest useful array entry: one Int64 axis named x of length 4 cut into chunks of 2,
// so a footer holding it names one array spanning two chunks.
ArrayMeta entry(std::string name) {
  ArrayMeta meta;
  meta.name = std::move(name);
  meta.dtype = DType(DType::Kind::Int64);
  meta.layout.shape = {4};
  meta.layout.dims = {"x"};
  meta.layout.chunk_shape = {2};
  return meta;
}

// Both cache capacities are zero and no shared cache is set, which ResolveCacheTest shows gives no
// cache at all, so every read in these tests reaches the store and the operation counts stay
// exact.
ArrayFileOptions options() {
  ArrayFileOptions o;
  o.block_size = 4096;
  o.block_cache_capacity = 0;
  o.io_cache_capacity = 0;
  o.codec = std::make_shared<codec::Lz4Codec>();
  return o;
}

class ArrayFileTest : public ::testing::Test {
 protected:
  // Stores a layer object at `path` whose footer has `sequence` and one entry named `name`.
  void put_layer(const std::string& path, uint32_t sequence, const std::string& name = "") {
    Footer footer;
    footer.sequence = sequence;
    // With the default empty name the footer holds no arrays, and only its sequence tells the
    // layers apart in sequences().
    if (!name.empty()) footer.arrays.push_back(entry(name));
    store_->put(path, Bytes(footer.serialize()));
  }
  // Stores statistics of `names` recorded as computed over `layers`.
  void put_stats(const std::vector<std::string>& names,
                 const std::vector<std::string>& layers = {"A/data.tv"}) {
    StatsFile stats;
    // Each name gets the same record; its last field is what array_stats reports as row_count, 8
    // here.
    for (const auto& n : names) stats.upsert(ArrayStats{n, std::nullopt, std::nullopt, 1, 8});
    // The statistics object is built against the given layer paths, by default the base alone, and
    // stored under the stem with the .stats ending.
    store_->put("A/data.stats", testing::stats_object_for(store_, layers, stats));
  }
  ArrayFile open(const std::string& base = "A/data.tv") {
    return ArrayFile::open(store_, base, options());
  }
  ArrayFile create(const std::string& base = "A/data.tv") {
    return ArrayFile::create(store_, base, options());
  }
  std::vector<uint32_t> sequences(const ArrayFile& file) {
    std::vector<uint32_t> out;
    // Reports each layer's footer sequence in stack order; since put_layer sets the sequence, the
    // result shows which objects were stacked and in what order.
    for (const auto& layer : file.layers()) out.push_back(layer.footer().sequence);
    return out;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    // An empty prefix lists every object, so tests can prove that a create, or a refused create,
    // left exactly the expected objects.
    for (const auto& meta : store_->list("")) out.push_back(meta.path);
    return out;
  }

  // Tests may replace this with a fresh store to restart within one test; the helpers read the
  // member on each call, so the replacement takes effect at once.
  std::shared_ptr<os::MemoryStore> store_ = std::make_shared<os::MemoryStore>();
};

// A shared cache wins whatever the capacities are; without one, two zero capacities give no cache,
// and any non-zero capacity builds a cache whose io part exists only for a non-zero io capacity
// and whose block cache weight equals the block capacity.
TEST(ResolveCacheTest, SharedPrivateOrNone) {
  ArrayFileOptions o;
  auto shared = std::make_shared<delta::DeltaCache>(1, 1);
  o.shared_cache = shared;
  EXPECT_EQ(resolve_cache(o), shared);

  o.shared_cache = nullptr;
  o.block_cache_capacity = 0;
  o.io_cache_capacity = 0;
  EXPECT_EQ(resolve_cache(o), nullptr);

  o.io_cache_capacity = 1024;
  auto only_slabs = resolve_cache(o);
  ASSERT_NE(only_slabs, nullptr);
  EXPECT_NE(only_slabs->io(), nullptr);
  EXPECT_EQ(only_slabs->blocks().max_weight(), 0u);

  o.block_cache_capacity = 2048;
  o.io_cache_capacity = 0;
  auto only_blocks = resolve_cache(o);
  ASSERT_NE(only_blocks, nullptr);
  EXPECT_EQ(only_blocks->io(), nullptr);
  EXPECT_EQ(only_blocks->blocks().max_weight(), 2048u);
  // Resolving the same options twice yields two distinct caches, so a private cache is never
  // shared between files.
  EXPECT_NE(resolve_cache(o), only_blocks);  // private to each file
}

TEST_F(ArrayFileTest, OpenBaseAlone) {
  put_layer("A/data.tv", 0, "a");
  // The file and its only layer must both hold this same shared object rather than a private
  // cache.
  auto shared = std::make_shared<delta::DeltaCache>(1, 0);
  ArrayFileOptions o = options();
  o.shared_cache = shared;
  // Counts taken after the store was filled, so only the open's own operations are counted below.
  store_->reset_counts();
  const ArrayFile file = ArrayFile::open(store_, "A/data.tv", o);
  ASSERT_EQ(file.layers().size(), 1u);
  EXPECT_EQ(file.layers()[0].path(), "A/data.tv");
  EXPECT_EQ(file.layers()[0].cache(), shared);
  EXPECT_EQ(file.cache(), shared);
  EXPECT_EQ(file.pending(), nullptr);
  EXPECT_FALSE(file.stats().has_value());
  EXPECT_EQ(file.block_size(), 4096u);
  EXPECT_EQ(file.codec()->id(), std::optional<std::string>("lz4"));
  EXPECT_EQ(file.location().base_path, "A/data.tv");
  EXPECT_EQ(file.location().store, store_);
  // With no sidecars the highest number is 0, so the next sidecar is numbered 1.
  EXPECT_EQ(file.highest_sidecar(), 0u);
  EXPECT_EQ(file.next_sidecar_number(), 1u);
  // Reads only: base size, trailer and footer, one listing, the statistics size.
  EXPECT_EQ(store_->count(Op::Head), 2u);
  EXPECT_EQ(store_->count(Op::GetRange), 2u);
  EXPECT_EQ(store_->count(Op::List), 1u);
  // Five is exactly the sum of the counts above, so the open issued no other kind of operation.
  EXPECT_EQ(store_->total_count(), 5u);
}

// Only names of the form stem.N.tv with a numeric N of at least 1 stack; A/data.0.tv and
// A/data.x.tv are skipped, and layers follow numeric order, so 10 comes after 2 although it sorts
// before it as text.
TEST_F(ArrayFileTest, OpenStacksSidecarsByNumber) {
  put_layer("A/data.tv", 0);
  put_layer("A/data.10.tv", 10);
  put_layer("A/data.2.tv", 2);
  put_layer("A/data.1.tv", 1);
  put_layer("A/data.0.tv", 99);
  put_layer("A/data.x.tv", 99);
  const ArrayFile file = open();
  // Sequences were set equal to the sidecar numbers, and the value 99 of both skipped objects
  // never appears.
  EXPECT_EQ(sequences(file), (std::vector<uint32_t>{0, 1, 2, 10}));
  EXPECT_EQ(file.layers()[3].path(), "A/data.10.tv");
  EXPECT_EQ(file.highest_sidecar(), 10u);
  EXPECT_EQ(file.next_sidecar_number(), 11u);
}

// A/data.7.tv and A/data.007.tv parse to the same number, so the stack order is ambiguous and the
// open fails, naming both objects.
TEST_F(ArrayFileTest, TwoSidecarsOfOneNumberFailTheOpen) {
  put_layer("A/data.tv", 0);
  put_layer("A/data.1.tv", 1);
  put_layer("A/data.7.tv", 7);
  put_layer("A/data.007.tv", 7);
  store_->reset_counts();
  EXPECT_EQ(error_text([&] { open(); }),
            "storage error: sidecars A/data.007.tv and A/data.7.tv both have number 7");
  // Refused before any sidecar is read.
  EXPECT_EQ(store_->count(Op::Head), 1u);
  // One size query and two range reads are the base's own reads, as in OpenBaseAlone; unlike
  // there, the statistics are not even queried, so the clash is found from the listing alone.
  EXPECT_EQ(store_->count(Op::GetRange), 2u);
}

// The base must exist, an open path must end in .tv, any damaged sidecar fails the whole open even
// with valid sidecars above it, and a failed listing fails it as well.
TEST_F(ArrayFileTest, OpenFailures) {
  EXPECT_EQ(error_text([&] { open(); }), "storage error: object not found: A/data.tv");

  put_layer("A/data", 0);
  EXPECT_EQ(error_text([&] { open("A/data"); }), "storage error: path must end with .tv");

  put_layer("A/data.tv", 0);
  put_layer("A/data.1.tv", 1);
  put_layer("A/data.2.tv", 2);
  // Five bytes are too few for a footer trailer, so sidecar 3 fails the open although sidecar 4
  // above it is valid.
  store_->put("A/data.3.tv", Bytes::copy_of(std::string_view("short")));
  put_layer("A/data.4.tv", 4);
  EXPECT_EQ(error_text([&] { open(); }), "invalid footer: file too short for trailer");

  store_->delete_object("A/data.3.tv");
  store_->fail_next(Op::List, os::Error::generic("listing failed"));
  EXPECT_EQ(error_text([&] { open(); }), "storage error: listing failed");
  // fail_next affected only the previous open's listing, so this one succeeds, and the gap left by
  // the removed sidecar 3 is accepted.
  EXPECT_EQ(sequences(open()), (std::vector<uint32_t>{0, 1, 2, 4}));
}

// The statistics object is parsed on open; array_stats looks an array up by name and gives a null
// pointer, not an error, for a name it does not hold.
TEST_F(ArrayFileTest, StatisticsAreReadWhenPresent) {
  put_layer("A/data.tv", 0);
  put_stats({"a", "b"});
  const ArrayFile file = open();
  ASSERT_TRUE(file.stats().has_value());
  EXPECT_EQ(file.stats()->arrays.size(), 2u);
  ASSERT_NE(file.array_stats("b"), nullptr);
  EXPECT_EQ(file.array_stats("b")->row_count, 8u);
  EXPECT_EQ(file.array_stats("c"), nullptr);
}

// Only a not-found answer for the statistics object means no statistics; every other failure,
// whether of the size query or of the read, fails the open.
TEST_F(ArrayFileTest, StatisticsAbsentOnlyWhenNotFound) {
  put_layer("A/data.tv", 0);
  EXPECT_FALSE(open().stats().has_value());

  // A size query that fails otherwise fails the open.
  store_->set_fault_hook([](Op op, const std::string& path) {
    if (op == Op::Head && path == "A/data.stats") throw os::Error::generic("connection reset");
  });
  EXPECT_EQ(error_text([&] { open(); }), "storage error: connection reset");
  store_->set_fault_hook({});

  put_stats({"a"});
  store_->set_fault_hook([](Op op, const std::string& path) {
    if (op == Op::GetRange && path == "A/data.stats") throw os::Error::generic("read timed out");
  });
  EXPECT_EQ(error_text([&] { open(); }), "storage error: read timed out");
  store_->set_fault_hook({});

  // The empty object fails the length check, while twelve zero bytes pass it and fail on the
  // magic, so the length check comes first.
  store_->put("A/data.stats", Bytes::copy_of(std::string_view("")));
  EXPECT_EQ(error_text([&] { open(); }), "invalid footer: stats file too short");
  store_->put("A/data.stats", Bytes(ByteVec(12, 0)));
  EXPECT_EQ(error_text([&] { open(); }), "invalid footer: invalid stats magic");
}

// Create stores a serialized default footer as the base and opens it as one layer; no pending
// delta exists until pending_mut builds one, numbered with the next sidecar number.
TEST_F(ArrayFileTest, CreateWritesAndOpensAnEmptyBase) {
  ArrayFile file = create();
  EXPECT_EQ(paths(), std::vector<std::string>{"A/data.tv"});
  EXPECT_EQ(store_->get("A/data.tv"), Bytes(Footer().serialize()));
  // 108 bytes is the serialized size of a default footer with no arrays.
  EXPECT_EQ(store_->get("A/data.tv").size(), 108u);
  ASSERT_EQ(file.layers().size(), 1u);
  EXPECT_TRUE(file.layers()[0].footer().arrays.empty());
  EXPECT_FALSE(file.stats().has_value());
  EXPECT_EQ(file.pending(), nullptr);
  EXPECT_EQ(file.next_sidecar_number(), 1u);
  EXPECT_EQ(file.pending_mut().sequence(), 1u);
  // Opened afterwards, it is the same file.
  EXPECT_EQ(open().layers().size(), 1u);
}

// Unlike open, create takes a path without the .tv ending and stores the base under it as given.
TEST_F(ArrayFileTest, CreateWithoutTvEnding) {
  const ArrayFile file = create("A/data");
  EXPECT_EQ(paths(), std::vector<std::string>{"A/data"});
  EXPECT_EQ(file.location().base_path, "A/data");
}

// Create refuses when the base exists, or when any sidecar or the statistics of the stem exist
// without a base; each refusal must leave the store exactly as it was.
TEST_F(ArrayFileTest, CreateRefusesExistingOrDamagedFiles) {
  struct Case {
    std::vector<std::string> present;
    std::string text;
  };
  const Case cases[] = {
      {{"A/data.tv"}, "storage error: array file A/data.tv already exists"},
      {{"A/data.3.tv"},
       "storage error: damaged array file A/data.tv: A/data.3.tv exists without a base"},
      {{"A/data.2.tv", "A/data.1.tv"},
       "storage error: damaged array file A/data.tv: A/data.1.tv exists without a base"},
      {{"A/data.stats"},
       "storage error: damaged array file A/data.tv: A/data.stats exists without a base"},
  };
  for (const Case& c : cases) {
    store_ = std::make_shared<os::MemoryStore>();
    for (const auto& p : c.present) store_->put(p, Bytes::copy_of(std::string_view("old")));
    EXPECT_EQ(error_text([&] { create(); }), c.text);
    // Same number of objects and the old contents intact: a refused create neither writes nor
    // removes anything.
    EXPECT_EQ(paths().size(), c.present.size());
    for (const auto& p : c.present)
      EXPECT_EQ(store_->get(p), Bytes::copy_of(std::string_view("old")));
  }

  // Objects that are no sidecar of the stem do not count.
  store_ = std::make_shared<os::MemoryStore>();
  // Number 0 is not a sidecar number and A/data2.1.tv belongs to another stem, so neither blocks
  // the create.
  put_layer("A/data.0.tv", 0);
  put_layer("A/data2.1.tv", 0);
  EXPECT_EQ(create().layers().size(), 1u);
}

// When the base size query, the listing, or the statistics size query fails, create cannot tell
// whether the file exists and fails before any Put; a failing Put itself surfaces unchanged.
TEST_F(ArrayFileTest, CreateFailsWhenTheStoreCannotTell) {
  const Op ops[] = {Op::Head, Op::List};
  for (const Op op : ops) {
    store_ = std::make_shared<os::MemoryStore>();
    store_->fail_next(op, os::Error::generic("unreachable"));
    EXPECT_EQ(error_text([&] { create(); }), "storage error: unreachable");
    EXPECT_EQ(store_->count(Op::Put), 0u);
    EXPECT_TRUE(paths().empty());
  }
  store_ = std::make_shared<os::MemoryStore>();
  store_->set_fault_hook([](Op op, const std::string& path) {
    if (op == Op::Head && path == "A/data.stats") throw os::Error::generic("unreachable");
  });
  EXPECT_EQ(error_text([&] { create(); }), "storage error: unreachable");
  EXPECT_EQ(store_->count(Op::Put), 0u);

  store_ = std::make_shared<os::MemoryStore>();
  store_->fail_next(Op::Put, os::Error::generic("disk full"));
  EXPECT_EQ(error_text([&] { create(); }), "storage error: disk full");
}

// Three layers exist, but the next number is the highest plus one, 3 + 1 = 4, not the layer count
// plus one, so the gap at 2 is never filled.
TEST_F(ArrayFileTest, SidecarNumbersFollowTheHighestNotTheCount) {
  put_layer("A/data.tv", 0);
  put_layer("A/data.1.tv", 1);
  put_layer("A/data.3.tv", 3);
  ArrayFile file = open();
  EXPECT_EQ(file.layers().size(), 3u);
  EXPECT_EQ(file.next_sidecar_number(), 4u);
  EXPECT_EQ(sidecar_path(file.location().base_path, file.next_sidecar_number()), "A/data.4.tv");
  EXPECT_EQ(file.pending_mut().sequence(), 4u);

  // A sidecar of the file's own stored since (as by an owner of take_pending()'s changes, never
  // opened as a layer here) is above all others.
  file.record_sidecar_number(4);
  EXPECT_EQ(file.next_sidecar_number(), 5u);
  file.record_sidecar_number(2);
  EXPECT_EQ(file.next_sidecar_number(), 5u);
}

// The highest number is the largest uint32 value, so highest plus one cannot be represented and
// every call that needs the next number throws.
TEST_F(ArrayFileTest, NoNumberLeftAboveTheLargest) {
  put_layer("A/data.tv", 0);
  put_layer("A/data.4294967295.tv", 7);
  ArrayFile file = open();
  EXPECT_EQ(file.highest_sidecar(), 4294967295u);
  const std::string text = "storage error: no sidecar number left above 4294967295 for A/data.tv";
  EXPECT_EQ(error_text([&] { file.next_sidecar_number(); }), text);
  EXPECT_EQ(error_text([&] { file.pending_mut(); }), text);
  // The refused pending_mut leaves no pending delta behind.
  EXPECT_EQ(file.pending(), nullptr);
}

// The pending delta copies the attribute tables of the newest layer, sidecar 1, not those of the
// base, and takes sequence 1 + 1 = 2.
TEST_F(ArrayFileTest, PendingDeltaStartsFromTheNewestTables) {
  Footer base;
  base.attr_keys = {"k0"};
  base.attr_values = {AttributeValue{int32_t{1}}};
  store_->put("A/data.tv", Bytes(base.serialize()));
  Footer side;
  side.sequence = 1;
  side.attr_keys = {"k0", "k1"};
  side.attr_values = {AttributeValue{int32_t{1}}, AttributeValue{std::string("v")}};
  store_->put("A/data.1.tv", Bytes(side.serialize()));

  ArrayFile file = open();
  auto& pending = file.pending_mut();
  EXPECT_EQ(pending.attr_keys(), side.attr_keys);
  ASSERT_EQ(pending.attr_values().size(), 2u);
  EXPECT_TRUE(pending.attr_values()[1].eq(side.attr_values[1]));
  EXPECT_EQ(pending.sequence(), 2u);
  EXPECT_EQ(pending.allocator().block_size(), 4096u);
  // Further calls return the same delta, so changes made through one reference stay visible to
  // later calls.
  EXPECT_EQ(&file.pending_mut(), &pending);
}

// take_pending hands over the pending delta with its tombstones and leaves none; with nothing
// pending it gives nullopt rather than an empty commit.
TEST_F(ArrayFileTest, TakePendingLeavesNone) {
  ArrayFile file = create();
  EXPECT_FALSE(file.take_pending().has_value());
  file.pending_mut().intern_attr_key("k");
  std::optional<PendingCommit> taken = file.take_pending();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->delta.attr_keys(), std::vector<std::string>{"k"});
  EXPECT_TRUE(taken->tombstones.empty());
  EXPECT_EQ(file.pending(), nullptr);
  // A new pending delta starts from the newest layer's tables, here the empty base, so the taken
  // key does not come back.
  EXPECT_TRUE(file.pending_mut().attr_keys().empty());
}

// A sidecar that another writer removes between the listing and its opening (a compaction,
// or a flush removing leftovers above the committed one) is told as replaced: open again, also
// when another is stored under its number before the opening looks again. Any other failure of
// that opening stays what it is.
TEST_F(ArrayFileTest, ASidecarRemovedWhileTheFileOpensIsReplacedNotMissing) {
  struct Case {
    const char* name;
    std::optional<uint32_t> committed;
    std::string path;
    bool remove;
    bool store_another;  // another sidecar stored under the number before the look that follows
    std::string text;
  };
  const std::string replaced =
      "storage error: object A/data.2.tv was replaced since it was opened; open it again";
  const Case cases[] = {
      {"a committed sidecar removed", std::nullopt, "A/data.2.tv", true, false, replaced},
      {"a leftover above the committed one removed", 1u, "A/data.2.tv", true, false, replaced},
      {"a committed sidecar removed and another stored", std::nullopt, "A/data.2.tv", true, true,
       replaced},
      {"a leftover removed and another stored", 1u, "A/data.2.tv", true, true, replaced},
      {"a failed read of a sidecar still there", std::nullopt, "A/data.2.tv", false, false,
       "storage error: reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_layer("A/data.tv", 0);
    put_layer("A/data.1.tv", 1);
    put_layer("A/data.2.tv", 2);
    // Statistics of every layer: an opening above a lower committed number opens the leftover
    // for the names it holds.
    put_stats({}, {"A/data.tv", "A/data.1.tv", "A/data.2.tv"});
    // Counts size queries of the case's path: the first removes the object, or throws when the
    // case keeps it; the second may store a new sidecar of sequence 7 under the same number.
    int heads = 0;
    store_->set_fault_hook([&](Op op, const std::string& path) {
      if (op != Op::Head || path != c.path) return;
      if (++heads == 1) {
        if (!c.remove) throw os::Error::generic("reset");
        store_->delete_object(path);
      } else if (heads == 2 && c.store_another) {
        put_layer(path, 7);
      }
    });
    ArrayFileOptions o = options();
    // With committed number 1, sidecar 2 is a leftover above the committed one rather than a
    // committed sidecar.
    o.committed_sidecar = c.committed;
    EXPECT_EQ(error_text([&] { ArrayFile::open(store_, "A/data.tv", o); }), c.text);
    store_->set_fault_hook({});
    // A plain open afterwards sees the stack without sidecar 2 when it stayed removed, otherwise
    // with its replacement of sequence 7 or the original of sequence 2.
    const bool gone = c.remove && !c.store_another;
    EXPECT_EQ(sequences(open()), gone ? (std::vector<uint32_t>{0, 1})
                                      : (std::vector<uint32_t>{0, 1, c.store_another ? 7u : 2u}));
    // Removed so the next case starts from the base alone; put_layer and put_stats overwrite the
    // rest.
    store_->delete_object("A/data.1.tv");
    if (!gone) store_->delete_object("A/data.2.tv");
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
