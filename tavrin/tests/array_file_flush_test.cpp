// Flush of an array file: the sidecar, the read-back, the statistics and their failures.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/array.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/codec.hpp"
#include "tavrin/endian.hpp"
#include "tavrin/footer.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_store/local_store.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "tavrin/stats.hpp"
#include "tavrin/storage.hpp"
#include "temp_dir.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using testing::error_text;
using testing::show;
namespace os = object_store;
using Coords = std::vector<uint32_t>;
using Op = os::MemoryStore::Op;

ArrayFileOptions options() {
  ArrayFileOptions o;
  o.block_size = 64;
  o.block_cache_capacity = 1 << 20;
  o.io_cache_capacity = 1 << 20;
  o.codec = std::make_shared<codec::ZstdCodec>(3);
  return o;
}

template <typename T>
std::vector<uint8_t> encode(const std::vector<T>& values) {
  return array::ArrayElement<T>::encode_chunk(values);
}

using Lines = std::vector<std::string>;

class ArrayFileFlushTest : public ::testing::Test {
 protected:
  ArrayFile create() { return ArrayFile::create(store_, "A/data.tv", options()); }
  ArrayFile open() { return ArrayFile::open(store_, "A/data.tv", options()); }

  StatsFile stored_stats() { return read_stats_file(ObjectStoreBackend("A/data.stats", store_)); }
  Footer footer_of(const std::string& path) {
    return Footer::deserialize(store_->get(path).span());
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& meta : store_->list("")) out.push_back(meta.path);
    return out;
  }
  // "x": i64 of shape (10) in chunks of 5, without fill value.
  void define_x(ArrayFile& file) {
    file.define_array<int64_t>("x", {"t"}, {10}, std::vector<uint64_t>{5}, std::nullopt);
  }

  std::shared_ptr<os::MemoryStore> store_ = std::make_shared<os::MemoryStore>();
};

TEST_F(ArrayFileFlushTest, NothingPendingReadsAndWritesNothing) {
  ArrayFile file = create();
  store_->reset_counts();
  file.flush();
  EXPECT_EQ(store_->total_count(), 0u);
  EXPECT_EQ(paths(), (std::vector<std::string>{"A/data.tv"}));

  define_x(file);
  file.flush();
  store_->reset_counts();
  file.flush();
  EXPECT_EQ(store_->total_count(), 0u);
}

TEST_F(ArrayFileFlushTest, SidecarsAreNumberedAndHoldTheDelta) {
  ArrayFile file = create();
  define_x(file);
  file.define_array<double>("y", {}, {2}, std::nullopt, std::nullopt);
  file.set_attribute("y", "unit",
                     AttributeValue::make<AttributeValue::Kind::String>(std::string("m")));
  file.write_chunk_raw("x", {1}, encode<int64_t>({1, 2, 3, 4, 5}));
  file.flush();
  EXPECT_EQ(file.pending(), nullptr);
  ASSERT_EQ(file.layers().size(), 2u);
  EXPECT_EQ(paths(), (std::vector<std::string>{"A/data.1.tv", "A/data.stats", "A/data.tv"}));

  const Footer one = footer_of("A/data.1.tv");
  EXPECT_EQ(one.sequence, 1u);
  EXPECT_EQ(one.base_path, "A/data.tv");
  ASSERT_EQ(one.arrays.size(), 2u);
  EXPECT_EQ(one.arrays[0].name, "x");
  EXPECT_EQ(one.arrays[1].name, "y");
  EXPECT_EQ(one.arrays[0].layout.chunks.size(), 1u);
  EXPECT_EQ(one.blocks.size(), 1u);
  EXPECT_EQ(one.blocks[0].codec, std::optional<std::string>("zstd"));
  EXPECT_EQ(one.attr_keys, std::vector<std::string>{"unit"});
  EXPECT_EQ(one.attr_values.size(), 1u);
  EXPECT_EQ(file.layers()[1].footer().arrays, one.arrays);

  file.write_chunk_raw("x", {0}, encode<int64_t>({6, 7, 8, 9, 10}));
  file.flush();
  EXPECT_EQ(footer_of("A/data.2.tv").sequence, 2u);
  EXPECT_EQ(file.layers().size(), 3u);
}

TEST_F(ArrayFileFlushTest, StatisticsOfOneFlush) {
  ArrayFile file = create();
  define_x(file);  // only chunk 0 is written: its five elements are non-null, five are nulls
  file.define_array<int32_t>("f", {}, {6}, std::vector<uint64_t>{3}, FillValue{int64_t{0}});
  file.define_array<double>("s", {}, {}, std::nullopt, std::nullopt);
  file.define_array<std::string>("str", {}, {2}, std::nullopt, std::nullopt);
  file.define_array<float>("untouched", {}, {4}, std::nullopt, std::nullopt);
  file.write_chunk_raw("x", {0}, encode<int64_t>({5, -3, 9, 0, 2}));
  file.write_chunk_raw("f", {0}, encode<int32_t>({0, 4, 0}));  // zeros equal the fill
  file.write_chunk_raw("f", {1}, encode<int32_t>({7, 0, -2}));
  file.write_chunk_raw("s", {}, encode<double>({2.5}));
  file.write_chunk_raw("str", {0}, encode<std::string>({"b", "a"}));
  file.flush();
  const Lines expected = {"x -3..9 5/10", "f -2..7 3/6", "s 2.500000..2.500000 0/1",
                          "str \"a\"..\"b\" 0/2"};
  ASSERT_TRUE(file.stats().has_value());
  EXPECT_EQ(show(*file.stats()), expected);
  EXPECT_EQ(show(stored_stats()), expected);
  EXPECT_EQ(file.stats()->version, 1u);
  EXPECT_EQ(show(*open().stats()), expected);
}

// With a runner the full blocks are compressed and the statistics computed on other threads:
// every chunk reads back meanwhile, and the flush stores the objects a file without one stores.
// The bytes of the object at `path`, less the random mark that a write of the statistics
// object puts first with the record of the layers after it (which holds their marks), and a
// sidecar's upload between its blocks and its footer.
ByteVec unmarked(const std::string& path, const Bytes& bytes) {
  ByteVec out(bytes.begin(), bytes.end());
  if (path.ends_with(".stats")) {
    const uint64_t layers = load_le<uint32_t>(out.data() + kStatsMarkSize + 4);
    return ByteVec(out.begin() + static_cast<ptrdiff_t>(kStatsMarkSize + 8 + 40 * layers),
                   out.end());
  }
  if (path == "A/data.tv") return out;
  const uint64_t footer = load_le<uint64_t>(out.data() + out.size() - Footer::kTrailerSize);
  const auto end = out.end() - static_cast<ptrdiff_t>(Footer::kTrailerSize + footer);
  out.erase(end - 16, end);
  return out;
}

TEST_F(ArrayFileFlushTest, WorkOnOtherThreadsStoresWhatTheCallingThreadStores) {
  std::vector<std::jthread> threads;  // joined after the files are gone
  ArrayFileOptions threaded = options();
  threaded.runner = [&threads](std::function<void()> job) { threads.emplace_back(std::move(job)); };
  const auto inline_store = std::make_shared<os::MemoryStore>();
  ArrayFile file = ArrayFile::create(store_, "A/data.tv", threaded);
  ArrayFile inline_file = ArrayFile::create(inline_store, "A/data.tv", options());
  for (int64_t a = 0; a < 30; ++a) {
    const std::string name = "a" + std::to_string(a);
    for (ArrayFile* f : {&file, &inline_file}) {
      f->define_array<int64_t>(name, {"t"}, {10}, std::vector<uint64_t>{5}, std::nullopt);
      f->write_chunk_raw(name, {0}, encode<int64_t>({a, -a, 2 * a, 0, 1}));
      f->write_chunk_raw(name, {1}, encode<int64_t>({a + 1, a + 2, a + 3, a + 4, -7}));
    }
    for (int64_t back = 0; back <= a; ++back) {
      const std::string earlier = "a" + std::to_string(back);
      ASSERT_EQ(file.read_chunk<int64_t>(earlier, Coords{1}),
                (std::vector<int64_t>{back + 1, back + 2, back + 3, back + 4, -7}))
          << earlier << " after a" << a;
    }
  }
  file.flush();
  inline_file.flush();
  const std::vector<os::ObjectMeta> stored = store_->list("");
  ASSERT_EQ(stored.size(), inline_store->list("").size());
  for (const os::ObjectMeta& meta : stored) {
    EXPECT_EQ(unmarked(meta.path, store_->get(meta.path)),
              unmarked(meta.path, inline_store->get(meta.path)))
        << meta.path;
  }
  EXPECT_EQ(show(*file.stats()), show(*inline_file.stats()));
  EXPECT_EQ(file.read_chunk<int64_t>("a29", Coords{0}), (std::vector<int64_t>{29, -29, 58, 0, 1}));
}

// The statistics object is replaced only while it is the version the file last read or
// wrote, or one holding the mark of a write of its own: another one there (another writer's)
// refuses the write until the file is opened again.
TEST_F(ArrayFileFlushTest, AStatisticsObjectOfAnotherWriterIsNotReplaced) {
  store_ = std::make_shared<os::MemoryStore>(true);
  ArrayFile file = create();
  define_x(file);
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
  file.flush();
  const Bytes theirs = store_->get("A/data.stats");
  store_->put("A/data.stats", theirs);
  file.write_chunk_raw("x", {1}, encode<int64_t>({6, 7, 8, 9, 10}));
  const std::string refused =
      "storage error: object A/data.stats was replaced since it was opened; open it again";
  EXPECT_EQ(error_text([&] { file.flush(); }), refused);
  EXPECT_EQ(error_text([&] { file.flush(); }), refused);
  EXPECT_TRUE(store_->get("A/data.stats") == theirs);
  ArrayFile again = open();
  again.write_chunk_raw("x", {1}, encode<int64_t>({6, 7, 8, 9, 10}));
  again.flush();
  EXPECT_EQ(show(stored_stats()), (Lines{"x 1..10 0/10"}));
}

// A statistics write whose answer was lost, or whose retry met its first copy, is known by its
// mark: the flush succeeds at once, or the next one does, and the next write replaces it.
TEST_F(ArrayFileFlushTest, AStatisticsWriteThatTookEffectIsKnownByItsMark) {
  for (const bool retried : {false, true}) {
    SCOPED_TRACE(retried ? "retried" : "answer lost");
    store_ = std::make_shared<os::MemoryStore>(true);
    ArrayFile file = create();
    define_x(file);
    file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
    bool lost = false;
    store_->set_answer_hook([&](Op op, const std::string& path) {
      if (op != Op::Put || path != "A/data.stats" || lost) return;
      lost = true;
      if (retried) throw os::Error(os::Error::Kind::Changed, "object A/data.stats was replaced");
      store_->fail_next(Op::Head, os::Error::generic("connection reset"));
      throw os::Error::generic("connection reset");
    });
    EXPECT_EQ(error_text([&] { file.flush(); }),
              retried ? "no error" : "storage error: connection reset");
    store_->set_answer_hook({});
    EXPECT_EQ(show(stored_stats()), (Lines{"x 1..5 5/10"}));
    file.write_chunk_raw("x", {1}, encode<int64_t>({6, 7, 8, 9, 10}));
    file.flush();
    EXPECT_EQ(show(stored_stats()), (Lines{"x 1..10 0/10"}));
  }
}

TEST_F(ArrayFileFlushTest, StatisticsOverSeveralFlushes) {
  ArrayFile file = create();
  define_x(file);
  file.define_array<uint8_t>("u", {}, {4}, std::vector<uint64_t>{2}, std::nullopt);
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
  file.write_chunk_raw("u", {0}, encode<uint8_t>({7, 8}));
  file.flush();
  EXPECT_EQ(show(*file.stats()), (Lines{"x 1..5 5/10", "u 7u..8u 2/4"}));

  // x's chunk 1 is new and chunk 0 rewritten: the statistics cover the newest copy of each.
  // u is untouched and keeps its entry and position; v gains one at the end.
  file.write_chunk_raw("x", {1}, encode<int64_t>({10, 11, 12, 13, 14}));
  file.write_chunk_raw("x", {0}, encode<int64_t>({-1, 2, 3, 4, 5}));
  file.define_array<TimestampNs>("v", {}, {1}, std::nullopt, std::nullopt);
  file.write_chunk_raw("v", {0}, encode<TimestampNs>({{42}}));
  file.flush();
  const Lines expected = {"x -1..14 0/10", "u 7u..8u 2/4", "v 42ns..42ns 0/1"};
  EXPECT_EQ(show(*file.stats()), expected);
  EXPECT_EQ(show(stored_stats()), expected);

  // A delete drops the entry at once; the next flush stores the statistics without it.
  file.delete_array("u");
  EXPECT_EQ(show(*file.stats()), (Lines{"x -1..14 0/10", "v 42ns..42ns 0/1"}));
  file.flush();
  EXPECT_EQ(show(stored_stats()), (Lines{"x -1..14 0/10", "v 42ns..42ns 0/1"}));

  // A definition without chunks rewrites the statistics object as it stands.
  file.define_array<uint8_t>("w", {}, {4}, std::nullopt, std::nullopt);
  file.flush();
  EXPECT_EQ(show(stored_stats()), (Lines{"x -1..14 0/10", "v 42ns..42ns 0/1"}));
}

TEST_F(ArrayFileFlushTest, DeltaWithoutChunksStillWritesEmptyStatistics) {
  ArrayFile file = create();
  define_x(file);
  file.flush();
  const StatsFile stats = stored_stats();
  EXPECT_TRUE(stats.arrays.empty());
  EXPECT_EQ(stats.version, 1u);
  EXPECT_TRUE(footer_of("A/data.1.tv").blocks.empty());
}

TEST_F(ArrayFileFlushTest, NullCountNeverGoesNegativeAndHugeShapesArePassedOver) {
  ArrayFile file = create();
  file.define_array<int64_t>("over", {}, {3}, std::nullopt, std::nullopt);
  file.write_chunk_raw("over", {0}, encode<int64_t>({1, 2, 3, 4, 5}));  // 5 elements in 3
  file.define_array<int8_t>("huge", {}, {4294967295u, 4294967295u, 4294967295u},
                            std::vector<uint64_t>{1, 1, 1}, std::nullopt);
  file.write_chunk_raw("huge", {0, 0, 0}, encode<int8_t>({1}));
  file.flush();
  EXPECT_EQ(show(*file.stats()), (Lines{"over 1..5 0/3"}));
}

TEST_F(ArrayFileFlushTest, ChunksHiddenByTombstonesAreLeftOut) {
  ArrayFile file = create();
  define_x(file);
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
  file.flush();
  file.delete_array("x");
  define_x(file);
  file.write_chunk_raw("x", {1}, encode<int64_t>({7, 7, 7, 7, 8}));
  file.flush();
  EXPECT_EQ(show(*file.stats()), (Lines{"x 7..8 5/10"}));
  // The tombstone is committed beneath the new definition, as a sidecar of its own.
  EXPECT_EQ(paths(), (std::vector<std::string>{"A/data.1.tv", "A/data.2.tv", "A/data.3.tv",
                                               "A/data.stats", "A/data.tv"}));
  const Footer two = footer_of("A/data.2.tv");
  ASSERT_EQ(two.arrays.size(), 1u);
  EXPECT_TRUE(two.arrays[0].deleted);
  EXPECT_EQ(two.sequence, 2u);
  EXPECT_EQ(footer_of("A/data.3.tv").sequence, 3u);
  EXPECT_EQ(open().read_chunk<int64_t>("x", Coords{0}), std::vector<int64_t>(5, 0));
}

TEST_F(ArrayFileFlushTest, FailedUploadKeepsThePendingDeltaForTheRetry) {
  ArrayFile file = create();
  define_x(file);
  for (int64_t i = 0; i < 4; ++i) {  // several blocks, the last one partial
    file.write_chunk_raw("x", {0}, encode<int64_t>({i, i, i, i, i}));
  }
  file.write_chunk_raw("x", {1}, encode<int64_t>({1, 2, 3, 4, 5}));
  store_->fail_next(Op::Put, os::Error::generic("disk on fire"));
  EXPECT_EQ(error_text([&] { file.flush(); }), "storage error: disk on fire");
  EXPECT_NE(file.pending(), nullptr);
  EXPECT_EQ(file.layers().size(), 1u);
  EXPECT_EQ(paths(), (std::vector<std::string>{"A/data.tv"}));
  EXPECT_EQ(file.read_chunk<int64_t>("x", Coords{0}), std::vector<int64_t>(5, 3));

  // Writes after the failure join the same delta, which goes up under the next number: the
  // failed upload may still land under its own.
  file.define_array<int16_t>("z", {}, {1}, std::nullopt, std::nullopt);
  file.write_chunk_raw("z", {0}, encode<int16_t>({-4}));
  file.flush();
  EXPECT_EQ(file.pending(), nullptr);
  EXPECT_EQ(paths(), (std::vector<std::string>{"A/data.2.tv", "A/data.stats", "A/data.tv"}));
  EXPECT_EQ(footer_of("A/data.2.tv").beneath, 0u);
  const Lines expected = {"x 1..5 0/10", "z -4..-4 0/1"};
  EXPECT_EQ(show(*file.stats()), expected);
  ArrayFile reopened = open();
  EXPECT_EQ(reopened.read_chunk<int64_t>("x", Coords{0}), std::vector<int64_t>(5, 3));
  EXPECT_EQ(reopened.read_chunk<int64_t>("x", Coords{1}), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(reopened.read_chunk<int16_t>("z", Coords{0}), std::vector<int16_t>{-4});
  EXPECT_EQ(show(*reopened.stats()), expected);
}

TEST_F(ArrayFileFlushTest, FailedReadBackIsRemovedAndUploadedAgainUnderTheNextNumber) {
  ArrayFile file = create();
  define_x(file);
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
  store_->fail_next(Op::Head, os::Error::generic("timeout"));
  EXPECT_EQ(error_text([&] { file.flush(); }), "storage error: timeout");
  EXPECT_NE(file.pending(), nullptr);
  EXPECT_EQ(file.layers().size(), 1u);
  // The object is stored but is no layer yet; the retry removes it (it holds what this file
  // sent) and goes up under the next number.
  EXPECT_EQ(paths(), (std::vector<std::string>{"A/data.1.tv", "A/data.tv"}));
  file.write_chunk_raw("x", {1}, encode<int64_t>({6, 7, 8, 9, 10}));
  file.flush();
  EXPECT_EQ(paths(), (std::vector<std::string>{"A/data.2.tv", "A/data.stats", "A/data.tv"}));
  EXPECT_EQ(footer_of("A/data.2.tv").arrays[0].layout.chunks.size(), 2u);
  EXPECT_EQ(show(*open().stats()), (Lines{"x 1..10 0/10"}));
}

// The object left by a failed read-back must not stay beneath the retried delta: a name
// deleted and defined again in between would find its old chunks in it after a reopen.
TEST_F(ArrayFileFlushTest, RetryAfterFailedReadBackLeavesNoStaleChunks) {
  ArrayFile file = create();
  define_x(file);
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
  store_->fail_next(Op::Head, os::Error::generic("timeout"));
  EXPECT_EQ(error_text([&] { file.flush(); }), "storage error: timeout");
  file.delete_array("x");
  define_x(file);
  file.flush();
  EXPECT_EQ(paths(), (std::vector<std::string>{"A/data.2.tv", "A/data.stats", "A/data.tv"}));
  EXPECT_EQ(open().resolve_raw_chunk("x", Coords{0}), std::nullopt);
  // Were the object to land again (a late copy of its upload), it is no layer: the sidecar
  // above it records the base as the layer beneath.
  store_->put("A/data.1.tv", store_->get("A/data.2.tv"));
  EXPECT_EQ(open().layers().size(), 2u);
  EXPECT_EQ(open().resolve_raw_chunk("x", Coords{0}), std::nullopt);
  EXPECT_EQ(open().read_chunk<int64_t>("x", Coords{0}), std::vector<int64_t>(5, 0));
}

// Two writers of one file number their next sidecar alike: the second is refused rather than
// stored over the first's, and keeps what it had pending.
TEST_F(ArrayFileFlushTest, ASidecarOfAnotherWriterIsNeverReplaced) {
  {
    ArrayFile file = create();
    define_x(file);
    file.flush();
  }
  ArrayFile a = open();
  ArrayFile b = open();
  a.write_chunk_raw("x", {0}, encode<int64_t>({1, 1, 1, 1, 1}));
  a.flush();
  b.write_chunk_raw("x", {1}, encode<int64_t>({2, 2, 2, 2, 2}));
  EXPECT_EQ(error_text([&] { b.flush(); }),
            "storage error: sidecar A/data.2.tv exists already: another writer stored it since "
            "this file was opened; open it again");
  EXPECT_NE(b.pending(), nullptr);
  EXPECT_EQ(b.read_chunk<int64_t>("x", Coords{1}), std::vector<int64_t>(5, 2));
  EXPECT_EQ(open().read_chunk<int64_t>("x", Coords{0}), std::vector<int64_t>(5, 1));
  EXPECT_EQ(open().read_chunk<int64_t>("x", Coords{1}), std::vector<int64_t>(5, 0));
}

// Another writer may remove a flush's sidecar and store its own under the number before the
// flush reads it back; the same values do not make it the flush's: its mark differs.
TEST_F(ArrayFileFlushTest, ASidecarReplacedBeforeItsReadBackIsRefused) {
  struct Case {
    const char* name;
    bool versions;
    // The upload's answer is lost and its retry refused by its first copy: the flush finds
    // its own bytes there, and the other writer stores its sidecar just after that look.
    bool retry_refused;
  };
  const std::string path = "A/data.2.tv";
  for (const Case& c : {Case{"replaced after the upload", true, false},
                        Case{"replaced after the upload, no versions", false, false},
                        Case{"replaced after the look of a refused retry", true, true},
                        Case{"replaced after the look, no versions", false, true}}) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<os::MemoryStore>(c.versions);
    {
      ArrayFile file = create();
      define_x(file);
      file.flush();
    }
    ArrayFile file = open();
    file.write_chunk_raw("x", {1}, encode<int64_t>({6, 7, 8, 9, 10}));
    // The other writer's sidecar: the same bytes but for the mark before the footer.
    std::optional<Bytes> theirs;
    const auto replace = [&] {
      const Bytes ours = store_->get(path);
      ASSERT_GE(ours.size(), 12u);
      std::vector<uint8_t> bytes(ours.begin(), ours.end());
      const uint64_t footer_len = load_le<uint64_t>(&bytes[bytes.size() - 12]);
      ASSERT_GE(bytes.size(), footer_len + 12 + 16);
      const size_t mark = bytes.size() - 12 - static_cast<size_t>(footer_len) - 16;
      for (size_t i = mark; i < mark + 16; ++i) bytes[i] ^= 0xff;
      theirs = Bytes::copy_of(bytes);
      store_->put(path, *theirs);
    };
    bool stored = false;
    int heads = 0;
    store_->set_answer_hook([&](Op op, const std::string& at) {
      if (op != Op::Put || at != path || stored) return;
      stored = true;
      if (c.retry_refused) throw os::Error::already_exists(path);
      replace();
    });
    store_->set_fault_hook([&](Op op, const std::string& at) {
      // The look at the refused retry's object heads it once; the read-back heads it next.
      if (c.retry_refused && op == Op::Head && at == path && ++heads == 2) replace();
    });
    const std::string refused =
        "storage error: sidecar A/data.2.tv exists already: another writer stored it since "
        "this file was opened; open it again";
    EXPECT_EQ(error_text([&] { file.flush(); }), refused);
    store_->set_answer_hook({});
    store_->set_fault_hook({});
    ASSERT_TRUE(theirs.has_value());
    EXPECT_NE(file.pending(), nullptr);
    EXPECT_EQ(file.layers().size(), 2u);
    EXPECT_EQ(file.read_chunk<int64_t>("x", Coords{1}), (std::vector<int64_t>{6, 7, 8, 9, 10}));
    // Its retry goes up under the next number, over the file's own layers: the other writer's
    // sidecar stays and is no layer beneath it.
    EXPECT_EQ(error_text([&] { file.flush(); }), "no error");
    EXPECT_TRUE(store_->get(path) == *theirs);
    EXPECT_EQ(footer_of("A/data.3.tv").beneath, 1u);
    EXPECT_EQ(open().layers().size(), 3u);

    ArrayFile reopened = open();
    reopened.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
    reopened.flush();
    EXPECT_TRUE(store_->get(path) == *theirs);
    ArrayFile after = open();
    EXPECT_EQ(after.layers().size(), 4u);
    EXPECT_EQ(after.read_chunk<int64_t>("x", Coords{0}), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(after.read_chunk<int64_t>("x", Coords{1}), (std::vector<int64_t>{6, 7, 8, 9, 10}));
    EXPECT_EQ(show(*after.stats()), (Lines{"x 1..10 0/10"}));
  }
}

// Before its owner records new sidecars as committed, it can ask whether another writer
// removed or replaced one of them since the flush read it back.
TEST(ArrayFileSidecarCheckTest, ASidecarRemovedOrReplacedAfterItsFlushIsNoticed) {
  testing::TempDir dir;
  auto store = std::make_shared<os::LocalStore>(dir.path());
  ArrayFile file = ArrayFile::create(store, "A/data.tv", options());
  file.define_array<int64_t>("x", {"t"}, {10}, std::vector<uint64_t>{5}, std::nullopt);
  file.flush();
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
  file.flush();
  EXPECT_EQ(file.highest_sidecar(), 2u);
  file.check_sidecars_above(0);
  const std::string replaced =
      "storage error: object A/data.2.tv was replaced since it was opened; open it again";
  store->put("A/data.2.tv", store->get("A/data.2.tv"));  // the same bytes, another object
  EXPECT_EQ(error_text([&] { file.check_sidecars_above(1); }), replaced);
  file.check_sidecars_above(2);
  store->delete_object("A/data.2.tv");
  EXPECT_EQ(error_text([&] { file.check_sidecars_above(1); }), replaced);
}

TEST_F(ArrayFileFlushTest, FailedTombstoneSidecarKeepsEverything) {
  ArrayFile file = create();
  define_x(file);
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
  file.flush();
  file.delete_array("x");
  define_x(file);
  store_->fail_next(Op::Put, os::Error::generic("no"));
  EXPECT_EQ(error_text([&] { file.flush(); }), "storage error: no");
  EXPECT_EQ(file.tombstones_beneath().size(), 1u);
  EXPECT_EQ(file.resolve_raw_chunk("x", Coords{0}), std::nullopt);

  // Now the tombstone sidecar goes up and the delta's upload fails: the tombstone is a layer.
  store_->set_fault_hook([](Op op, const std::string& path) {
    // The failed upload took number 2: the tombstones go up as 3, the delta as 4.
    if (op == Op::Put && path == "A/data.4.tv") throw os::Error::generic("later");
  });
  EXPECT_EQ(error_text([&] { file.flush(); }), "storage error: later");
  EXPECT_TRUE(file.tombstones_beneath().empty());
  EXPECT_EQ(file.layers().size(), 3u);
  EXPECT_EQ(file.resolve_raw_chunk("x", Coords{0}), std::nullopt);
  store_->set_fault_hook({});
  file.flush();
  EXPECT_EQ(file.layers().size(), 4u);
  EXPECT_EQ(open().resolve_raw_chunk("x", Coords{0}), std::nullopt);
}

TEST_F(ArrayFileFlushTest, StatisticsThatFailStayDueForTheNextFlush) {
  ArrayFile file = create();
  define_x(file);
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
  file.flush();
  file.write_chunk_raw("x", {1}, encode<int64_t>({6, 7, 8, 9, 10}));

  // The statistics put fails: the data is committed, the statistics stay as they were.
  store_->set_fault_hook([](Op op, const std::string& path) {
    if (op == Op::Put && path == "A/data.stats") throw os::Error::generic("stats lost");
  });
  EXPECT_EQ(error_text([&] { file.flush(); }), "storage error: stats lost");
  EXPECT_EQ(file.pending(), nullptr);
  EXPECT_EQ(file.layers().size(), 3u);
  EXPECT_EQ(show(*file.stats()), (Lines{"x 1..5 5/10"}));
  EXPECT_EQ(show(stored_stats()), (Lines{"x 1..5 5/10"}));

  // Nothing is pending, yet the next flush recomputes and stores them.
  store_->set_fault_hook({});
  file.flush();
  EXPECT_EQ(file.layers().size(), 3u);
  EXPECT_EQ(show(*file.stats()), (Lines{"x 1..10 0/10"}));
  EXPECT_EQ(show(stored_stats()), (Lines{"x 1..10 0/10"}));
  store_->reset_counts();
  file.flush();
  EXPECT_EQ(store_->total_count(), 0u);
}

TEST_F(ArrayFileFlushTest, FailedChunkReadOfTheStatisticsPassStaysDue) {
  ArrayFile file = create();
  define_x(file);
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
  // The new sidecar is read back (size, trailer, footer); its block load then fails.
  int ranged_reads = 0;
  store_->set_fault_hook([&](Op op, const std::string& path) {
    if (op == Op::GetRange && path == "A/data.1.tv" && ++ranged_reads == 3) {
      throw os::Error::generic("flaky");
    }
  });
  EXPECT_EQ(error_text([&] { file.flush(); }),
            "storage error: cache load failed: storage error: io slab load failed: storage "
            "error: flaky");
  EXPECT_EQ(file.pending(), nullptr);
  EXPECT_FALSE(file.stats().has_value());
  EXPECT_EQ(file.read_chunk<int64_t>("x", Coords{0}), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  store_->set_fault_hook({});
  file.flush();
  EXPECT_EQ(show(stored_stats()), (Lines{"x 1..5 5/10"}));
}

TEST_F(ArrayFileFlushTest, DeletedWhileDueIsPassedOver) {
  ArrayFile file = create();
  define_x(file);
  file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
  file.flush();
  file.write_chunk_raw("x", {1}, encode<int64_t>({6, 7, 8, 9, 10}));
  store_->fail_next(Op::Put, os::Error::generic("x"));  // the sidecar
  EXPECT_NE(error_text([&] { file.flush(); }), "no error");
  file.delete_array("x");
  file.flush();
  EXPECT_EQ(show(stored_stats()), Lines{});
}

// Sidecars above the committed number are leftovers of a flush that was never committed: no
// layer of them is made, the statistics they brought are recomputed without them, and the
// next flush removes them before it writes its own sidecar.
TEST_F(ArrayFileFlushTest, SidecarsAboveTheCommittedNumberAreIgnoredThenRemoved) {
  {
    ArrayFile file = create();
    define_x(file);
    file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
    file.flush();  // sidecar 1: committed
    file.write_chunk_raw("x", {0}, encode<int64_t>({9, 9, 9, 9, 9}));
    file.define_array<double>("y", {}, {2}, std::nullopt, std::nullopt);
    file.write_chunk_raw("y", {0}, encode<double>({1.5, 2.5}));
    file.flush();  // sidecar 2: stored, then the flush's owner stopped
    file.delete_array("x");
    file.flush();  // sidecar 3 as well
  }
  ArrayFileOptions committed = options();
  committed.committed_sidecar = 1;
  ArrayFile file = ArrayFile::open(store_, "A/data.tv", committed);
  EXPECT_EQ(file.layers().size(), 2u);
  EXPECT_EQ(file.stale_sidecars(), (std::vector<std::string>{"A/data.2.tv", "A/data.3.tv"}));
  EXPECT_EQ(file.resolve_array_meta("y"), nullptr);
  EXPECT_EQ(file.read_chunk<int64_t>("x", Coords{0}), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // The statistics object describes other layers: its statistics are computed when asked.
  EXPECT_EQ(file.unproven_stats(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(file.array_stats("x"), nullptr);
  file.prove_stats();
  EXPECT_EQ(show(*file.stats()), (Lines{"x 1..5 5/10"}));
  EXPECT_EQ(file.highest_sidecar(), 1u);

  // Without a record every sidecar counts, as before.
  EXPECT_EQ(open().resolve_array_meta("x"), nullptr);

  store_->reset_counts();
  file.flush();  // nothing pending: the leftovers go, the statistics are stored again
  EXPECT_EQ(store_->count(Op::Delete), 2u);
  EXPECT_EQ(paths(), (std::vector<std::string>{"A/data.1.tv", "A/data.stats", "A/data.tv"}));
  EXPECT_EQ(show(stored_stats()), (Lines{"x 1..5 5/10"}));
  // The next sidecar goes above the leftovers' numbers: a removal of one landing late meets
  // nothing of it.
  file.write_chunk_raw("x", {1}, encode<int64_t>({6, 6, 6, 6, 6}));
  file.flush();
  EXPECT_EQ(footer_of("A/data.4.tv").sequence, 4u);
  EXPECT_EQ(footer_of("A/data.4.tv").beneath, 1u);
  EXPECT_EQ(open().read_chunk<int64_t>("x", Coords{1}), (std::vector<int64_t>{6, 6, 6, 6, 6}));
}

// A statistics object without a record of layers (the format's own layout) proves nothing: the
// opening makes the requests an opening of recorded statistics makes, and no more; the
// statistics are computed from the committed layers when asked, follow a pending deletion and
// its undoing, are never taken once the layers changed, and are stored with their record by
// the next flush.
TEST_F(ArrayFileFlushTest, UnprovenStatisticsAreComputedWhenAskedFromTheCommittedLayers) {
  {
    ArrayFile file = create();
    define_x(file);
    file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
    file.define_array<double>("y", {}, {2}, std::nullopt, std::nullopt);
    file.write_chunk_raw("y", {0}, encode<double>({1.5, 2.5}));
    file.flush();
  }
  const std::array kOps = {Op::Get, Op::GetRange, Op::Head, Op::List};
  const auto counts = [&] {
    std::vector<uint64_t> out;
    for (Op op : kOps) out.push_back(store_->count(op));
    return out;
  };
  store_->reset_counts();
  EXPECT_EQ(show(*open().stats()), (Lines{"x 1..5 5/10", "y 1.500000..2.500000 0/2"}));
  const std::vector<uint64_t> recorded = counts();
  store_->put("A/data.stats", Bytes(stored_stats().serialize()));
  store_->reset_counts();
  ArrayFile file = open();
  EXPECT_EQ(counts(), recorded);
  EXPECT_EQ(file.unproven_stats(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(file.array_stats("x"), nullptr);
  EXPECT_EQ(show(*file.stats()), Lines{});

  // A pending write leaves the statistics those of the committed layers.
  file.write_chunk_raw("y", {0}, encode<double>({-4.0, 9.0}));
  // A pending deletion hides the name's statistics until it is undone.
  ArrayFile::DeletedEntry deleted = file.delete_array("x");
  EXPECT_FALSE(file.stats_unproven("x"));
  const std::vector<std::string> both = {"x", "y"};
  EXPECT_EQ(file.compute_unproven_stats(both, false).names, (std::vector<std::string>{"y"}));
  file.undo_delete(std::move(deleted));
  EXPECT_TRUE(file.stats_unproven("x"));
  ArrayFile::ProvenStats proven = file.compute_unproven_stats(both, false);
  EXPECT_EQ(proven.names, both);
  ASSERT_TRUE(file.take_proven_stats(std::move(proven), false));
  EXPECT_EQ(file.unproven_stats(), std::vector<std::string>{});
  EXPECT_EQ(show(*file.stats()), (Lines{"x 1..5 5/10", "y 1.500000..2.500000 0/2"}));

  // Statistics computed over layers a flush has changed since are not taken.
  store_->put("A/data.stats", Bytes(stored_stats().serialize()));
  ArrayFile again = open();
  ArrayFile::ProvenStats stale = again.compute_unproven_stats(both, false);
  again.write_chunk_raw("x", {1}, encode<int64_t>({7, 7, 7, 7, 7}));
  again.flush();
  EXPECT_FALSE(again.take_proven_stats(std::move(stale), false));
  EXPECT_EQ(show(*again.stats()), (Lines{"x 1..7 0/10", "y 1.500000..2.500000 0/2"}));
  // Stored with their record: the next opening takes them.
  EXPECT_EQ(show(stored_stats()), (Lines{"x 1..7 0/10", "y 1.500000..2.500000 0/2"}));
  EXPECT_EQ(open().unproven_stats(), std::vector<std::string>{});

  // A compaction computes the statistics of every array of its new base.
  store_->put("A/data.stats", Bytes(stored_stats().serialize()));
  ArrayFile compacted = open();
  compacted.compact();
  EXPECT_EQ(compacted.unproven_stats(), std::vector<std::string>{});
  EXPECT_EQ(show(*compacted.stats()), (Lines{"x 1..7 0/10", "y 1.500000..2.500000 0/2"}));
  EXPECT_EQ(show(*open().stats()), (Lines{"x 1..7 0/10", "y 1.500000..2.500000 0/2"}));
}

// A sole writer's flush that finds a leftover at its number passes over it and keeps it for
// its owner to remove once committed; an opening keeps the sidecars its layers pass over, and
// after a compaction a listing finds every sidecar that is no layer. No number of them is given
// again.
TEST_F(ArrayFileFlushTest, SidecarsThatAreNoLayerAreKeptForTheOwnerToRemove) {
  {
    ArrayFile file = create();
    define_x(file);
    file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
    file.flush();  // sidecar 1: committed
  }
  ArrayFileOptions committed = options();
  committed.committed_sidecar = 1;
  ArrayFile failed = ArrayFile::open(store_, "A/data.tv", committed);
  ArrayFile sole = ArrayFile::open(store_, "A/data.tv", committed);
  failed.write_chunk_raw("x", {0}, encode<int64_t>({7, 7, 7, 7, 7}));
  failed.flush();  // sidecar 2, never committed
  sole.write_chunk_raw("x", {1}, encode<int64_t>({8, 8, 8, 8, 8}));
  sole.flush(true);
  EXPECT_EQ(footer_of("A/data.3.tv").beneath, 1u);
  EXPECT_EQ(sole.passed_over(), (std::vector<std::string>{"A/data.2.tv"}));
  committed.committed_sidecar = 3;
  const ArrayFile reader = ArrayFile::open(store_, "A/data.tv", committed);
  EXPECT_EQ(reader.passed_over(), (std::vector<std::string>{"A/data.2.tv"}));
  EXPECT_EQ(reader.read_chunk<int64_t>("x", Coords{0}), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  sole.remove_passed_over();
  EXPECT_TRUE(sole.passed_over().empty());
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"A/data.1.tv", "A/data.3.tv", "A/data.stats", "A/data.tv"}));
  // A leftover numbered above every layer, which no flush of this file met.
  store_->put("A/data.9.tv", store_->get("A/data.3.tv"));
  sole.compact();
  sole.collect_leftovers();
  EXPECT_EQ(sole.passed_over(), (std::vector<std::string>{"A/data.9.tv"}));
  sole.remove_passed_over();
  EXPECT_EQ(paths(), (std::vector<std::string>{"A/data.stats", "A/data.tv"}));
  EXPECT_EQ(sole.next_sidecar_number(), 10u);
  EXPECT_EQ(open().read_chunk<int64_t>("x", Coords{1}), (std::vector<int64_t>{8, 8, 8, 8, 8}));
}

// The statistics object a stopped flush wrote describes its leftover; a second flush that
// stops after removing the leftover and storing its own sidecar must not leave it so.
TEST_F(ArrayFileFlushTest, StatisticsOfALeftoverDoNotOutliveIt) {
  {
    ArrayFile file = create();
    define_x(file);
    file.write_chunk_raw("x", {0}, encode<int64_t>({1, 2, 3, 4, 5}));
    file.flush();
    file.write_chunk_raw("x", {0}, encode<int64_t>({9, 9, 9, 9, 9}));
    file.flush();  // not committed
  }
  EXPECT_EQ(show(stored_stats()), (Lines{"x 9..9 5/10"}));
  ArrayFileOptions committed = options();
  committed.committed_sidecar = 1;
  {
    ArrayFile file = ArrayFile::open(store_, "A/data.tv", committed);
    file.define_array<double>("y", {}, {2}, std::nullopt, std::nullopt);
    file.write_chunk_raw("y", {0}, encode<double>({1.5, 2.5}));
    int puts = 0;
    store_->set_fault_hook([&](Op op, const std::string& path) {
      if (op == Op::Put && path == "A/data.stats" && ++puts == 2) {
        throw os::Error::generic("stopped");
      }
    });
    EXPECT_EQ(error_text([&] { file.flush(); }), "storage error: stopped");
    store_->set_fault_hook({});
  }
  EXPECT_EQ(show(stored_stats()), (Lines{"x 1..5 5/10"}));
  EXPECT_EQ(show(*ArrayFile::open(store_, "A/data.tv", committed).stats()),
            (Lines{"x 1..5 5/10"}));
}

// A leftover that cannot be removed fails the flush before its sidecar is written, and stays
// ignored; the retry removes it.
TEST_F(ArrayFileFlushTest, ALeftoverThatCannotBeRemovedFailsTheFlushFirst) {
  {
    ArrayFile file = create();
    define_x(file);
    file.flush();
    file.write_chunk_raw("x", {0}, encode<int64_t>({9, 9, 9, 9, 9}));
    file.flush();
  }
  ArrayFileOptions committed = options();
  committed.committed_sidecar = 1;
  ArrayFile file = ArrayFile::open(store_, "A/data.tv", committed);
  file.write_chunk_raw("x", {1}, encode<int64_t>({6, 6, 6, 6, 6}));
  store_->fail_next(Op::Delete, os::Error::generic("no"));
  store_->reset_counts();
  EXPECT_EQ(error_text([&] { file.flush(); }), "storage error: no");
  // Only the statistics object of the committed layers was written, no sidecar.
  EXPECT_EQ(store_->count(Op::Put), 1u);
  EXPECT_EQ(store_->count(Op::CreateMultipart), 0u);
  EXPECT_FALSE(
      ArrayFile::open(store_, "A/data.tv", committed).resolve_raw_chunk("x", Coords{0}));
  file.flush();
  EXPECT_EQ(paths(), (std::vector<std::string>{"A/data.1.tv", "A/data.3.tv", "A/data.stats",
                                               "A/data.tv"}));
  EXPECT_EQ(footer_of("A/data.3.tv").arrays[0].layout.chunks.size(), 1u);
}

TEST_F(ArrayFileFlushTest, CommitPendingWithoutPendingDeltaIsAnError) {
  ArrayFile file = create();
  EXPECT_EQ(error_text([&] { file.commit_pending(); }),
            "I/O error: commit_pending: no pending delta");
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
