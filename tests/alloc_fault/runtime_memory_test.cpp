// The worker pool when allocations fail: for every n, a submission with its n-th allocation
// failing, or every allocation from the n-th on, either queues the task, whose future then gives
// its result, or raises std::bad_alloc with nothing queued; never ends the process.

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <new>
#include <string>

#include "fail_nth.hpp"
#include "zerlo/runtime.hpp"

namespace zerlo::runtime {
namespace {
namespace ZERLO_TEST_FILE {

using testing::FailNth;

class RuntimeMemoryTest : public ::testing::TestWithParam<bool> {};

TEST_P(RuntimeMemoryTest, EveryFailedAllocationOfASubmissionIsBadAllocOrAQueuedTask) {
  Pool pool(2);
  uint64_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    std::string captured(64, 'c');  // a capture that allocates when copied
    std::future<size_t> result;
    bool raised = false;
    bool failed = false;
    {
      FailNth fail(n, GetParam());
      try {
        result = pool.submit([captured] { return captured.size(); });
      } catch (const std::bad_alloc&) {
        raised = true;
      }
      failed = FailNth::failed();
    }
    if (raised) {
      ++failures;
      EXPECT_FALSE(result.valid());
    } else {
      ASSERT_TRUE(result.valid());
      EXPECT_EQ(result.get(), 64u);
    }
    if (!failed) break;
  }
  EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, RuntimeMemoryTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "FromTheNth" : "OnlyTheNth");
                         });

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::runtime
