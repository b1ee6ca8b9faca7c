#include <gtest/gtest.h>

#include <unordered_set>

#include "tavrin/stat_value.hpp"
#include "zerlo/pruning/mod.hpp"

namespace zerlo::pruning {
namespace {

using P = tavrin::StatValue::Payload;

struct Stats {
  std::optional<tavrin::StatValue> min;
  std::optional<tavrin::StatValue> max;
  uint64_t null_count = 0;
  uint64_t row_count = 0;
};

Stats int_stats(int64_t lo, int64_t hi) {
  return {tavrin::StatValue{P(std::in_place_index<0>, lo)},
          tavrin::StatValue{P(std::in_place_index<0>, hi)}, 1, 10};
}

const ColumnKey kTemp = ColumnKey::Array("temp");
const ColumnKey kUnits = ColumnKey::ArrayAttr("temp", "units");

TEST(ColumnKeyTest, EqualityAndHash) {
  EXPECT_NE(ColumnKey::Array("x"), ColumnKey::GlobalAttr("x"));
  EXPECT_EQ(ColumnKey::ArrayAttr("a", "b"), ColumnKey::ArrayAttr("a", "b"));
  EXPECT_NE(ColumnKey::ArrayAttr("a", "b"), ColumnKey::ArrayAttr("ab", ""));
  std::unordered_set<ColumnKey> set{ColumnKey::Array("x"), ColumnKey::GlobalAttr("x"),
                                    ColumnKey::Array("x")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ColumnKeyTest, DebugText) {
  EXPECT_EQ(ColumnKey::Array("temp").debug(), "Array(\"temp\")");
  EXPECT_EQ(ColumnKey::GlobalAttr("site").debug(), "GlobalAttr(\"site\")");
  EXPECT_EQ(kUnits.debug(), "ArrayAttr(\"temp\", \"units\")");
  EXPECT_EQ(ColumnKey::Array("a\"b\\c\nd\te\x01").debug(), "Array(\"a\\\"b\\\\c\\nd\\te\\u{1}\")");
  EXPECT_EQ(ColumnKey::Array("\xc3\xa9t\xc3\xa9").debug(), "Array(\"\xc3\xa9t\xc3\xa9\")");
}

TEST(PruningIndexTest, NewAndWithRows) {
  const PruningIndex a;
  EXPECT_EQ(a.rows, 0u);
  EXPECT_EQ(a.meta_epoch, 0u);
  EXPECT_TRUE(a.columns.empty());
  const PruningIndex b = PruningIndex::with_rows(7);
  EXPECT_EQ(b.rows, 7u);
  EXPECT_TRUE(b.order.empty());
}

TEST(PruningIndexTest, GrowToNeverLowers) {
  PruningIndex idx = PruningIndex::with_rows(8);
  idx.grow_to(5);
  EXPECT_EQ(idx.rows, 8u);
}

TEST(PruningIndexTest, GrowToResizesEveryColumn) {
  PruningIndex idx = PruningIndex::with_rows(5);
  idx.ensure_column(kTemp);
  idx.ensure_column(kUnits);
  idx.set_stats(kTemp, 4, int_stats(1, 2));
  idx.grow_to(8);
  EXPECT_EQ(idx.rows, 8u);
  for (const auto& key : {kTemp, kUnits}) {
    const StatColumn* c = idx.column(key);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->rows(), 8u);
    EXPECT_EQ(c->present_len(), 8u);
    for (uint64_t r = 5; r < 8; ++r) {
      EXPECT_FALSE(c->present(r));
      EXPECT_FALSE(c->dense().min[r].has_value());
      EXPECT_EQ(c->dense().row_count[r], 0u);
    }
  }
  EXPECT_EQ(idx.column(kTemp)->dense().min[4], StatVal::Int(1));
}

TEST(PruningIndexTest, GrowWithoutColumnsThenEnsure) {
  PruningIndex idx;
  idx.grow_to(3);
  EXPECT_EQ(idx.rows, 3u);
  idx.ensure_column(kTemp);
  EXPECT_EQ(idx.column(kTemp)->rows(), 3u);
}

TEST(PruningIndexTest, EnsureAndInsertKeepFirstPlace) {
  PruningIndex idx = PruningIndex::with_rows(10);
  idx.ensure_column(kTemp);
  idx.ensure_column(kUnits);
  idx.ensure_column(kTemp);
  EXPECT_EQ(idx.order, (std::vector<ColumnKey>{kTemp, kUnits}));
  idx.insert_column(kTemp, StatColumn(2));
  EXPECT_EQ(idx.order, (std::vector<ColumnKey>{kTemp, kUnits}));
  EXPECT_EQ(idx.column(kTemp)->rows(), 2u);
  idx.insert_column(ColumnKey::GlobalAttr("g"), StatColumn(1));
  EXPECT_EQ(idx.order.back(), ColumnKey::GlobalAttr("g"));
  idx.ensure_column(kTemp);
  EXPECT_EQ(idx.column(kTemp)->rows(), 10u);
}

TEST(PruningIndexTest, InsertedShortColumnResizedByWrites) {
  PruningIndex idx = PruningIndex::with_rows(10);
  idx.insert_column(kTemp, StatColumn(2));
  idx.set_present(kTemp, 6);
  EXPECT_EQ(idx.column(kTemp)->rows(), 10u);
  EXPECT_TRUE(idx.column(kTemp)->present(6));
}

TEST(PruningIndexTest, WritesToMissingColumnsCreateNothing) {
  PruningIndex idx = PruningIndex::with_rows(4);
  idx.set_present(kTemp, 1);
  idx.set_stats(kTemp, 1, int_stats(1, 2));
  EXPECT_TRUE(idx.columns.empty());
  EXPECT_TRUE(idx.order.empty());
  EXPECT_EQ(idx.column(kTemp), nullptr);
}

TEST(PruningIndexTest, SetStatsPastRowsChangesNothing) {
  PruningIndex idx = PruningIndex::with_rows(10);
  idx.ensure_column(kTemp);
  idx.set_stats(kTemp, 12, int_stats(1, 2));
  EXPECT_EQ(*idx.column(kTemp), StatColumn(10));
}

TEST(PruningIndexTest, ResetRowClearsEveryColumn) {
  PruningIndex idx = PruningIndex::with_rows(3);
  idx.ensure_column(kTemp);
  idx.ensure_column(kUnits);
  idx.set_stats(kTemp, 1, int_stats(1, 2));
  idx.set_present(kUnits, 1);
  idx.insert_column(ColumnKey::GlobalAttr("short"), StatColumn(1));
  idx.reset_row(1);
  EXPECT_EQ(*idx.column(kTemp), StatColumn(3));
  EXPECT_EQ(*idx.column(kUnits), StatColumn(3));
  EXPECT_EQ(idx.column(ColumnKey::GlobalAttr("short"))->rows(), 1u);
}

TEST(PruningIndexTest, SetDatasetNamesFitsRows) {
  PruningIndex idx = PruningIndex::with_rows(5);
  idx.set_dataset_names({"a", std::nullopt, "c"});
  EXPECT_EQ(idx.dataset_names, (std::vector<std::optional<std::string>>{
                                   "a", std::nullopt, "c", std::nullopt, std::nullopt}));
  idx.set_dataset_names({"1", "2", "3", "4", "5", "6", "7"});
  EXPECT_EQ(idx.dataset_names.size(), 5u);
  EXPECT_EQ(idx.dataset_names[4], "5");
  idx.set_live({true, false, true, true, true, true});
  EXPECT_EQ(idx.live.size(), 6u);
}

TEST(PruningIndexTest, IterColumnsFollowsOrder) {
  PruningIndex idx = PruningIndex::with_rows(1);
  idx.ensure_column(kUnits);
  idx.ensure_column(kTemp);
  const auto cols = idx.iter_columns();
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(*cols[0].first, kUnits);
  EXPECT_EQ(*cols[1].first, kTemp);
}

TEST(PruningIndexTest, CopyIsDeep) {
  PruningIndex idx = PruningIndex::with_rows(2);
  idx.ensure_column(kTemp);
  PruningIndex copy = idx;
  idx.set_present(kTemp, 0);
  EXPECT_FALSE(copy.column(kTemp)->present(0));
}

}  // namespace
}  // namespace zerlo::pruning
