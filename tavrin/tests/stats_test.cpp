/*
 * Tests the statistics file's byte format and its readers: exact serialized images for small
 * files, round trips of every value kind, refusals of malformed bytes with their error texts,
 * upsert and remove ordering, reading through a storage that logs its calls, and single-byte
 * corruption. `entry` builds entries, `two_byte_entries` gives the shared two-entry fixture, and
 * `expect_same` compares files field by field. Several cases patch the fixture at fixed offsets
 * and depend on it serializing to 256 bytes before a 12-byte trailer: an 8-byte length at size -
 * 12, then the 4-byte magic.
 */
#include "tavrin/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "archive_test_util.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using testing::archive_failure;
using testing::concat;
using testing::error_of;
using testing::Image;
using testing::same_stat;

ByteVec text_bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// Null and row counts default to zero, so a call with only name, min and max gives an entry with
// both counts at 0.
ArrayStats entry(std::string name, std::optional<StatValue> min, std::optional<StatValue> max,
                 uint64_t nulls = 0, uint64_t rows = 0) {
  return ArrayStats{std::move(name), std::move(min), std::move(max), nulls, rows};
}

void expect_same(const StatsFile& a, const StatsFile& b) {
  EXPECT_EQ(a.version, b.version);
  // ASSERT stops the comparison before the loop would index past the shorter list.
  ASSERT_EQ(a.arrays.size(), b.arrays.size());
  for (size_t i = 0; i < a.arrays.size(); ++i) {
    EXPECT_EQ(a.arrays[i].name, b.arrays[i].name);
    EXPECT_TRUE(same_stat(a.arrays[i].min, b.arrays[i].min)) << a.arrays[i].name;
    EXPECT_TRUE(same_stat(a.arrays[i].max, b.arrays[i].max)) << a.arrays[i].name;
    EXPECT_EQ(a.arrays[i].null_count, b.arrays[i].null_count);
    EXPECT_EQ(a.arrays[i].row_count, b.arrays[i].row_count);
  }
}

StatsFile two_byte_entries() {
  StatsFile f;
  f.arrays.push_back(
      entry("first entry name!", StatValue{text_bytes("ab")}, StatValue{text_bytes("xyz")}, 1, 5));
  f.arrays.push_back(
      entry("second entry name", StatValue{text_bytes("c")}, StatValue{ByteVec{}}, 0, 3));
  return f;
}

TEST(StatsFileTest, ByteImages) {
  struct Case {
    const char* name;
    StatsFile file;
    ByteVec image;
  };
  StatsFile inline_name;
  inline_name.arrays.push_back(
      entry("sixteen bytes!!!", StatValue{int64_t{1}}, StatValue{int64_t{9}}, 2, 10));
  StatsFile long_name;
  long_name.arrays.push_back(entry("seventeen bytes!!", std::nullopt, std::nullopt, 4, 4));

  // The empty file's 24 bytes plus the 12-byte trailer make the 36 bytes checked after the loop.
  Image empty(24);
  empty.u32(0, 1).vec(8, -8, 0).trailer("TVST");

  Image inline_img(120);
  inline_img.inline_str(0, "sixteen bytes!!!").u8(16, 1).u8(24, 0).i64(32, 1);
  inline_img.u8(48, 1).u8(56, 0).i64(64, 9).u64(80, 2).u64(88, 10);
  inline_img.u32(96, 1).vec(104, -104, 1).trailer("TVST");

  // The 16-byte name is written in place with inline_str; the 17-byte one is laid out as text
  // ahead of the record, which then carries extra fields.
  Image long_img(144);
  long_img.text(0, "seventeen bytes!!").u64(24, 0x91).i64(32, -24).u64(104, 4).u64(112, 4);
  long_img.u32(120, 1).vec(128, -104, 1).trailer("TVST");

  // Name, min, max of each entry in turn, then the records.
  Image bytes_img(256);
  bytes_img.text(0, "first entry name!ab").text(19, "xyz").text(22, "second entry name");
  bytes_img.text(39, "c");
  bytes_img.u64(40, 0x91).i64(48, -40).u8(56, 1).u8(64, 3).vec(72, 17 - 72, 2);
  bytes_img.u8(88, 1).u8(96, 3).vec(104, 19 - 104, 3).u64(120, 1).u64(128, 5);
  bytes_img.u64(136, 0x91).i64(144, 22 - 136).u8(152, 1).u8(160, 3).vec(168, 39 - 168, 1);
  bytes_img.u8(184, 1).u8(192, 3).vec(200, 40 - 200, 0).u64(216, 0).u64(224, 3);
  bytes_img.u32(232, 1).vec(240, 40 - 240, 2).trailer("TVST");

  const Case cases[] = {
      {"empty", StatsFile{}, empty.bytes()},
      {"16-byte name", inline_name, inline_img.bytes()},
      {"17-byte name", long_name, long_img.bytes()},
      {"byte strings", two_byte_entries(), bytes_img.bytes()},
  };
  for (const Case& c : cases) {
    // Each case checks both directions: the serialized bytes match the image exactly, and
    // deserializing them rebuilds the same file.
    const ByteVec bytes = c.file.serialize();
    EXPECT_EQ(bytes, c.image) << c.name;
    expect_same(StatsFile::deserialize(bytes), c.file);
  }
  EXPECT_EQ(StatsFile{}.serialize().size(), 36u);
}

TEST(StatsFileTest, RoundTripsEveryValueKind) {
  StatsFile f;
  f.arrays.push_back(entry("i", StatValue{INT64_MIN}, StatValue{INT64_MAX}, 1, 2));
  f.arrays.push_back(entry("u", StatValue{uint64_t{0}}, StatValue{UINT64_MAX}, 0, 1));
  f.arrays.push_back(entry("f", StatValue{-0.0}, StatValue{std::nan("")}, 3, 3));
  f.arrays.push_back(entry("t", StatValue{TimestampNs{-1}}, StatValue{TimestampNs{7}}));
  f.arrays.push_back(entry("", std::nullopt, StatValue{text_bytes("only a max")}));
  f.arrays.push_back(entry("a name that is rather long, é", StatValue{ByteVec(40, 0xFF)},
                           std::nullopt, UINT64_MAX, UINT64_MAX));
  const ByteVec bytes = f.serialize();
  expect_same(StatsFile::deserialize(bytes), f);
  // Anything before the archive is ignored.
  expect_same(StatsFile::deserialize(concat(ByteVec(13, 0x55), bytes)), f);
}

TEST(StatsFileTest, Refusals) {
  const ByteVec valid = two_byte_entries().serialize();  // archive of 256, entries at 40 and 136
  // Each call copies `valid`, so a patch never leaks into the next case; store_le writes the
  // value's full width little-endian at `at`.
  auto patched = [&](size_t at, auto value) {
    ByteVec b = valid;
    store_le(b.data() + at, value);
    return b;
  };
  ByteVec bad_magic = valid;
  bad_magic[valid.size() - 1] = 'X';
  ByteVec no_archive(12, 0);
  std::memcpy(no_archive.data() + 8, "TVST", 4);
  StatsFile v2;
  v2.version = 2;
  // Offset of the trailer's length field: the last 12 bytes are the length then the magic.
  const size_t len_at = valid.size() - 12;

  struct Case {
    const char* name;
    ByteVec bytes;
    const char* display;  // null: the archive failure
  };
  const Case cases[] = {
      {"empty", ByteVec{}, "invalid footer: stats data too short"},
      {"eleven bytes", ByteVec(11, 0), "invalid footer: stats data too short"},
      {"magic", bad_magic, "invalid footer: invalid stats magic"},
      {"length one past", patched(len_at, uint64_t{valid.size() - 11}),
       "invalid footer: stats size exceeds data"},
      {"no archive", no_archive, nullptr},
      {"version 2", v2.serialize(), "invalid footer: unsupported stats version 2 (expected 1)"},
      {"presence 2", patched(56, uint8_t{2}), nullptr},
      {"tag 5", patched(64, uint8_t{5}), nullptr},
      {"negative length", patched(80, uint64_t{1} << 63), nullptr},
      {"length past the window", patched(80, uint64_t{3}), nullptr},
      {"bytes after the record", patched(72, int64_t{8}), nullptr},
      {"bytes out of order", patched(104, int64_t{17 - 104}), nullptr},
      {"entry count near 2^64", patched(248, UINT64_MAX), nullptr},
      {"name not UTF-8", patched(0, uint8_t{0xFF}), nullptr},
      {"misaligned archive", concat(ByteVec(1, 0), patched(len_at, uint64_t{257})), nullptr},
  };
  for (const Case& c : cases) {
    const auto e = error_of([&] { StatsFile::deserialize(c.bytes); });
    // A null display means the case must fail with the shared archive-failure text.
    EXPECT_EQ(e.display(), c.display ? std::string(c.display) : archive_failure()) << c.name;
  }
  // An absent value's tag and payload are not read.
  StatsFile absent;
  absent.arrays.push_back(entry("n", std::nullopt, StatValue{int64_t{1}}));
  ByteVec junk = absent.serialize();  // the entry at 0
  // Bytes 24, 32 and 40 get a tag of 9, a payload and a maximal value; the result still equals
  // `absent` because min is marked absent.
  junk[24] = 9;
  store_le<int64_t>(junk.data() + 32, -12345);
  store_le<uint64_t>(junk.data() + 40, UINT64_MAX);
  expect_same(StatsFile::deserialize(junk), absent);
}

TEST(StatsFileTest, UpsertAndRemove) {
  StatsFile f;
  f.upsert(entry("a", std::nullopt, std::nullopt, 0, 1));
  f.upsert(entry("b", std::nullopt, std::nullopt, 0, 2));
  f.upsert(entry("c", std::nullopt, std::nullopt, 0, 3));
  // Upserting a known name replaces the entry where it stands, so "b" stays second with 20 rows.
  f.upsert(entry("b", std::nullopt, std::nullopt, 0, 20));
  auto names = [&] {
    std::string out;
    for (const auto& a : f.arrays) out += a.name + std::to_string(a.row_count) + " ";
    return out;
  };
  EXPECT_EQ(names(), "a1 b20 c3 ");
  f.remove("absent");
  EXPECT_EQ(names(), "a1 b20 c3 ");
  // A second "a" is pushed directly; the remove below drops both, leaving "b20 c3".
  f.arrays.push_back(entry("a", std::nullopt, std::nullopt, 0, 9));
  f.remove("a");
  EXPECT_EQ(names(), "b20 c3 ");
}

// A storage bound to one object, recording what is asked of it.
struct FakeStorage {
  explicit FakeStorage(std::optional<ByteVec> o) : object(std::move(o)) {}
  std::optional<ByteVec> object;
  mutable int size_calls = 0;
  mutable std::vector<std::pair<uint64_t, uint64_t>> reads;

  // Throws when no object is set, before any read can be made.
  uint64_t size() const {
    ++size_calls;
    if (!object) throw error::Error::storage("object not found");
    return object->size();
  }
  // The range is logged before it is checked, so refused reads also show up in `reads`.
  std::shared_ptr<const ByteVec> read_range(uint64_t start, uint64_t end) const {
    reads.emplace_back(start, end);
    // Start is tested before end, so a range with both faults reports "start after end".
    if (start > end) throw error::Error::storage("range start after end");
    if (end > object->size()) throw error::Error::storage("range past the object");
    return std::make_shared<const ByteVec>(object->begin() + static_cast<ptrdiff_t>(start),
                                           object->begin() + static_cast<ptrdiff_t>(end));
  }
};

TEST(StatsFileTest, ReadThroughStorage) {
  const ByteVec valid = two_byte_entries().serialize();
  // With 100 bytes of 7 in front, read_stats_file asks for the size once, reads the 12-byte
  // trailer, then reads from the archive's start (n - 12 - 256 = 100) to the end, trailer
  // included.
  FakeStorage s(concat(ByteVec(100, 7), valid));
  expect_same(read_stats_file(s), two_byte_entries());
  EXPECT_EQ(s.size_calls, 1);
  const uint64_t n = s.object->size();
  EXPECT_EQ(s.reads, (std::vector<std::pair<uint64_t, uint64_t>>{{n - 12, n}, {100, n}}));

  ByteVec exact = valid;  // length exactly size - 12
  ByteVec one_more = valid;
  // The length is one past the data, so the computed start lands past the end and the storage
  // refuses the range.
  store_le<uint64_t>(one_more.data() + valid.size() - 12, valid.size() - 11);
  ByteVec bad_magic = valid;
  bad_magic.back() = 's';
  ByteVec no_archive(12, 0);
  std::memcpy(no_archive.data() + 8, "TVST", 4);
  struct Case {
    const char* name;
    std::optional<ByteVec> object;
    const char* display;  // null: read whole
  };
  const Case cases[] = {
      {"missing", std::nullopt, "storage error: object not found"},
      {"eleven bytes", ByteVec(11, 0), "invalid footer: stats file too short"},
      {"magic", bad_magic, "invalid footer: invalid stats magic"},
      {"length one past", one_more, "storage error: range start after end"},
      {"no archive", no_archive, "serialization error: "},
      {"exact", exact, nullptr},
  };
  for (const Case& c : cases) {
    FakeStorage fs(c.object);
    if (!c.display) {
      expect_same(read_stats_file(fs), two_byte_entries());
      continue;
    }
    const auto e = error_of([&] { read_stats_file(fs); });
    // The check compares prefixes, so the remainder of a message may vary.
    EXPECT_EQ(e.display().substr(0, std::string(c.display).size()), c.display) << c.name;
  }
}

// Several entries upserted at once land as upserting each in turn would place them: a known
// name replaced in place, a new one appended, a name given twice taking its last entry.
TEST(StatsFileTest, UpsertOfManyReplacesInPlaceAndAppends) {
  StatsFile batch = two_byte_entries();
  StatsFile single = two_byte_entries();
  std::vector<ArrayStats> entries = {entry("third", std::nullopt, std::nullopt, 4, 4),
                                     entry("first entry name!", std::nullopt, std::nullopt, 2, 2),
                                     entry("third", std::nullopt, std::nullopt, 0, 9)};
  for (const ArrayStats& e : entries) single.upsert(e);
  batch.upsert(std::move(entries));
  expect_same(batch, single);
  // Three entries: the first replaced in place with 2 rows, the second untouched, and "third"
  // appended once with the last value given, 9 rows.
  ASSERT_EQ(batch.arrays.size(), 3u);
  EXPECT_EQ(batch.arrays[0].row_count, 2u);
  EXPECT_EQ(batch.arrays[1].name, "second entry name");
  EXPECT_EQ(batch.arrays[2].row_count, 9u);
}

TEST(StatsFileTest, CorruptedBytesNeverEscapeValidation) {
  const ByteVec bytes = two_byte_entries().serialize();
  // Each byte is set to five values in turn; the test passes as long as deserialize either returns
  // or throws error::Error, since any other exception or crash fails it.
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x03}, uint8_t{0x80}, uint8_t{0xFF}}) {
      ByteVec patched = bytes;
      patched[i] = v;
      try {
        StatsFile::deserialize(patched);
      } catch (const error::Error&) {
      }
    }
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
