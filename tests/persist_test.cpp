/*
 * Tests how a StoreMeta catalogue is written to and read from its JSON and MessagePack records,
 * how save_meta frames a record under a compression and a file name, and how store::load_meta
 * finds and reads that file in a MemoryStore. Exact records of the empty catalogue and a small
 * sample catalogue pin byte layout and round trips, and hand-written files pin each decode error's
 * kind and message. Other cases drive the loader through missing listings, multi-frame zstd files,
 * a size limit and an address-space limit. The last group builds records with wire emitters to
 * check that reading parts as they are parsed fails exactly where reading the whole parsed tree
 * does.
 */
#include "zerlo/meta/persist.hpp"

#include <gtest/gtest.h>

#include <map>

#include <functional>
#include <string>
#include <vector>

#include "tavrin/object_store/memory_store.hpp"
#include "test_util.hpp"
#include "zerlo/codec.hpp"
#include "zerlo/error.hpp"
#include "zerlo/store.hpp"
#include "zerlo/wire/emitter.hpp"
#include "zerlo/wire/error.hpp"
#include "zerlo/wire/record.hpp"
#include "zerlo/wire/msgpack.hpp"

namespace zerlo::meta::persist {
namespace {
namespace ZERLO_TEST_FILE {

using error::Error;
using tavrin::DType;
using testing::hex;
using testing::unhex;
using K = DType::Kind;
using Kind = Error::Kind;

// The exact JSON of an empty Zstd catalogue: two-space indents, keys in this fixed order and no
// final newline, 191 bytes in all.
constexpr std::string_view kEmptyJson =
    "{\n"
    "  \"version\": 3,\n"
    "  \"codec\": \"Zstd\",\n"
    "  \"schemas\": [],\n"
    "  \"datasets\": {},\n"
    "  \"deleted\": [],\n"
    "  \"meta_epoch\": 0,\n"
    "  \"merged\": {\n"
    "    \"arrays\": {},\n"
    "    \"global_attributes\": {}\n"
    "  },\n"
    "  \"sidecars\": {}\n"
    "}";

// The MessagePack record of the same empty catalogue, written as spaced hex that unhex turns into
// bytes; it is 106 bytes long.
const std::vector<uint8_t> kEmptyMsgPack = unhex(
    "88 a7 76657273696f6e 03 a5 636f646563 a4 5a737464 a7 736368656d6173 90"
    " a8 6461746173657473 80 a7 64656c65746564 90 aa 6d6574615f65706f6368 00"
    " a6 6d6572676564 82 a6 617272617973 80 b1 676c6f62616c5f61747472696275746573 80"
    " a8 7369646563617273 80");

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// One-dimensional array schema named "t". chunk_shape copies shape before shape is moved into
// place; swapping the two lines would leave chunk_shape empty.
ArraySchema array_of(K kind, std::vector<uint64_t> shape = {4}) {
  ArraySchema a;
  a.dtype = DType(kind);
  a.chunk_shape = shape;
  a.shape = std::move(shape);
  a.dimension_names = {"t"};
  return a;
}

// The error `f` throws, as (kind, message).
std::pair<Kind, std::string> error_of(const std::function<void()>& f) {
  // Only zerlo Error is caught; any other exception escapes and fails the test on its own.
  try {
    f();
  } catch (const Error& e) {
    return {e.kind(), e.message()};
  }
  // This sentinel stands for success, and the tests compare the message against "<no error>".
  return {Kind::Internal, "<no error>"};
}

TEST(PersistTest, FileNamesAndProbeOrder) {
  // The probe order puts JSON before MessagePack and, within each format, no compression, then
  // zst, then lz4.
  const std::vector<std::string> expected = {"zerlo.json",        "zerlo.json.zst",
                                             "zerlo.json.lz4",    "zerlo.msgpack",
                                             "zerlo.msgpack.zst", "zerlo.msgpack.lz4"};
  ASSERT_EQ(META_FILE_CANDIDATES.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const MetaFileCandidate& c = META_FILE_CANDIDATES[i];
    // Each candidate's format and compression must map back to its expected name, in this order.
    EXPECT_EQ(meta_file_name(c.format, c.compression), expected[i]);
  }
}

// Both encodings must match the pinned bytes exactly, not just decode to the same catalogue.
TEST(PersistTest, EmptyCatalogueIsTheExactRecord) {
  StoreMeta empty(Codec::Zstd);
  std::vector<uint8_t> json = encode(empty, MetaFormat::Json);
  EXPECT_EQ(std::string(json.begin(), json.end()), kEmptyJson);
  EXPECT_EQ(json.size(), 191u);
  std::vector<uint8_t> mp = encode(empty, MetaFormat::MsgPack);
  EXPECT_EQ(hex(mp), hex(kEmptyMsgPack));
  EXPECT_EQ(mp.size(), 106u);
}

TEST(PersistTest, EmptyCatalogueCarriesItsCodecName) {
  std::vector<uint8_t> json = encode(StoreMeta(Codec::Lz4), MetaFormat::Json);
  std::string text(json.begin(), json.end());
  EXPECT_NE(text.find("\"codec\": \"Lz4\",\n"), std::string::npos);
  // "Lz4" is one character shorter than "Zstd", so this text is 190 bytes against 191.
  EXPECT_EQ(text.size(), 190u);
  std::vector<uint8_t> mp = encode(StoreMeta(Codec::Uncompressed), MetaFormat::MsgPack);
  // "Uncompressed" has eight more characters than "Zstd", hence 114 bytes against 106.
  EXPECT_EQ(mp.size(), 114u);
}

// save_meta writes the record framed by the compression under its own name, whatever the
// format and compression.
TEST(PersistTest, SaveMetaWritesTheFramedRecordUnderItsName) {
  // Every format and compression pair is tried, each in a fresh store, so earlier writes cannot
  // leak between rounds.
  for (const MetaFileCandidate& c : META_FILE_CANDIDATES) {
    SCOPED_TRACE(std::string(meta_file_name(c.format, c.compression)));
    auto store = std::make_shared<tavrin::object_store::MemoryStore>();
    save_meta(*store, StoreMeta(Codec::Zstd), c.compression, c.format);
    // save_meta writes exactly one object.
    ASSERT_EQ(store->list("").size(), 1u);
    tavrin::Bytes stored = store->get(std::string(meta_file_name(c.format, c.compression)));
    const std::vector<uint8_t> record =
        c.format == MetaFormat::Json ? bytes_of(kEmptyJson) : kEmptyMsgPack;
    // Unframing must give back the record, and the stored bytes must equal compress of the record,
    // so save_meta adds nothing else around the frame.
    EXPECT_EQ(hex(decompress(c.compression, stored.span())), hex(record));
    EXPECT_EQ(hex({stored.begin(), stored.end()}), hex(compress(c.compression, record)));
  }
}

TEST(PersistTest, SaveMetaLeavesOtherNamesAlone) {
  auto store = std::make_shared<tavrin::object_store::MemoryStore>();
  // An older JSON file already sits in the store; saving as msgpack.zst must neither replace nor
  // delete it, which leaves two objects.
  store->put("zerlo.json", tavrin::Bytes::copy_of(std::string_view("old")));
  save_meta(*store, StoreMeta(Codec::Zstd), Codec::Zstd, MetaFormat::MsgPack);
  EXPECT_EQ(store->get("zerlo.json"), tavrin::Bytes::copy_of(std::string_view("old")));
  EXPECT_EQ(store->list("").size(), 2u);
}

TEST(PersistTest, SaveMetaPutFailureIsObjectStoreError) {
  auto store = std::make_shared<tavrin::object_store::MemoryStore>();
  // fail_next makes only the next Put fail; save_meta reports this as an ObjectStore error whose
  // message is prefixed to the store's own.
  store->fail_next(tavrin::object_store::MemoryStore::Op::Put,
                   tavrin::object_store::Error::generic("disk full"));
  auto [kind, message] =
      error_of([&] { save_meta(*store, StoreMeta(Codec::Zstd), Codec::Lz4, MetaFormat::Json); });
  EXPECT_EQ(kind, Kind::ObjectStore);
  EXPECT_EQ(message, "object store error: disk full");
}

// A catalogue with shared and equal schemas, a tombstone and a raised epoch.
StoreMeta sample_catalogue() {
  StoreMeta m(Codec::Lz4);
  // The four datasets take rows 0 to 3 in this order.
  for (const char* d : {"a", "b", "c", "d"}) m.add_dataset(d);
  m.record_array("a", "x", array_of(K::Int8));
  m.record_array("a", "y", array_of(K::Float64));
  // b declares the same arrays in the other order: one "schemas" entry, in a's order.
  m.record_array("b", "y", array_of(K::Float64));
  m.record_array("b", "x", array_of(K::Int8));
  // c gets a global attribute, an array x of UInt8 and an array attribute, and is then tombstoned,
  // so its row and schema stay but it is no longer live.
  m.record_global_attr("c", "title", DType(K::String));
  m.record_array("c", "x", array_of(K::UInt8));
  m.record_array_attr("c", "x", "units", DType(K::String));
  m.unrecord_dataset("c");
  // UINT64_MAX checks that the whole unsigned range is written in JSON as the digits
  // 18446744073709551615.
  m.set_meta_epoch(UINT64_MAX);
  return m;
}

TEST(PersistTest, JsonLayoutOfASampleCatalogue) {
  std::vector<uint8_t> json = encode(sample_catalogue(), MetaFormat::Json);
  // The schema index in "datasets" counts distinct schemas (a and b use 0, c 1, d 2), while
  // "deleted" holds row ordinals, and c is row 2.
  std::string text(json.begin(), json.end());
  // Three distinct schemas: a and b share one, c (tombstoned) has its own, d is empty.
  EXPECT_NE(text.find("  \"datasets\": {\n"
                      "    \"a\": 0,\n"
                      "    \"b\": 0,\n"
                      "    \"c\": 1,\n"
                      "    \"d\": 2\n"
                      "  },\n"
                      "  \"deleted\": [\n"
                      "    2\n"
                      "  ],\n"
                      "  \"meta_epoch\": 18446744073709551615,\n"),
            std::string::npos)
      << text;
  // The merged schema covers the live rows only: c's UInt8 does not widen x.
  EXPECT_NE(text.find("\"global_attributes\": {}\n  },\n  \"sidecars\": {}\n}"), std::string::npos)
      << text;
  // find and rfind agree only when "u_int8" appears at most once: only c's own schema names UInt8,
  // and the merged schema does not.
  EXPECT_EQ(text.find("u_int8"), text.rfind("u_int8"));
}

// Many distinct schemas among shared ones: each distinct schema is written once, in the
// order of its first row, whichever object holds it.
TEST(PersistTest, DistinctSchemasAreWrittenOncePerValue) {
  StoreMeta m(Codec::Zstd);
  // Shapes cycle through 1 to 7, so 60 datasets share seven schemas; dataset di uses schema i % 7,
  // the index of the first row with that shape.
  for (int i = 0; i < 60; ++i) {
    const std::string d = "d" + std::to_string(i);
    m.add_dataset(d);
    m.record_array(d, "x", array_of(K::Int8, {static_cast<uint64_t>(1 + i % 7)}));
  }
  // Decoding the record back must give each dataset its own shape again.
  const StoreMeta back = decode(encode(m, MetaFormat::Json), MetaFormat::Json);
  std::vector<uint8_t> json = encode(m, MetaFormat::Json);
  const std::string text(json.begin(), json.end());
  for (int i = 0; i < 60; ++i) {
    const std::string d = "d" + std::to_string(i);
    // The trailing comma or newline pins the whole value, and the last dataset alone has no comma.
    EXPECT_NE(text.find("\"" + d + "\": " + std::to_string(i % 7) + (i + 1 < 60 ? "," : "\n")),
              std::string::npos)
        << d;
    EXPECT_EQ(back.live_schema(d)->arrays.find("x")->shape,
              std::vector<uint64_t>{static_cast<uint64_t>(1 + i % 7)});
  }
  // d7 repeats d0's shape, so it uses index 0; no index 7 exists.
  EXPECT_EQ(text.find("\"d7\": 7"), std::string::npos);
}

// The record of committed sidecars: written as "sidecars" after "merged" and read back; a
// file without it (written before it existed) gives a catalogue without a record, whose
// files trust every sidecar; another writer's reader skips the key.
TEST(PersistTest, TheRecordOfCommittedSidecarsRoundTripsAndMayBeAbsent) {
  StoreMeta m(Codec::Zstd);
  // Sidecar counts are kept per name, "_global" included.
  m.record_committed_sidecar("_global", 4);
  m.record_committed_sidecar("x", 7);
  EXPECT_EQ(m.committed_sidecar("x"), 7u);
  // With a record present, a name never recorded reads as 0; with no record at all it reads as
  // nullopt, as shown below.
  EXPECT_EQ(m.committed_sidecar("never"), 0u);
  for (MetaFormat format : {MetaFormat::Json, MetaFormat::MsgPack}) {
    SCOPED_TRACE(printed_name(format));
    const StoreMeta back = decode(encode(m, format), format);
    EXPECT_EQ(back.committed_sidecars(),
              (std::map<std::string, uint32_t>{{"_global", 4}, {"x", 7}}));
  }
  std::vector<uint8_t> json = encode(m, MetaFormat::Json);
  const std::string text(json.begin(), json.end());
  // The sidecars object holds its names in sorted order and closes the record.
  EXPECT_NE(text.find("  \"sidecars\": {\n    \"_global\": 4,\n    \"x\": 7\n  }\n}"),
            std::string::npos)
      << text;

  // Cutting the empty sidecars key out of the empty record gives a file with no record of
  // sidecars.
  std::string older(kEmptyJson);
  older.replace(older.find(",\n  \"sidecars\": {}"), std::string(",\n  \"sidecars\": {}").size(),
                "");
  const StoreMeta old = decode(bytes_of(older), MetaFormat::Json);
  EXPECT_EQ(old.committed_sidecars(), std::nullopt);
  EXPECT_EQ(old.committed_sidecar("x"), std::nullopt);

  std::string wrong(kEmptyJson);
  // The first "{}" followed by the closing brace is the sidecars object, because the other empty
  // objects are followed by a comma or an indented brace; a negative count is refused as MetaJson.
  wrong.replace(wrong.find("{}\n}"), 2, "{\"x\": -1}");
  EXPECT_EQ(error_of([&] { decode(bytes_of(wrong), MetaFormat::Json); }).first, Kind::MetaJson);
}

TEST(PersistTest, RoundTripKeepsRowsTombstonesAndSharing) {
  for (MetaFormat format : {MetaFormat::Json, MetaFormat::MsgPack}) {
    SCOPED_TRACE(printed_name(format));
    StoreMeta m = decode(encode(sample_catalogue(), format), format);
    EXPECT_EQ(m.codec(), Codec::Lz4);
    EXPECT_EQ(m.meta_epoch(), UINT64_MAX);
    // The version is always 3 after decoding, whatever the catalogue.
    EXPECT_EQ(m.version(), 3u);
    EXPECT_EQ(m.row_count(), 4u);
    EXPECT_EQ(m.live_names(), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(m.deleted_ordinals(), (std::vector<uint32_t>{2}));
    // a and b share one value, in a's order of arrays.
    EXPECT_EQ(m.live_schema("a"), m.live_schema("b"));
    EXPECT_EQ(m.live_schema("b")->arrays.entry_at(0).first, "x");
    // The tombstone keeps its schema and row.
    const DatasetSchema& c = *m.datasets().entry_at(2).second;
    EXPECT_EQ(c.global_attrs.find("title")->kind(), K::String);
    EXPECT_EQ(c.arrays.find("x")->dtype, DType(K::UInt8));
    // The merged type of x is built from live rows only, so it stays Int8 and is not widened by c.
    EXPECT_EQ(m.type_index().array_entry("x")->merged.dtype, DType(K::Int8));
    // Reviving it gives the old row and an empty schema.
    EXPECT_EQ(m.add_dataset("c"), 2u);
    EXPECT_TRUE(m.live_schema("c")->arrays.empty());
    // Encoding what was decoded gives the same bytes.
    EXPECT_EQ(hex(encode(decode(encode(sample_catalogue(), format), format), format)),
              hex(encode(sample_catalogue(), format)));
  }
}

// One hand-written file: an empty error means the file must decode, and otherwise both the message
// and the kind must match.
struct FileCase {
  const char* label;
  MetaFormat format;
  std::vector<uint8_t> bytes;
  // Empty when the file must read; else the exact error message.
  std::string error;
  // kind is only checked when error is set, so the default does not matter for files that decode.
  Kind kind = Kind::Internal;
};

// Builds an object around depth nested arrays. The prefix takes 20 columns, so with depth 127 the
// brackets fill columns 21 to 147, and the 127th one opens level 128 and meets the limit at column
// 147.
std::vector<uint8_t> with_nesting(size_t depth) {
  std::string inner;
  for (size_t i = 0; i < depth; ++i) inner += "[";
  for (size_t i = 0; i < depth; ++i) inner += "]";
  return bytes_of("{\"version\": 3, \"x\": " + inner + "}");
}

const std::string kVersionText =
    "; this zerlo reads version 3 (store written by an older zerlo \u2014 re-export it to upgrade)";

std::vector<FileCase> file_cases() {
  return {
      {"minimal json", MetaFormat::Json, bytes_of(R"({"version": 3})"), "", {}},
      {"unknown key skipped",
       MetaFormat::Json,
       bytes_of(R"({"version": 3, "extra": {"a": [1]}})"),
       "",
       {}},
      {"trailing whitespace", MetaFormat::Json, bytes_of("{\"version\": 3}\r\n\t "), "", {}},
      {"missing version", MetaFormat::Json, bytes_of(R"({"codec": "Zstd"})"),
       "unsupported store format version 0" + kVersionText, Kind::UnsupportedVersion},
      {"version 2 with another shape", MetaFormat::Json,
       bytes_of(R"({"version": 2, "schemas": {"a": 1}, "datasets": []})"),
       "unsupported store format version 2" + kVersionText, Kind::UnsupportedVersion},
      {"schema index out of range", MetaFormat::Json,
       bytes_of(R"({"version": 3, "schemas": [{}], "datasets": {"a": 1}})"),
       "corrupt store metadata: dataset 'a' references schema index 1 of 1", Kind::CorruptMeta},
      {"deleted ordinal out of range", MetaFormat::Json,
       bytes_of(R"({"version": 3, "schemas": [{}], "datasets": {"a": 0, "b": 0}, "deleted": [2]})"),
       "corrupt store metadata: deleted ordinal 2 of 2 datasets", Kind::CorruptMeta},
      {"merged not an object", MetaFormat::Json, bytes_of(R"({"version": 3, "merged": 5})"),
       "metadata error: invalid type: integer `5`, expected struct MergedSchema at line 1 column "
       "26",
       Kind::MetaJson},
      {"duplicate key", MetaFormat::Json,
       bytes_of(R"({"version": 3, "meta_epoch": 1, "meta_epoch": 2})"),
       "metadata error: duplicate field `meta_epoch` at line 1 column 44", Kind::MetaJson},
      {"duplicate version", MetaFormat::Json, bytes_of(R"({"version": 3, "version": 3})"),
       "metadata error: duplicate field `version` at line 1 column 24", Kind::MetaJson},
      {"lower-case codec", MetaFormat::Json, bytes_of(R"({"version": 3, "codec": "lz4"})"),
       "metadata error: unknown variant `lz4`, expected one of `Zstd`, `Lz4`, `Uncompressed` at "
       "line 1 column 29",
       Kind::MetaJson},
      {"byte-order mark", MetaFormat::Json, bytes_of("\xEF\xBB\xBF{\"version\": 3}"),
       "metadata error: expected value at line 1 column 1", Kind::MetaJson},
      {"trailing characters", MetaFormat::Json, bytes_of("{\"version\": 3}\n}"),
       "metadata error: trailing characters at line 2 column 1", Kind::MetaJson},
      {"version as text", MetaFormat::Json, bytes_of(R"({"version": "3"})"),
       "metadata error: invalid type: string \"3\", expected u32 at line 1 column 15",
       Kind::MetaJson},
      {"record as array", MetaFormat::Json, bytes_of("[3]"),
       "metadata error: invalid type: sequence, expected struct MetaVersion at line 1 column 3",
       Kind::MetaJson},
      {"127 levels", MetaFormat::Json, with_nesting(126), "", {}},
      {"128 levels", MetaFormat::Json, with_nesting(127),
       "metadata error: recursion limit exceeded at line 1 column 147", Kind::MetaJson},
      {"msgpack trailing bytes ignored",
       MetaFormat::MsgPack,
       unhex("81 a7 76657273696f6e 03 ff ff"),
       "",
       {}},
      {"msgpack codec as number",
       MetaFormat::MsgPack,
       unhex("82 a7 76657273696f6e 03 a5 636f646563 01"),
       "",
       {}},
      {"msgpack missing version", MetaFormat::MsgPack, unhex("80"),
       "unsupported store format version 0" + kVersionText, Kind::UnsupportedVersion},
      {"msgpack truncated", MetaFormat::MsgPack, unhex("82 a7 76657273696f6e 03"),
       "metadata decode error: unexpected end of MessagePack data", Kind::MetaDecode},
      {"msgpack duplicate key", MetaFormat::MsgPack,
       unhex("82 a7 76657273696f6e 03 a7 76657273696f6e 03"),
       "metadata decode error: duplicate field `version`", Kind::MetaDecode},
      {"msgpack deleted out of range", MetaFormat::MsgPack,
       unhex("83 a7 76657273696f6e 03 a7 64656c65746564 91 00 a8 6461746173657473 80"),
       "corrupt store metadata: deleted ordinal 0 of 0 datasets", Kind::CorruptMeta},
  };
}

TEST(PersistTest, HandWrittenFiles) {
  for (const FileCase& c : file_cases()) {
    SCOPED_TRACE(c.label);
    // A case that expects success must not throw at all.
    auto [kind, message] = error_of([&] { decode(c.bytes, c.format); });
    if (c.error.empty()) {
      EXPECT_EQ(message, "<no error>");
    } else {
      EXPECT_EQ(message, c.error);
      EXPECT_EQ(kind, c.kind);
    }
  }
}

// A dataset name given twice keeps the row of its first place and the schema index of its last,
// and a repeated deleted ordinal is taken once.
TEST(PersistTest, RepeatedDatasetNameKeepsFirstPositionAndLastIndex) {
  StoreMeta m =
      decode(bytes_of(R"({"version": 3, "schemas": [{}, {"global_attrs": {"k": {"type": "bool"}}}],
                   "datasets": {"a": 0, "b": 0, "a": 1}, "deleted": [1, 1]})"),
             MetaFormat::Json);
  EXPECT_EQ(m.row_count(), 2u);
  EXPECT_EQ(m.datasets().entry_at(0).first, "a");
  EXPECT_TRUE(m.live_schema("a")->global_attrs.contains("k"));
  // Two rows, a and b, with b (row 1) deleted.
  EXPECT_EQ(m.live_mask(), (std::vector<bool>{true, false}));
}

// Only the version is given: the codec defaults to Zstd, the epoch to 0 and the row count to 0.
TEST(PersistTest, MissingKeysTakeDefaults) {
  StoreMeta m = decode(bytes_of(R"({"version": 3})"), MetaFormat::Json);
  EXPECT_EQ(m.codec(), Codec::Zstd);
  EXPECT_EQ(m.meta_epoch(), 0u);
  EXPECT_EQ(m.row_count(), 0u);
  StoreMeta lz4 = decode(unhex("82 a7 76657273696f6e 03 a5 636f646563 01"), MetaFormat::MsgPack);
  EXPECT_EQ(lz4.codec(), Codec::Lz4);
}

TEST(PersistTest, UnreferencedSchemasAreDropped) {
  StoreMeta m = decode(bytes_of(R"({"version": 3, "schemas": [{}, {}, {}], "datasets": {"a": 2}})"),
                       MetaFormat::Json);
  // Only schema 2 is referenced, so the decoded pool keeps a single schema.
  EXPECT_EQ(m.schema_pool().size(), 1u);
}

// A catalogue of one dataset, named so that its record in `format` is exactly `size` bytes.
StoreMeta catalogue_of_size(MetaFormat format, size_t size) {
  // Builds a catalogue holding one dataset whose name is length repetitions of 'n'.
  auto named = [](size_t length) {
    StoreMeta m(Codec::Zstd);
    m.add_dataset(std::string(length, 'n'));
    return m;
  };
  // Past 65535 bytes a name's length no longer changes the size of its header.
  constexpr size_t kLong = 70000;
  const size_t at_long = encode(named(kLong), format).size();
  // Past the header threshold a name's length adds to the size one for one, so the measured size
  // at 70000 is corrected by the gap: with a record of 70100 bytes and a target of 131072, the
  // name gets 130972 characters.
  return named(kLong + size - at_long);
}

// Records that end exactly where zstd's 128 KiB output buffer fills, or around it, read back
// through the store's loader, from one frame as written and from several.
TEST(PersistTest, RecordsOverTheLimitAreRefusedUnread) {
  // The limit is 1 GiB.
  EXPECT_EQ(kMaxMetaBytes, uint64_t{1} << 30);
  // An LZ4 block declaring one byte more than the limit, and a few bytes of it.
  std::vector<uint8_t> lz4 = {0x01, 0x00, 0x00, 0x40, 0x10, 'x'};
  tavrin::object_store::MemoryStore store;
  store.put("zerlo.json.lz4", tavrin::Bytes(std::vector<uint8_t>(lz4)));
  // load_meta finds the lz4 file by name and must refuse it as CorruptMeta, naming the file and
  // the limit.
  try {
    store::load_meta(store);
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::CorruptMeta);
    EXPECT_EQ(e.message(),
              "corrupt store metadata: zerlo.json.lz4 holds more than 1073741824 bytes of "
              "metadata");
  }
  // At the limit the block is decoded: it gives the byte it holds.
  lz4[0] = 0x00;
  // Declaring exactly the limit is allowed, and unframe returns only the byte the block holds.
  EXPECT_EQ(unframe(lz4, Codec::Lz4, "zerlo.json.lz4"), std::vector<uint8_t>{'x'});
}

// A store that offers no listing is probed with one get of each metadata file name, in probe
// order; the first one found is read.
TEST(PersistTest, WithoutListingTheMetadataFilesAreProbedInOrder) {
  using Op = tavrin::object_store::MemoryStore::Op;
  tavrin::object_store::MemoryStore store;
  // Two files are saved, msgpack.zst holding an Lz4 catalogue and msgpack.lz4 holding a Zstd
  // catalogue; the zst name comes first in probe order.
  save_meta(store, StoreMeta(Codec::Lz4), Codec::Zstd, MetaFormat::MsgPack);
  save_meta(store, StoreMeta(Codec::Zstd), Codec::Lz4, MetaFormat::MsgPack);
  const tavrin::object_store::Error unsupported(tavrin::object_store::Error::Kind::Unsupported,
                                                "no listing");
  // Listing fails as Unsupported, which makes the loader fall back to probing names.
  store.fail_next(Op::ListWithDelimiter, unsupported);
  const store::LoadedMeta loaded = store::load_meta(store);
  EXPECT_EQ(loaded.format, MetaFormat::MsgPack);
  EXPECT_EQ(loaded.compression, Codec::Zstd);
  // loaded.compression is the framing of the file that was found, while meta.codec is the
  // catalogue's own setting.
  EXPECT_EQ(loaded.meta.codec(), Codec::Lz4);
  EXPECT_TRUE(loaded.probed);
  EXPECT_EQ(store.count(Op::Get), 6u);
  // fail_next applies only once, so this load lists normally and does not probe.
  EXPECT_FALSE(store::load_meta(store).probed);
  // A probe that fails otherwise than by absence fails the load.
  store.fail_next(Op::ListWithDelimiter, unsupported);
  // Listing is again unsupported, and the first probe fails with an error other than absence; the
  // load fails with that error instead of trying the next name.
  store.fail_next(Op::Get, tavrin::object_store::Error::generic("get refused"));
  try {
    store::load_meta(store);
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "object store error: get refused");
  }
}

TEST(PersistTest, ZstdFramedRecordsOfEverySizeRead) {
  const size_t block = size_t{128} << 10;
  for (MetaFormat format : {MetaFormat::Json, MetaFormat::MsgPack}) {
    // Sizes one below, at and above one and two 128 KiB blocks, and three blocks.
    for (size_t size : {block - 1, block, block + 1, 2 * block - 1, 2 * block, 3 * block}) {
      SCOPED_TRACE(std::string(printed_name(format)) + " " + std::to_string(size));
      const StoreMeta m = catalogue_of_size(format, size);
      const std::vector<uint8_t> record = encode(m, format);
      // Checks that catalogue_of_size hit its target before the size is relied on.
      ASSERT_EQ(record.size(), size);

      tavrin::object_store::MemoryStore written;
      save_meta(written, m, Codec::Zstd, format);
      // Catalogues are compared by encoding what was loaded, which must give the record again.
      EXPECT_EQ(encode(store::load_meta(written).meta, format), record);

      // Frames of the first 128 KiB (or all but a byte), of the rest but a byte, of the byte.
      const size_t cuts[] = {0, std::min(block, size - 1), size - 1, size};
      std::vector<uint8_t> framed;
      for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        const std::vector<uint8_t> part(record.begin() + cuts[i], record.begin() + cuts[i + 1]);
        const auto frame = compress(Codec::Zstd, part);
        framed.insert(framed.end(), frame.begin(), frame.end());
      }
      tavrin::object_store::MemoryStore split;
      // The frames are simply concatenated into one object, so the loader must read several zstd
      // frames one after another.
      split.put(std::string(meta_file_name(format, Codec::Zstd)), tavrin::Bytes(std::move(framed)));
      EXPECT_EQ(encode(store::load_meta(split).meta, format), record);
    }
  }
}

// The record handed out in pieces is the record, each piece of JSON but the last about 64 KiB;
// a decoding that frees its bytes early is told so once, and reads the same catalogue.
TEST(PersistTest, RecordsHandedOutInPiecesAreTheRecord) {
  const size_t piece_size = size_t{64} << 10;
  // Zero, three and 900 datasets give records from well under to well over one piece.
  for (size_t datasets : {size_t{0}, size_t{3}, size_t{900}}) {
    StoreMeta m(Codec::Zstd);
    for (size_t d = 0; d < datasets; ++d) {
      const std::string name = "ds" + std::to_string(d);
      m.add_dataset(name);
      for (const char* key : {"site", "count", "ok", "level", "when"}) {
        // Every third dataset types its five shared keys as Float64 and the rest as Int64, and
        // each dataset also gets a note key of its own.
        m.record_global_attr(name, key, DType(d % 3 == 0 ? K::Float64 : K::Int64));
      }
      m.record_global_attr(name, "note_" + std::to_string(d), DType(K::String));
    }
    for (MetaFormat format : {MetaFormat::Json, MetaFormat::MsgPack}) {
      SCOPED_TRACE(std::string(printed_name(format)) + " " + std::to_string(datasets));
      const std::vector<uint8_t> record = encode(m, format);
      std::vector<uint8_t> joined;
      std::vector<size_t> sizes;
      // encode_to calls the sink once per piece; joined in order, the pieces must equal the whole
      // record from encode.
      persist::encode_to(m, format, [&](std::span<const uint8_t> piece) {
        sizes.push_back(piece.size());
        joined.insert(joined.end(), piece.begin(), piece.end());
      });
      EXPECT_EQ(joined, record);
      if (format == MetaFormat::Json) {
        // JSON yields more than one piece exactly when the record exceeds 64 KiB plus 256 bytes,
        // and every piece but the last is between 64 KiB and that.
        EXPECT_EQ(sizes.size() > 1, record.size() > piece_size + 256);
        for (size_t i = 0; i + 1 < sizes.size(); ++i) {
          EXPECT_GE(sizes[i], piece_size);
          EXPECT_LE(sizes[i], piece_size + 256);
        }
      }

      size_t told = 0;
      std::vector<uint8_t> copy = record;
      // The callback zeroes the input, so any read of the bytes after the call would corrupt the
      // result; it must be called exactly once, and the catalogue must still re-encode to the
      // record.
      const StoreMeta back = persist::decode(copy, format, [&] {
        ++told;
        std::fill(copy.begin(), copy.end(), uint8_t{0});
      });
      EXPECT_EQ(told, 1u);
      EXPECT_EQ(encode(back, format), record);
    }
  }
}

// Writes a record holding an array of zeros, which `zeros` writes where it is called.
using ZerosWriter = void (*)(wire::Emitter& w, const std::function<void()>& zeros);

// A record with only "padding": having no version, it reads as version 0 and is refused.
void padding_only(wire::Emitter& w, const std::function<void()>& zeros) {
  w.begin_map(1);
  w.key("padding");
  zeros();
  w.end_map();
}

// The zeros come before the version, so the reader must skip them and still reach version 3,
// giving zero rows.
void padding_then_version(wire::Emitter& w, const std::function<void()>& zeros) {
  w.begin_map(2);
  w.key("padding");
  zeros();
  w.key("version");
  w.uint(3);
  w.end_map();
}

// Version 3, one schema, and one dataset "a" using it, then `last` and its value.
void one_dataset_then(wire::Emitter& w, const std::function<void()>& schema, const char* last,
                      const std::function<void()>& value) {
  // Four keys: version 3, a single empty or given schema, dataset "a" using it, then last.
  w.begin_map(4);
  w.key("version");
  w.uint(3);
  w.key("schemas");
  w.begin_array(1);
  schema();
  w.end_array();
  w.key("datasets");
  w.begin_map(1);
  w.key("a");
  w.uint(0);
  w.end_map();
  w.key(last);
  value();
  w.end_map();
}

// Puts the zeros under "deleted", a list the reader does read; each ordinal 0 is in range because
// "a" is row 0, but the list is too long to fit.
void zeros_deleted(wire::Emitter& w, const std::function<void()>& zeros) {
  one_dataset_then(
      w,
      [&] {
        w.begin_map(0);
        w.end_map();
      },
      "deleted", zeros);
}

void padding_in_schema(wire::Emitter& w, const std::function<void()>& zeros) {
  // The zeros sit under an unknown key inside the one schema, which must be skipped while the
  // schema is read; the record then reads with one row.
  one_dataset_then(w, [&] { padding_only(w, zeros); }, "meta_epoch", [&] { w.uint(1); });
}

// outcome is either "rows N" or the exact error message, in which "{record}" stands for the size
// of the uncompressed record.
struct ZerosCase {
  const char* label;
  MetaFormat format;
  ZerosWriter write;
  std::string outcome;
};

// Small zstd-framed files whose records hold tens of millions of zeros under keys no reader
// reads are read in little memory: the loader, held to 1 GiB of address space, never builds
// those values. A list that the reader does read and that does not fit is refused with the
// reader's error.
TEST(PersistTest, ValuesNoReaderReadsCostNoMemory) {
  // ASan reserves large address ranges, so a 1 GiB address-space limit cannot be used under it.
  if (testing::kSanitized) GTEST_SKIP() << "an address-space limit cannot be set under ASan";
  constexpr uint64_t kLimit = uint64_t{1} << 30;
  // 2 to the 26th zeros for MessagePack and 20 million for JSON.
  constexpr size_t kMsgPackZeros = size_t{1} << 26;
  constexpr size_t kJsonZeros = 20'000'000;
  const std::string version_0 = "unsupported store format version 0" + kVersionText;
  const ZerosCase cases[] = {
      {"an unknown key", MetaFormat::MsgPack, padding_only, version_0},
      {"an unknown key", MetaFormat::Json, padding_only, version_0},
      {"an unknown key and the version", MetaFormat::MsgPack, padding_then_version, "rows 0"},
      {"an unknown key and the version", MetaFormat::Json, padding_then_version, "rows 0"},
      {"an unknown key inside a schema", MetaFormat::Json, padding_in_schema, "rows 1"},
      {"deleted rows that do not fit", MetaFormat::MsgPack, zeros_deleted,
       "I/O error: out of memory loading the catalogue from {record} bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(printed_name(c.format)) + ", " + c.label);
    tavrin::object_store::MemoryStore store;
    size_t record_size = 0;
    {
      const size_t n = c.format == MetaFormat::Json ? kJsonZeros : kMsgPackZeros;
      std::vector<uint8_t> record;
      // The same writer feeds both formats; testing::json_of and testing::msgpack_of pick the
      // emitter.
      auto write = [&](wire::Emitter& w) {
        c.write(w, [&] {
          w.begin_array(n);
          for (size_t i = 0; i < n; ++i) w.uint(0);
          w.end_array();
        });
      };
      if (c.format == MetaFormat::Json) {
        const std::string text = testing::json_of(write);
        record.assign(text.begin(), text.end());
      } else {
        record = testing::msgpack_of(write);
      }
      record_size = record.size();
      store.put(std::string(meta_file_name(c.format, Codec::Zstd)),
                tavrin::Bytes(compress(Codec::Zstd, std::move(record))));
    }
    // The compressed file stays under 1 MiB, so any memory cost would come from decoding and not
    // from reading the file.
    EXPECT_LT(store.get(std::string(meta_file_name(c.format, Codec::Zstd))).size(), 1u << 20);
    // The load runs in a child under kLimit, and both a row count and an Error are turned into
    // text so that the two can be compared alike.
    const std::string outcome = testing::outcome_in_child(kLimit, [&]() -> std::string {
      try {
        return "rows " + std::to_string(store::load_meta(store).meta.row_count());
      } catch (const Error& e) {
        return e.message();
      }
    });
    std::string expected = c.outcome;
    if (const size_t at = expected.find("{record}"); at != std::string::npos) {
      // 8 is the length of "{record}".
      expected.replace(at, 8, std::to_string(record_size));
    }
    EXPECT_EQ(outcome, expected);
  }
}

// The record of bases: written as "bases" after "sidecars" only when it names a file, each
// entry with "from" and "through" only for a compaction's base, and read back in both forms;
// a file without it gives a catalogue without one; a malformed entry is refused.
// The error of reading `bytes` from the whole tree of the document, as readers did before the
// schemas were read as they are parsed; empty when it reads.
std::string whole_tree_error(const std::vector<uint8_t>& bytes, MetaFormat format) {
  // Reads from a document fully parsed by wire::parse_document and returns the DecodeError message
  // without the format prefix; other exceptions escape.
  const wire::Format f = format == MetaFormat::Json ? wire::Format::Json : wire::Format::MsgPack;
  const wire::ReadContext ctx(f);
  try {
    persist::read_store_meta_wire(ctx, wire::parse_document(f, bytes, nullptr));
  } catch (const wire::DecodeError& e) {
    return e.message();
  }
  return "";
}

// A local builder for raw MessagePack: the callers write maps and arrays by count, so a record can
// also be left truncated.
std::vector<uint8_t> msgpack_of(const std::function<void(wire::msgpack::Writer&)>& write) {
  wire::msgpack::Writer w;
  write(w);
  return w.take();
}

// Reading the schemas, the rows and the merged schema's attribute types one by one as they are
// parsed fails, where it fails, as reading them from the whole tree did: the first element
// that does not read, unless a field read before them, or the document itself, fails first.
TEST(PersistTest, PartsReadAsParsedFailAsTheWholeTree) {
  struct Case {
    const char* what;
    MetaFormat format;
    std::vector<uint8_t> bytes;
  };
  // A single schema whose "arrays" is an integer rather than a map.
  const auto bad_schema = [](wire::msgpack::Writer& w) {
    w.begin_map(1);
    w.key("arrays");
    w.uint(5);
  };
  const Case cases[] = {
      {"second schema", MetaFormat::Json,
       bytes_of(R"({"version": 3, "schemas": [{}, {"arrays": 5}, {"x": 1}], "datasets": {}})")},
      {"a field before", MetaFormat::Json,
       bytes_of(R"({"version": 3, "codec": "Nope", "schemas": [{"arrays": 5}]})")},
      {"a field after", MetaFormat::Json,
       bytes_of(R"({"version": 3, "schemas": [{"arrays": 5}], "meta_epoch": "x"})")},
      {"twice", MetaFormat::Json,
       bytes_of(R"({"version": 3, "schemas": [{}], "schemas": [{"arrays": 5}]})")},
      {"not a list", MetaFormat::Json, bytes_of(R"({"version": 3, "schemas": {"a": 1}})")},
      {"broken text after", MetaFormat::Json,
       bytes_of(R"({"version": 3, "schemas": [{"arrays": 5}], "datasets": {)")},
      {"empty", MetaFormat::Json, bytes_of(R"({"version": 3, "schemas": []})")},
      {"a row", MetaFormat::Json,
       bytes_of(R"({"version": 3, "schemas": [{}], "datasets": {"a": 0, "b": "x"}})")},
      {"a row repeated", MetaFormat::Json,
       bytes_of(R"({"version": 3, "schemas": [{}, {}], "datasets": {"a": 0, "b": 0, "a": 1}})")},
      {"the merged schema before a row", MetaFormat::Json,
       bytes_of(R"({"version": 3, "merged": {"global_attributes": {"k": {"type": "nope"}}},
                    "datasets": {"a": -1}})")},
      {"the merged arrays after its attributes", MetaFormat::Json,
       bytes_of(R"({"version": 3, "merged": {"global_attributes": {"k": 5}, "arrays": 5}})")},
      {"the merged arrays before its attributes", MetaFormat::Json,
       bytes_of(R"({"version": 3, "merged": {"arrays": 5, "global_attributes": {"k": 5}}})")},
      {"merged attributes that read", MetaFormat::Json,
       bytes_of(R"({"version": 3, "merged": {"global_attributes": {"k": {"type": "int8"}}}})")},
      {"messagepack row keyed by a number", MetaFormat::MsgPack,
       msgpack_of([&](wire::msgpack::Writer& w) {
         w.begin_map(2);
         w.key("version");
         w.uint(3);
         w.key("datasets");
         w.begin_map(1);
         w.uint(1);
         w.uint(0);
       })},
      {"messagepack", MetaFormat::MsgPack, msgpack_of([&](wire::msgpack::Writer& w) {
         w.begin_map(2);
         w.key("version");
         w.uint(3);
         w.key("schemas");
         w.begin_array(2);
         w.begin_map(0);
         bad_schema(w);
       })},
      {"messagepack keyed by position", MetaFormat::MsgPack,
       msgpack_of([&](wire::msgpack::Writer& w) {
         w.begin_map(2);
         w.uint(0);
         w.uint(3);
         w.uint(2);
         w.begin_array(1);
         bad_schema(w);
       })},
  };
  for (const Case& c : cases) {
    // An empty want means the whole-tree reader accepts the file, so decode must accept it too.
    const std::string want = whole_tree_error(c.bytes, c.format);
    const auto [kind, message] = error_of([&] { persist::decode(c.bytes, c.format); });
    if (want.empty()) {
      EXPECT_EQ(message, "<no error>") << c.what;
      continue;
    }
    EXPECT_EQ(kind, c.format == MetaFormat::Json ? Kind::MetaJson : Kind::MetaDecode) << c.what;
    const std::string prefix =
        c.format == MetaFormat::Json ? "metadata error: " : "metadata decode error: ";
    // Beyond the kind, the message must be the whole-tree message behind its format prefix.
    EXPECT_EQ(message, prefix + want) << c.what;
  }
  // Pins the first case: column 43 is the 5 of the second schema's "arrays", before the third
  // schema is reached.
  EXPECT_EQ(error_of([&] { persist::decode(cases[0].bytes, MetaFormat::Json); }).second,
            "metadata error: invalid type: integer `5`, expected a map at line 1 column 43");
}

// Encoding what was decoded gives the bytes back, for catalogues of many schemas each of
// many attributes.
TEST(PersistTest, ADecodedCatalogueEncodesToTheSameBytes) {
  StoreMeta m(Codec::Zstd);
  // 40 datasets with eleven global attributes each; every fourth also gets an array with its own
  // attribute, and every seventh is tombstoned, d0 among them.
  for (size_t d = 0; d < 40; ++d) {
    const std::string name = "ds" + std::to_string(d);
    m.add_dataset(name);
    for (const char* key : {"site", "count", "ok", "level", "when", "mixed", "scale", "tag",
                            "id", "more"}) {
      m.record_global_attr(name, key, DType(d % 3 == 0 ? K::Float64 : K::Int64));
    }
    m.record_global_attr(name, "note_" + std::to_string(d), DType(K::String));
    if (d % 4 == 0) {
      m.record_array(name, "x", array_of(K::Float32));
      m.record_array_attr(name, "x", "units_" + std::to_string(d), DType(K::String));
    }
    if (d % 7 == 0) m.unrecord_dataset(name);
  }
  for (const MetaFormat format : {MetaFormat::Json, MetaFormat::MsgPack}) {
    const std::vector<uint8_t> bytes = persist::encode(m, format);
    const StoreMeta back = persist::decode(bytes, format);
    // Re-encoding must give the same bytes, and each row's schema, tombstoned or live, must
    // compare equal.
    EXPECT_EQ(persist::encode(back, format), bytes);
    EXPECT_EQ(back.live_mask(), m.live_mask());
    for (size_t row = 0; row < m.row_count(); ++row) {
      EXPECT_EQ(*back.datasets().entry_at(row).second, *m.datasets().entry_at(row).second) << row;
    }
  }
}

TEST(PersistTest, TheRecordOfBasesRoundTripsAndMayBeAbsent) {
  using Base = StoreMeta::RecordedBase;
  StoreMeta m(Codec::Zstd);
  // A plain base keeps only a tag; recording a compacted base for x afterwards gives tag t3, from
  // t2 (x's tag before) and through 7.
  m.record_base("a", "t1");
  m.record_base("x", "t2");
  m.record_compacted_base("x", "t3", 7);
  // A plain base reads back with an empty from and a through of 0.
  const std::map<std::string, Base> expected{{"a", Base{"t1", "", 0}},
                                             {"x", Base{"t3", "t2", 7}}};
  for (MetaFormat format : {MetaFormat::Json, MetaFormat::MsgPack}) {
    SCOPED_TRACE(printed_name(format));
    EXPECT_EQ(decode(encode(m, format), format).recorded_bases(), expected);
    EXPECT_TRUE(decode(encode(StoreMeta(Codec::Zstd), format), format).recorded_bases().empty());
  }
  std::vector<uint8_t> json = encode(m, MetaFormat::Json);
  const std::string text(json.begin(), json.end());
  EXPECT_NE(text.find("  \"sidecars\": {},\n"
                      "  \"bases\": {\n"
                      "    \"a\": {\n"
                      "      \"tag\": \"t1\"\n"
                      "    },\n"
                      "    \"x\": {\n"
                      "      \"tag\": \"t3\",\n"
                      "      \"from\": \"t2\",\n"
                      "      \"through\": 7\n"
                      "    }\n"
                      "  }\n"
                      "}"),
            std::string::npos)
      << text;
  // With no bases the empty catalogue still encodes to the pinned records, so "bases" is left out
  // when it would be empty.
  EXPECT_EQ(encode(StoreMeta(Codec::Zstd), MetaFormat::Json), bytes_of(kEmptyJson));
  EXPECT_EQ(encode(StoreMeta(Codec::Zstd), MetaFormat::MsgPack), kEmptyMsgPack);

  // A bare string in place of an entry, a numeric tag and a negative through are each refused as
  // MetaJson.
  for (const char* entry : {"{\"x\": \"t1\"}", "{\"x\": {\"tag\": 5}}",
                            "{\"x\": {\"tag\": \"t\", \"through\": -1}}"}) {
    SCOPED_TRACE(entry);
    std::string wrong(kEmptyJson);
    // The only "\n}" in the empty record is its closing brace, since the inner closing braces are
    // indented; this appends one key before it.
    wrong.replace(wrong.find("\n}"), 2, std::string(",\n  \"bases\": ") + entry + "\n}");
    EXPECT_EQ(error_of([&] { decode(bytes_of(wrong), MetaFormat::Json); }).first, Kind::MetaJson);
  }
}

// The pass token: written as "pass" last, only when there is one, and read back; a file
// without it gives a catalogue without one, and a token that is no text is refused.
TEST(PersistTest, ThePassTokenRoundTripsAndMayBeAbsent) {
  StoreMeta m(Codec::Zstd);
  m.record_base("a", "t1");
  // The token is stored as given and must read back unchanged.
  m.set_pass_token("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  for (MetaFormat format : {MetaFormat::Json, MetaFormat::MsgPack}) {
    SCOPED_TRACE(printed_name(format));
    EXPECT_EQ(decode(encode(m, format), format).pass_token(), m.pass_token());
    EXPECT_EQ(encode(decode(encode(m, format), format), format), encode(m, format));
    // A catalogue without a token reads back an empty token.
    EXPECT_EQ(decode(encode(StoreMeta(Codec::Zstd), format), format).pass_token(), "");
  }
  std::vector<uint8_t> json = encode(m, MetaFormat::Json);
  const std::string text(json.begin(), json.end());
  EXPECT_NE(text.find("    }\n"
                      "  },\n"
                      "  \"pass\": \"0f1e2d3c4b5a69788796a5b4c3d2e1f0\"\n"
                      "}"),
            std::string::npos)
      << text;
  std::string wrong(kEmptyJson);
  // A pass that is not text is refused as MetaJson.
  wrong.replace(wrong.find("\n}"), 2, ",\n  \"pass\": 5\n}");
  EXPECT_EQ(error_of([&] { decode(bytes_of(wrong), MetaFormat::Json); }).first, Kind::MetaJson);
}

// The index tag: written as "index" after "pass", only when there is one, and read back; a
// file without it gives a catalogue without one.
TEST(PersistTest, TheIndexTagRoundTripsAndMayBeAbsent) {
  StoreMeta m(Codec::Zstd);
  m.set_pass_token("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  // The tag holds quote characters, which JSON escapes, as the expected text below shows.
  m.set_index_tag("\"9b2f\"");
  for (MetaFormat format : {MetaFormat::Json, MetaFormat::MsgPack}) {
    SCOPED_TRACE(printed_name(format));
    EXPECT_EQ(decode(encode(m, format), format).index_tag(), m.index_tag());
    EXPECT_EQ(encode(decode(encode(m, format), format), format), encode(m, format));
    // A catalogue without an index tag reads back an empty tag.
    EXPECT_EQ(decode(encode(StoreMeta(Codec::Zstd), format), format).index_tag(), "");
  }
  std::vector<uint8_t> json = encode(m, MetaFormat::Json);
  const std::string text(json.begin(), json.end());
  EXPECT_TRUE(text.ends_with("  \"pass\": \"0f1e2d3c4b5a69788796a5b4c3d2e1f0\",\n"
                             "  \"index\": \"\\\"9b2f\\\"\"\n"
                             "}"))
      << text;
  std::string wrong(kEmptyJson);
  // An index that is not text is refused as MetaJson.
  wrong.replace(wrong.find("\n}"), 2, ",\n  \"index\": 5\n}");
  EXPECT_EQ(error_of([&] { decode(bytes_of(wrong), MetaFormat::Json); }).first, Kind::MetaJson);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::meta::persist
