/*
 * Tests PruningStore, which reads and writes one index object at "pruning.idx" in an object store.
 * It finds the footer with a head and one or two ranged reads, fetches chosen columns with one
 * multi-range read, and loads or saves the whole object; it refuses stale epochs and footers or
 * directories that do not fit the object. RecordingStore sits between the store under test and a
 * MemoryStore, so tests can count requests by kind, see the exact byte ranges asked for, inject
 * failures through the inner store, and replace the object between two reads. synthetic_file
 * builds objects of a chosen size and footer length to steer which read path is taken.
 * KeptDirectoryTest repeats the reads against a store that tells versions apart, with a
 * DirectoryCache, to check when a footer is kept and reused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../tavrin/tests/forwarding_store.hpp"
#include "tavrin/endian.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/error.hpp"
#include "zerlo/pruning/io.hpp"
#include "zerlo/pruning/records.hpp"

namespace zerlo::pruning {
namespace {
namespace ZERLO_TEST_FILE {

// The row bound of the decodes here: every index these tests build is small.
constexpr uint64_t kAnyRows = UINT64_MAX;

namespace os = tavrin::object_store;
using Buf = std::vector<uint8_t>;
using error::Error;
using Op = os::MemoryStore::Op;

// Forwards to a MemoryStore and records the ranges asked for; `after_get_range` runs after
// each ranged read has been answered.
class RecordingStore final : public tavrin::testing::ForwardingStore {
 public:
  // Delegates to the private constructor so one MemoryStore is both the forwarding target and the
  // `inner` handle the tests use for counts, puts and injected failures.
  RecordingStore() : RecordingStore(std::make_shared<os::MemoryStore>()) {}

  const std::shared_ptr<os::MemoryStore> inner;
  // Every get_range call appends its [start, end) here, including those arriving through
  // get_range_of_version; the list is never cleared, so expectations see every ranged read since
  // the fixture was made.
  std::vector<os::ByteRange> ranges;
  std::function<void()> after_get_range;

  tavrin::Bytes get_range(const std::string& path, uint64_t start, uint64_t end) override {
    // The range is recorded before forwarding, so a read that then throws is still listed.
    ranges.push_back({start, end});
    tavrin::Bytes out = ForwardingStore::get_range(path, start, end);
    // The hook runs only after the answer has been fetched, so an object replaced inside it
    // affects later reads alone.
    if (after_get_range) after_get_range();
    return out;
  }
  // The inner store tells no versions apart: a read of a version is a ranged read.
  tavrin::Bytes get_range_of_version(const std::string& path, uint64_t start, uint64_t end,
                                     const std::string&) override {
    return get_range(path, start, end);
  }

  // Counts come from the inner store, so they also cover kinds this wrapper does not record, such
  // as heads and multi-range reads.
  uint64_t count(Op op) const { return inner->count(op); }
  // Replaces whatever object is held at the path the tests expect PruningStore to read.
  void store(const Buf& bytes) { inner->put("pruning.idx", tavrin::Bytes(bytes)); }

 private:
  // The base is initialized before `inner`, so it gets its copy of `memory` before the pointer is
  // moved into `inner`.
  explicit RecordingStore(std::shared_ptr<os::MemoryStore> memory)
      : ForwardingStore(memory), inner(std::move(memory)) {}
};

// Returns the zerlo Error that `f` throws; when `f` returns normally it yields an internal "no
// error" error, so the kind or message checks that follow fail instead of the test aborting.
// Exceptions of other types pass through.
Error error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return Error::internal("no error");
}

const ColumnKey kTemp = ColumnKey::Array("temp");
const ColumnKey kSite = ColumnKey::GlobalAttr("site");

// Three rows. "temp" is present in rows 0 and 2 (bits 0x05), but only row 0 has valid statistics
// (bit 0x01), with min `low` and max 20.0. "site" only has its presence bit set, in row 1.
// Changing `low` changes one stored value.
PruningIndex sample_index(double low = -1.5) {
  PruningIndex idx = PruningIndex::with_rows(3);
  idx.ensure_column(kTemp);
  idx.ensure_column(kSite);
  DenseColumn temp = StatColumn(3).dense();
  temp.present = Bitmap{{0x05}, 3};
  temp.stats_valid = Bitmap{{0x01}, 3};
  temp.min[0] = StatVal::Float(low);
  temp.max[0] = StatVal::Float(20.0);
  temp.row_count = {10, 0, 4};
  temp.null_count = {1, 0, 0};
  idx.insert_column(kTemp, StatColumn::from_dense(temp));
  idx.set_present(kSite, 1);
  return idx;
}

// Eight bytes, least significant first, as in the length field of the trailer.
Buf le64(uint64_t v) {
  Buf b(8);
  tavrin::store_le<uint64_t>(b.data(), v);
  return b;
}

// A file of `total` bytes (at least) whose footer, written at `epoch`, lists `entries`
// columns with keys of `name_len` characters; the bytes before the footer are filler.
Buf synthetic_file(uint64_t total, size_t entries, size_t name_len, uint64_t epoch = 1) {
  IndexFooter footer;
  footer.meta_epoch = epoch;
  footer.row_count = 1;
  footer.codec = Codec::Uncompressed;
  for (size_t i = 0; i < entries; ++i) {
    std::string name = std::to_string(i);
    name.resize(name_len, 'x');
    // Each entry names a distinct key: its index padded with 'x', or cut when name_len is shorter
    // than the digits. The entry points at offset 8, length 1, just past the 8-byte header.
    footer.columns.push_back({ColumnKey::Array(name), 8, 1, {}});
  }
  const Buf f = records::encode(footer);
  Buf out{'Z', 'P', 'R', 'N', 1, 0, 0, 0};
  // Zero filler makes header, filler, footer, 8-byte length and 4-byte tag add up to `total`: with
  // a 300-byte footer the buffer grows to 999,688 bytes, and 300 + 12 more gives 1,000,000. When
  // total <= f + 20, no filler is added and the file is f + 20 bytes.
  if (total > f.size() + 20) out.resize(total - f.size() - 12, 0);
  out.insert(out.end(), f.begin(), f.end());
  const Buf len = le64(f.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), {'Z', 'P', 'R', 'N'});
  return out;
}

uint64_t footer_len(const Buf& file) {
  // Reads the footer length from the 8 bytes before the 4-byte tag; the file must hold at least 12
  // bytes.
  return tavrin::load_le<uint64_t>(file.data() + file.size() - 12);
}

class PruningStoreTest : public ::testing::Test {
 protected:
  // Declared before `pruning` so that it already exists when `pruning` is built from it.
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  PruningStore pruning{store};
};

TEST_F(PruningStoreTest, NoObjectMeansNoIndex) {
  // Absence is learned from the head alone; no byte of the object is requested.
  EXPECT_FALSE(pruning.read_footer(0).has_value());
  EXPECT_EQ(store->count(Op::Head), 1u);
  EXPECT_EQ(store->count(Op::GetRange), 0u);
  // With no object, read_columns gives an empty index even though a two-entry live vector is
  // passed: rows stay 0 and live is not kept.
  const PruningIndex cols = pruning.read_columns(std::vector{kTemp}, 0, {true, true}, kAnyRows);
  EXPECT_EQ(cols.rows, 0u);
  EXPECT_TRUE(cols.live.empty());
  EXPECT_TRUE(cols.columns.empty());
  const PruningIndex all = pruning.load_all(kAnyRows);
  EXPECT_EQ(all.rows, 0u);
  EXPECT_EQ(all.meta_epoch, 0u);
  EXPECT_TRUE(all.columns.empty());
}

TEST_F(PruningStoreTest, OtherClientFailuresAreErrors) {
  store->store(sample_index().encode(1, Codec::Zstd, {}));
  struct Case {
    const char* name;
    Op op;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"head", Op::Head, [&] { pruning.read_footer(1); }},
      {"head of read_columns", Op::Head,
       [&] { pruning.read_columns(std::vector{kTemp}, 1, {}, kAnyRows); }},
      {"suffix read", Op::GetRange, [&] { pruning.read_footer(1); }},
      {"column read", Op::GetRanges,
       [&] { pruning.read_columns(std::vector{kTemp}, 1, {}, kAnyRows); }},
      {"whole read", Op::Get, [&] { pruning.load_all(kAnyRows); }},
      {"write", Op::Put, [&] { pruning.save({1, 2, 3}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fail_next fails only the next request of that kind. In the "suffix read" case the head
    // succeeds and the ranged read after it fails, so one call covers different steps depending on
    // the op chosen.
    store->inner->fail_next(c.op, os::Error::generic("connection reset"));
    const Error e = error_of(c.call);
    EXPECT_EQ(e.kind(), Error::Kind::ObjectStore);
    EXPECT_EQ(e.message(), "object store error: connection reset");
  }
  // A missing object on a ranged read, after the head found one, is no "no index" either.
  store->inner->fail_next(Op::GetRange, os::Error::not_found("pruning.idx"));
  const Error e = error_of([&] { pruning.read_footer(1); });
  EXPECT_EQ(e.kind(), Error::Kind::ObjectStore);
  EXPECT_EQ(e.io_kind(), error::IoKind::NotFound);
}

TEST_F(PruningStoreTest, SmallObjectIsReadWholeInOneRequest) {
  const Buf file = sample_index().encode(4, Codec::Zstd, {true, true, true});
  // An object this small is fetched from offset 0 to its end in a single ranged read, after one
  // head.
  ASSERT_LT(file.size(), 1000u);
  store->store(file);
  const auto footer = pruning.read_footer(4);
  ASSERT_TRUE(footer.has_value());
  EXPECT_EQ(footer->meta_epoch, 4u);
  EXPECT_EQ(footer->row_count, 3u);
  EXPECT_EQ(store->ranges, (std::vector<os::ByteRange>{{0, file.size()}}));
  EXPECT_EQ(store->count(Op::Head), 1u);
}

TEST_F(PruningStoreTest, FooterWithinTheLastWindowTakesOneRead) {
  // Three short keys give a footer far below 262,144 bytes, so reading the last 262,144 bytes
  // (from offset 737,856) already holds it.
  const Buf file = synthetic_file(1'000'000, 3, 10);
  ASSERT_EQ(file.size(), 1'000'000u);
  store->store(file);
  ASSERT_TRUE(pruning.read_footer(1).has_value());
  EXPECT_EQ(store->ranges, (std::vector<os::ByteRange>{{1'000'000 - 262'144, 1'000'000}}));
}

TEST_F(PruningStoreTest, LargeFooterTakesASecondExactRead) {
  const Buf file = synthetic_file(1'000'000, 1000, 250);
  // 1000 keys of 250 characters push footer plus 12-byte trailer past the 262,144-byte window; the
  // first read learns the length from the trailer, and the second fetches exactly `need` bytes
  // from the end.
  const uint64_t need = footer_len(file) + 12;
  ASSERT_GT(need, 262'144u);
  ASSERT_EQ(file.size(), 1'000'000u);
  store->store(file);
  const auto footer = pruning.read_footer(1);
  ASSERT_TRUE(footer.has_value());
  EXPECT_EQ(footer->columns.size(), 1000u);
  EXPECT_EQ(store->ranges, (std::vector<os::ByteRange>{{1'000'000 - 262'144, 1'000'000},
                                                       {1'000'000 - need, 1'000'000}}));
  EXPECT_EQ(store->count(Op::GetRange), 2u);
}

TEST_F(PruningStoreTest, FooterLongerThanTheObjectFailsAfterOneRead) {
  // 988 zeros, an 8-byte length of 5000 and the tag make a 1000-byte object whose stated footer
  // cannot fit; the one read of the whole object is enough to refuse it.
  Buf file(988, 0);
  const Buf len = le64(5000);
  file.insert(file.end(), len.begin(), len.end());
  file.insert(file.end(), {'Z', 'P', 'R', 'N'});
  store->store(file);
  const Error e = error_of([&] { pruning.read_footer(1); });
  EXPECT_EQ(e.message(),
            "corrupt or stale pruning index: pruning index footer length exceeds file");
  EXPECT_EQ(store->count(Op::GetRange), 1u);
}

TEST_F(PruningStoreTest, StaleEpochIsRefused) {
  // The object is at epoch 4 while callers claim metadata at 5; both footer paths refuse it with
  // the same message.
  store->store(sample_index().encode(4, Codec::Zstd, {}));
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { pruning.read_footer(5); },
           [&] { pruning.read_columns(std::vector{kTemp}, 5, {}, kAnyRows); }}) {
    const Error e = error_of(call);
    EXPECT_EQ(e.kind(), Error::Kind::CorruptPruningIndex);
    EXPECT_EQ(e.message(),
              "corrupt or stale pruning index: pruning index is stale: epoch 4 but metadata is "
              "at 5");
  }
  // The whole-index load does not compare epochs.
  EXPECT_EQ(pruning.load_all(kAnyRows).meta_epoch, 4u);
}

TEST_F(PruningStoreTest, ObjectReplacedBetweenReads) {
  // 1000 long keys make the footer larger than the 262,144-byte window, so reading it takes a
  // second ranged read.
  store->store(synthetic_file(600'000, 1000, 250));
  const Buf bigger = synthetic_file(600'000, 1100, 250);  // same size, longer footer
  // After the first ranged read, the hook clears itself and puts a same-size object with 1100
  // entries. The second read, sized from the old trailer, lands in the new object, and read_footer
  // reports the footer as unreadable instead of returning it.
  store->after_get_range = [&] {
    store->after_get_range = nullptr;
    store->store(bigger);
  };
  const Error e = error_of([&] { pruning.read_footer(1); });
  EXPECT_EQ(e.message(), "corrupt or stale pruning index: pruning index footer could not be read");
  EXPECT_EQ(store->count(Op::GetRange), 2u);
}

TEST_F(PruningStoreTest, ReadColumnsFetchesOnlyRequestedColumns) {
  const PruningIndex idx = sample_index();
  store->store(idx.encode(2, Codec::Lz4, {}));
  // "temp" is fetched once and listed once in order despite the duplicate, "absent" is dropped,
  // and "site", never asked for, is not loaded.
  const std::vector<ColumnKey> keys{kTemp, ColumnKey::Array("absent"), kTemp};
  // The live vector is kept as given: four entries for a three-row index.
  const PruningIndex got = pruning.read_columns(keys, 2, {true, false, true, true}, kAnyRows);
  EXPECT_EQ(got.rows, 3u);
  EXPECT_EQ(got.meta_epoch, 2u);
  EXPECT_EQ(got.live, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(got.order, std::vector<ColumnKey>{kTemp});
  EXPECT_EQ(*got.column(kTemp), *idx.column(kTemp));
  EXPECT_EQ(got.column(kSite), nullptr);
  // All wanted columns arrive in one multi-range read; the whole object is never fetched.
  EXPECT_EQ(store->count(Op::GetRanges), 1u);
  EXPECT_EQ(store->count(Op::Get), 0u);

  // When no requested key is in the footer, no multi-range read is made (the count stays 1), yet
  // rows still come from the footer.
  const PruningIndex none =
      pruning.read_columns(std::vector{ColumnKey::Array("absent")}, 2, {}, kAnyRows);
  EXPECT_EQ(none.rows, 3u);
  EXPECT_TRUE(none.columns.empty());
  EXPECT_EQ(store->count(Op::GetRanges), 1u);
}

TEST_F(PruningStoreTest, DirectoryPastTheObjectIsRefusedBeforeReading) {
  store->store(synthetic_file(5000, 1, 4));  // its one entry says 8..9, inside the object
  // An entry lying inside the object is accepted, so the refusal below comes from the range alone.
  ASSERT_NO_THROW(pruning.read_footer(1));
  IndexFooter footer;
  footer.meta_epoch = 1;
  footer.codec = Codec::Uncompressed;
  // This entry claims 1,000,000 bytes from offset 8, far past an object made only of header,
  // footer and trailer.
  footer.columns.push_back({kTemp, 8, 1'000'000, {}});
  const Buf f = records::encode(footer);
  Buf file{'Z', 'P', 'R', 'N', 1, 0, 0, 0};
  file.insert(file.end(), f.begin(), f.end());
  const Buf len = le64(f.size());
  file.insert(file.end(), len.begin(), len.end());
  file.insert(file.end(), {'Z', 'P', 'R', 'N'});
  store->store(file);
  const Error e = error_of([&] { pruning.read_columns(std::vector{kTemp}, 1, {}, kAnyRows); });
  EXPECT_EQ(e.message(),
            "corrupt or stale pruning index: pruning index column range out of bounds");
  EXPECT_EQ(store->count(Op::GetRanges), 0u);
}

TEST_F(PruningStoreTest, SaveThenLoadAll) {
  PruningIndex idx = sample_index();
  // save takes bytes that are already encoded and writes them with one put; load_all reads them
  // back with one whole-object get.
  pruning.save(idx.encode(9, Codec::Zstd, {true, true, true}));
  EXPECT_EQ(store->count(Op::Put), 1u);
  const PruningIndex back = pruning.load_all(kAnyRows);
  EXPECT_EQ(store->count(Op::Get), 1u);
  EXPECT_EQ(back.rows, 3u);
  EXPECT_EQ(back.meta_epoch, 9u);
  EXPECT_EQ(back.order, idx.order);
  EXPECT_EQ(*back.column(kTemp), *idx.column(kTemp));
  EXPECT_EQ(*back.column(kSite), *idx.column(kSite));
  const auto footer = pruning.read_footer(9);
  ASSERT_TRUE(footer.has_value());
  // The footer also carries per-column summaries; the first belongs to "temp", whose min and max
  // come from its one valid row.
  EXPECT_EQ(footer->summaries()[0].second,
            (ColumnSummary{StatVal::Float(-1.5), StatVal::Float(20.0), 2}));
}

TEST_F(PruningStoreTest, LoadAllPassesDecodeErrors) {
  // Four bytes cannot hold the 12-byte trailer; load_all passes the decode error through
  // unchanged.
  store->store(Buf{'n', 'o', 'p', 'e'});
  EXPECT_EQ(error_of([&] { pruning.load_all(kAnyRows); }).message(),
            "corrupt or stale pruning index: pruning index suffix shorter than its trailer");
}

// A store that tells versions apart, with a directory cache.
class KeptDirectoryTest : public ::testing::Test {
 protected:
  void store(const Buf& bytes) { objects->put("pruning.idx", tavrin::Bytes(bytes)); }
  // The requests of `call` by kind: heads, ranged reads, multi-range reads.
  std::vector<uint64_t> requests(const std::function<void()>& call) {
    // Counts are reset first, so each result covers only `call`.
    objects->reset_counts();
    call();
    return {objects->count(Op::Head), objects->count(Op::GetRange), objects->count(Op::GetRanges)};
  }

  // The true argument makes object versions distinguishable; the untagged test below shows that
  // the cache is not used without them.
  std::shared_ptr<os::MemoryStore> objects = std::make_shared<os::MemoryStore>(true);
  std::shared_ptr<DirectoryCache> cache = std::make_shared<DirectoryCache>();
  PruningStore pruning{objects, {}, cache};
};

using Counts = std::vector<uint64_t>;

TEST_F(KeptDirectoryTest, AFooterIsReadOncePerVersion) {
  const PruningIndex first = sample_index();
  store(first.encode(2, Codec::Zstd, {}));
  const std::vector<ColumnKey> keys{kTemp};
  PruningIndex got;
  // First read: two heads, one ranged read for the footer, one multi-range read for the columns.
  EXPECT_EQ(requests([&] { got = pruning.read_columns(keys, 2, {}, kAnyRows); }),
            (Counts{2, 1, 1}));
  EXPECT_EQ(*got.column(kTemp), *first.column(kTemp));
  // The same version again: the footer comes from the cache, so the ranged read is gone while the
  // heads and the column read remain.
  EXPECT_EQ(requests([&] { got = pruning.read_columns(keys, 2, {}, kAnyRows); }),
            (Counts{2, 0, 1}));
  EXPECT_EQ(*got.column(kTemp), *first.column(kTemp));
  std::optional<IndexFooter> footer;
  // read_footer with a kept footer needs only its head.
  EXPECT_EQ(requests([&] { footer = pruning.read_footer(2); }), (Counts{1, 0, 0}));
  EXPECT_EQ(footer->row_count, 3u);
  // Another handle without the cache reads the footer every time.
  const PruningStore uncached(objects);
  EXPECT_EQ(requests([&] { uncached.read_columns(keys, 2, {}, kAnyRows); }), (Counts{2, 1, 1}));

  // A new version of the same size and epoch is read anew, never answered from the old one.
  const PruningIndex second = sample_index(-2.5);
  const Buf bytes = second.encode(2, Codec::Zstd, {});
  // Same byte length and epoch, so only the version tag can tell the two objects apart in the
  // cache, which find keys by tag and size.
  ASSERT_EQ(bytes.size(), first.encode(2, Codec::Zstd, {}).size());
  store(bytes);
  EXPECT_EQ(requests([&] { got = pruning.read_columns(keys, 2, {}, kAnyRows); }),
            (Counts{2, 1, 1}));
  EXPECT_EQ(*got.column(kTemp), *second.column(kTemp));
  EXPECT_NE(*got.column(kTemp), *first.column(kTemp));

  // The epoch is checked on every query, kept footer or not.
  const Error e = error_of([&] { pruning.read_footer(3); });
  EXPECT_EQ(e.message(),
            "corrupt or stale pruning index: pruning index is stale: epoch 2 but metadata is at 3");
}

TEST_F(KeptDirectoryTest, ARefusedFooterIsNotKept) {
  store(sample_index().encode(5, Codec::Zstd, {}));
  // A footer at a later epoch than the caller's metadata is refused as an object-store error,
  // unlike the earlier-epoch case in StaleEpochIsRefused.
  EXPECT_EQ(error_of([&] { pruning.read_footer(4); }).kind(), Error::Kind::ObjectStore);
  EXPECT_EQ(cache->find(objects->head_version("pruning.idx").tag,
                        objects->head_version("pruning.idx").size),
            nullptr);
  // Once the epochs match, the footer is read and kept, so the repeat needs only the head.
  EXPECT_EQ(requests([&] { pruning.read_footer(5); }), (Counts{1, 1, 0}));
  EXPECT_EQ(requests([&] { pruning.read_footer(5); }), (Counts{1, 0, 0}));
}

TEST_F(KeptDirectoryTest, AnotherVersionFoundGivesTheKeptDirectoryBack) {
  store(sample_index().encode(1, Codec::Zstd, {}));
  ASSERT_TRUE(pruning.read_footer(1).has_value());
  const os::ObjectVersion first = objects->head_version("pruning.idx");
  ASSERT_NE(cache->find(first.tag, first.size), nullptr);
  // A later epoch, refused: nothing is kept, not even the version before.
  store(sample_index().encode(2, Codec::Zstd, {}));
  EXPECT_EQ(error_of([&] { pruning.read_footer(1); }).kind(), Error::Kind::ObjectStore);
  const os::ObjectVersion second = objects->head_version("pruning.idx");
  // Refusing the new version also drops the entry kept for the previous one.
  EXPECT_EQ(cache->find(first.tag, first.size), nullptr);
  EXPECT_EQ(cache->find(second.tag, second.size), nullptr);
}

TEST(KeptDirectoryUntaggedTest, AStoreThatTellsNoVersionsApartReadsTheFooterEachTime) {
  const auto objects = std::make_shared<os::MemoryStore>();
  objects->put("pruning.idx", tavrin::Bytes(sample_index().encode(1, Codec::Zstd, {})));
  const PruningStore pruning(objects, {}, std::make_shared<DirectoryCache>());
  for (int i = 0; i < 2; ++i) {
    objects->reset_counts();
    pruning.read_columns(std::vector{kTemp}, 1, {}, kAnyRows);
    // Without version tags every call repeats the footer's ranged read, even though a cache was
    // given.
    EXPECT_EQ(objects->count(Op::GetRange), 1u);
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::pruning
