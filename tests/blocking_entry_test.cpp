/*
 * Tests block_on, which runs its operation on the calling thread and returns its result. It
 * refuses with NestedBlockingCall when called inside another block_on or on a runtime pool worker.
 * After a refusal or a thrown error, the thread can enter block_on again.
 */
#include "zerlo/sync/blocking_entry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "zerlo/runtime.hpp"

namespace zerlo::sync {
namespace {
namespace ZERLO_TEST_FILE {

const std::string kRefusal =
    "Cannot start a runtime from within a runtime. This happens because a function (like "
    "`block_on`) attempted to block the current thread while the thread is being used to drive "
    "asynchronous tasks.";

// Returns the message of the NestedBlockingCall that f throws, or "<no refusal>" when f returns
// normally; any other exception passes through.
std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const NestedBlockingCall& e) {
    return e.what();
  }
  return "<no refusal>";
}

TEST(BlockingEntryTest, RunsTheOperationOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  EXPECT_EQ(block_on([&] { return std::this_thread::get_id(); }), caller);
  EXPECT_EQ(block_on([] { return 7; }), 7);
}

TEST(BlockingEntryTest, RefusesANestedEntryBeforeItRuns) {
  bool inner_ran = false;
  const std::string refusal = refusal_of([&] {
    // The inner block_on throws before its operation runs, so inner_ran stays false, and the outer
    // call lets the refusal through.
    block_on([&] { return block_on([&] { return inner_ran = true; }); });
  });
  EXPECT_EQ(refusal, kRefusal);
  EXPECT_FALSE(inner_ran);
  // The refusal left the thread outside any entry.
  EXPECT_EQ(block_on([] { return 1; }), 1);
}

TEST(BlockingEntryTest, RefusesAPoolWorker) {
  bool ran = false;
  std::future<std::string> refusal =
      runtime::spawn([&] { return refusal_of([&] { block_on([&] { return ran = true; }); }); });
  EXPECT_EQ(refusal.get(), kRefusal);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(runtime::on_worker_thread());
}

TEST(BlockingEntryTest, AnOperationsErrorPassesAndLeavesTheThreadOutside) {
  EXPECT_THROW(block_on([]() -> int { throw std::runtime_error("failed"); }), std::runtime_error);
  EXPECT_EQ(block_on([] { return 2; }), 2);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::sync
