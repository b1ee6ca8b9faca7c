/*
 * Exercises the naming rules that tie an object path ending in ".tv" to its numbered sidecars and
 * its stats object, and discover_sidecars_store, which finds a base object's sidecars in an object
 * store. sidecar_number parses the number between the stem and ".tv" and returns 0 for any path
 * that is not a sidecar of that stem. Discovery lists the store once, keeps matching paths and
 * orders them stably by number. When listing is unsupported it probes sidecars 1, 2, ... with Head
 * until one is absent. Tests use MemoryStore, whose per-operation counters and injected failures
 * show which store calls were made.
 */
#include "tavrin/object_names.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

using testing::error_text;
namespace os = object_store;
using Op = os::MemoryStore::Op;

// Stores a one-byte object at each path; only the names matter to these tests.
std::shared_ptr<os::MemoryStore> store_with(const std::vector<std::string>& paths) {
  auto store = std::make_shared<os::MemoryStore>();
  for (const auto& p : paths) store->put(p, Bytes::copy_of(std::string_view("x")));
  return store;
}

TEST(ObjectNamesTest, SidecarAndStatsPaths) {
  // The sidecar number goes between the stem and ".tv"; the largest uint32_t is printed in full.
  EXPECT_EQ(sidecar_path("A/data.tv", 3), "A/data.3.tv");
  EXPECT_EQ(sidecar_path("A/data.tv", 4294967295u), "A/data.4294967295.tv");
  EXPECT_EQ(stats_path("A/data.tv"), "A/data.stats");
  // Only a final ".tv" is stripped.
  EXPECT_EQ(sidecar_path("A/data", 3), "A/data.3.tv");
  EXPECT_EQ(stats_path("A/data"), "A/data.stats");
  EXPECT_EQ(stats_path("A/data.tv.x"), "A/data.tv.x.stats");
  EXPECT_EQ(object_stem("data.tv"), "data");
}

TEST(ObjectNamesTest, SidecarNumbers) {
  struct Case {
    const char* path;
    uint32_t number;
  };
  // A number of 0 means the path was refused; that is also why a sidecar numbered 0 is refused.
  const Case cases[] = {
      {"A/data.1.tv", 1},
      {"A/data.10.tv", 10},
      {"A/data.007.tv", 7},
      {"A/data.+7.tv", 7},
      {"A/data.4294967295.tv", 4294967295u},
      {"A/data.00000000000000000001.tv", 1},
      // Refused: each is no sidecar of the stem "A/data".
      {"A/data.tv", 0},
      {"A/data.stats", 0},
      {"A/data.0.tv", 0},
      {"A/data.000.tv", 0},
      {"A/data.-1.tv", 0},
      {"A/data.+.tv", 0},
      {"A/data.++1.tv", 0},
      {"A/data.+-1.tv", 0},
      {"A/data..tv", 0},
      {"A/data.x.tv", 0},
      {"A/data.1x.tv", 0},
      {"A/data. 1.tv", 0},
      {"A/data.1.2.tv", 0},
      {"A/data.4294967296.tv", 0},
      {"A/data.99999999999999999999.tv", 0},
      {"A/data2.1.tv", 0},
      {"A/data.1.tv.bak", 0},
      {"A/data.1.TV", 0},
      {"A/data.1.tvx", 0},
      {"A/data.1.tv/x", 0},
      {"A/data.1", 0},
      {"A/dat.1.tv", 0},
      {"B/data.1.tv", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sidecar_number("A/data", c.path), c.number) << c.path;
  }
}

TEST(ObjectNamesTest, DiscoveryKeepsOnlySidecarsInNumberOrder) {
  auto store = store_with({"A/data.tv", "A/data.stats", "A/data.2.tv", "A/data.1.tv", "A/data.0.tv",
                           "A/data.-1.tv", "A/data.x.tv", "A/data.1.2.tv", "A/data.4294967296.tv",
                           "A/data2.1.tv", "A/data.1.tv.bak", "B/data.3.tv"});
  const std::vector<SidecarObject> want = {{1, "A/data.1.tv"}, {2, "A/data.2.tv"}};
  // Refused names, other stems and other directories are dropped, and the rest is ordered by
  // number.
  EXPECT_EQ(discover_sidecars_store(store, "A/data.tv"), want);
  // One listing call, no per-object probes.
  EXPECT_EQ(store->count(Op::List), 1u);
}

TEST(ObjectNamesTest, DiscoveryOrdersByNumberNotByText) {
  auto store = store_with({"A/data.10.tv", "A/data.2.tv", "A/data.1.tv"});
  const std::vector<SidecarObject> want = {
      {1, "A/data.1.tv"}, {2, "A/data.2.tv"}, {10, "A/data.10.tv"}};
  EXPECT_EQ(discover_sidecars_store(store, "A/data.tv"), want);
}

TEST(ObjectNamesTest, EqualNumbersKeepTheListingOrder) {
  // The memory store lists by path: "+7" < "007" < "7".
  auto store = store_with({"A/data.7.tv", "A/data.007.tv", "A/data.+7.tv", "A/data.8.tv"});
  const std::vector<SidecarObject> want = {
      {7, "A/data.+7.tv"}, {7, "A/data.007.tv"}, {7, "A/data.7.tv"}, {8, "A/data.8.tv"}};
  EXPECT_EQ(discover_sidecars_store(store, "A/data.tv"), want);
}

TEST(ObjectNamesTest, BasePathWithoutSlashListsTheWholeStore) {
  auto store = store_with({"data.1.tv", "x/data.2.tv"});
  const std::vector<SidecarObject> want = {{1, "data.1.tv"}};
  // "x/data.2.tv" is dropped because its path does not start with the stem "data".
  EXPECT_EQ(discover_sidecars_store(store, "data.tv"), want);
}

TEST(ObjectNamesTest, DeeperObjectsAreListedButMustMatchTheStem) {
  auto store = store_with({"A/B/data.1.tv", "A/B/data.3.tv", "A/data.1.tv"});
  const std::vector<SidecarObject> want = {{1, "A/B/data.1.tv"}, {3, "A/B/data.3.tv"}};
  // "A/data.1.tv" is dropped because it does not begin with the stem "A/B/data".
  EXPECT_EQ(discover_sidecars_store(store, "A/B/data.tv"), want);
}

TEST(ObjectNamesTest, DiscoveryFailures) {
  auto store = store_with({"A/data.1.tv"});
  // A base path that does not end in ".tv" is refused before the store is touched, as the zero
  // List count below shows.
  EXPECT_EQ(error_text([&] { discover_sidecars_store(store, "A/data"); }),
            "storage error: path must end with .tv");
  EXPECT_EQ(error_text([&] { discover_sidecars_store(store, "tv"); }),
            "storage error: path must end with .tv");
  EXPECT_EQ(store->count(Op::List), 0u);
  // The next List fails with a generic error, which reaches the caller as a storage error with its
  // text kept.
  store->fail_next(Op::List, os::Error::generic("listing refused"));
  EXPECT_EQ(error_text([&] { discover_sidecars_store(store, "A/data.tv"); }),
            "storage error: listing refused");
}

// A store that offers no listing is probed: sidecars 1, 2, ... up to the first absent one.
TEST(ObjectNamesTest, WithoutListingSidecarsAreProbedInOrder) {
  auto store = store_with({"A/data.tv", "A/data.1.tv", "A/data.2.tv", "A/data.4.tv"});
  store->fail_next(Op::List, os::Error(os::Error::Kind::Unsupported, "no listing"));
  const std::vector<SidecarObject> want = {{1, "A/data.1.tv"}, {2, "A/data.2.tv"}};
  EXPECT_EQ(discover_sidecars_store(store, "A/data.tv"), want);
  // Heads for sidecars 1 and 2 succeed and 3 is absent, which ends the probing; sidecar 4 is never
  // looked at.
  EXPECT_EQ(store->count(Op::Head), 3u);
  // A probe that fails otherwise than by absence fails the discovery.
  store->fail_next(Op::List, os::Error(os::Error::Kind::Unsupported, "no listing"));
  // Only an absent sidecar stops probing quietly; any other Head error fails the whole discovery.
  store->fail_next(Op::Head, os::Error::generic("head refused"));
  EXPECT_EQ(error_text([&] { discover_sidecars_store(store, "A/data.tv"); }),
            "storage error: head refused");
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
