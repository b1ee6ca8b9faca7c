// Listings of a local directory when an allocation fails: for every n, the n-th allocation of
// the listing fails; the listing gives std::bad_alloc (for its caller to name) or, where the
// failure was absorbed, the whole listing, and never ends the process. A listing made again
// without failures gives the whole listing.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fail_nth.hpp"
#include "tavrin/bytes.hpp"
#include "tavrin/object_store/local_store.hpp"

namespace zerlo::store {
namespace {
namespace ZERLO_TEST_FILE {

namespace fs = std::filesystem;
namespace os = tavrin::object_store;
using testing::call_failing;

// A directory of its own, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "zerlo-list-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every path a listing reports, in its order: objects, then (for a listing with a delimiter)
// the common prefixes marked with a trailing "/".
using Listing = std::vector<std::string>;

struct ListCase {
  const char* name;
  std::function<Listing(os::LocalStore&)> list;
};

Listing paths_of(const std::vector<os::ObjectMeta>& objects) {
  Listing out;
  for (const os::ObjectMeta& m : objects) out.push_back(m.path + ":" + std::to_string(m.size));
  return out;
}

const ListCase kCases[] = {
    {"list of the whole store", [](os::LocalStore& s) { return paths_of(s.list("")); }},
    {"list under a prefix", [](os::LocalStore& s) { return paths_of(s.list("x")); }},
    {"list with a delimiter",
     [](os::LocalStore& s) {
       os::ListResult r = s.list_with_delimiter("");
       Listing out = paths_of(r.objects);
       for (const std::string& p : r.common_prefixes) out.push_back(p + "/");
       return out;
     }},
};

TEST(LocalStoreMemory, AListingWhoseAllocationFailsGivesBadAllocOrTheWholeListing) {
  TempDir dir;
  os::LocalStore store(dir.path());
  store.put("zerlo.json", tavrin::Bytes(std::vector<uint8_t>(3, 1)));
  store.put("x/data.tv", tavrin::Bytes(std::vector<uint8_t>(5, 2)));
  store.put("x/data.1.tv", tavrin::Bytes(std::vector<uint8_t>(7, 3)));
  store.put("y/data.tv", tavrin::Bytes(std::vector<uint8_t>(11, 4)));
  fs::create_symlink(dir.path() / "x", dir.path() / "link-to-x");
  fs::create_symlink(dir.path() / "zerlo.json", dir.path() / "link-to-meta");

  for (const ListCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const Listing whole = c.list(store);
    ASSERT_FALSE(whole.empty());
    uint64_t failures = 0;
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      Listing got;
      const testing::FailedCall call = call_failing(n, [&] { got = c.list(store); });
      EXPECT_FALSE(call.raised.has_value());
      if (!call.failed) {
        EXPECT_EQ(got, whole);
        break;
      }
      ++failures;
      if (!call.escaped) {
        EXPECT_EQ(got, whole);
      }
      EXPECT_EQ(c.list(store), whole);
    }
    EXPECT_GT(failures, 0u);
  }
}

// The descriptors this process has open.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A scratch file whose making fails for want of memory, at each of its allocations in turn: the
// caller gets std::bad_alloc, and neither a file in the directory nor an open descriptor is left.
TEST(LocalStoreMemory, AScratchFileWhoseAllocationFailsLeavesNoFileAndNoDescriptor) {
  TempDir dir;
  os::LocalStore store(dir.path());
  store.make_scratch_file();  // the name generator's first use, without failures
  const size_t descriptors = open_descriptors();
  uint64_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    std::string made;
    made.reserve(64);  // the name is copied without an allocation
    const testing::FailedCall call = call_failing(n, [&] {
      const os::LocalStore::ScratchFile scratch = store.make_scratch_file();
      made = scratch.name();
    });
    EXPECT_FALSE(call.raised.has_value());
    if (!call.failed) {
      EXPECT_TRUE(made.starts_with(".tavrin-tmp-proof-")) << made;
      break;
    }
    ++failures;
    EXPECT_TRUE(call.escaped);
    EXPECT_EQ(made, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
    EXPECT_EQ(open_descriptors(), descriptors);
  }
  EXPECT_GT(failures, 0u);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store
