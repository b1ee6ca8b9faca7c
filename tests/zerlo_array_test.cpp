#include "zerlo/array/zerlo_array.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stderr_capture.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/array/array_file.hpp"
#include "zerlo/error.hpp"

namespace zerlo::array {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using Op = os::MemoryStore::Op;
using namespace std::chrono_literals;

std::shared_ptr<tavrin::delta::DeltaCache> small_cache() {
  return std::make_shared<tavrin::delta::DeltaCache>(1 << 20, 0);
}

std::vector<uint64_t> counts(const os::MemoryStore& store) {
  std::vector<uint64_t> out;
  for (size_t op = 0; op < os::MemoryStore::kOpCount; ++op) {
    out.push_back(store.count(static_cast<Op>(op)));
  }
  return out;
}

// Holds the store's requests of one kind at the gate until opened; tells when one waits.
class RequestGate {
 public:
  explicit RequestGate(os::MemoryStore& store, Op held) {
    store.set_fault_hook([this, held](Op op, const std::string&) {
      if (op != held) return;
      std::unique_lock<std::mutex> lock(mu_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    });
  }
  void wait_for_request() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(ZerloArrayTest, ConcurrentFirstCallsMakeOneFile) {
  // What one caller's creation costs, on a store of its own.
  auto alone = std::make_shared<os::MemoryStore>();
  ZerloArray(alone, "t", Codec::Zstd, small_cache()).get();

  auto store = std::make_shared<os::MemoryStore>();
  ZerloArray handle(store, "t", Codec::Zstd, small_cache());
  std::latch start(8);
  std::vector<FileHandle> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = handle.get();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const FileHandle& file : got) EXPECT_EQ(file, got[0]);
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(store->count(Op::Put), 1u);
  EXPECT_EQ(counts(*store), counts(*alone));
  EXPECT_EQ(handle.opened(), got[0]);

  // Once open, the file costs no request.
  store->reset_counts();
  EXPECT_EQ(handle.get(), got[0]);
  EXPECT_EQ(handle.get_existing(), got[0]);
  EXPECT_EQ(store->total_count(), 0u);
}

TEST(ZerloArrayTest, GetExistingNeverCreates) {
  auto store = std::make_shared<os::MemoryStore>();
  ZerloArray handle(store, "t", Codec::Zstd, small_cache());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(handle.get_existing(), nullptr);
  // Each call probes afresh; nothing is written.
  EXPECT_EQ(store->count(Op::Head), 2u);
  EXPECT_EQ(store->total_count(), 2u);
  EXPECT_EQ(handle.opened(), nullptr);
  FileHandle created = handle.get();
  EXPECT_EQ(handle.get_existing(), created);

  // A second handle on the same stored file opens it read-only, once, and shares it.
  ZerloArray other(store, "t", Codec::Zstd, small_cache());
  FileHandle opened = other.get_existing();
  ASSERT_NE(opened, nullptr);
  EXPECT_NE(opened, created);
  EXPECT_EQ(other.get(), opened);
}

// A probe that finds nothing while another caller creates the file would answer "absent"
// for a file about to exist: get_existing waits for the opening in progress instead.
TEST(ZerloArrayTest, GetExistingWaitsForAnOpeningInProgress) {
  auto store = std::make_shared<os::MemoryStore>();
  ZerloArray handle(store, "t", Codec::Zstd, small_cache());
  RequestGate gate(*store, Op::Head);
  FileHandle from_get;
  std::thread creator([&] { from_get = handle.get(); });
  gate.wait_for_request();
  std::atomic<bool> done{false};
  FileHandle from_existing;
  std::thread reader([&] {
    from_existing = handle.get_existing();
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done);
  gate.open();
  creator.join();
  reader.join();
  ASSERT_NE(from_get, nullptr);
  EXPECT_EQ(from_existing, from_get);
  // The waiting caller sent no request of its own.
  auto alone = std::make_shared<os::MemoryStore>();
  ZerloArray(alone, "t", Codec::Zstd, small_cache()).get();
  EXPECT_EQ(counts(*store), counts(*alone));
}

TEST(ZerloArrayTest, AFailedOpeningIsRetriedByTheNextCaller) {
  auto store = std::make_shared<os::MemoryStore>();
  ZerloArray handle(store, "t", Codec::Zstd, small_cache());
  store->fail_next(Op::Head, os::Error::generic("unreachable"));
  EXPECT_THROW(handle.get_existing(), error::Error);
  store->fail_next(Op::Head, os::Error::generic("unreachable"));
  EXPECT_THROW(handle.get(), error::Error);
  EXPECT_EQ(handle.opened(), nullptr);
  EXPECT_NE(handle.get(), nullptr);
}

// A caller that passes over a name on some failures of the probe of its base (a directory the
// system refuses) is answered as for a missing base on those alone, and nothing is remembered:
// the next opening probes again.
TEST(ZerloArrayTest, GetExistingPassesOverOnlyTheProbeFailuresItIsToldTo) {
  auto store = std::make_shared<os::MemoryStore>();
  ZerloArray(store, "t", Codec::Zstd, small_cache()).get();
  ZerloArray handle(store, "t", Codec::Zstd, small_cache());
  const PassesOver denied = [](const os::Error& e) { return e.kind() == os::Error::Kind::Denied; };
  store->fail_next(Op::Head, os::Error(os::Error::Kind::Denied, "t: Permission denied"));
  EXPECT_EQ(handle.get_existing(denied), nullptr);
  EXPECT_EQ(handle.opened(), nullptr);
  store->fail_next(Op::Head, os::Error::generic("unreachable"));
  try {
    handle.get_existing(denied);
    ADD_FAILURE() << "an opening whose probe failed otherwise answered";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Error::Kind::ObjectStore);
    EXPECT_STREQ(e.what(), "object store error: unreachable");
  }
  store->fail_next(Op::Head, os::Error(os::Error::Kind::Denied, "t: Permission denied"));
  EXPECT_THROW(handle.get_existing(), error::Error);
  EXPECT_EQ(handle.opened(), nullptr);
  const FileHandle opened = handle.get_existing(denied);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(handle.opened(), opened);
}

// The empty base is created only where none is: when its put is refused because another
// writer's base came after the probe, or fails with its answer lost after it was stored, the
// base there is opened as it is, never written over.
TEST(ZerloArrayTest, ACreationThatFindsABaseAfterItsPutOpensIt) {
  for (const bool theirs : {true, false}) {
    SCOPED_TRACE(theirs ? "another writer's base" : "its own base, the answer lost");
    auto store = std::make_shared<os::MemoryStore>(true);
    bool hit = false;
    const auto hook = [&](Op op, const std::string& path) {
      if (op != Op::Put || path != "t/data.tv" || hit) return;
      hit = true;
      if (!theirs) throw os::Error::generic("connection reset");
      tavrin::ArrayFile other = create_array_file("t/data.tv", store, Codec::Zstd, small_cache(),
                                                  std::nullopt);
      other.define_array<int32_t>("their", {"x"}, {2}, std::nullopt, std::nullopt);
      other.flush();
    };
    theirs ? store->set_fault_hook(hook) : store->set_answer_hook(hook);
    ZerloArray handle(store, "t", Codec::Zstd, small_cache());
    const FileHandle file = handle.get();
    store->set_fault_hook({});
    store->set_answer_hook({});
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(hit);
    std::vector<std::string> names;
    for (const tavrin::MergedArrayMeta& m : file->read()->list_arrays()) names.push_back(m.name);
    EXPECT_EQ(names, theirs ? std::vector<std::string>{"their"} : std::vector<std::string>{});
    EXPECT_EQ(store->get("t/data.tv").size(), 108u);
  }
}

TEST(ZerloArrayTest, LogsEachOpeningAndCreation) {
  const std::string out = testing::stderr_of(
      [] {
        auto store = std::make_shared<os::MemoryStore>();
        ZerloArray(store, "missing", Codec::Zstd, small_cache()).get_existing();
        ZerloArray first(store, "t", Codec::Lz4, small_cache());
        first.get();
        first.get();
        ZerloArray(store, "t", Codec::Uncompressed, small_cache()).get();
        ZerloArray(store, "t", Codec::Zstd, small_cache()).get_existing();
      },
      "zerlo::array=debug");
  EXPECT_EQ(testing::without_timestamps(out),
            "DEBUG zerlo::array: creating new array file array=\"t\" codec=Lz4\n"
            "DEBUG zerlo::array: opening existing array file array=\"t\" codec=Uncompressed\n"
            "DEBUG zerlo::array: opening existing array file (read-only) array=\"t\" "
            "codec=Zstd\n");
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::array
