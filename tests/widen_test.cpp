/*
 * Tests widen_dtype, which gives the narrowest type holding both of its inputs or nullopt when
 * none does, and MergedType, which folds declarations through it one at a time. Mixing signed and
 * unsigned kinds gives the signed kind one size above the unsigned, capped at Int64. Float32
 * absorbs integers of up to 16 bits, and wider ones need Float64. TimestampNs and String widen to
 * String, while Bool and Binary pair only with themselves. Lists widen element by element at equal
 * depth, and fixed-size lists widen only when element and size match.
 */
#include "zerlo/meta/widen.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zerlo/meta/merged_type.hpp"

namespace zerlo::meta {
namespace {
namespace ZERLO_TEST_FILE {

using tavrin::DType;
using K = DType::Kind;

// The numeric table, rows and columns in the order Int8..Int64, UInt8..UInt64, Float32,
// Float64.
TEST(WidenDtypeTest, NumericTable) {
  // The kinds array gives the row and column order of the table, and the table is symmetric, so
  // argument order never changes a numeric result.
  const K kinds[] = {K::Int8,   K::Int16,  K::Int32,  K::Int64,   K::UInt8,
                     K::UInt16, K::UInt32, K::UInt64, K::Float32, K::Float64};
  const K I8 = K::Int8, I16 = K::Int16, I32 = K::Int32, I64 = K::Int64, U8 = K::UInt8,
          U16 = K::UInt16, U32 = K::UInt32, U64 = K::UInt64, F32 = K::Float32, F64 = K::Float64;
  // For example, Int8 with UInt16 gives Int32, since a signed kind must be wider than 16 bits to
  // hold UInt16. Int64 with UInt64 stays Int64, as nothing signed is wider.
  const K table[10][10] = {
      {I8, I16, I32, I64, I16, I32, I64, I64, F32, F64},
      {I16, I16, I32, I64, I16, I32, I64, I64, F32, F64},
      {I32, I32, I32, I64, I32, I32, I64, I64, F64, F64},
      {I64, I64, I64, I64, I64, I64, I64, I64, F64, F64},
      {I16, I16, I32, I64, U8, U16, U32, U64, F32, F64},
      {I32, I32, I32, I64, U16, U16, U32, U64, F32, F64},
      {I64, I64, I64, I64, U32, U32, U32, U64, F64, F64},
      {I64, I64, I64, I64, U64, U64, U64, U64, F64, F64},
      {F32, F32, F64, F64, F32, F32, F64, F64, F32, F64},
      {F64, F64, F64, F64, F64, F64, F64, F64, F64, F64},
  };
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 10; ++c) {
      auto w = widen_dtype(kinds[r], kinds[c]);
      // Every numeric pair must widen; asserting here stops before the dereference below.
      ASSERT_TRUE(w.has_value()) << r << "," << c;
      EXPECT_EQ(*w, DType(table[r][c]))
          << kind_name(kinds[r]) << " with " << kind_name(kinds[c]) << " gave " << w->debug();
    }
  }
}

TEST(WidenDtypeTest, Pairs) {
  struct Case {
    DType a;
    DType b;
    std::optional<DType> result;
  };
  const DType fsl_i8_3 = DType::fixed_size_list(K::Int8, 3);
  // Several pairs appear in both orders (Bool with Int8, TimestampNs with String or Int64, list
  // with scalar) to check that failure and success do not depend on order.
  const Case cases[] = {
      {K::UInt64, K::Int8, DType(K::Int64)},
      {K::UInt32, K::Int32, DType(K::Int64)},
      {K::UInt8, K::Int8, DType(K::Int16)},
      {K::Int16, K::UInt8, DType(K::Int16)},
      {K::UInt16, K::Int16, DType(K::Int32)},
      {K::Float32, K::Int16, DType(K::Float32)},
      {K::Float32, K::UInt16, DType(K::Float32)},
      {K::Float32, K::Int32, DType(K::Float64)},
      {K::Float32, K::UInt32, DType(K::Float64)},
      {K::Float32, K::Float64, DType(K::Float64)},
      {K::Bool, K::Bool, DType(K::Bool)},
      {K::Bool, K::Int8, std::nullopt},
      {K::Int8, K::Bool, std::nullopt},
      {K::Binary, K::String, std::nullopt},
      {K::Binary, K::Binary, DType(K::Binary)},
      {K::String, K::String, DType(K::String)},
      {K::TimestampNs, K::String, DType(K::String)},
      {K::String, K::TimestampNs, DType(K::String)},
      {K::TimestampNs, K::TimestampNs, DType(K::TimestampNs)},
      {K::TimestampNs, K::Int64, std::nullopt},
      {K::Int64, K::TimestampNs, std::nullopt},
      {K::Float64, K::String, std::nullopt},
      {DType::list(K::Int8), DType::list(K::UInt8), DType::list(K::Int16)},
      {DType::list(DType::list(K::Int8)), DType::list(DType::list(K::Int16)),
       DType::list(DType::list(K::Int16))},
      {DType::list(K::TimestampNs), DType::list(K::String), DType::list(K::String)},
      {DType::list(K::Int8), DType::list(K::String), std::nullopt},
      {DType::list(K::Int8), K::Int8, std::nullopt},
      {K::Int8, DType::list(K::Int8), std::nullopt},
      {DType::list(DType::list(K::Int8)), DType::list(K::Int8), std::nullopt},
      {fsl_i8_3, fsl_i8_3, fsl_i8_3},
      {fsl_i8_3, DType::fixed_size_list(K::Int8, 4), std::nullopt},
      {fsl_i8_3, DType::fixed_size_list(K::Int16, 3), std::nullopt},
      {fsl_i8_3, DType::list(K::Int8), std::nullopt},
      {DType::list(fsl_i8_3), DType::list(fsl_i8_3), DType::list(fsl_i8_3)},
      {DType::list(fsl_i8_3), DType::list(DType::fixed_size_list(K::Int8, 2)), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto w = widen_dtype(c.a, c.b);
    ASSERT_EQ(w.has_value(), c.result.has_value()) << c.a.debug() << " with " << c.b.debug();
    if (w) {
      EXPECT_EQ(*w, *c.result) << c.a.debug() << " with " << c.b.debug();
    }
  }
}

// Both sides nest 200,000 lists around Int8 and UInt8, so widening and comparing such deep chains
// must complete, giving the same depth around Int16. Wrapping b once more makes the depths differ,
// so there is no result.
TEST(WidenDtypeTest, DeepListChains) {
  DType a(K::Int8);
  DType b(K::UInt8);
  DType expected(K::Int16);
  for (int i = 0; i < 200'000; ++i) {
    a = DType::list(std::move(a));
    b = DType::list(std::move(b));
    expected = DType::list(std::move(expected));
  }
  auto w = widen_dtype(a, b);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(*w == expected);
  EXPECT_FALSE(widen_dtype(a, DType::list(std::move(b))).has_value());
}

// The merged type depends on the order of declarations: widening is not associative, and
// after a conflict the type seen so far stays.
TEST(MergedTypeTest, AddInOrder) {
  struct Case {
    std::vector<DType> added;
    DType dtype;
    bool conflict;
  };
  // Int8, String, Int16 conflicts at String, keeps Int8, then widens to Int16 with the flag still
  // set. Int8, UInt16, Float32 gives Int32 then Float64, but UInt16, Float32, Int8 stays Float32,
  // so the order changes the result.
  const Case cases[] = {
      {{K::Int8, K::String, K::Int16}, K::Int16, true},
      {{K::String, K::Int8, K::Int16}, K::String, true},
      {{K::Int8, K::UInt16, K::Float32}, K::Float64, false},
      {{K::UInt16, K::Float32, K::Int8}, K::Float32, false},
      {{K::TimestampNs}, K::TimestampNs, false},
      {{K::TimestampNs, K::String, K::TimestampNs}, K::String, false},
      {{DType::list(K::Int8), DType::list(K::UInt8)}, DType::list(K::Int16), false},
  };
  for (const auto& c : cases) {
    MergedType m;
    for (const auto& d : c.added) m.add(d);
    ASSERT_TRUE(m.dtype.has_value());
    EXPECT_EQ(*m.dtype, c.dtype) << m.dtype->debug();
    // The count includes every declaration, also those that conflicted.
    EXPECT_EQ(m.count, c.added.size());
    EXPECT_EQ(m.conflict, c.conflict);
  }
}

// A default MergedType has no type at all, which differs from any real kind.
TEST(MergedTypeTest, EmptyHasNoType) {
  const MergedType m;
  EXPECT_FALSE(m.dtype.has_value());
  EXPECT_EQ(m.count, 0u);
  EXPECT_FALSE(m.conflict);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::meta
