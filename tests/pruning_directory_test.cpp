/*
 * Checks IndexDirectory, which looks up a footer's column entries by key, and DirectoryCache,
 * which holds one directory and hands it back only for a matching tag and object size. A key
 * listed twice is expected to resolve to its first entry. Keys that differ only in where a colon
 * splits their parts are expected to stay distinct. A kept directory is expected to be released by
 * clear or by a later keep.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zerlo/pruning/directory.hpp"

namespace zerlo::pruning {
namespace {
namespace ZERLO_TEST_FILE {

ColumnDirEntry entry(ColumnKey key, uint64_t offset) {
  ColumnDirEntry e;
  e.key = std::move(key);
  e.offset = offset;
  // Nonzero length so every entry looks like a real block; only offset is checked.
  e.compressed_len = 1;
  return e;
}

// A footer whose keys come unsorted, one of them twice.
IndexFooter footer() {
  IndexFooter f;
  f.row_count = 4;
  // Array("z") appears at offsets 8 and 13, and find must give 8. Both ArrayAttr keys would read
  // "x:a:b" if their parts were joined.
  f.columns = {entry(ColumnKey::Array("z"), 8),
               entry(ColumnKey::GlobalAttr("a"), 9),
               entry(ColumnKey::ArrayAttr("x", "a:b"), 10),
               entry(ColumnKey::Array("b"), 11),
               entry(ColumnKey::ArrayAttr("x:a", "b"), 12),
               entry(ColumnKey::Array("z"), 13)};
  return f;
}

TEST(IndexDirectoryTest, FindsEachKeysFirstEntry) {
  const IndexDirectory dir(footer(), 100, "t1");
  struct Case {
    ColumnKey key;
    uint64_t offset;  // 0: not found
  };
  const Case cases[] = {
      {ColumnKey::Array("z"), 8},
      {ColumnKey::GlobalAttr("a"), 9},
      {ColumnKey::ArrayAttr("x", "a:b"), 10},
      {ColumnKey::Array("b"), 11},
      {ColumnKey::ArrayAttr("x:a", "b"), 12},
      {ColumnKey::Array("a"), 0},
      {ColumnKey::GlobalAttr("z"), 0},
      {ColumnKey::ArrayAttr("x", "a"), 0},
      {ColumnKey::ArrayAttr("x:a:b", ""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.debug());
    const ColumnDirEntry* e = dir.find(c.key);
    if (c.offset == 0) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->offset, c.offset);
    }
  }
  // The directory keeps the footer it was built from unchanged.
  EXPECT_EQ(dir.footer(), footer());
  EXPECT_EQ(dir.object_size(), 100u);
  EXPECT_EQ(dir.tag(), "t1");
}

TEST(IndexDirectoryTest, AnEmptyDirectoryFindsNothing) {
  const IndexDirectory dir(IndexFooter(), 20, "t");
  EXPECT_EQ(dir.find(ColumnKey::Array("x")), nullptr);
}

TEST(DirectoryCacheTest, GivesTheKeptDirectoryOnlyForItsVersion) {
  DirectoryCache cache;
  EXPECT_EQ(cache.find("t1", 100), nullptr);
  const auto kept = std::make_shared<const IndexDirectory>(footer(), 100, "t1");
  cache.keep(kept);
  EXPECT_EQ(cache.find("t1", 100), kept);
  EXPECT_EQ(cache.find("t2", 100), nullptr);
  // Same tag but a different object size misses, so both fields must match.
  EXPECT_EQ(cache.find("t1", 101), nullptr);
  // An empty tag never matches.
  EXPECT_EQ(cache.find("", 100), nullptr);

  // A later version takes the place of the kept one.
  const auto later = std::make_shared<const IndexDirectory>(footer(), 100, "t2");
  cache.keep(later);
  EXPECT_EQ(cache.find("t1", 100), nullptr);
  EXPECT_EQ(cache.find("t2", 100), later);

  // clear drops the held directory; the use counts below confirm no reference is left in the
  // cache.
  cache.clear();
  EXPECT_EQ(cache.find("t2", 100), nullptr);
  // Given back: only the test's own references remain.
  EXPECT_EQ(later.use_count(), 1);
  EXPECT_EQ(kept.use_count(), 1);
}

// A directory with an empty tag is not kept at all. A use count of 1 shows the cache took no
// reference.
TEST(DirectoryCacheTest, KeepsNothingOfAStoreThatTellsNoVersionsApart) {
  DirectoryCache cache;
  const auto untagged = std::make_shared<const IndexDirectory>(footer(), 100, "");
  cache.keep(untagged);
  EXPECT_EQ(cache.find("", 100), nullptr);
  EXPECT_EQ(untagged.use_count(), 1);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::pruning
