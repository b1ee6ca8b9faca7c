/*
 * Tests ColumnKey equality, hashing and debug text, and the row and column bookkeeping of
 * PruningIndex: growing, cutting, adding columns, writing presence and statistics, and clearing
 * rows. PruningIndex brings a column up to the index's row count, and applies pending row resets,
 * only when that column is next written or read. For that reason several tests inspect the raw
 * `columns` map to see entries that are still behind. EagerIndex models an index that resizes and
 * clears every column at once. The final test runs the same Step lists on it and on a PruningIndex
 * and requires equal encoded bytes, rows, order and columns.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tavrin/stat_value.hpp"
#include "zerlo/codec.hpp"
#include "zerlo/pruning/mod.hpp"

namespace zerlo::pruning {
namespace {
namespace ZERLO_TEST_FILE {

using P = tavrin::StatValue::Payload;

// Plain statistics handed to set_stats: optional min and max, plus null and row counts.
struct Stats {
  std::optional<tavrin::StatValue> min;
  std::optional<tavrin::StatValue> max;
  uint64_t null_count = 0;
  uint64_t row_count = 0;
};

// Integer min `lo` and max `hi` in payload alternative 0, which the tests compare with
// StatVal::Int; one null among ten rows.
Stats int_stats(int64_t lo, int64_t hi) {
  return {tavrin::StatValue{P(std::in_place_index<0>, lo)},
          tavrin::StatValue{P(std::in_place_index<0>, hi)}, 1, 10};
}

const ColumnKey kTemp = ColumnKey::Array("temp");
const ColumnKey kUnits = ColumnKey::ArrayAttr("temp", "units");

TEST(ColumnKeyTest, EqualityAndHash) {
  // The key kind is part of identity, and ("a", "b") differs from ("ab", ""), so the two parts are
  // not simply joined.
  EXPECT_NE(ColumnKey::Array("x"), ColumnKey::GlobalAttr("x"));
  EXPECT_EQ(ColumnKey::ArrayAttr("a", "b"), ColumnKey::ArrayAttr("a", "b"));
  EXPECT_NE(ColumnKey::ArrayAttr("a", "b"), ColumnKey::ArrayAttr("ab", ""));
  std::unordered_set<ColumnKey> set{ColumnKey::Array("x"), ColumnKey::GlobalAttr("x"),
                                    ColumnKey::Array("x")};
  // Three keys with one duplicate leave two entries, so equal keys hash alike.
  EXPECT_EQ(set.size(), 2u);
}

TEST(ColumnKeyTest, DebugText) {
  EXPECT_EQ(ColumnKey::Array("temp").debug(), "Array(\"temp\")");
  EXPECT_EQ(ColumnKey::GlobalAttr("site").debug(), "GlobalAttr(\"site\")");
  EXPECT_EQ(kUnits.debug(), "ArrayAttr(\"temp\", \"units\")");
  EXPECT_EQ(ColumnKey::Array("a\"b\\c\nd\te\x01").debug(), "Array(\"a\\\"b\\\\c\\nd\\te\\u{1}\")");
  // Non-ASCII UTF-8 bytes are written unescaped.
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
  // Asking for fewer rows is ignored: grow_to only raises the count.
  idx.grow_to(5);
  EXPECT_EQ(idx.rows, 8u);
}

TEST(PruningIndexTest, GrowToResizesEveryColumn) {
  PruningIndex idx = PruningIndex::with_rows(5);
  idx.ensure_column(kTemp);
  idx.ensure_column(kUnits);
  idx.set_stats(kTemp, 4, int_stats(1, 2));
  // Row 4's statistics survive the growth; the new rows 5 to 7 read as absent, with no min and a
  // zero row count.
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
  // A column created after growth starts at the index's current row count.
  EXPECT_EQ(idx.column(kTemp)->rows(), 3u);
}

TEST(PruningIndexTest, EnsureAndInsertKeepFirstPlace) {
  PruningIndex idx = PruningIndex::with_rows(10);
  idx.ensure_column(kTemp);
  idx.ensure_column(kUnits);
  // Ensuring an existing key keeps its first position in order.
  idx.ensure_column(kTemp);
  EXPECT_EQ(idx.order, (std::vector<ColumnKey>{kTemp, kUnits}));
  // insert_column stores the column as given, two rows against the index's ten, without moving the
  // key.
  idx.insert_column(kTemp, StatColumn(2));
  EXPECT_EQ(idx.order, (std::vector<ColumnKey>{kTemp, kUnits}));
  EXPECT_EQ(idx.column(kTemp)->rows(), 2u);
  idx.insert_column(ColumnKey::GlobalAttr("g"), StatColumn(1));
  EXPECT_EQ(idx.order.back(), ColumnKey::GlobalAttr("g"));
  // ensure_column on a short column brings it up to the index's ten rows.
  idx.ensure_column(kTemp);
  EXPECT_EQ(idx.column(kTemp)->rows(), 10u);
}

TEST(PruningIndexTest, InsertedShortColumnResizedByWrites) {
  PruningIndex idx = PruningIndex::with_rows(10);
  idx.insert_column(kTemp, StatColumn(2));
  // A write past a short column's end first extends it to the index's rows.
  idx.set_present(kTemp, 6);
  EXPECT_EQ(idx.column(kTemp)->rows(), 10u);
  EXPECT_TRUE(idx.column(kTemp)->present(6));
}

TEST(PruningIndexTest, WritesToMissingColumnsCreateNothing) {
  PruningIndex idx = PruningIndex::with_rows(4);
  // Writes only reach existing columns; for an unknown key they do nothing.
  idx.set_present(kTemp, 1);
  idx.set_stats(kTemp, 1, int_stats(1, 2));
  EXPECT_TRUE(idx.columns.empty());
  EXPECT_TRUE(idx.order.empty());
  EXPECT_EQ(idx.column(kTemp), nullptr);
}

TEST(PruningIndexTest, SetStatsPastRowsChangesNothing) {
  PruningIndex idx = PruningIndex::with_rows(10);
  idx.ensure_column(kTemp);
  // Row 12 is past the ten rows, so the column still equals a fresh ten-row one.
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
  // The reset neither clears nor extends the one-row column; row 1 lies outside it.
  EXPECT_EQ(idx.column(ColumnKey::GlobalAttr("short"))->rows(), 1u);
}

// A reset reaches a column only when the column is next used, and then once: what the row
// holds after it stays, and a column that came after it keeps the row.
TEST(PruningIndexTest, ResetRowReachesEachColumnWhenUsed) {
  PruningIndex idx = PruningIndex::with_rows(3);
  idx.ensure_column(kTemp);
  idx.ensure_column(kUnits);
  idx.set_present(kTemp, 1);
  idx.set_present(kUnits, 1);
  idx.reset_row(1);
  // Right after the reset, the raw entries still show row 1 present: nothing has been cleared yet.
  for (const auto& [key, held] : idx.columns) {
    EXPECT_TRUE(held.column.present(1)) << key.debug();
  }
  // Reading through column() applies the pending clear of row 1 to "temp".
  EXPECT_FALSE(idx.column(kTemp)->present(1));
  idx.set_present(kTemp, 1);
  EXPECT_TRUE(idx.column(kTemp)->present(1));
  StatColumn later(3);
  later.set_present(1);
  // A column inserted after reset_row(1) keeps its row 1.
  idx.insert_column(ColumnKey::GlobalAttr("later"), later);
  idx.reset_row(2);
  EXPECT_TRUE(idx.column(ColumnKey::GlobalAttr("later"))->present(1));
  EXPECT_TRUE(idx.column(kTemp)->present(1));
  // Only now, at its first read since reset_row(1), does "units" lose row 1, while "temp" was not
  // cleared again by the later reset_row(2).
  EXPECT_FALSE(idx.column(kUnits)->present(1));
}

TEST(PruningIndexTest, SetDatasetNamesFitsRows) {
  PruningIndex idx = PruningIndex::with_rows(5);
  // A shorter list is padded with nullopt to the five rows and a longer one is cut to five;
  // set_live keeps all six entries as given.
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
  // Columns come back in the order they were first added, not sorted by key.
  const auto cols = idx.iter_columns();
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(*cols[0].first, kUnits);
  EXPECT_EQ(*cols[1].first, kTemp);
}

TEST(PruningIndexTest, CopyIsDeep) {
  PruningIndex idx = PruningIndex::with_rows(2);
  idx.ensure_column(kTemp);
  PruningIndex copy = idx;
  // A write to the original leaves the copy's column unchanged.
  idx.set_present(kTemp, 0);
  EXPECT_FALSE(copy.column(kTemp)->present(0));
}

TEST(PruningIndexTest, GrowingLeavesEveryColumnAsItWasUntilUsed) {
  PruningIndex idx = PruningIndex::with_rows(4);
  std::vector<ColumnKey> keys;
  for (int i = 0; i < 1000; ++i) {
    keys.push_back(ColumnKey::GlobalAttr("k" + std::to_string(i)));
    idx.ensure_column(keys.back());
  }
  idx.set_present(keys[0], 3);
  // 996 growths in turn, from 5 up to 1000 rows; every held entry stays at 4 rows with rows_seen
  // 4, so growth alone touches no column.
  for (uint64_t n = 5; n <= 1000; ++n) idx.grow_to(n);
  EXPECT_EQ(idx.rows, 1000u);
  for (const auto& [key, held] : idx.columns) {
    EXPECT_EQ(held.rows_seen, 4u);
    EXPECT_EQ(held.column.rows(), 4u);
    EXPECT_EQ(held.column.present_len(), 4u);
  }
  // A write brings its column alone up to date, and so does a read.
  idx.set_present(keys[1], 999);
  EXPECT_EQ(idx.columns.at(keys[1]).column.rows(), 1000u);
  EXPECT_TRUE(idx.columns.at(keys[1]).column.present(999));
  EXPECT_EQ(idx.column(keys[0])->present_len(), 1000u);
  EXPECT_EQ(idx.column(keys[0])->present_rows(), std::vector<uint64_t>{3});
  size_t behind = 0;
  for (const auto& [key, held] : idx.columns) behind += held.column.rows() == 4 ? 1 : 0;
  EXPECT_EQ(behind, 998u);
}

// The index as it was held when growing resized every column at once.
struct EagerIndex {
  uint64_t rows = 0;
  std::vector<ColumnKey> order;
  std::unordered_map<ColumnKey, StatColumn> columns;

  static EagerIndex of(const PruningIndex& idx) {
    EagerIndex out{idx.rows, idx.order, {}};
    for (const ColumnKey& key : idx.order) out.columns.emplace(key, *idx.column(key));
    return out;
  }
  void grow_to(uint64_t n) {
    // Growth never lowers the count; each column passes through rows + 1 before reaching n.
    if (rows >= n) return;
    for (auto& [key, c] : columns) {
      c.resize(rows + 1);
      c.resize(n);
    }
    rows = n;
  }
  // Cutting shrinks every column at once; asking for more rows than are held is ignored.
  void cut_to(uint64_t n) {
    if (rows <= n) return;
    for (auto& [key, c] : columns) c.resize(n);
    rows = n;
  }
  void ensure_column(const ColumnKey& key) {
    // An existing column is resized to the index's rows, which also shortens a column that is
    // longer.
    if (auto it = columns.find(key); it != columns.end()) {
      it->second.resize(rows);
      return;
    }
    columns.emplace(key, StatColumn(rows));
    order.push_back(key);
  }
  void insert_column(const ColumnKey& key, StatColumn c) {
    // The column keeps whatever length it has; only a new key is appended to order.
    if (!columns.contains(key)) order.push_back(key);
    columns.insert_or_assign(key, std::move(c));
  }
  void set_present(const ColumnKey& key, uint64_t row) {
    // Writes resize the column to the index's rows before setting anything; unknown keys are
    // ignored, as in PruningIndex.
    if (auto it = columns.find(key); it != columns.end()) {
      it->second.resize(rows);
      it->second.set_present(row);
    }
  }
  void set_stats(const ColumnKey& key, uint64_t row, const Stats& stats) {
    if (auto it = columns.find(key); it != columns.end()) {
      it->second.resize(rows);
      it->second.set_stats(row, stats);
    }
  }
  void reset_row(uint64_t row) {
    // Clears the row in every column immediately, where PruningIndex waits until each column is
    // used.
    for (auto& [key, c] : columns) c.clear_row(row);
  }
  // An index holding these columns as they are.
  PruningIndex held() const {
    // Built with insert_column, so no column is resized and the result encodes exactly these
    // columns.
    PruningIndex idx = PruningIndex::with_rows(rows);
    for (const ColumnKey& key : order) idx.insert_column(key, columns.at(key));
    return idx;
  }
};

// Each step type names one index call; Step holds any of them, so one list can drive both index
// types.
struct Grow {
  uint64_t n;
};
struct Cut {
  uint64_t n;
};
struct Ensure {
  ColumnKey key;
};
struct Insert {
  ColumnKey key;
  StatColumn column;
};
struct Present {
  ColumnKey key;
  uint64_t row;
};
struct SetStats {
  ColumnKey key;
  uint64_t row;
};
struct Reset {
  uint64_t row;
};
using Step = std::variant<Grow, Cut, Ensure, Insert, Present, SetStats, Reset>;

template <class Index>
void apply(Index& idx, const Step& step) {
  struct Visit {
    Index& idx;
    void operator()(const Grow& s) { idx.grow_to(s.n); }
    void operator()(const Cut& s) { idx.cut_to(s.n); }
    void operator()(const Ensure& s) { idx.ensure_column(s.key); }
    void operator()(const Insert& s) { idx.insert_column(s.key, s.column); }
    void operator()(const Present& s) { idx.set_present(s.key, s.row); }
    void operator()(const SetStats& s) {
      // Min is the row number and max that plus one, so each row's values differ and a write that
      // lands in the wrong row shows in the comparison.
      const int64_t v = static_cast<int64_t>(s.row);
      idx.set_stats(s.key, s.row, int_stats(v, v + 1));
    }
    void operator()(const Reset& s) { idx.reset_row(s.row); }
  };
  std::visit(Visit{idx}, step);
}

std::vector<Step> grow_one_at_a_time(uint64_t from, uint64_t to) {
  std::vector<Step> out;
  // Growth one row at a time, both ends included: (6, 9) gives Grow 6, 7, 8 and 9.
  for (uint64_t n = from; n <= to; ++n) out.push_back(Grow{n});
  return out;
}

// A column of `rows` rows with statistics in each of `stats_rows`, its bitmaps `len` bits
// long (at least `rows`).
StatColumn column_with(uint64_t rows, uint64_t len, std::vector<uint64_t> stats_rows) {
  StatColumn c(rows);
  // Statistics are set before any resize, so positions from `rows` up to `len` hold none.
  for (uint64_t r : stats_rows) c.set_stats(r, int_stats(static_cast<int64_t>(r), 50));
  // Growing to len and back leaves the bitmaps len bits long: column_with(4, 10, {0, 3}) has 4
  // rows and 10-bit bitmaps.
  if (len > rows) {
    c.resize(len);
    c.resize(rows);
  }
  return c;
}

// A file of 8 rows: "temp" with statistics in rows 1 and 6, "units" of bitmaps 3 bits long
// present in row 2.
std::vector<uint8_t> file_of_eight_rows() {
  PruningIndex idx = PruningIndex::with_rows(8);
  idx.ensure_column(kTemp);
  idx.set_stats(kTemp, 1, int_stats(1, 2));
  idx.set_stats(kTemp, 6, int_stats(3, 4));
  // "units" is inserted with only 3 rows into the 8-row index and encoded at epoch 3 with all
  // eight rows live.
  StatColumn units(3);
  units.set_present(2);
  idx.insert_column(kUnits, units);
  return idx.encode(3, Codec::Uncompressed, std::vector<bool>(8, true));
}

TEST(PruningIndexTest, GrowingLaterWritesWhatGrowingAtOnceWrote) {
  const ColumnKey kSite = ColumnKey::GlobalAttr("site");
  const struct {
    const char* name;
    std::function<PruningIndex()> start;
    std::vector<std::vector<Step>> steps;
  } cases[] = {
      {"columns added before and after growth",
       [] { return PruningIndex::with_rows(3); },
       {{Ensure{kTemp}, SetStats{kTemp, 1}, Grow{4}, Grow{5}, Ensure{kUnits}, Present{kUnits, 4}},
        grow_one_at_a_time(6, 9),
        {SetStats{kTemp, 7}, Insert{kSite, StatColumn(2)}, Grow{10}, Present{kSite, 9},
         Ensure{kSite}, Grow{12}}}},
      {"growth then a cut to fewer rows, then growth again",
       [] { return PruningIndex::with_rows(4); },
       {{Ensure{kTemp}, SetStats{kTemp, 3}},
        grow_one_at_a_time(5, 8),
        {SetStats{kTemp, 6}, Ensure{kUnits}, Present{kUnits, 7}, Grow{12}, Cut{6}, Grow{7},
         SetStats{kUnits, 6}, Grow{9}}}},
      {"a cut with nothing grown since",
       [] { return PruningIndex::with_rows(10); },
       {{Ensure{kTemp}, SetStats{kTemp, 2}, SetStats{kTemp, 8}, Cut{5}}}},
      {"a cleared row and a row revived",
       [] { return PruningIndex::with_rows(3); },
       {{Ensure{kTemp}, Ensure{kUnits}, SetStats{kTemp, 2}, Present{kUnits, 1}, Grow{6}, Reset{2},
         Grow{8}, Reset{1}}}},
      {"a decoded index",
       [] { return PruningIndex::decode(file_of_eight_rows(), UINT64_MAX); },
       {{Grow{9}, Present{kUnits, 8}, Grow{11}, SetStats{kTemp, 10}, Grow{14}}}},
      {"a decoded index whose short column is left alone",
       [] { return PruningIndex::decode(file_of_eight_rows(), UINT64_MAX); },
       {{Ensure{kSite}}, grow_one_at_a_time(9, 12)}},
      {"a decoded index not grown",
       [] { return PruningIndex::decode(file_of_eight_rows(), UINT64_MAX); },
       {{Present{kTemp, 3}}}},
      {"a decoded index of fewer rows than its file",
       [] { return PruningIndex::decode(file_of_eight_rows(), 5); },
       {{Grow{6}, SetStats{kTemp, 5}, Grow{10}}}},
      {"columns with bitmap lengths above their rows",
       [] { return PruningIndex::with_rows(6); },
       {{Insert{kTemp, column_with(4, 10, {0, 3})}, Insert{kUnits, column_with(6, 9, {5})},
         Grow{7}, Grow{8}, Present{kUnits, 7}}}},
      {"a column longer than the index",
       [] { return PruningIndex::with_rows(2); },
       {{Insert{kTemp, column_with(12, 12, {1, 2, 3, 10})}, Grow{3}, Grow{6}, SetStats{kTemp, 5}}}},
      {"a column longer than the index, not grown",
       [] { return PruningIndex::with_rows(2); },
       {{Insert{kTemp, column_with(12, 12, {1, 2, 3, 10})}, Present{kTemp, 0}}}},
      {"many growths touching nothing",
       [] { return PruningIndex::with_rows(1); },
       {{Ensure{kTemp}, SetStats{kTemp, 0}, Ensure{kUnits}}, grow_one_at_a_time(2, 60)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // start() runs once per index, so each index begins from its own equal copy, decoded cases
    // included.
    PruningIndex lazy = c.start();
    EagerIndex eager = EagerIndex::of(c.start());
    for (const std::vector<Step>& steps : c.steps) {
      for (const Step& step : steps) {
        apply(lazy, step);
        apply(eager, step);
      }
    }
    // Every row is live except row 0, so the encoding also carries a false entry; an index with
    // zero rows gets an empty vector.
    std::vector<bool> live(eager.rows, true);
    if (!live.empty()) live[0] = false;
    const PruningIndex written = lazy;  // encoded as a copy, without a read before
    // Equal bytes show that deferred resizing and clearing write what eager resizing wrote.
    EXPECT_EQ(written.encode(7, Codec::Zstd, live), eager.held().encode(7, Codec::Zstd, live));
    EXPECT_EQ(lazy.rows, eager.rows);
    ASSERT_EQ(lazy.order, eager.order);
    for (const ColumnKey& key : eager.order) {
      ASSERT_NE(lazy.column(key), nullptr);
      // column() brings each lazy column up to date before it is compared with its eager
      // counterpart.
      EXPECT_EQ(*lazy.column(key), eager.columns.at(key)) << key.debug();
    }
  }
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::pruning
