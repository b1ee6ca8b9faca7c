#include "zerlo/meta/type_index.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zerlo::meta {
namespace {

using tavrin::DType;
using K = DType::Kind;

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
    for (const auto& d : c.declared) index.record_array("x", d, Codec::Zstd);
    EXPECT_EQ(index.array_constraint("x", c.self_declares), c.expected) << c.what;
    EXPECT_EQ(index.array_constraint("y", c.self_declares), std::nullopt) << c.what;
  }
}

// Unconstrained answers exactly when the declarations counted are the asker's own alone.
TEST(TypeIndexTest, CountDecidesUnconstrained) {
  TypeIndex index;
  index.record_global_attr("k", K::Int8);
  EXPECT_EQ(index.global_attr_constraint("k", true), TypeConstraint::unconstrained());
  EXPECT_EQ(index.global_attr_constraint("k", false), TypeConstraint::fixed(K::Int8));
  index.record_global_attr("k", K::Int8);
  EXPECT_EQ(index.global_attr_constraint("k", true), TypeConstraint::fixed(K::Int8));
}

TEST(TypeIndexTest, ArrayEntryKeepsFirstCodec) {
  TypeIndex index;
  index.record_array("x", K::Int8, Codec::Lz4);
  index.record_array("x", K::Int16, Codec::Uncompressed);
  index.record_array("y", K::Float32, Codec::Uncompressed);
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
  index.record_array("x", K::Int8, Codec::Zstd);
  index.record_global_attr("x", K::String);
  index.record_array_attr("x", "units", K::String);
  index.record_array_attr("x", "scale", K::Float32);
  index.record_array_attr("y", "units", K::Int64);
  index.record_array_attr("x", "scale", K::Float64);

  EXPECT_EQ(index.array_constraint("x", false), TypeConstraint::fixed(K::Int8));
  EXPECT_EQ(index.global_attr_constraint("x", false), TypeConstraint::fixed(K::String));
  EXPECT_EQ(index.array_attr_constraint("x", "units", false), TypeConstraint::fixed(K::String));
  EXPECT_EQ(index.array_attr_constraint("x", "scale", true), TypeConstraint::fixed(K::Float64));
  EXPECT_EQ(index.array_attr_constraint("y", "units", true), TypeConstraint::unconstrained());
  EXPECT_EQ(index.array_attr_constraint("y", "scale", false), std::nullopt);
  EXPECT_EQ(index.array_attr_constraint("z", "units", false), std::nullopt);
  EXPECT_EQ(index.global_attr_constraint("units", false), std::nullopt);

  const MergedType* scale = index.array_attr_entry("x", "scale");
  ASSERT_NE(scale, nullptr);
  EXPECT_EQ(scale->count, 2u);
}

// A conflict stays until the index is rebuilt, even once later declarations agree.
TEST(TypeIndexTest, ConflictIsSticky) {
  TypeIndex index;
  index.record_array_attr("x", "k", K::Int8);
  index.record_array_attr("x", "k", K::Binary);
  index.record_array_attr("x", "k", K::Int8);
  EXPECT_EQ(index.array_attr_constraint("x", "k", false), TypeConstraint::conflict());
  const MergedType* k = index.array_attr_entry("x", "k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->dtype, DType(K::Int8));
  EXPECT_EQ(k->count, 3u);
}

TEST(TypeIndexTest, CopyIsIndependent) {
  TypeIndex index;
  index.record_array("x", K::Int8, Codec::Zstd);
  const TypeIndex copy = index;
  index.record_array("x", K::Int32, Codec::Zstd);
  EXPECT_EQ(copy.array_constraint("x", false), TypeConstraint::fixed(K::Int8));
  EXPECT_EQ(index.array_constraint("x", false), TypeConstraint::fixed(K::Int32));
}

// Forgetting declarations: what remains in one type is settled at once, what remains in
// several is left for a refold, the last one drops the entry.
TEST(TypeIndexTest, ForgetSettlesOneTypeAndDropsTheLast) {
  struct Case {
    const char* what;
    std::vector<DType> added;
    std::vector<DType> forgotten;
    bool settled;
    std::optional<MergedType> left;  // none: no entry
  };
  const auto merged = [](DType d, uint64_t count) {
    MergedType m;
    m.dtype = std::move(d);
    m.count = count;
    return m;
  };
  const Case cases[] = {
      {"one of two equal", {K::Int8, K::Int8}, {K::Int8}, true, merged(K::Int8, 1)},
      {"the wider one", {K::Int8, K::Int16}, {K::Int16}, true, merged(K::Int8, 1)},
      {"the conflicting one", {K::Int8, K::String, K::Int8}, {K::String}, true,
       merged(K::Int8, 2)},
      {"three types stay two", {K::Int8, K::Int16, K::Int32}, {K::Int8}, false, std::nullopt},
      {"every one", {K::Int8, K::String}, {K::String, K::Int8}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    TypeIndex index;
    for (const auto& d : c.added) {
      index.record_array("x", d, Codec::Zstd);
      index.record_global_attr("k", d);
      index.record_array_attr("x", "k", d);
    }
    bool settled[3] = {true, true, true};
    for (const auto& d : c.forgotten) {
      settled[0] = index.forget_array("x", d, Codec::Zstd);
      settled[1] = index.forget_global_attr("k", d);
      settled[2] = index.forget_array_attr("x", "k", d);
    }
    for (bool s : settled) EXPECT_EQ(s, c.settled) << c.what;
    if (!c.settled) continue;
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
  TypeIndex index;
  EXPECT_TRUE(index.forget_array("nope", K::Int8, Codec::Zstd));
  EXPECT_TRUE(index.forget_array_attr("nope", "k", K::Int8));
}

// An array's codec is settled when the remaining declarations share one; set_array replaces
// the entry of a refold.
TEST(TypeIndexTest, ForgetSettlesTheCodecOrAsksForARefold) {
  TypeIndex index;
  index.record_array("x", K::Int8, Codec::Lz4);
  index.record_array("x", K::Int8, Codec::Zstd);
  index.record_array("x", K::Int8, Codec::Zstd);
  EXPECT_TRUE(index.forget_array("x", K::Int8, Codec::Lz4));
  EXPECT_EQ(index.array_entry("x")->codec, Codec::Zstd);
  index.record_array("x", K::Int8, Codec::Uncompressed);
  EXPECT_FALSE(index.forget_array("x", K::Int8, Codec::Zstd));
  MergedType m;
  m.dtype = DType(K::Int8);
  m.count = 2;
  index.set_array("x", ArrayEntry{m, Codec::Uncompressed});
  EXPECT_EQ(index.array_entry("x")->codec, Codec::Uncompressed);
  EXPECT_EQ(index.array_entry("x")->merged.count, 2u);
  index.set_array("y", ArrayEntry{m, Codec::Lz4});
  EXPECT_EQ(index.array_entry("y"), nullptr);
}

}  // namespace
}  // namespace zerlo::meta
