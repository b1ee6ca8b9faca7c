/*
 * Tests how an array handle opens or creates the layered array file stored under a name in an
 * in-memory object store. Helpers build the objects a store might hold: a base "x/data.tv",
 * numbered sidecar layers and a statistics object, some of them corrupt or orphaned. The
 * table-driven test opens each layout through ZerloArray::get(). It checks the layers, statistics
 * and errors reported, and that a failed open changes nothing in storage. Other tests cover
 * creating an empty base, the options derived from a codec and cache, reading blocks written under
 * another codec, and how failing store requests surface.
 */
#include "zerlo/array/array_file.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../tavrin/tests/stats_object.hpp"
#include "tavrin/footer.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "tavrin/stats.hpp"
#include "zerlo/array/zerlo_array.hpp"
#include "zerlo/dataset/cache.hpp"
#include "zerlo/error.hpp"

namespace zerlo::array {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using error::Error;
using Op = os::MemoryStore::Op;

std::shared_ptr<tavrin::delta::DeltaCache> small_cache() {
  return std::make_shared<tavrin::delta::DeltaCache>(1 << 20, 0);
}

tavrin::Bytes text(std::string_view s) {
  return tavrin::Bytes(tavrin::ByteVec(s.begin(), s.end()));
}

// The message of the store error `f` throws, or "<no error>".
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

// Array file "x" with sidecars numbered 1, 2 and 10 defining the entries "a", "b" and "c",
// and no statistics object.
void write_sidecars(const std::shared_ptr<os::MemoryStore>& store) {
  // Each flush below adds one sidecar layer holding just the newly defined array, giving
  // data.1.tv, data.2.tv and data.3.tv.
  tavrin::ArrayFile file = create_array_file("x/data.tv", store, Codec::Zstd, small_cache());
  for (const char* name : {"a", "b", "c"}) {
    file.define_array<int32_t>(name, {"i"}, {4}, std::nullopt, std::nullopt);
    file.flush();
  }
  // Renumbering the third sidecar to 10 checks that layers sort by number, since as text "10"
  // would come before "2".
  store->put("x/data.10.tv", store->get("x/data.3.tv"));
  store->delete_object("x/data.3.tv");
  // The flushes also wrote statistics; removing them leaves the file without any.
  store->delete_object("x/data.stats");
}

tavrin::Bytes stats_with(std::string name) {
  tavrin::StatsFile stats;
  tavrin::ArrayStats entry;
  entry.name = std::move(name);
  entry.row_count = 4;
  stats.upsert(std::move(entry));
  return tavrin::Bytes(stats.serialize());
}

// stats_with(name) as a flush stores it over the layers of the file "x" now.
tavrin::Bytes recorded_stats_with(const std::shared_ptr<os::MemoryStore>& store, std::string name) {
  tavrin::StatsFile stats = tavrin::StatsFile::deserialize(stats_with(std::move(name)).span());
  return tavrin::testing::stats_object_for(store, {"x/data.tv"}, stats);
}

struct OpenCase {
  std::string label;
  std::function<void(const std::shared_ptr<os::MemoryStore>&)> prepare;
  // For a file that opens: the entry of each sidecar layer, in layer order, and the entry
  // of its statistics ("" for none). Otherwise the error.
  std::vector<std::string> sidecar_entries;
  // stats_entry and error use the empty string to mean none, so a case expects failure exactly
  // when error is non-empty.
  std::string stats_entry;
  std::string error;
};

void base_only(const std::shared_ptr<os::MemoryStore>& store) {
  // The returned file is dropped at once; only the stored base object is wanted.
  create_array_file("x/data.tv", store, Codec::Zstd, small_cache());
}

TEST(ArrayFileTest, OpensWhatStorageHolds) {
  const std::vector<OpenCase> cases = {
      {"base only", base_only, {}, "", ""},
      {"sidecars in number order", write_sidecars, {"a", "b", "c"}, "", ""},
      {"foreign objects",
       [](const auto& store) {
         write_sidecars(store);
         // None of these parse as a layer of "x/data.tv": layer zero, an empty, sign-only,
         // negative or mixed number, two numbers, 4294967296 (one past the 32-bit range), another
         // extension or its case, another stem, a trailing suffix, no extension, or another
         // directory. Opening therefore still sees just the three sidecars.
         for (const char* foreign :
              {"x/data.0.tv", "x/data..tv", "x/data.+.tv", "x/data.-1.tv", "x/data.1a.tv",
               "x/data.1.2.tv", "x/data.4294967296.tv", "x/data.4.TV", "x/data.4.tvx",
               "x/other.4.tv", "x/data.4.tv.bak", "x/data", "xx/data.4.tv"}) {
           store->put(foreign, text("not a layer"));
         }
       },
       {"a", "b", "c"},
       "",
       ""},
      {"statistics present",
       [](const auto& store) {
         base_only(store);
         store->put("x/data.stats", recorded_stats_with(store, "ds"));
       },
       {},
       "ds",
       ""},
      {"statistics too short",
       [](const auto& store) {
         base_only(store);
         // Four bytes are too few for a statistics footer, so the error reports the length rather
         // than the magic.
         store->put("x/data.stats", text("TVST"));
       },
       {},
       "",
       "tavrin error: invalid footer: stats file too short"},
      {"statistics with a bad magic",
       [](const auto& store) {
         base_only(store);
         store->put("x/data.stats", text("0123456789ABTVRN"));
       },
       {},
       "",
       "tavrin error: invalid footer: invalid stats magic"},
      {"corrupt base",
       [](const auto& store) { store->put("x/data.tv", text("not an array file")); },
       {},
       "",
       "tavrin error: invalid footer: invalid magic bytes"},
      {"base too short",
       [](const auto& store) { store->put("x/data.tv", text("TVRN")); },
       {},
       "",
       "tavrin error: invalid footer: file too short for trailer"},
      {"sidecars without a base",
       [](const auto& store) {
         write_sidecars(store);
         // Removing the base leaves orphaned sidecars, and the error names data.1.tv.
         store->delete_object("x/data.tv");
       },
       {},
       "",
       "tavrin error: storage error: damaged array file x/data.tv: x/data.1.tv exists without a "
       "base"},
      {"statistics without a base",
       [](const auto& store) { store->put("x/data.stats", stats_with("ds")); },
       {},
       "",
       "tavrin error: storage error: damaged array file x/data.tv: x/data.stats exists without "
       "a base"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto store = std::make_shared<os::MemoryStore>();
    c.prepare(store);
    // The listing and the reset counters capture storage as prepared, so the checks below see only
    // what opening did.
    const std::vector<os::ObjectMeta> before = store->list("");
    store->reset_counts();
    ZerloArray handle(store, "x", Codec::Zstd, small_cache());
    if (!c.error.empty()) {
      // Every attempt fails alike, and what storage holds is left as it was.
      for (int attempt = 0; attempt < 2; ++attempt) {
        // get() is called twice to show that a failure is neither remembered as success nor turned
        // into a different error on retry.
        const std::string message = error_of([&] { handle.get(); });
        EXPECT_EQ(message, c.error);
      }
      EXPECT_EQ(handle.opened(), nullptr);
      // No put, multipart completion or delete may follow a failed open.
      EXPECT_EQ(store->count(Op::Put) + store->count(Op::CompleteMultipart) +
                    store->count(Op::Delete),
                0u);
      EXPECT_EQ(store->list(""), before);
      continue;
    }
    FileHandle file = handle.get();
    auto reader = file->read();
    // Layer 0 is the base and sidecars follow in number order, which is why sidecar i is read from
    // layer i + 1.
    ASSERT_EQ(reader->layers().size(), 1 + c.sidecar_entries.size());
    for (size_t i = 0; i < c.sidecar_entries.size(); ++i) {
      const tavrin::Footer& footer = reader->layers()[i + 1].footer();
      ASSERT_EQ(footer.arrays.size(), 1u);
      EXPECT_EQ(footer.arrays[0].name, c.sidecar_entries[i]);
    }
    EXPECT_EQ(reader->pending(), nullptr);
    if (c.stats_entry.empty()) {
      EXPECT_FALSE(reader->stats().has_value());
    } else {
      ASSERT_TRUE(reader->stats().has_value());
      ASSERT_EQ(reader->stats()->arrays.size(), 1u);
      EXPECT_EQ(reader->stats()->arrays[0].name, c.stats_entry);
    }
    // Every successful case already had a base, so opening must not write one.
    EXPECT_EQ(store->count(Op::Put), 0u);
  }
}

struct CodecCase {
  Codec codec;
  std::optional<std::string> id;
};

TEST(ArrayFileTest, CreatesAnEmptyBaseWithTheStoresBlockCodec) {
  const CodecCase cases[] = {
      {Codec::Zstd, "zstd"}, {Codec::Lz4, "lz4"}, {Codec::Uncompressed, std::nullopt}};
  for (const CodecCase& c : cases) {
    SCOPED_TRACE(printed_name(c.codec));
    auto store = std::make_shared<os::MemoryStore>();
    auto cache = small_cache();
    ZerloArray handle(store, "temp", c.codec, cache);
    FileHandle file = handle.get();
    // A new base is a single object holding only the serialized empty footer.
    EXPECT_EQ(store->list(""), (std::vector<os::ObjectMeta>{
                                   {"temp/data.tv", tavrin::Footer{}.serialize().size()}}));
    EXPECT_EQ(store->get("temp/data.tv"), tavrin::Bytes(tavrin::Footer{}.serialize()));
    EXPECT_EQ(store->count(Op::Put), 1u);
    auto reader = file->read();
    EXPECT_EQ(reader->layers().size(), 1u);
    EXPECT_EQ(reader->pending(), nullptr);
    EXPECT_FALSE(reader->stats().has_value());
    // 8 * 1024 * 1024 bytes is 8 MiB, the block size the options test also expects.
    EXPECT_EQ(reader->block_size(), 8u * 1024 * 1024);
    EXPECT_EQ(reader->cache(), cache);
    EXPECT_EQ(reader->location().base_path, "temp/data.tv");
    EXPECT_EQ(reader->codec()->id(), c.id);
    if (c.codec == Codec::Zstd) {
      // For Zstd the codec object must also be a ZstdCodec at level 3.
      auto* zstd = dynamic_cast<const tavrin::codec::ZstdCodec*>(reader->codec().get());
      ASSERT_NE(zstd, nullptr);
      EXPECT_EQ(zstd->level(), 3);
    }
  }
}

TEST(ArrayFileTest, OptionsCarryTheStoresCacheAndCapacities) {
  auto cache = small_cache();
  const tavrin::ArrayFileOptions options = array_file_options(Codec::Lz4, cache);
  // 8388608 is 8 MiB of block size, 268435456 is 256 MiB of block cache and 67108864 is 64 MiB of
  // I/O cache.
  EXPECT_EQ(options.block_size, 8388608u);
  EXPECT_EQ(options.block_cache_capacity, 268435456u);
  EXPECT_EQ(options.io_cache_capacity, 67108864u);
  EXPECT_EQ(options.shared_cache, cache);
  EXPECT_EQ(options.codec->id(), "lz4");
  // The base path is the name followed by "/data.tv", and "_global" gets no special treatment.
  EXPECT_EQ(array_base_path("temp"), "temp/data.tv");
  EXPECT_EQ(array_base_path("_global"), "_global/data.tv");
}

// The codec given at opening only governs later commits: blocks stored with another codec
// read back as they are.
TEST(ArrayFileTest, AFileOpensUnderAnotherCodec) {
  auto store = std::make_shared<os::MemoryStore>();
  {
    tavrin::ArrayFile file = create_array_file("t/data.tv", store, Codec::Lz4, small_cache());
    file.define_array<int32_t>("ds", {"i"}, {4}, std::nullopt, std::nullopt);
    const std::vector<int32_t> values = {1, -2, 3, 400000};
    file.write_chunk_raw("ds", {0},
                         std::span(reinterpret_cast<const uint8_t*>(values.data()), 16));
    file.flush();
  }
  tavrin::ArrayFile file = open_array_file("t/data.tv", store, Codec::Zstd, small_cache());
  // The file reports the codec it was opened with, even though its block was stored as Lz4.
  EXPECT_EQ(file.codec()->id(), "zstd");
  EXPECT_EQ(file.read_chunk<int32_t>("ds", std::vector<uint32_t>{0}),
            (std::vector<int32_t>{1, -2, 3, 400000}));
}

TEST(ArrayFileTest, FailedRequestsAreStoreErrors) {
  auto store = std::make_shared<os::MemoryStore>();
  ZerloArray handle(store, "t", Codec::Zstd, small_cache());
  store->fail_next(Op::Head, os::Error::generic("head refused"));
  // A failed existence probe surfaces as the store's own error, unwrapped.
  EXPECT_EQ(error_of([&] { handle.get(); }), "object store error: head refused");
  store->fail_next(Op::Put, os::Error::generic("put refused"));
  // The probe now succeeds on an empty store, so get() goes on to put a new base, and that failure
  // comes back wrapped as a tavrin storage error.
  EXPECT_EQ(error_of([&] { handle.get(); }), "tavrin error: storage error: put refused");
  EXPECT_EQ(handle.opened(), nullptr);
  EXPECT_TRUE(store->list("").empty());
  // Each failure left the handle as it was: the next call probes and creates.
  store->reset_counts();
  EXPECT_NE(handle.get(), nullptr);
  EXPECT_EQ(store->count(Op::Put), 1u);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::array
