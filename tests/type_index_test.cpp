/*
 * Tests TypeIndex, which records per-row type declarations in three separate namespaces (array
 * names, global attribute keys, and array attribute (array, key) pairs) and folds each name's
 * declarations into one MergedType. Constraint queries answer nullopt for a name never recorded,
 * unconstrained when the only declaration counted is the asker's own, conflict once the fold
 * conflicted, and otherwise the fixed widened type. New records widen an entry in arrival order,
 * while forget and refold_all rebuild it as the fold in row order. Array entries also carry a
 * codec: the first recorded one, and the first row's after a fold.
 */
#include "zerlo/meta/type_index.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zerlo::meta {
namespace {
namespace ZERLO_TEST_FILE {

using tavrin::DType;
using K = DType::Kind;

// An index with nothing recorded answers nullopt or nullptr from every query, whatever the self
// flag says.
TEST(TypeIndexTest, EmptyIndexHasNoEntries) {
  const TypeIndex index;
  EXPECT_EQ(index.array_constraint("x", false), std::nullopt);
  EXPECT_EQ(index.global_attr_constraint("k", true), std::nullopt);
  EXPECT_EQ(index.array_attr_constraint("x", "k", false), std::nullopt);
  EXPECT_EQ(index.array_entry("x"), nullptr);
}

// Declarations of one array name by other datasets and possibly the asker itself.
TEST(TypeIndexTest, ArrayConstraints) {
  struct Case {
    const char* what;
    std::vector<DType> declared;
    bool self_declares;
    std::optional<TypeConstraint> expected;
  };
  // Row i declares declared[i]; with self_declares one of those rows is the asker's, so two
  // declarations with self still give a fixed type (Int8 and Int16 give Int16). Int8 and UInt8
  // need Int16, since neither 8-bit kind holds the other's range.
  const Case cases[] = {
      {"only the asker declares it", {K::Int8}, true, TypeConstraint::unconstrained()},
      {"the asker and one other", {K::Int8, K::Int16}, true, TypeConstraint::fixed(K::Int16)},
      {"one other", {K::UInt8}, false, TypeConstraint::fixed(K::UInt8)},
      {"two others widen", {K::Int8, K::UInt8}, false, TypeConstraint::fixed(K::Int16)},
      {"two others conflict", {K::Int8, K::String}, false, TypeConstraint::conflict()},
      {"the asker and one other conflict", {K::Int8, K::String}, true, TypeConstraint::conflict()},
      {"list types",
       {DType::list(K::Float32), DType::list(K::Int32)},
       false,
       TypeConstraint::fixed(DType::list(K::Float64))},
  };
  for (const auto& c : cases) {
    TypeIndex index;
    for (size_t row = 0; row < c.declared.size(); ++row) {
      // Every declaration uses the same codec, so only the types decide the constraint here.
      index.record_array("x", row, c.declared[row], Codec::Zstd);
    }
    EXPECT_EQ(index.array_constraint("x", c.self_declares), c.expected) << c.what;
    // Recording "x" never creates an entry for another name.
    EXPECT_EQ(index.array_constraint("y", c.self_declares), std::nullopt) << c.what;
  }
}

// Unconstrained answers exactly when the declarations counted are the asker's own alone.
TEST(TypeIndexTest, CountDecidesUnconstrained) {
  TypeIndex index;
  index.record_global_attr("k", 0, K::Int8);
  // One declaration, and it is the asker's: nothing else constrains it, so the answer is
  // unconstrained rather than Int8.
  EXPECT_EQ(index.global_attr_constraint("k", true), TypeConstraint::unconstrained());
  EXPECT_EQ(index.global_attr_constraint("k", false), TypeConstraint::fixed(K::Int8));
  index.record_global_attr("k", 1, K::Int8);
  // A second row lifts the count to 2, so even counting the asker's own there is another
  // declaration and the type is fixed.
  EXPECT_EQ(index.global_attr_constraint("k", true), TypeConstraint::fixed(K::Int8));
}

// Rows declaring Lz4 then Uncompressed keep Lz4, while the types still widen (Int8 then Int16
// gives Int16, count 2).
TEST(TypeIndexTest, ArrayEntryKeepsFirstCodec) {
  TypeIndex index;
  index.record_array("x", 0, K::Int8, Codec::Lz4);
  index.record_array("x", 1, K::Int16, Codec::Uncompressed);
  index.record_array("y", 1, K::Float32, Codec::Uncompressed);
  const ArrayEntry* x = index.array_entry("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->codec, Codec::Lz4);
  EXPECT_EQ(x->merged.dtype, DType(K::Int16));
  EXPECT_EQ(x->merged.count, 2u);
  EXPECT_FALSE(x->merged.conflict);
  ASSERT_NE(index.array_entry("y"), nullptr);
  EXPECT_EQ(index.array_entry("y")->codec, Codec::Uncompressed);
}

// The three kinds of names are counted apart, and array attributes per (array, key) pair.
TEST(TypeIndexTest, NamespacesAreSeparate) {
  TypeIndex index;
  index.record_array("x", 0, K::Int8, Codec::Zstd);
  index.record_global_attr("x", 0, K::String);
  index.record_array_attr("x", "units", 0, K::String);
  index.record_array_attr("x", "scale", 0, K::Float32);
  index.record_array_attr("y", "units", 0, K::Int64);
  index.record_array_attr("x", "scale", 1, K::Float64);

  EXPECT_EQ(index.array_constraint("x", false), TypeConstraint::fixed(K::Int8));
  EXPECT_EQ(index.global_attr_constraint("x", false), TypeConstraint::fixed(K::String));
  EXPECT_EQ(index.array_attr_constraint("x", "units", false), TypeConstraint::fixed(K::String));
  // x/scale holds Float32 and Float64 from two rows, so it is fixed at Float64 even with self set.
  EXPECT_EQ(index.array_attr_constraint("x", "scale", true), TypeConstraint::fixed(K::Float64));
  // y/units has one row only; with self set that row is the asker's, so it is unconstrained.
  EXPECT_EQ(index.array_attr_constraint("y", "units", true), TypeConstraint::unconstrained());
  EXPECT_EQ(index.array_attr_constraint("y", "scale", false), std::nullopt);
  EXPECT_EQ(index.array_attr_constraint("z", "units", false), std::nullopt);
  // A key recorded as an array attribute never shows up as a global attribute.
  EXPECT_EQ(index.global_attr_constraint("units", false), std::nullopt);

  const MergedType* scale = index.array_attr_entry("x", "scale");
  ASSERT_NE(scale, nullptr);
  EXPECT_EQ(scale->count, 2u);
}

// A conflict stays until the index is rebuilt, even once later declarations agree.
TEST(TypeIndexTest, ConflictIsSticky) {
  // Int8 then Binary conflict; the fold keeps Int8, the type seen so far, and the agreeing third
  // row is still counted (3) without clearing the flag.
  TypeIndex index;
  index.record_array_attr("x", "k", 0, K::Int8);
  index.record_array_attr("x", "k", 1, K::Binary);
  index.record_array_attr("x", "k", 2, K::Int8);
  EXPECT_EQ(index.array_attr_constraint("x", "k", false), TypeConstraint::conflict());
  const MergedType* k = index.array_attr_entry("x", "k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->dtype, DType(K::Int8));
  EXPECT_EQ(k->count, 3u);
}

TEST(TypeIndexTest, CopyIsIndependent) {
  TypeIndex index;
  index.record_array("x", 0, K::Int8, Codec::Zstd);
  // The copy has its own entries: widening the original to Int32 leaves the copy at Int8.
  const TypeIndex copy = index;
  index.record_array("x", 1, K::Int32, Codec::Zstd);
  EXPECT_EQ(copy.array_constraint("x", false), TypeConstraint::fixed(K::Int8));
  EXPECT_EQ(index.array_constraint("x", false), TypeConstraint::fixed(K::Int32));
}

// Forgetting declarations: the entry becomes the fold of the rest in row order, whatever
// order they were added in; the last one drops the entry.
TEST(TypeIndexTest, ForgetLeavesTheRowFoldAndDropsTheLast) {
  struct Case {
    const char* what;
    std::vector<DType> added;  // row i declares added[i]; added from the last row to the first
    std::vector<size_t> forgotten;  // rows
    std::optional<MergedType> left;  // none: no entry
  };
  const auto merged = [](DType d, uint64_t count, bool conflict = false) {
    MergedType m;
    m.dtype = std::move(d);
    m.count = count;
    m.conflict = conflict;
    return m;
  };
  // Traces: "a conflict left" folds rows 0, 1, 3 as Int8, String (conflict, Int8 kept), Bool
  // (conflict), giving Int8, count 3, conflict. "a conflict gone" folds String and TimestampNs,
  // which widen to String with no conflict.
  const Case cases[] = {
      {"one of two equal", {K::Int8, K::Int8}, {0}, merged(K::Int8, 1)},
      {"the wider one", {K::Int8, K::Int16}, {1}, merged(K::Int8, 1)},
      {"the conflicting one", {K::Int8, K::String, K::Int8}, {1}, merged(K::Int8, 2)},
      {"three types stay two", {K::Int8, K::Int16, K::Int32}, {0}, merged(K::Int32, 2)},
      // Row order: UInt16 then Float32 give Float32, then Int8 keeps it (added in the other
      // order they would give Float64).
      {"order of the rows", {K::Int64, K::UInt16, K::Float32, K::Int8}, {0},
       merged(K::Float32, 3)},
      {"a conflict left", {K::Int8, K::String, K::Int16, K::Bool}, {2},
       merged(K::Int8, 3, true)},
      {"a conflict gone", {K::String, K::Int8, K::Int16, K::TimestampNs}, {1, 2},
       merged(K::String, 2)},
      {"every one", {K::Int8, K::String}, {1, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    TypeIndex index;
    // Rows are recorded last to first, so arrival order differs from row order and a fold in
    // arrival order would give other results.
    for (size_t row = c.added.size(); row-- > 0;) {
      index.record_array("x", row, c.added[row], Codec::Zstd);
      // The same declarations go into all three namespaces, so each entry kind is checked against
      // one expected fold.
      index.record_global_attr("k", row, c.added[row]);
      index.record_array_attr("x", "k", row, c.added[row]);
    }
    for (const size_t row : c.forgotten) {
      index.forget_array("x", row, c.added[row], Codec::Zstd);
      index.forget_global_attr("k", row, c.added[row]);
      index.forget_array_attr("x", "k", row, c.added[row]);
    }
    // For arrays the MergedType sits inside the ArrayEntry, so a missing entry is mapped to
    // nullptr before comparing.
    const MergedType* got[3] = {
        index.array_entry("x") == nullptr ? nullptr : &index.array_entry("x")->merged,
        index.global_attr_entry("k"), index.array_attr_entry("x", "k")};
    for (const MergedType* g : got) {
      if (!c.left) {
        EXPECT_EQ(g, nullptr) << c.what;
      } else {
        ASSERT_NE(g, nullptr) << c.what;
        EXPECT_EQ(*g, *c.left) << c.what;
      }
    }
  }
  // Forgetting a name that was never recorded creates no entry.
  TypeIndex index;
  index.forget_array("nope", 0, K::Int8, Codec::Zstd);
  index.forget_array_attr("nope", "k", 0, K::Int8);
  EXPECT_EQ(index.array_entry("nope"), nullptr);
}

// Declarations added after a fold widen the entry in the order they come; refold_all makes
// every entry the row fold again.
TEST(TypeIndexTest, AddedInOrderUntilRefolded) {
  // Arrival order is Int8, UInt16, Float32: Int8 with UInt16 gives Int32, and Int32 with Float32
  // gives Float64. Row order 5, 7, 9 is Int8, Float32, UInt16, which gives Float32, count 3.
  TypeIndex index;
  index.record_global_attr("k", 5, K::Int8);
  index.record_global_attr("k", 9, K::UInt16);
  index.record_global_attr("k", 7, K::Float32);
  EXPECT_EQ(index.global_attr_constraint("k", false), TypeConstraint::fixed(K::Float64));
  index.refold_all();
  EXPECT_EQ(index.global_attr_constraint("k", false), TypeConstraint::fixed(K::Float32));
  EXPECT_EQ(index.global_attr_entry("k")->count, 3u);
}

// The fold without one row, as a conflict is answered for the asker.
TEST(TypeIndexTest, FoldExceptOneRow) {
  // Without row 0 the fold is Int8, Int16, then String, which conflicts and leaves Int16. Without
  // row 1 it is String, Int16, String, which stays String.
  TypeIndex index;
  index.record_global_attr("k", 0, K::String);
  index.record_global_attr("k", 1, K::Int8);
  index.record_global_attr("k", 2, K::Int16);
  index.record_global_attr("k", 3, K::String);
  EXPECT_EQ(index.global_attr_fold_except("k", 0), DType(K::Int16));
  EXPECT_EQ(index.global_attr_fold_except("k", 1), DType(K::String));
  index.forget_global_attr("k", 0, K::String);
  // After row 0 is forgotten, dropping row 3 leaves Int8 and Int16, and dropping row 1 leaves
  // Int16 and String, where the conflict keeps Int16. Row 9 was never recorded, so nothing is left
  // out.
  EXPECT_EQ(index.global_attr_fold_except("k", 3), DType(K::Int16));
  EXPECT_EQ(index.global_attr_fold_except("k", 1), DType(K::Int16));
  EXPECT_EQ(index.global_attr_fold_except("k", 9), DType(K::Int16));
  EXPECT_EQ(index.global_attr_fold_except("j", 0), std::nullopt);
  index.record_array_attr("a", "k", 4, K::Bool);
  // Leaving out the only row gives nullopt, while leaving out an absent row gives the whole fold.
  EXPECT_EQ(index.array_attr_fold_except("a", "k", 4), std::nullopt);
  EXPECT_EQ(index.array_attr_fold_except("a", "k", 0), DType(K::Bool));
}

// An array's codec is the first declaration's; after a forget, the first row's.
TEST(TypeIndexTest, ForgetLeavesTheFirstRowsCodec) {
  // Rows are recorded as 2, 0, 1, so Lz4 comes first by arrival while row 0 (Zstd) comes first by
  // row order.
  TypeIndex index;
  index.record_array("x", 2, K::Int8, Codec::Lz4);
  index.record_array("x", 0, K::Int8, Codec::Zstd);
  index.record_array("x", 1, K::Int8, Codec::Uncompressed);
  EXPECT_EQ(index.array_entry("x")->codec, Codec::Lz4);
  // Forgetting row 1 refolds in row order, so the codec becomes row 0's (Zstd). Forgetting row 0
  // then leaves row 2 (Lz4).
  index.forget_array("x", 1, K::Int8, Codec::Uncompressed);
  EXPECT_EQ(index.array_entry("x")->codec, Codec::Zstd);
  index.forget_array("x", 0, K::Int8, Codec::Zstd);
  EXPECT_EQ(index.array_entry("x")->codec, Codec::Lz4);
  EXPECT_EQ(index.array_entry("x")->merged.count, 1u);
  // A changed codec shows at the next fold only.
  index.record_array("x", 3, K::Int8, Codec::Zstd);
  // Row 2's codec changes to Uncompressed, but the entry keeps Lz4 until refold_all, where row 2
  // is still the first row.
  index.recodec_array("x", 2, Codec::Lz4, Codec::Uncompressed);
  EXPECT_EQ(index.array_entry("x")->codec, Codec::Lz4);
  index.refold_all();
  EXPECT_EQ(index.array_entry("x")->codec, Codec::Uncompressed);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::meta
