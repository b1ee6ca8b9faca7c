/*
 * Tests for dataset and array attributes set through a DatasetView. A set lands first in the
 * store's pending buffer and is recorded in the catalogue schema; store_buffered_attrs writes the
 * buffer out, after which reads must give the same values from the stored file. The tests cover
 * every attribute kind, the buffered value winning over the stored one, the Error and Warn
 * type-mismatch policies, arrays that must be declared first, views of deleted datasets, and reads
 * that must never create objects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset_test_support.hpp"
#include "stderr_capture.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/dataset/view.hpp"
#include "zerlo/error.hpp"
#include "zerlo/store.hpp"

namespace zerlo::dataset {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using meta::StoreMeta;
using schema::Attr;
using tavrin::DType;
using AK = Attr::Kind;
using K = DType::Kind;
using Kind = error::Error::Kind;
using Names = std::vector<std::string>;
using testing::error_of;
using testing::file_of;
using testing::new_store;
using testing::paths;
using testing::store_buffered_attrs;

// Short builders for the attribute kinds used most in these tests.
Attr text(std::string s) { return Attr::make<AK::String>(std::move(s)); }
Attr i64(int64_t v) { return Attr::make<AK::Int64>(v); }
Attr time_ns(int64_t ns) { return Attr::make<AK::TimestampNs>(tavrin::TimestampNs{ns}); }

// Keys and payloads of a listing, for comparison.
std::vector<std::pair<std::string, Attr::Payload>> payloads(const AttrList& list) {
  std::vector<std::pair<std::string, Attr::Payload>> out;
  for (const auto& [key, value] : list) out.emplace_back(key, value.value);
  return out;
}

// One attribute of each kind, built once on first call, with edge values such as the largest
// uint64, negative zero in a list, an empty string in a list and bytes 0 and 255.
const std::vector<Attr>& kinds() {
  static const std::vector<Attr> all = {
      Attr::make<AK::Bool>(true),
      Attr::make<AK::Int8>(int8_t{-8}),
      Attr::make<AK::Int16>(int16_t{-16}),
      Attr::make<AK::Int32>(int32_t{-32}),
      i64(-64),
      Attr::make<AK::UInt8>(uint8_t{8}),
      Attr::make<AK::UInt16>(uint16_t{16}),
      Attr::make<AK::UInt32>(uint32_t{32}),
      Attr::make<AK::UInt64>(std::numeric_limits<uint64_t>::max()),
      Attr::make<AK::Float32>(0.1f),
      Attr::make<AK::Float64>(-2.5),
      text("m/s"),
      Attr::make<AK::Binary>(tavrin::ByteVec{0, 255}),
      time_ns(1'700'000'000'123'456'789),
      Attr::make<AK::Float64List>(std::vector<double>{1.5, -0.0}),
      Attr::make<AK::StringList>(std::vector<std::string>{"a", ""}),
  };
  return all;
}

TEST(DatasetAttributesTest, EveryKindReadsBackFromTheBufferAndFromTheFile) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  view.define_array<float>("a", {"x"}, {2}, std::nullopt, std::nullopt);
  // Paths are taken after the array is defined, so the later check sees only what setting
  // attributes wrote.
  const Names before = paths(*objects);
  for (size_t i = 0; i < kinds().size(); ++i) {
    view.set_attribute("k" + std::to_string(i), kinds()[i]);
    view.set_array_attribute("a", "k" + std::to_string(i), kinds()[i]);
  }
  EXPECT_EQ(paths(*objects), before);  // nothing written
  // The same checks run twice: first from the pending buffer, then after the buffer is written to
  // the store.
  for (bool stored : {false, true}) {
    if (stored) store_buffered_attrs(z);
    for (size_t i = 0; i < kinds().size(); ++i) {
      const std::string key = "k" + std::to_string(i);
      SCOPED_TRACE(key + (stored ? " stored" : " buffered"));
      EXPECT_EQ(view.get_attribute(key)->value, kinds()[i].value);
      EXPECT_EQ(view.get_array_attribute("a", key)->value, kinds()[i].value);
    }
    const AttrList listed = view.attributes();
    ASSERT_EQ(listed.size(), kinds().size());
    for (size_t i = 0; i < kinds().size(); ++i) {
      // Listings keep insertion order: k10 follows k9, not k1 as sorted text would put it.
      EXPECT_EQ(listed[i].first, "k" + std::to_string(i));
      EXPECT_EQ(listed[i].second.value, kinds()[i].value);
    }
    EXPECT_EQ(payloads(view.array_attributes("a")), payloads(listed));
  }
  z.catalogue()->with([](StoreMeta& m) {
    // The catalogue records each attribute's type as it is set, including the timestamp and the
    // list-of-Float64 types.
    const meta::SchemaRef schema = m.live_schema("d");
    EXPECT_EQ(*schema->global_attrs.find("k13"), DType(K::TimestampNs));
    EXPECT_EQ(*schema->array_attrs.find("a")->find("k14"), DType::list(DType(K::Float64)));
  });
}

TEST(DatasetAttributesTest, TextLooksLikeATimeOnlyWhereTheTypeIsATimestamp) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  view.set_attribute("when_text", text("2024-01-02T03:04:05Z"));
  view.set_attribute("when", time_ns(1'704'164'645'000'000'000));
  // A string shaped like a time far outside the nanosecond timestamp range must also come back as
  // a string.
  view.set_attribute("far", text("9999-12-31T23:59:59Z"));
  store_buffered_attrs(z);
  EXPECT_EQ(view.get_attribute("when_text")->value, text("2024-01-02T03:04:05Z").value);
  EXPECT_EQ(view.get_attribute("when")->value, time_ns(1'704'164'645'000'000'000).value);
  EXPECT_EQ(payloads(view.attributes()),
            payloads({{"when_text", text("2024-01-02T03:04:05Z")},
                      {"when", time_ns(1'704'164'645'000'000'000)},
                      {"far", text("9999-12-31T23:59:59Z")}}));
}

TEST(DatasetAttributesTest, TheBufferedValueWinsAndLastSetWins) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  view.set_attribute("k", i64(1));
  // The stored value is Int64 while two later sets stay buffered; the read returns the last set,
  // not the stored one.
  store_buffered_attrs(z);
  view.set_attribute("k", text("two"));
  view.set_attribute("k", text("three"));
  EXPECT_EQ(view.get_attribute("k")->value, text("three").value);
  // The schema follows the latest set as well, moving from Int64 to String.
  EXPECT_EQ(*view.schema().global_attrs.find("k"), DType(K::String));
  // Another view of the dataset sees it at once.
  EXPECT_EQ(z.open_dataset("d").get_attribute("k")->value, text("three").value);
}

TEST(DatasetAttributesTest, KeysAreNotChecked) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  // The empty key, a slash and names starting with an underscore, even "_global", are kept as
  // given.
  for (const char* key : {"", "a/b", "_x", "_global"}) view.set_attribute(key, text(key));
  EXPECT_EQ(payloads(view.attributes()),
            payloads({{"", text("")}, {"a/b", text("a/b")}, {"_x", text("_x")},
                      {"_global", text("_global")}}));
}

TEST(DatasetAttributesTest, SignedZerosAndNaNKeepTheirValues) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView a = z.create_dataset("a");
  DatasetView b = z.create_dataset("b");
  a.set_attribute("z", Attr::make<AK::Float64>(0.0));
  // a and b are different datasets, so each key keeps its own sign of zero rather than one value
  // standing for both.
  b.set_attribute("z", Attr::make<AK::Float64>(-0.0));
  a.set_attribute("n", Attr::make<AK::Float64>(std::nan("")));
  EXPECT_FALSE(std::signbit(std::get<double>(a.get_attribute("z")->value)));
  EXPECT_TRUE(std::signbit(std::get<double>(b.get_attribute("z")->value)));
  EXPECT_TRUE(std::isnan(std::get<double>(a.get_attribute("n")->value)));
}

TEST(DatasetAttributesTest, MismatchedTypesUnderTheErrorPolicyChangeNothing) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects, TypeMismatchPolicy::Error);
  DatasetView a = z.create_dataset("a");
  DatasetView b = z.create_dataset("b");
  a.define_array<int8_t>("t", {"x"}, {2}, std::nullopt, std::nullopt);
  b.define_array<int8_t>("t", {"x"}, {2}, std::nullopt, std::nullopt);
  a.set_attribute("scale", Attr::make<AK::Float64>(1.5));
  a.set_array_attribute("t", "units", text("m"));
  // Int32 beside a's Float64 is allowed as a numeric widening, and b's schema records Int32
  // itself.
  b.set_attribute("scale", Attr::make<AK::Int32>(3));  // widens: its own type is recorded
  EXPECT_EQ(error_of([&] { b.set_attribute("scale", text("x")); }),
            std::pair(Kind::TypeMismatch,
                      std::string("type mismatch for scale: existing type Float64 cannot merge "
                                  "with String (widening is only allowed within numeric types "
                                  "or between string and timestamp)")));
  EXPECT_EQ(error_of([&] { b.set_array_attribute("t", "units", i64(1)); }).first,
            Kind::TypeMismatch);
  // The refused String set left b's recorded type and value as they were.
  EXPECT_EQ(*b.schema().global_attrs.find("scale"), DType(K::Int32));
  EXPECT_EQ(b.get_attribute("scale")->value, Attr::make<AK::Int32>(3).value);
  // The refused array attribute leaves no entry for t and no value.
  EXPECT_EQ(b.schema().array_attrs.find("t"), nullptr);
  EXPECT_EQ(b.get_array_attribute("t", "units"), std::nullopt);
}

TEST(DatasetAttributesTest, TheWarnPolicyLogsAndRecordsTheOwnType) {
  const std::string out = testing::stderr_of(
      [] {
        auto objects = std::make_shared<os::MemoryStore>();
        // Under Warn a mismatch is logged and the set still happens with this dataset's own type.
        store::Zerlo z = new_store(objects, TypeMismatchPolicy::Warn);
        DatasetView a = z.create_dataset("a");
        DatasetView b = z.create_dataset("b");
        a.define_array<int8_t>("t", {"x"}, {2}, std::nullopt, std::nullopt);
        b.define_array<int8_t>("t", {"x"}, {2}, std::nullopt, std::nullopt);
        a.set_attribute("scale", Attr::make<AK::Float64>(1.5));
        b.set_attribute("scale", text("x"));
        a.set_array_attribute("t", "units", text("m"));
        b.set_array_attribute("t", "units", Attr::make<AK::Bool>(true));
        // b must still read its own String value despite a's Float64.
        if (b.get_attribute("scale")->value != text("x").value) std::abort();
        // Set in the other order: the merged schema folds in row order, so a's type wins.
        b.set_attribute("flag", Attr::make<AK::Bool>(true));
        a.set_attribute("flag", Attr::make<AK::Int64>(7));
        const meta::MergedSchema merged = z.merged_schema();
        // scale and units keep a's types, since a was set first; flag is set on b first, yet a's
        // Int64 wins because a's row comes first.
        if (*merged.global_attributes.find("scale") != DType(K::Float64) ||
            *merged.global_attributes.find("flag") != DType(K::Int64) ||
            *merged.arrays.find("t")->attributes.find("units") != DType(K::String)) {
          std::abort();
        }
      },
      "warn");
  // Each warning names the merged type, the kind of attribute, its name and the existing and new
  // types.
  const std::string prefix =
      " WARN zerlo::dataset::view: type mismatch: stored under this dataset's own type; the "
      "merged schema holds ";
  EXPECT_EQ(testing::without_timestamps(out),
            prefix + "Float64 kind=\"attribute\" name=\"scale\" existing=Float64 new=String\n" +
                prefix +
                "String kind=\"array attribute\" name=\"units\" existing=String new=Bool\n" +
                prefix + "Int64 kind=\"attribute\" name=\"flag\" existing=Bool new=Int64\n");
}

TEST(DatasetAttributesTest, ArrayAttributesNeedADeclaredArray) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  DatasetView other = z.create_dataset("o");
  other.define_array<int8_t>("theirs", {"x"}, {2}, std::nullopt, std::nullopt);
  other.set_array_attribute("theirs", "k", text("v"));
  store_buffered_attrs(z);
  // An array from another dataset, an undeclared one and "_global" all count as not declared here.
  for (const char* array : {"_global", "theirs", "never"}) {
    EXPECT_EQ(error_of([&] { view.set_array_attribute(array, "k", text("v")); }),
              std::pair(Kind::ArrayNotFound, "array not found: " + std::string(array)));
    EXPECT_EQ(view.get_array_attribute(array, "k"), std::nullopt);
    EXPECT_TRUE(view.array_attributes(array).empty());
  }
  // The refused sets leave nothing pending and leave this dataset's schema empty.
  EXPECT_TRUE(z.pending()->with([](PendingAttrs& p) { return p.empty(); }));
  EXPECT_EQ(view.schema(), meta::DatasetSchema{});
}

TEST(DatasetAttributesTest, AViewOfADeletedDatasetSetsNothingAndReadsNothing) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  view.define_array<int8_t>("a", {"x"}, {2}, std::nullopt, std::nullopt);
  view.set_attribute("k", text("v"));
  view.set_array_attribute("a", "k", text("v"));
  store_buffered_attrs(z);
  // Deleting drops the dataset's stored attributes, so the view's later reads find nothing.
  z.delete_dataset("d");
  EXPECT_EQ(error_of([&] { view.set_attribute("k", text("w")); }),
            std::pair(Kind::DatasetNotFound, std::string("dataset not found: d")));
  // After deletion the array counts as undeclared, so the array set fails on the array, not the
  // dataset.
  EXPECT_EQ(error_of([&] { view.set_array_attribute("a", "k", text("w")); }),
            std::pair(Kind::ArrayNotFound, std::string("array not found: a")));
  EXPECT_TRUE(z.pending()->with([](PendingAttrs& p) { return p.empty(); }));
  EXPECT_EQ(view.get_attribute("k"), std::nullopt);
  EXPECT_EQ(view.get_array_attribute("a", "k"), std::nullopt);
  EXPECT_TRUE(view.attributes().empty());
  EXPECT_TRUE(view.array_attributes("a").empty());

  // The view addresses the dataset made again under the name.
  DatasetView fresh = z.create_dataset("d");
  // A view addresses its dataset by name, so a set through the old view reaches the recreated
  // dataset.
  view.set_attribute("k", text("new"));
  EXPECT_EQ(fresh.get_attribute("k")->value, text("new").value);
}

TEST(DatasetAttributesTest, ReadsNeverCreateAFile) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  view.set_attribute("k", text("v"));  // recorded, then lost from the buffer
  // Dropping the buffer loses the value before it was ever written, so nothing exists to read.
  z.pending()->with([](PendingAttrs& p) { p.drain_all(); });
  const Names before = paths(*objects);
  EXPECT_EQ(view.get_attribute("k"), std::nullopt);
  EXPECT_EQ(view.get_array_attribute("nothing", "k"), std::nullopt);
  EXPECT_TRUE(view.attributes().empty());
  // The failed reads leave the object paths unchanged.
  EXPECT_EQ(paths(*objects), before);
}

TEST(DatasetAttributesTest, AFileThatCannotBeOpenedFailsTheRead) {
  auto objects = std::make_shared<os::MemoryStore>();
  store::Zerlo z = new_store(objects);
  DatasetView view = z.create_dataset("d");
  view.set_attribute("k", text("v"));
  z.pending()->with([](PendingAttrs& p) { p.drain_all(); });
  // Garbage placed at this path makes the global attribute reads fail, since no buffered value
  // answers them first.
  objects->put("_global/data.tv", tavrin::Bytes::copy_of(std::string_view("not an array file")));
  EXPECT_EQ(error_of([&] { view.get_attribute("k"); }).first, Kind::ArrayFormat);
  EXPECT_EQ(error_of([&] { view.attributes(); }).first, Kind::ArrayFormat);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::dataset
