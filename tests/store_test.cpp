/*
 * Exercises the Zerlo store against object stores that count each request and can be made to fail.
 * It covers creation and opening, the choice among metadata file candidates, and read-only opening
 * when listing is unsupported. It also covers directory creation for paths, dataset rows and
 * tombstones, deletion across array files and pending attributes, catalogue queries and log
 * output. Most tests build a MemoryStore, create or open a Zerlo over it, and then check both the
 * results and the exact requests that reached storage through count(), total_count(), fail_next()
 * and fault hooks. The helpers reach catalogue state through catalogue()->with() and buffered
 * attributes through pending()->with(), each running the given function on the shared object.
 * error_of() turns a thrown Error into a kind and message pair, so refusals are compared as
 * values.
 */
#include "zerlo/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tavrin/tests/forwarding_store.hpp"
#include "../tavrin/tests/temp_dir.hpp"
#include "stderr_capture.hpp"
#include "tavrin/object_store/local_store.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/array/array_file.hpp"
#include "zerlo/codec.hpp"
#include "zerlo/error.hpp"
#include "zerlo/logging.hpp"
#include "zerlo/meta/persist.hpp"

namespace zerlo::store {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using error::Error;
using meta::StoreMeta;
using meta::persist::META_FILE_CANDIDATES;
using meta::persist::meta_file_name;
using meta::persist::MetaFileCandidate;
using tavrin::DType;
using K = DType::Kind;
using Kind = Error::Kind;
using Op = os::MemoryStore::Op;
using tavrin::testing::TempDir;
using zerlo::testing::stderr_of;

// Parameters come in the order format, metadata compression, data codec, while StoreConfig takes
// the data codec before the metadata compression; the policy is always Warn and the last field
// always Zstd. For example config(MsgPack, Zstd, Uncompressed) gives a store whose
// meta_compression() is Zstd and whose codec() is Uncompressed, as an opening test below checks.
StoreConfig config(MetaFormat format = MetaFormat::Json, Codec compression = Codec::Uncompressed,
                   Codec codec = Codec::Zstd) {
  return StoreConfig{TypeMismatchPolicy::Warn, format, codec, compression, Codec::Zstd};
}

// Only error::Error is caught; any other exception escapes. When f returns normally the pair is
// Internal with "<no error>", so a test expecting a refusal fails on a readable value.
std::pair<Kind, std::string> error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return {e.kind(), e.message()};
  }
  return {Kind::Internal, "<no error>"};
}

std::string text_of(const tavrin::Bytes& b) { return std::string(b.begin(), b.end()); }

// A 2 by 3 array held in one chunk; callers vary only the dtype and the codec.
meta::ArraySchema array_of(K kind, Codec codec = Codec::Zstd) {
  meta::ArraySchema a;
  a.dtype = DType(kind);
  a.shape = {2, 3};
  a.chunk_shape = {2, 3};
  a.dimension_names = {"y", "x"};
  a.codec = codec;
  return a;
}

// Changes only the catalogue: no array file is opened or written, which lets deletion tests see
// arrays that storage holds no file for.
void record(Zerlo& z, std::string_view dataset, std::string_view array, K kind,
            Codec codec = Codec::Zstd) {
  z.catalogue()->with([&](StoreMeta& m) { m.record_array(dataset, array, array_of(kind, codec)); });
}

// Writes the catalogue as the metadata file `c` directly under `store`'s root.
void put_meta(os::ObjectStore& store, const StoreMeta& m, MetaFileCandidate c) {
  meta::persist::save_meta(store, m, c.compression, c.format);
}

// The priority tests store each candidate's index as its epoch, so this value names the file that
// was loaded.
uint64_t epoch_of(const Zerlo& z) {
  return z.catalogue()->with([](StoreMeta& m) { return m.meta_epoch(); });
}

// --- create and open ---

TEST(StoreTest, CreateWritesOnlyTheEmptyMetadataFile) {
  // Runs once per metadata file candidate, each with a fresh store, so the request counts start at
  // zero.
  for (const MetaFileCandidate& c : META_FILE_CANDIDATES) {
    const std::string name(meta_file_name(c.format, c.compression));
    SCOPED_TRACE(name);
    auto store = std::make_shared<os::MemoryStore>();
    Zerlo z = Zerlo::create(store, "", config(c.format, c.compression));
    // Creation writes exactly one object and reads none.
    EXPECT_EQ(store->count(Op::Put), 1u);
    EXPECT_EQ(store->count(Op::Get), 0u);
    std::vector<os::ObjectMeta> listed = store->list("");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, name);
    std::vector<uint8_t> record = decompress(c.compression, store->get(name).span());
    // The decompressed file equals the encoding of an empty catalogue with the Zstd data codec,
    // and its length is pinned per format, so any change to the encoding shows here.
    EXPECT_EQ(record, meta::persist::encode(StoreMeta(Codec::Zstd), c.format));
    EXPECT_EQ(record.size(), c.format == MetaFormat::Json ? 191u : 106u);
    EXPECT_EQ(z.codec(), Codec::Zstd);
    EXPECT_EQ(z.meta_format(), c.format);
    EXPECT_EQ(z.meta_compression(), c.compression);
    EXPECT_EQ(z.row_slots(), 0u);
  }
}

// Creating over an existing store would replace its catalogue with an empty one.
TEST(StoreTest, CreateRefusesARootHoldingAnyMetadataFile) {
  for (const MetaFileCandidate& existing : META_FILE_CANDIDATES) {
    const std::string name(meta_file_name(existing.format, existing.compression));
    SCOPED_TRACE(name);
    auto store = std::make_shared<os::MemoryStore>();
    // The content is arbitrary bytes: the refusal rests only on a candidate name being present,
    // and the object is left as it was.
    store->put(name, tavrin::Bytes::copy_of(std::string_view("keep me")));
    store->reset_counts();
    auto [kind, message] = error_of([&] { Zerlo::create(store, "", config()); });
    EXPECT_EQ(kind, Kind::Io);
    EXPECT_EQ(message, "I/O error: metadata file already exists: " + name);
    EXPECT_EQ(store->count(Op::Put), 0u);
    EXPECT_EQ(store->list("").size(), 1u);
    EXPECT_EQ(text_of(store->get(name)), "keep me");
  }
  // Besides the message, the error carries IoKind::AlreadyExists, which the racing test uses to
  // tell refusals from other failures.
  auto store = std::make_shared<os::MemoryStore>();
  store->put("zerlo.msgpack", tavrin::Bytes::copy_of(std::string_view("x")));
  try {
    Zerlo::create(store, "", config());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.io_kind(), error::IoKind::AlreadyExists);
  }
}

// Every creator racing for one location passes the check for an existing metadata file;
// the create-only write leaves exactly one of them the store.
TEST(StoreTest, OfCreatorsRacingForOneLocationExactlyOneWins) {
  TempDir tmp;
  // One MemoryStore shared through the capture and one local directory; each lambda creates the
  // same location every time it runs.
  const std::vector<std::function<void()>> creators = {
      [store = std::make_shared<os::MemoryStore>()] { Zerlo::create(store, "", config()); },
      [root = tmp.path() / "local"] { Zerlo::create_path(root, config()); },
  };
  for (const auto& create : creators) {
    // Sixteen threads call the same creator at once; exactly one may succeed.
    constexpr int kThreads = 16;
    std::atomic<int> won{0};
    std::vector<std::string> refusals(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        try {
          create();
          ++won;
        } catch (const Error& e) {
          // Refusals of any other kind get an "other: " prefix, so the comparison below fails for
          // them; a winner leaves its slot empty.
          refusals[static_cast<size_t>(i)] =
              e.io_kind() == error::IoKind::AlreadyExists ? e.message() : "other: " + e.message();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    for (const std::string& r : refusals) {
      if (!r.empty()) {
        // config() defaults to uncompressed JSON, so every refusal names zerlo.json.
        EXPECT_EQ(r, "I/O error: metadata file already exists: zerlo.json");
      }
    }
  }
}

// Neither a non-candidate name at the root nor a candidate name in a subdirectory counts as an
// existing store; both survive next to the new file, giving three objects.
TEST(StoreTest, CreateIgnoresOtherObjectsAndSubdirectories) {
  auto store = std::make_shared<os::MemoryStore>();
  store->put("pruning.idx", tavrin::Bytes::copy_of(std::string_view("p")));
  store->put("sub/zerlo.json", tavrin::Bytes::copy_of(std::string_view("s")));
  Zerlo::create(store, "", config());
  EXPECT_EQ(store->list("").size(), 3u);
  EXPECT_EQ(text_of(store->get("pruning.idx")), "p");
}

// A failed listing stops creation before any write, and it is reported as an object store error.
TEST(StoreTest, CreateListingFailureIsObjectStoreError) {
  auto store = std::make_shared<os::MemoryStore>();
  store->fail_next(Op::ListWithDelimiter, os::Error::generic("listing refused"));
  auto [kind, message] = error_of([&] { Zerlo::create(store, "", config()); });
  EXPECT_EQ(kind, Kind::ObjectStore);
  EXPECT_EQ(message, "object store error: listing refused");
  EXPECT_EQ(store->count(Op::Put), 0u);
}

TEST(StoreTest, OpenEmptyLocationWritesNothing) {
  auto store = std::make_shared<os::MemoryStore>();
  // The config asks for MsgPack, Lz4 and Lz4, yet the empty location reports the defaults (Zstd
  // data codec, uncompressed JSON), so the open does not take those config fields.
  Zerlo z = Zerlo::open_with_config(store, "nothing/here",
                                    config(MetaFormat::MsgPack, Codec::Lz4, Codec::Lz4));
  EXPECT_EQ(z.codec(), Codec::Zstd);
  EXPECT_EQ(z.meta_format(), MetaFormat::Json);
  EXPECT_EQ(z.meta_compression(), Codec::Uncompressed);
  EXPECT_EQ(z.row_slots(), 0u);
  // The listing that finds no metadata file is checked by a head request of each name.
  EXPECT_EQ(store->count(Op::ListWithDelimiter), 1u);
  EXPECT_EQ(store->count(Op::Head), META_FILE_CANDIDATES.size());
  EXPECT_EQ(store->total_count(), 1u + META_FILE_CANDIDATES.size());
}

// A store whose listings miss the metadata files, as a directory read that overlaps a rename
// over the file may: it reports neither the old entry nor the new one.
class ListingMissesMetaFiles final : public tavrin::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Drops each object whose path equals a candidate name exactly; prefixed paths and all other
  // objects pass through.
  ListResult list_with_delimiter(const std::string& prefix) override {
    ListResult listed = ForwardingStore::list_with_delimiter(prefix);
    std::erase_if(listed.objects, [](const ObjectMeta& o) {
      return std::ranges::any_of(META_FILE_CANDIDATES, [&](const MetaFileCandidate& c) {
        return o.path == meta_file_name(c.format, c.compression);
      });
    });
    return listed;
  }
};

// A listing that misses the metadata file never makes a stored store look new: the opening
// reads the file it finds by name, stays writable, and the creation of a store there is
// refused. A listing that finds the file makes no further request.
TEST(StoreTest, AListingThatMissesTheMetadataFileStillFindsTheStore) {
  for (const MetaFileCandidate& c : META_FILE_CANDIDATES) {
    SCOPED_TRACE(meta_file_name(c.format, c.compression));
    auto memory = std::make_shared<os::MemoryStore>();
    {
      // Scoped so the creating store is destroyed after its flush, before the same objects are
      // opened through the filtered listing.
      Zerlo z = Zerlo::create(memory, "", config(c.format, c.compression));
      z.create_dataset("d").define_array<int32_t>("a", {"i"}, {4}, std::nullopt, std::nullopt);
      z.flush();
    }
    auto missing = std::make_shared<ListingMissesMetaFiles>(memory);
    // Opens through the listing that hides the file; the format and compression found by name must
    // still match what was created.
    Zerlo z = Zerlo::open_with_config(missing, "", config());
    EXPECT_EQ(z.list_datasets(), std::vector<std::string>{"d"});
    EXPECT_EQ(z.meta_format(), c.format);
    EXPECT_EQ(z.meta_compression(), c.compression);
    EXPECT_FALSE(z.handles().read_only);
    z.create_dataset("e");
    z.flush();
    // The dataset created through the filtered store reached the underlying memory store, so a
    // plain open sees both.
    EXPECT_EQ(Zerlo::open_with_config(memory, "", config()).list_datasets(),
              (std::vector<std::string>{"d", "e"}));
    // Creation over the hidden file is still refused, naming the file it found.
    EXPECT_EQ(error_of([&] { Zerlo::create(missing, "", config()); }),
              std::pair(Kind::Io, "I/O error: metadata file already exists: " +
                                      std::string(meta_file_name(c.format, c.compression))));

    memory->reset_counts();
    Zerlo::open_with_config(memory, "", config());
    // The listing, then the file read with its version (a head for the tag, and a get).
    EXPECT_EQ(memory->count(Op::ListWithDelimiter), 1u);
    EXPECT_EQ(memory->count(Op::Head), 1u);
    EXPECT_EQ(memory->count(Op::Get), 1u);
    EXPECT_EQ(memory->total_count(), 3u);
  }
}

TEST(StoreTest, OpenTakesSettingsFromTheFileAndPolicyFromConfig) {
  auto store = std::make_shared<os::MemoryStore>();
  Zerlo::create(store, "", config(MetaFormat::MsgPack, Codec::Zstd, Codec::Uncompressed));
  store->reset_counts();
  // Every codec and format field differs from the file's settings; only the policy and the pruning
  // codec are taken from this config.
  StoreConfig c{TypeMismatchPolicy::Error, MetaFormat::Json, Codec::Lz4, Codec::Lz4, Codec::Lz4};
  Zerlo z = Zerlo::open_with_config(store, "", c);
  EXPECT_EQ(z.codec(), Codec::Uncompressed);
  EXPECT_EQ(z.meta_format(), MetaFormat::MsgPack);
  EXPECT_EQ(z.meta_compression(), Codec::Zstd);
  EXPECT_EQ(z.on_type_mismatch(), TypeMismatchPolicy::Error);
  EXPECT_EQ(z.pruning_codec(), Codec::Lz4);
  EXPECT_EQ(store->count(Op::ListWithDelimiter), 1u);
  EXPECT_EQ(store->count(Op::Get), 1u);
  EXPECT_EQ(store->count(Op::Head), 1u);  // the file's version, before it is read
  EXPECT_EQ(store->total_count(), 3u);
}

// Which file an open loads when the given files are present: each file holds a catalogue
// whose epoch is its priority.
struct PriorityCase {
  std::vector<size_t> present;  // indexes into META_FILE_CANDIDATES
  // Index of the candidate whose catalogue the open must load.
  size_t loaded;
};

// In every case the loaded index is the lowest one present, so META_FILE_CANDIDATES runs from
// highest to lowest priority; e.g. with candidates 3, 4 and 5 present, candidate 3 is loaded.
const std::vector<PriorityCase> kPriorityCases = {
    {{0}, 0},    {{5}, 5},       {{1, 3}, 1}, {{3, 4, 5}, 3},
    {{2, 4}, 2}, {{0, 5}, 0},    {{4, 5}, 4}, {{0, 1, 2, 3, 4, 5}, 0},
    {{2}, 2},    {{1, 2, 5}, 1},
};

// make supplies a fresh empty store for each case. Each present candidate gets a catalogue whose
// epoch equals its index, so the loaded epoch names the chosen file, and the reported format and
// compression must be that candidate's.
void check_priority(const std::function<std::shared_ptr<os::ObjectStore>()>& make) {
  for (const PriorityCase& pc : kPriorityCases) {
    std::shared_ptr<os::ObjectStore> store = make();
    std::string label;
    for (size_t i : pc.present) {
      const MetaFileCandidate& c = META_FILE_CANDIDATES[i];
      StoreMeta m(Codec::Zstd);
      m.set_meta_epoch(i);
      put_meta(*store, m, c);
      label += std::string(meta_file_name(c.format, c.compression)) + " ";
    }
    SCOPED_TRACE(label);
    Zerlo z = Zerlo::open_with_config(store, "", config());
    const MetaFileCandidate& want = META_FILE_CANDIDATES[pc.loaded];
    EXPECT_EQ(epoch_of(z), pc.loaded);
    EXPECT_EQ(z.meta_format(), want.format);
    EXPECT_EQ(z.meta_compression(), want.compression);
    // Nothing is removed.
    EXPECT_EQ(store->list("").size(), pc.present.size());
  }
}

TEST(StoreTest, DiscoveryPriorityInMemory) {
  check_priority([] { return std::make_shared<os::MemoryStore>(); });
}

TEST(StoreTest, DiscoveryPriorityInALocalDirectory) {
  std::vector<std::unique_ptr<TempDir>> dirs;
  // Each case gets its own temporary directory, held in dirs until the test ends.
  check_priority([&] {
    dirs.push_back(std::make_unique<TempDir>());
    return std::make_shared<os::LocalStore>(dirs.back()->path());
  });
}

// A subdirectory path, a name differing only in case and a name with an extra suffix are all
// skipped. The store opens as empty, with the default Zstd codec rather than the files' Lz4, and
// reads nothing.
TEST(StoreTest, OnlyExactNamesAtTheRootAreCandidates) {
  auto store = std::make_shared<os::MemoryStore>();
  StoreMeta m(Codec::Lz4);
  store->put("sub/zerlo.json", tavrin::Bytes(meta::persist::encode(m, MetaFormat::Json)));
  store->put("Zerlo.json", tavrin::Bytes(meta::persist::encode(m, MetaFormat::Json)));
  store->put("zerlo.json.bak", tavrin::Bytes(meta::persist::encode(m, MetaFormat::Json)));
  Zerlo z = Zerlo::open_with_config(store, "", config());
  EXPECT_EQ(z.codec(), Codec::Zstd);  // an empty location
  EXPECT_EQ(store->count(Op::Get), 0u);
}

TEST(StoreTest, ACorruptChosenFileFailsWithoutFallback) {
  auto store = std::make_shared<os::MemoryStore>();
  // The bytes under the compressed JSON name are not zstd data. That file outranks the valid
  // MsgPack file, and the open fails instead of loading the lower-priority one.
  store->put("zerlo.json.zst", tavrin::Bytes::copy_of(std::string_view("not zstd")));
  put_meta(*store, StoreMeta(Codec::Zstd), {MetaFormat::MsgPack, Codec::Uncompressed});
  auto [kind, message] = error_of([&] { Zerlo::open_with_config(store, "", config()); });
  EXPECT_EQ(kind, Kind::Io);  // the zstd library's refusal
  EXPECT_EQ(message.rfind("I/O error: ", 0), 0u);

  auto bad_json = std::make_shared<os::MemoryStore>();
  // A hand-written JSON catalogue with a refused version outranks the valid Lz4-compressed JSON
  // file; the open reports UnsupportedVersion instead of falling back.
  bad_json->put("zerlo.json", tavrin::Bytes::copy_of(std::string_view("{\"version\": 2}")));
  put_meta(*bad_json, StoreMeta(Codec::Zstd), {MetaFormat::Json, Codec::Lz4});
  std::tie(kind, message) = error_of([&] { Zerlo::open_with_config(bad_json, "", config()); });
  EXPECT_EQ(kind, Kind::UnsupportedVersion);
}

TEST(StoreTest, OpenGetFailureIsObjectStoreError) {
  auto store = std::make_shared<os::MemoryStore>();
  Zerlo::create(store, "", config());
  // Even a not-found on the chosen file after the listing is an object store error, not a sign of
  // an empty location.
  for (os::Error failure : {os::Error::not_found("zerlo.json"), os::Error::generic("timeout")}) {
    store->fail_next(Op::Get, failure);
    auto [kind, message] = error_of([&] { Zerlo::open_with_config(store, "", config()); });
    EXPECT_EQ(kind, Kind::ObjectStore);
    EXPECT_EQ(message, "object store error: " + failure.message());
  }
  // A generic listing failure fails the open; only the Unsupported kind, in the next test, leads
  // to read-only.
  store->fail_next(Op::ListWithDelimiter, os::Error::generic("down"));
  EXPECT_EQ(error_of([&] { Zerlo::open_with_config(store, "", config()); }).second,
            "object store error: down");
}

// A store found without a listing (a plain web server) opens read-only: every change is refused
// before anything is written, and stays pending.
TEST(StoreTest, AStoreWithoutListingOpensReadOnly) {
  auto store = std::make_shared<os::MemoryStore>();
  {
    Zerlo z = Zerlo::create(store, "", config());
    z.create_dataset("d").define_array<int32_t>("a", {"i"}, {4}, std::nullopt, std::nullopt);
    z.flush();
    EXPECT_FALSE(z.handles().read_only);
  }
  // With listing available, the reopened store is writable.
  EXPECT_FALSE(Zerlo::open_with_config(store, "", config()).handles().read_only);
  // Only the next listing fails, with the Unsupported kind; the open still finds the file by name
  // but marks the handles read-only.
  store->fail_next(Op::ListWithDelimiter, os::Error(os::Error::Kind::Unsupported, "no listing"));
  Zerlo z = Zerlo::open_with_config(store, "", config());
  EXPECT_TRUE(z.handles().read_only);
  z.flush();  // nothing to write
  const uint64_t puts = store->count(Op::Put);
  const std::vector<os::ObjectMeta> before = store->list("");
  // Creating a dataset is accepted in memory; refusals come when a change would be written or an
  // array defined.
  z.create_dataset("e");
  const std::string read_only = "object store error: " + std::string(dataset::kReadOnlyStore);
  // Flush, compaction, and defining an array in a stored or a pending dataset each fail with the
  // read-only message.
  const std::function<void()> refused[] = {
      [&] { z.flush(); },
      [&] { z.compact(); },
      [&] {
        z.open_dataset("d").define_array<int8_t>("b", {"i"}, {2}, std::nullopt, std::nullopt);
      },
      [&] {
        z.open_dataset("e").define_array<int32_t>("a", {"i"}, {4}, std::nullopt, std::nullopt);
      },
  };
  for (const auto& call : refused) {
    EXPECT_EQ(error_of(call), std::pair(Kind::ObjectStore, read_only));
  }
  // Nothing was put and the listing is unchanged, yet the pending dataset "e" stays visible next
  // to "d" and its array.
  EXPECT_EQ(store->count(Op::Put), puts);
  EXPECT_EQ(store->list(""), before);
  EXPECT_EQ(z.list_datasets(), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(z.list_arrays(), std::vector<std::string>{"a"});
  EXPECT_TRUE(z.open_dataset("e").list_arrays().empty());
}

// Create and open both work relative to the prefix; the root stays an empty location.
TEST(StoreTest, PrefixScopesTheMetadataFile) {
  auto store = std::make_shared<os::MemoryStore>();
  Zerlo::create(store, "stores/one", config(MetaFormat::Json, Codec::Lz4));
  ASSERT_EQ(store->list("").size(), 1u);
  EXPECT_EQ(store->list("")[0].path, "stores/one/zerlo.json.lz4");
  Zerlo z = Zerlo::open_with_config(store, "stores/one", config());
  EXPECT_EQ(z.meta_compression(), Codec::Lz4);
  Zerlo root = Zerlo::open_with_config(store, "", config());
  EXPECT_EQ(root.meta_compression(), Codec::Uncompressed);  // nothing at the root
  // A prefix with an empty segment is refused by the object store rather than opened as a
  // location.
  EXPECT_EQ(error_of([&] { Zerlo::open_with_config(store, "a//b", config()); }).first,
            Kind::ObjectStore);
}

TEST(StoreTest, PathOperations) {
  TempDir tmp;
  const auto root = tmp.path() / "a" / "b";
  // Opening a missing directory fails without creating it or any parent.
  EXPECT_EQ(error_of([&] { Zerlo::open_path_with_config(root, config()); }).first,
            Kind::ObjectStore);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a"));

  // create_path makes both missing levels of the directory.
  Zerlo::create_path(root, config(MetaFormat::MsgPack, Codec::Zstd));
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "zerlo.msgpack.zst"));
  Zerlo z = Zerlo::open_path_with_config(root, config());
  EXPECT_EQ(z.meta_format(), MetaFormat::MsgPack);

  // A regular file where the store directory, or one of its parents, should be is refused as an Io
  // error.
  std::ofstream(tmp.path() / "file") << "x";
  auto [kind, message] = error_of([&] { Zerlo::create_path(tmp.path() / "file", config()); });
  EXPECT_EQ(kind, Kind::Io);
  auto [kind2, message2] =
      error_of([&] { Zerlo::create_path(tmp.path() / "file" / "sub", config()); });
  EXPECT_EQ(kind2, Kind::Io);
}

// A path that cannot become a directory is refused with what stands in the way, never as an
// existing store.
TEST(StoreTest, CreatePathTellsWhatStandsInTheWay) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  std::ofstream(tmp.path() / "file") << "x";
  std::filesystem::create_symlink("missing", tmp.path() / "dangling");
  std::filesystem::create_symlink("file", tmp.path() / "to-file");
  std::filesystem::create_directory(tmp.path() / "real");
  std::filesystem::create_symlink("real", tmp.path() / "to-dir");
  // Each entry pairs a path with the expected reason. For a path below the blocking component, the
  // message still names the blocking component itself.
  const std::pair<std::string, std::string> cases[] = {
      {"dangling", dir + "/dangling is a symbolic link to missing, whose target does not exist"},
      {"dangling/sub",
       dir + "/dangling is a symbolic link to missing, whose target does not exist"},
      {"file", dir + "/file exists and is not a directory"},
      {"file/sub", dir + "/file exists and is not a directory"},
      {"to-file", dir + "/to-file is a symbolic link to file, which is not a directory"},
  };
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    try {
      Zerlo::create_path(tmp.path() / name, config());
      ADD_FAILURE() << "created";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Kind::Io);
      EXPECT_EQ(e.io_kind(), error::IoKind::Other);
      EXPECT_EQ(e.text(), "cannot create directory " + dir + "/" + name + ": " + why);
    }
  }
  // Creation never follows a dangling link to make its target.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "missing"));
  // A link to a directory is followed.
  Zerlo::create_path(tmp.path() / "to-dir" / "store", config());
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path() / "real" / "store" / "zerlo.json"));
}

TEST(StoreTest, RowsTombstonesAndRevivalSurviveSaveAndReopen) {
  for (const MetaFileCandidate& c : META_FILE_CANDIDATES) {
    SCOPED_TRACE(std::string(meta_file_name(c.format, c.compression)));
    TempDir tmp;
    {
      Zerlo z = Zerlo::create_path(tmp.path(), config(c.format, c.compression, Codec::Lz4));
      // The datasets get rows 0, 1 and 2 in creation order.
      for (const char* d : {"a", "b", "c"}) z.create_dataset(d);
      record(z, "a", "temp", K::Float32);
      record(z, "b", "temp", K::Float32);
      record(z, "b", "wind", K::Int16, Codec::Uncompressed);
      // b becomes a tombstone at row 1 that keeps its schema; d then takes the new row 3 instead
      // of reusing row 1.
      z.delete_dataset("b");
      z.create_dataset("d");
      // The catalogue is cloned under its lock, and the copy is saved in the store's own format
      // and compression.
      StoreMeta copy = z.catalogue()->with([](StoreMeta& m) { return m.clone(); });
      meta::persist::save_meta(*z.object_store(), copy, z.meta_compression(), z.meta_format());
    }
    Zerlo z = Zerlo::open_path_with_config(tmp.path(), config());
    EXPECT_EQ(z.codec(), Codec::Lz4);
    EXPECT_EQ(z.list_datasets(), (std::vector<std::string>{"a", "c", "d"}));
    // Four row slots persist: three live rows and the tombstone.
    EXPECT_EQ(z.row_slots(), 4u);
    EXPECT_EQ(z.dataset_row("d"), 3u);
    EXPECT_EQ(z.dataset_row("b"), std::nullopt);
    EXPECT_EQ(z.list_arrays(), (std::vector<std::string>{"temp"}));
    z.catalogue()->with([](StoreMeta& m) {
      // The tombstone survives the save with its arrays, yet "wind", recorded only for b, is not
      // listed as a store array.
      EXPECT_EQ(m.deleted_ordinals(), (std::vector<uint32_t>{1}));
      EXPECT_TRUE(m.datasets().entry_at(1).second->arrays.contains("wind"));
    });
    // Recreating b revives row 1 with an empty schema; the tombstone's arrays are not brought
    // back.
    z.create_dataset("b");
    EXPECT_EQ(z.dataset_row("b"), 1u);
    EXPECT_EQ(z.list_arrays(), (std::vector<std::string>{"temp"}));
    EXPECT_TRUE(
        z.catalogue()->with([](StoreMeta& m) { return m.live_schema("b")->arrays.empty(); }));
  }
}

// The metadata file is replaced whole, through a temporary file renamed over it.
TEST(StoreTest, LocalSaveLeavesOnlyTheMetadataFile) {
  TempDir tmp;
  Zerlo z = Zerlo::create_path(tmp.path(), config());
  z.create_dataset("a");
  // Saves a second time over the file that creation wrote.
  StoreMeta copy = z.catalogue()->with([](StoreMeta& m) { return m.clone(); });
  meta::persist::save_meta(*z.object_store(), copy, z.meta_compression(), z.meta_format());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Only the final name remains in the directory after the save.
  EXPECT_EQ(names, (std::vector<std::string>{"zerlo.json"}));
  EXPECT_EQ(Zerlo::open_path_with_config(tmp.path(), config()).list_datasets(),
            (std::vector<std::string>{"a"}));
}

// --- dataset lifecycle ---

TEST(StoreTest, CreateDatasetNameRule) {
  auto store = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(store, "", config());
  // The empty name, names starting with '_', any '/', and exactly "." or ".." are refused with one
  // shared message.
  for (const char* bad : {"", "_global", "_x", "_", "a/b", "/", "a/", "/a", ".", ".."}) {
    auto [kind, message] = error_of([&] { z.create_dataset(bad); });
    EXPECT_EQ(kind, Kind::InvalidName) << bad;
    EXPECT_EQ(message, std::string("invalid name '") + bad +
                           "': must be non-empty, no '/', no '..', no leading '_'");
  }
  // Dots elsewhere in the name and a trailing '_' are allowed.
  for (const char* good : {"a..b", "...", "..x", ".hidden", "x_", "A", "a"}) {
    z.create_dataset(good);
  }
  // Datasets are listed in row order, which is creation order here, not sorted order.
  EXPECT_EQ(z.list_datasets(),
            (std::vector<std::string>{"a..b", "...", "..x", ".hidden", "x_", "A", "a"}));
  EXPECT_EQ(z.row_slots(), 7u);
}

TEST(StoreTest, DatasetLifecycle) {
  auto store = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(store, "", config());
  store->reset_counts();

  dataset::DatasetView a = z.create_dataset("a");
  EXPECT_EQ(a.name(), "a");
  // The first dataset takes row 0.
  EXPECT_EQ(z.dataset_row("a"), 0u);
  auto [kind, message] = error_of([&] { z.create_dataset("a"); });
  EXPECT_EQ(kind, Kind::DatasetExists);
  EXPECT_EQ(message, "dataset already exists: a");
  // Gives "a" an array, so the deletion has a file to probe.
  record(z, "a", "temp", K::Int8);

  // Deletion keeps the row as a tombstone, so row_slots stays 1.
  z.delete_dataset("a");
  EXPECT_FALSE(z.dataset_exists("a"));
  EXPECT_EQ(z.row_slots(), 1u);
  EXPECT_EQ(error_of([&] { z.delete_dataset("a"); }).second, "dataset not found: a");
  // The reserved "_global", the empty name, and deleted or unknown names all fail as not found.
  for (const char* name : {"a", "_global", "", "never"}) {
    auto [k, m] = error_of([&] { z.open_dataset(name); });
    EXPECT_EQ(k, Kind::DatasetNotFound);
    EXPECT_EQ(m, std::string("dataset not found: ") + name);
  }

  z.create_dataset("b");
  EXPECT_EQ(z.dataset_row("b"), 1u);
  // Recreating "a" revives its old row 0 rather than taking row 2, and the array recorded before
  // the deletion is gone.
  EXPECT_EQ(z.create_dataset("a").name(), "a");
  EXPECT_EQ(z.dataset_row("a"), 0u);
  EXPECT_EQ(z.list_arrays(), std::vector<std::string>{});
  EXPECT_EQ(z.open_dataset("b").name(), "b");
  EXPECT_EQ(z.list_datasets(), (std::vector<std::string>{"a", "b"}));
  // Only the first create's load of the pruning index and the deletion's probes of the files
  // of "temp" and "_global" reach the store; nothing is written.
  EXPECT_EQ(store->count(Op::Get), 1u);
  EXPECT_EQ(store->count(Op::Head), 2u);
  EXPECT_EQ(store->total_count(), 3u);
}

// A view whose dataset was deleted (or compacted away) cannot change the catalogue.
TEST(StoreTest, ViewOfADeletedDatasetCannotRecord) {
  auto store = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(store, "", config());
  dataset::DatasetView view = z.create_dataset("a");
  z.delete_dataset("a");
  auto [kind, message] = error_of([&] {
    // The view was made before the deletion; recording through it is refused while the row is a
    // tombstone.
    view.catalogue()->with(
        [&](StoreMeta& m) { m.record_array(view.name(), "temp", array_of(K::Int8)); });
  });
  EXPECT_EQ(kind, Kind::DatasetNotFound);
  EXPECT_FALSE(z.dataset_exists("a"));
  EXPECT_EQ(z.list_arrays(), std::vector<std::string>{});
  // After the tombstones are dropped the row is gone entirely, and recording through the old view
  // is still refused.
  z.catalogue()->with([](StoreMeta& m) { m.drop_tombstones(); });
  EXPECT_EQ(error_of([&] {
              view.catalogue()->with(
                  [&](StoreMeta& m) { m.record_global_attr(view.name(), "k", DType(K::Bool)); });
            }).first,
            Kind::DatasetNotFound);
  EXPECT_EQ(z.row_slots(), 0u);
}

TEST(StoreTest, DroppingViewsSealsEqualSchemasIntoOneValue) {
  auto store = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(store, "", config());
  {
    // Both views are dropped at the end of this scope, the moved-to one as well as the moved-from
    // b.
    dataset::DatasetView a = z.create_dataset("a");
    dataset::DatasetView b = z.create_dataset("b");
    for (const char* d : {"a", "b"}) record(z, d, "temp", K::Float64);
    dataset::DatasetView moved = std::move(b);
  }
  z.catalogue()->with([](StoreMeta& m) {
    // Once the views are dropped, the live schemas of a and b compare equal; recording "wind" for
    // a afterwards leaves b with its single array.
    EXPECT_EQ(m.live_schema("a"), m.live_schema("b"));
    m.record_array("a", "wind", array_of(K::Int8));
    EXPECT_EQ(m.live_schema("b")->arrays.size(), 1u);
  });
}

// --- dataset deletion and array files ---

// Defines the entry `dataset` of type int32 in the file of `array`, opened or created
// through the store's cache, and records the array in the catalogue.
void define(Zerlo& z, std::string_view dataset, std::string_view array) {
  // get() opens or creates the file through the store's file cache; the definition goes into the
  // file's pending changes.
  array::FileHandle file =
      z.cache()->get_or_insert(z.object_store(), array, z.codec())->get();
  file->write()->define_array<int32_t>(dataset, {"i"}, {4}, std::nullopt, std::nullopt);
  record(z, dataset, array, K::Int32);
}

// Whether the file of `array` that the store object has open holds a live entry `dataset`.
bool live_entry(Zerlo& z, std::string_view array, std::string_view dataset) {
  // opened() gives the file only if the cache already holds it open; otherwise the entry counts as
  // absent.
  array::FileHandle file = z.cache()->get_or_insert(z.object_store(), array, z.codec())->opened();
  return file && file->read()->resolve_array_meta(dataset) != nullptr;
}

// Reads the buffered attribute "k" of the dataset's entry in the array's file.
std::optional<schema::Attr> pending(Zerlo& z, std::string_view array, std::string_view dataset) {
  return z.pending()->with(
      [&](dataset::PendingAttrs& p) { return p.get(array, dataset, "k"); });
}

// Buffers the Bool attribute "k" = true for the entry without writing anything.
void buffer(Zerlo& z, std::string_view array, std::string_view dataset) {
  z.pending()->with([&](dataset::PendingAttrs& p) {
    p.set(array, dataset, "k", schema::Attr::make<schema::Attr::Kind::Bool>(true));
  });
}

TEST(StoreTest, DeleteDatasetTombstonesItsEntriesThenItsRow) {
  auto store = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(store, "", config());
  z.create_dataset("d");
  z.create_dataset("e");
  define(z, "d", "temp");
  define(z, "d", "wind");
  define(z, "e", "temp");
  // A "_global" entry for "d" as well, so the deletion has three files to clear.
  z.cache()->get_or_insert(store, "_global", z.codec())->get()->write()->define_array_u8_owned(
      "d", {}, {}, std::nullopt, std::nullopt);
  buffer(z, "_global", "d");
  buffer(z, "temp", "d");
  buffer(z, "_global", "e");
  // Counts are reset, so the check below sees only the deletion's requests.
  store->reset_counts();

  z.delete_dataset("d");
  EXPECT_FALSE(z.dataset_exists("d"));
  // Every entry of "d" is gone from its file, while e's entry in the shared "temp" file stays.
  for (const char* array : {"temp", "wind", "_global"}) EXPECT_FALSE(live_entry(z, array, "d"));
  EXPECT_TRUE(live_entry(z, "temp", "e"));
  // Buffered attributes of "d" are dropped in every file; those of "e" remain.
  EXPECT_EQ(pending(z, "_global", "d"), std::nullopt);
  EXPECT_EQ(pending(z, "temp", "d"), std::nullopt);
  EXPECT_NE(pending(z, "_global", "e"), std::nullopt);
  // The tombstones wait in the files' pending changes: nothing reached the store.
  EXPECT_EQ(store->total_count(), 0u);
  EXPECT_EQ(error_of([&] { z.delete_dataset("d"); }).second, "dataset not found: d");
}

// A deleted dataset's arrays whose files the store does not hold stay without files.
TEST(StoreTest, DeleteDatasetNeverCreatesAFile) {
  auto store = std::make_shared<os::MemoryStore>();
  Zerlo z = Zerlo::create(store, "", config());
  z.create_dataset("d");
  // Recorded in the catalogue only; storage holds no file for "temp".
  record(z, "d", "temp", K::Int8);
  const std::vector<os::ObjectMeta> before = store->list("");
  z.delete_dataset("d");
  EXPECT_FALSE(z.dataset_exists("d"));
  // The listing and the put count match the state after creation, and no array file was
  // initialized.
  EXPECT_EQ(store->list(""), before);
  EXPECT_EQ(store->count(Op::Put), 1u);  // the metadata file of the creation
  EXPECT_TRUE(z.all_initialized_files().empty());
}

// Files holding the entries of "d" for `arrays`, written to storage beneath the store object.
void store_entries(const std::shared_ptr<os::MemoryStore>& store,
                   std::initializer_list<const char*> arrays) {
  // Each file is created and flushed directly to storage under the array's base path, outside the
  // store's cache, so a later open must find it there.
  for (const char* array : arrays) {
    tavrin::ArrayFile file = array::create_array_file(
        array::array_base_path(array), store, Codec::Zstd,
        std::make_shared<tavrin::delta::DeltaCache>(0, 0));
    file.define_array<int32_t>("d", {"i"}, {4}, std::nullopt, std::nullopt);
    file.flush();
  }
}

TEST(StoreTest, AFailedDeletionLeavesTheDatasetLiveAndIsCompletedByTheNext) {
  auto store = std::make_shared<os::MemoryStore>();
  store_entries(store, {"temp", "wind"});
  Zerlo z = Zerlo::create(store, "", config());
  z.create_dataset("d");
  record(z, "d", "temp", K::Int32);
  record(z, "d", "wind", K::Int32);
  buffer(z, "_global", "d");
  // Every head request for the wind file fails, after temp's entry has already been handled.
  store->set_fault_hook([](Op op, const std::string& path) {
    if (op == Op::Head && path == "wind/data.tv") throw os::Error::generic("wind unreachable");
  });
  auto [kind, message] = error_of([&] { z.delete_dataset("d"); });
  EXPECT_EQ(kind, Kind::ObjectStore);
  EXPECT_EQ(message, "object store error: wind unreachable");
  // The failure leaves the row live, with both arrays recorded and the buffered "_global"
  // attribute kept, even though temp's entry is already tombstoned.
  EXPECT_TRUE(z.dataset_exists("d"));
  EXPECT_EQ(z.open_dataset("d").list_arrays(), (std::vector<std::string>{"temp", "wind"}));
  EXPECT_FALSE(live_entry(z, "temp", "d"));
  EXPECT_NE(pending(z, "_global", "d"), std::nullopt);

  store->set_fault_hook(nullptr);
  // With the hook removed, a second deletion finishes the remaining wind entry and the pending
  // attribute.
  z.delete_dataset("d");
  EXPECT_FALSE(z.dataset_exists("d"));
  EXPECT_FALSE(live_entry(z, "wind", "d"));
  EXPECT_EQ(pending(z, "_global", "d"), std::nullopt);
}

// An array the dataset declares while its deletion runs loses its entry too.
TEST(StoreTest, DeletionCatchesAnArrayDefinedMeanwhile) {
  auto store = std::make_shared<os::MemoryStore>();
  store_entries(store, {"temp", "late"});
  Zerlo z = Zerlo::create(store, "", config());
  z.create_dataset("d");
  record(z, "d", "temp", K::Int32);
  bool defined = false;
  // On the first probe of the temp file, a second array is recorded for "d" while the deletion
  // runs; the flag limits this to one time.
  store->set_fault_hook([&](Op op, const std::string& path) {
    if (op == Op::Head && path == "temp/data.tv" && !defined) {
      defined = true;
      record(z, "d", "late", K::Int32);
    }
  });
  z.delete_dataset("d");
  EXPECT_TRUE(defined);
  EXPECT_FALSE(z.dataset_exists("d"));
  EXPECT_FALSE(live_entry(z, "temp", "d"));
  // The deletion opened the late array's file and removed its entry.
  ASSERT_NE(z.cache()->get_or_insert(store, "late", z.codec())->opened(), nullptr);
  EXPECT_FALSE(live_entry(z, "late", "d"));
}

// --- catalogue queries ---

TEST(StoreTest, CatalogueQueries) {
  auto store = std::make_shared<os::MemoryStore>();
  // Lz4 is the store's data codec; arrays without a recorded codec answer with it.
  Zerlo z = Zerlo::create(store, "", config(MetaFormat::Json, Codec::Uncompressed, Codec::Lz4));
  for (const char* d : {"p", "q", "r"}) z.create_dataset(d);
  record(z, "p", "b", K::Int8, Codec::Uncompressed);
  record(z, "p", "a", K::Int8);
  // q records "b" as String after p recorded it as Int8; the answers below give Int8.
  record(z, "q", "b", K::String);
  record(z, "r", "z", K::Bool);
  z.delete_dataset("r");

  EXPECT_EQ(z.list_arrays(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(z.array_dtype("b"), DType(K::Int8));
  EXPECT_EQ(z.array_dtype("z"), std::nullopt);
  // Each array reports the codec recorded with it. "z", known only to a deleted dataset, and an
  // unknown name both fall back to the store codec Lz4.
  EXPECT_EQ(z.file_codec("b"), Codec::Uncompressed);
  EXPECT_EQ(z.file_codec("a"), Codec::Zstd);
  EXPECT_EQ(z.file_codec("z"), Codec::Lz4);
  EXPECT_EQ(z.file_codec("never"), Codec::Lz4);
  // "_global" is answered without the catalogue lock.
  z.catalogue()->with([&](StoreMeta&) { EXPECT_EQ(z.file_codec("_global"), Codec::Lz4); });
  // The deleted dataset has no row, but its slot still counts, giving three.
  EXPECT_EQ(z.dataset_row("r"), std::nullopt);
  EXPECT_EQ(z.row_slots(), 3u);
  EXPECT_TRUE(z.dataset_exists("q"));
  meta::MergedSchema merged = z.merged_schema();
  ASSERT_EQ(merged.arrays.size(), 2u);
  // The merged schema holds only arrays of live datasets, with "b" first and typed Int8.
  EXPECT_EQ(merged.arrays.entry_at(0).first, "b");
  EXPECT_EQ(merged.arrays.find("b")->dtype, DType(K::Int8));
  EXPECT_FALSE(merged.arrays.contains("z"));
}

TEST(StoreTest, DatasetCountFollowsCreationDeletionCompactionAndReopening) {
  auto store = std::make_shared<os::MemoryStore>();
  // Held in an optional, so a step can destroy the store and open a new one in its place.
  std::optional<Zerlo> z(Zerlo::create(store, "", config()));
  struct Step {
    const char* name;
    std::function<void()> run;
    uint64_t count;
  };
  const auto define = [&](const char* d) {
    z->open_dataset(d).define_array<int32_t>("a", {"i"}, {4}, std::nullopt, std::nullopt);
  };
  // Each step runs in order on the same store and gives the live count expected after it; refused
  // calls leave the count unchanged.
  const Step steps[] = {
      {"create three",
       [&] {
         for (const char* d : {"p", "q", "r"}) z->create_dataset(d);
         define("p");
       },
       3},
      {"create a live name (refused)",
       [&] { EXPECT_EQ(error_of([&] { z->create_dataset("q"); }).first, Kind::DatasetExists); },
       3},
      {"create an invalid name (refused)",
       [&] { EXPECT_EQ(error_of([&] { z->create_dataset(""); }).first, Kind::InvalidName); }, 3},
      {"delete q", [&] { z->delete_dataset("q"); }, 2},
      {"delete q again (refused)",
       [&] { EXPECT_EQ(error_of([&] { z->delete_dataset("q"); }).first, Kind::DatasetNotFound); },
       2},
      {"recreate q", [&] { z->create_dataset("q"); }, 3},
      {"delete p and r, flush",
       [&] {
         // Both deletions are flushed, leaving only q live.
         z->delete_dataset("p");
         z->delete_dataset("r");
         z->flush();
       },
       1},
      {"compact", [&] { z->compact(); }, 1},
      {"create s after compacting", [&] { z->create_dataset("s"); }, 2},
      {"flush and reopen",
       [&] {
         // The reopened store sees the flushed state: q and s.
         z->flush();
         z.reset();
         z.emplace(Zerlo::open_with_config(store, "", config()));
       },
       2},
      {"delete s and reopen without flushing",
       [&] {
         // The deletion counts at once, but without a flush the reopened store still sees s.
         z->delete_dataset("s");
         EXPECT_EQ(z->dataset_count(), 1u);
         z.reset();
         z.emplace(Zerlo::open_with_config(store, "", config()));
       },
       2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    EXPECT_EQ(z->dataset_count(), step.count);
    // After every step, dataset_count agrees with the length of the listing.
    EXPECT_EQ(z->dataset_count(), z->list_datasets().size());
  }
}

// --- log records ---

TEST(StoreTest, SeveralMetadataFilesWarnAndOpenLogsLiveCount) {
  // Everything runs inside stderr_of, which returns the text the log wrote.
  std::string out = stderr_of([] {
    auto store = std::make_shared<os::MemoryStore>();
    // The catalogue has one live dataset: a is deleted and b remains.
    StoreMeta m(Codec::Lz4);
    m.add_dataset("a");
    m.add_dataset("b");
    m.unrecord_dataset("a");
    // The same catalogue is written under two candidate names at the root.
    put_meta(*store, m, {MetaFormat::Json, Codec::Zstd});
    put_meta(*store, m, {MetaFormat::MsgPack, Codec::Uncompressed});
    // The prefix "pre" holds no file, so this open finds an empty location and logs zero datasets
    // with the default settings.
    Zerlo::open_with_config(store, "pre", config());
    // Both files are present here, so the open warns and loads the higher-priority compressed
    // JSON.
    Zerlo::open_with_config(store, "", config());
    // With one file left, the third open logs no warning, which the last check confirms by finding
    // "multiple" only once.
    store->delete_object("zerlo.msgpack");
    Zerlo::open_with_config(store, "", config());
  });
  EXPECT_NE(out.find(" INFO open_with_config{prefix=pre on_type_mismatch=Warn}: zerlo::store: "
                     "opened zerlo store datasets=0 codec=Zstd meta_format=Json "
                     "meta_compression=Uncompressed\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" WARN open_with_config{prefix= on_type_mismatch=Warn}: "
                     "zerlo::meta::persist: multiple metadata files present "
                     "([\"zerlo.json.zst\", \"zerlo.msgpack\"]); loading zerlo.json.zst by "
                     "priority order\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("opened zerlo store datasets=1 codec=Lz4 meta_format=Json "
                     "meta_compression=Zstd\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("multiple"), out.rfind("multiple")) << out;
}

TEST(StoreTest, CreateLogsItsSpanAndEvent) {
  std::string out = stderr_of([] {
    auto store = std::make_shared<os::MemoryStore>();
    Zerlo::create(store, "s", config(MetaFormat::MsgPack, Codec::Lz4, Codec::Uncompressed));
  });
  // The span records the prefix and the creation's configured codec and metadata settings.
  EXPECT_NE(out.find(" INFO create{prefix=s codec=Uncompressed meta_format=MsgPack "
                     "meta_compression=Lz4}: zerlo::store: created zerlo store\n"),
            std::string::npos)
      << out;
}

TEST(StoreTest, DatasetOperationsLogTheirSpansAndEvents) {
  // The filter "warn,zerlo::store=debug" lets debug events of zerlo::store through while other
  // targets stay at warn.
  std::string out = stderr_of(
      [] {
        auto store = std::make_shared<os::MemoryStore>();
        Zerlo z = Zerlo::create(store, "", config());
        z.create_dataset("a");
        record(z, "a", "temp", K::Int8);
        z.open_dataset("a");
        z.delete_dataset("a");
      },
      "warn,zerlo::store=debug");
  EXPECT_NE(out.find("DEBUG create_dataset{name=\"a\"}: zerlo::store: created dataset\n"),
            std::string::npos)
      << out;
  // The deletion event carries the number of arrays the dataset had, here the one recorded as
  // "temp".
  EXPECT_NE(out.find("DEBUG delete_dataset{name=\"a\"}: zerlo::store: deleting dataset arrays=1\n"),
            std::string::npos)
      << out;
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store
