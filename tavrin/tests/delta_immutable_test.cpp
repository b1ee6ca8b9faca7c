/*
 * Tests opening a committed, read-only layer, Delta<DeltaImmutable>, from an object in a
 * MemoryStore. The object ends with a serialized Footer followed by a 12-byte trailer, which holds
 * the footer length as a u64 and four more bytes that must match. Opening makes one size query,
 * reads the trailer, then reads the footer, together with any requested bytes just before it, in a
 * second ranged read. The tests cover the empty base that write_empty_base creates, name lookup
 * and lead bytes, a new identity for each opening, and the error text for damaged objects and
 * failing requests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/delta/immutable.hpp"
#include "tavrin/endian.hpp"
#include "tavrin/error.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "test_support.hpp"

namespace tavrin::delta {
namespace {
namespace ZERLO_TEST_FILE {

using testing::error_text;
namespace os = object_store;
using Op = os::MemoryStore::Op;
using Layer = Delta<DeltaImmutable>;

// A one-dimensional Int32 entry with a single chunk over its whole extent; the extent tells apart
// entries that share a name.
ArrayMeta entry(std::string name, uint32_t extent) {
  ArrayMeta meta;
  meta.name = std::move(name);
  meta.dtype = DType(DType::Kind::Int32);
  meta.layout.shape = {extent};
  meta.layout.dims = {"x"};
  meta.layout.chunk_shape = {extent};
  return meta;
}

class DeltaImmutableTest : public ::testing::Test {
 protected:
  // A new backend over the shared store for each call, so layers opened on one path see every
  // later put.
  std::shared_ptr<const Storage> storage(const std::string& path) {
    return std::make_shared<const ObjectStoreBackend>(path, store_);
  }
  void put(const std::string& path, ByteVec bytes) { store_->put(path, Bytes(std::move(bytes))); }
  Layer open(const std::string& path) { return Layer::open(storage(path), path, nullptr); }

  std::shared_ptr<os::MemoryStore> store_ = std::make_shared<os::MemoryStore>();
};

// The empty base is only a default Footer: 96 footer bytes and a 12-byte trailer, 108 in all. The
// u64 at offset 96 is the footer length, 96.
TEST_F(DeltaImmutableTest, EmptyBaseIsTheEmptyFooterAlone) {
  write_empty_base(*storage("A/data.tv"));
  const Bytes object = store_->get("A/data.tv");
  EXPECT_EQ(object.size(), 108u);
  EXPECT_EQ(object, Bytes(Footer().serialize()));
  EXPECT_EQ(load_le<uint64_t>(object.data() + 96), 96u);

  // Reset so that the open below is counted without the write.
  store_->reset_counts();
  const Layer base = open("A/data.tv");
  EXPECT_EQ(base.footer().version, 5u);
  EXPECT_TRUE(base.footer().blocks.empty());
  EXPECT_TRUE(base.footer().arrays.empty());
  EXPECT_TRUE(base.footer().attr_keys.empty());
  EXPECT_TRUE(base.footer().attr_values.empty());
  EXPECT_EQ(base.footer().sequence, 0u);
  EXPECT_EQ(base.footer().base_path, "");
  EXPECT_EQ(base.path(), "A/data.tv");
  EXPECT_EQ(base.find("x"), nullptr);
  // One size query and two ranged reads.
  EXPECT_EQ(store_->count(Op::Head), 1u);
  EXPECT_EQ(store_->count(Op::GetRange), 2u);
  // Nothing else was asked of the store.
  EXPECT_EQ(store_->total_count(), 3u);
}

// Created only where no object is: a copy of the put that reaches the store late never
// replaces a base written since.
TEST_F(DeltaImmutableTest, EmptyBaseNeverReplacesAnObject) {
  put("A/data.tv", ByteVec(500, 7));
  try {
    // The object already exists, so this call must throw AlreadyExists rather than overwrite it.
    write_empty_base(*storage("A/data.tv"));
    ADD_FAILURE() << "the empty base replaced an object";
  } catch (const object_store::Error& e) {
    EXPECT_EQ(e.kind(), object_store::Error::Kind::AlreadyExists);
  }
  // The 500 bytes put first are still there.
  EXPECT_EQ(store_->get("A/data.tv"), Bytes(ByteVec(500, 7)));
}

TEST_F(DeltaImmutableTest, FooterAfterBlocksAndNameIndex) {
  Footer footer;
  footer.blocks = {BlockMeta{0, 0, 5, 5, std::nullopt}};
  footer.arrays = {entry("a", 1), entry("b", 2), entry("a", 3)};
  footer.sequence = 4;
  footer.base_path = "A/data.tv";
  // Five bytes that block 0 (offset 0, stored 5, raw 5) describes; the footer follows them.
  ByteVec object(5, 0xEE);  // the block's bytes
  const ByteVec tail = footer.serialize();
  object.insert(object.end(), tail.begin(), tail.end());
  put("A/data.4.tv", object);

  const Layer layer = open("A/data.4.tv");
  EXPECT_EQ(layer.footer().blocks, footer.blocks);
  EXPECT_EQ(layer.footer().sequence, 4u);
  EXPECT_EQ(layer.footer().base_path, "A/data.tv");
  // A name listed twice: the later entry is the layer's.
  ASSERT_NE(layer.find("a"), nullptr);
  EXPECT_EQ(layer.find("a")->layout.shape, std::vector<uint32_t>{3});
  // find returns a pointer into footer().arrays, at the last entry with that name.
  EXPECT_EQ(layer.find("a"), &layer.footer().arrays[2]);
  EXPECT_EQ(layer.find("b"), &layer.footer().arrays[1]);
  EXPECT_EQ(layer.find("c"), nullptr);
}

// The bytes just before the footer come with it, in the same ranged read; an object holding
// fewer gives fewer.
TEST_F(DeltaImmutableTest, BytesBeforeTheFooterAreReadWithIt) {
  Footer footer;
  footer.sequence = 2;
  ByteVec object = {1, 2, 3, 4, 5, 6};
  const ByteVec tail = footer.serialize();
  object.insert(object.end(), tail.begin(), tail.end());
  put("A/data.2.tv", object);
  store_->reset_counts();
  ByteVec lead;
  // The 4 and &lead arguments ask for up to 4 bytes before the footer; they come within the footer
  // read, and the count stays at one Head and two GetRange.
  const Layer layer = Layer::open(storage("A/data.2.tv"), "A/data.2.tv", nullptr, 4, &lead);
  EXPECT_EQ(lead, (ByteVec{3, 4, 5, 6}));
  EXPECT_EQ(layer.footer().sequence, 2u);
  EXPECT_EQ(store_->count(Op::Head), 1u);
  EXPECT_EQ(store_->count(Op::GetRange), 2u);
  EXPECT_EQ(store_->total_count(), 3u);

  Layer::open(storage("A/data.2.tv"), "A/data.2.tv", nullptr, 16, &lead);
  // Only 6 bytes come before the footer, so asking for 16 gives those 6.
  EXPECT_EQ(lead, (ByteVec{1, 2, 3, 4, 5, 6}));
  write_empty_base(*storage("A/data.tv"));
  Layer::open(storage("A/data.tv"), "A/data.tv", nullptr, 16, &lead);
  // The empty base has nothing before its footer.
  EXPECT_TRUE(lead.empty());
}

TEST_F(DeltaImmutableTest, EveryOpeningIsANewObjectIdentity) {
  write_empty_base(*storage("A/data.tv"));
  const Layer first = open("A/data.tv");
  const Layer second = open("A/data.tv");
  // Two openings of one path differ, so cache entries from one are never served to the other.
  EXPECT_FALSE(first.identity() == second.identity());
  EXPECT_EQ(first.identity().path(), second.identity().path());
}

TEST_F(DeltaImmutableTest, DamagedObjects) {
  ByteVec good = Footer().serialize();
  // Twelve zero bytes are long enough for a trailer, so the magic check is what fails.
  ByteVec wrong_magic(12, 0);
  ByteVec too_long = good;
  // A length of 97 with only 96 bytes before the trailer.
  store_le<uint64_t>(too_long.data() + 96, 97);
  ByteVec version4 = [] {
    Footer f;
    f.version = 4;
    return f.serialize();
  }();
  struct Case {
    const char* what;
    ByteVec bytes;
    std::string text;
  };
  // Under 12 bytes there is no trailer to read, whether the object is empty or 11 bytes long.
  const Case cases[] = {
      {"empty", {}, "invalid footer: file too short for trailer"},
      {"11 bytes", ByteVec(good.end() - 11, good.end()),
       "invalid footer: file too short for trailer"},
      {"wrong magic", wrong_magic, "invalid footer: invalid magic bytes"},
      {"footer longer than the object", too_long,
       "invalid footer: footer_size exceeds available data"},
      {"version 4", version4, "invalid footer: unsupported footer version 4, expected 5"},
  };
  for (const Case& c : cases) {
    // Each put replaces the object under the same path before the next opening.
    put("A/data.tv", c.bytes);
    EXPECT_EQ(error_text([&] { open("A/data.tv"); }), c.text) << c.what;
  }
}

TEST_F(DeltaImmutableTest, StorageErrorsPassThrough) {
  // No object: the size query's not found comes through unchanged.
  EXPECT_EQ(error_text([&] { open("A/data.tv"); }), "storage error: object not found: A/data.tv");
  write_empty_base(*storage("A/data.tv"));
  store_->fail_next(Op::Head, os::Error::generic("size query failed"));
  EXPECT_EQ(error_text([&] { open("A/data.tv"); }), "storage error: size query failed");
  // The first GetRange is the trailer read.
  store_->fail_next(Op::GetRange, os::Error::generic("trailer read failed"));
  EXPECT_EQ(error_text([&] { open("A/data.tv"); }), "storage error: trailer read failed");
  int reads = 0;
  // Fails only the second GetRange, the footer read, after the size query and the trailer have
  // succeeded.
  store_->set_fault_hook([&](Op op, const std::string&) {
    if (op == Op::GetRange && ++reads == 2) throw os::Error::generic("footer read failed");
  });
  EXPECT_EQ(error_text([&] { open("A/data.tv"); }), "storage error: footer read failed");
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin::delta
