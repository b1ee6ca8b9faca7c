/*
 * Tests that StoreGate lets shared passages overlap, and that an exclusive passage waits for a
 * held shared one while holding back shared entries that arrive after it. The second test orders a
 * held entry, a flush thread and a later reader with sleeps, and reads `step` to see which ran
 * when.
 */
#include "zerlo/sync/store_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zerlo::sync {
namespace {
namespace ZERLO_TEST_FILE {

using namespace std::chrono_literals;

TEST(StoreGateTest, SharedPassagesRunTogether) {
  StoreGate gate;
  auto first = gate.enter_shared();
  std::atomic<bool> second{false};
  std::thread([&] {
    auto entry = gate.enter_shared();
    second = true;
  }).join();
  EXPECT_TRUE(second);
}

// A flush waits for the operations in progress, and operations arriving after it wait for
// the flush.
TEST(StoreGateTest, ExclusivePassageWaitsForAndHoldsBackSharedOnes) {
  StoreGate gate;
  // The held entry sits in a unique_ptr so it can be released at a chosen moment with reset, which
  // lets the waiting flush proceed.
  auto define = std::make_unique<std::shared_lock<FairRwLock>>(gate.enter_shared());
  std::atomic<int> step{0};
  std::thread flush([&] {
    auto entry = gate.enter_exclusive();
    step = 1;
    std::this_thread::sleep_for(20ms);
    step = 2;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(step, 0);
  std::atomic<int> seen_by_later{-1};
  std::thread later([&] {
    auto entry = gate.enter_shared();
    seen_by_later = step.load();
  });
  std::this_thread::sleep_for(20ms);
  // The later reader is still blocked even though only shared holders are active, because the
  // queued flush comes first.
  EXPECT_EQ(seen_by_later, -1);
  define.reset();
  flush.join();
  later.join();
  // The value 2 shows the later reader entered only after the flush finished.
  EXPECT_EQ(seen_by_later, 2);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::sync
