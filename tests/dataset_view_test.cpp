/*
 * Tests what a dataset view reads from the store's catalogue: its name, array list, schema,
 * per-array metadata and codecs, and the handles it shares with its store. The helpers record and
 * unrecord arrays directly in the catalogue under its with() lock and never go through the view.
 * This shows the view reads the live catalogue on each call. The cases cover an empty dataset,
 * listing order after an array is recorded again, codec fallback for undeclared names, results
 * that are copies, a view that outlives its dataset, and the catalogue after views are dropped.
 */
#include "zerlo/dataset/view.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/store.hpp"

namespace zerlo::dataset {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using meta::StoreMeta;
using tavrin::DType;
using K = DType::Kind;

// The chosen codec is the store's default. The view reports it from codec() and from file_codec
// for names it does not declare.
store::Zerlo new_store(Codec codec = Codec::Lz4) {
  return store::Zerlo::create(std::make_shared<os::MemoryStore>(), "",
                              StoreConfig{TypeMismatchPolicy::Error, MetaFormat::Json, codec,
                                          Codec::Uncompressed, Codec::Zstd});
}

// Only the kind and the codec vary, so two calls with the same arguments give equal schemas, which
// the comparisons at 261 and 292 rely on.
meta::ArraySchema array_of(K kind, Codec codec) {
  meta::ArraySchema a;
  a.dtype = DType(kind);
  a.shape = {3};
  a.chunk_shape = {3};
  a.dimension_names = {"x"};
  a.codec = codec;
  return a;
}

void record(store::Zerlo& z, std::string_view dataset, std::string_view array,
            Codec codec = Codec::Lz4) {
  // Recording a name that already exists replaces its schema, as the test at 289 shows.
  z.catalogue()->with(
      [&](StoreMeta& m) { m.record_array(dataset, array, array_of(K::Int16, codec)); });
}

void unrecord(store::Zerlo& z, std::string_view dataset, std::string_view array) {
  z.catalogue()->with([&](StoreMeta& m) { m.unrecord_array(dataset, array); });
}

TEST(DatasetViewTest, ADatasetWithoutArrays) {
  store::Zerlo z = new_store();
  DatasetView view = z.create_dataset("d");
  EXPECT_EQ(view.name(), "d");
  EXPECT_EQ(view.list_arrays(), std::vector<std::string>{});
  EXPECT_EQ(view.schema(), meta::DatasetSchema{});
  EXPECT_EQ(view.array_meta("x"), std::nullopt);
  // An undeclared name gets the kNoCodec sentinel rather than the view's codec.
  EXPECT_EQ(view.array_codec("x"), DatasetView::kNoCodec);
  EXPECT_EQ(view.codec(), Codec::Lz4);
  EXPECT_EQ(view.on_type_mismatch(), TypeMismatchPolicy::Error);
  // The view holds the same cache, pending-attribute and gate objects as its store, compared by
  // pointer.
  EXPECT_EQ(view.cache(), z.cache());
  EXPECT_EQ(view.pending(), z.pending());
  EXPECT_EQ(view.gate(), z.gate());
}

TEST(DatasetViewTest, ArraysInDefinitionOrder) {
  store::Zerlo z = new_store();
  DatasetView view = z.create_dataset("d");
  for (const char* array : {"a", "b", "c"}) record(z, "d", array);
  // Unrecording b and recording it again moves it to the end, so the listing follows recording
  // order, not name order.
  unrecord(z, "d", "b");
  record(z, "d", "b");
  EXPECT_EQ(view.list_arrays(), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(view.array_meta("c"), array_of(K::Int16, Codec::Lz4));
}

TEST(DatasetViewTest, CodecsOfDeclaredAndUndeclaredNames) {
  store::Zerlo z = new_store(Codec::Lz4);
  DatasetView view = z.create_dataset("d");
  record(z, "d", "raw", Codec::Uncompressed);
  // array_codec answers a number, while file_codec answers the Codec value for the same declared
  // array.
  EXPECT_EQ(view.array_codec("raw"), 2);
  EXPECT_EQ(view.file_codec("raw"), Codec::Uncompressed);
  // Names are looked up as given, unchecked; undeclared ones take the view's codec.
  for (const char* name : {"_global", "_Global", "_globa", "_global ", "", "_x", "a/b"}) {
    EXPECT_EQ(view.file_codec(name), Codec::Lz4) << name;
    EXPECT_EQ(view.array_codec(name), DatasetView::kNoCodec) << name;
    EXPECT_EQ(view.array_meta(name), std::nullopt) << name;
  }
  // "_global" is answered without the catalogue mutex.
  z.catalogue()->with([&](StoreMeta&) { EXPECT_EQ(view.file_codec("_global"), Codec::Lz4); });
}

TEST(DatasetViewTest, ViewsSeeOneCatalogue) {
  store::Zerlo z = new_store();
  DatasetView first = z.create_dataset("d");
  // Opening the same name yields a second view on the same catalogue entry, so arrays recorded
  // later appear in both views.
  DatasetView second = z.open_dataset("d");
  record(z, "d", "a");
  EXPECT_EQ(second.list_arrays(), std::vector<std::string>{"a"});
  // Results are copies: later changes leave them as they were.
  const meta::DatasetSchema before = first.schema();
  const std::optional<meta::ArraySchema> meta_before = first.array_meta("a");
  // The schema of "a" is replaced by one with a different type and codec after the copies were
  // taken.
  z.catalogue()->with(
      [&](StoreMeta& m) { m.record_array("d", "a", array_of(K::Float64, Codec::Zstd)); });
  EXPECT_EQ(before.arrays.size(), 1u);
  EXPECT_EQ(before.arrays.find("a")->dtype, DType(K::Int16));
  EXPECT_EQ(meta_before->dtype, DType(K::Int16));
  // A query made after the change reads the new schema, while the copies taken earlier keep Int16.
  EXPECT_EQ(second.array_meta("a")->dtype, DType(K::Float64));
}

TEST(DatasetViewTest, AViewOutlivesItsDatasetAndAddressesItsSuccessor) {
  store::Zerlo z = new_store();
  DatasetView view = z.create_dataset("d");
  record(z, "d", "a");
  // Once the dataset is deleted, the view still answers, but as if nothing were declared.
  z.delete_dataset("d");
  EXPECT_EQ(view.list_arrays(), std::vector<std::string>{});
  EXPECT_EQ(view.schema(), meta::DatasetSchema{});
  EXPECT_EQ(view.array_meta("a"), std::nullopt);
  EXPECT_EQ(view.array_codec("a"), DatasetView::kNoCodec);
  // Without a declaration, file_codec falls back to the store's codec, Lz4.
  EXPECT_EQ(view.file_codec("a"), Codec::Lz4);

  DatasetView fresh = z.create_dataset("d");
  // The view addresses the dataset by name, so it now sees the new, empty "d".
  EXPECT_EQ(view.list_arrays(), std::vector<std::string>{});
  record(z, "d", "b");
  // An array recorded in the successor shows up in both the old view and the fresh one.
  EXPECT_EQ(view.list_arrays(), std::vector<std::string>{"b"});
  EXPECT_EQ(fresh.list_arrays(), std::vector<std::string>{"b"});
}

TEST(DatasetViewTest, DroppingViewsOfEqualDatasetsSharesTheirSchema) {
  store::Zerlo z = new_store();
  {
    DatasetView a = z.create_dataset("a");
    DatasetView b = z.create_dataset("b");
    record(z, "a", "t");
    record(z, "b", "t");
  }
  // Both datasets recorded "t" with the same schema, and their live schemas must compare equal
  // once no view holds them.
  z.catalogue()->with([](StoreMeta& m) { EXPECT_EQ(m.live_schema("a"), m.live_schema("b")); });
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::dataset
