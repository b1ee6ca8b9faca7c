/*
 * Tests OnceCell, which get_or_try_init fills at most once: get returns null until a value is
 * stored, then the same pointer for every caller.
 */
#include "zerlo/sync/once_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zerlo::sync {
namespace {
namespace ZERLO_TEST_FILE {

TEST(OnceCellTest, ConcurrentCallersShareOneInitialisation) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> runs{0};
  // The latch releases all eight threads together, so their calls to get_or_try_init race.
  std::latch start(8);
  std::vector<const int*> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = cell.get_or_try_init([&] { return std::optional<int>(++runs); });
    });
  }
  for (std::thread& t : threads) t.join();
  // Only one initializer ran, and every thread received the pointer to that one stored value.
  EXPECT_EQ(runs, 1);
  for (const int* value : got) EXPECT_EQ(value, cell.get());
  EXPECT_EQ(*cell.get(), 1);
}

TEST(OnceCellTest, NoValueOrAFailureLeavesTheCellEmpty) {
  OnceCell<int> cell;
  // An initializer that returns no value or throws leaves the cell empty, so a later call can try
  // again; the exception still reaches the caller.
  EXPECT_EQ(cell.get_or_try_init([] { return std::optional<int>(); }), nullptr);
  EXPECT_THROW(cell.get_or_try_init([]() -> std::optional<int> { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(*cell.get_or_try_init([] { return std::optional<int>(5); }), 5);
  // A set value is final.
  EXPECT_EQ(*cell.get_or_try_init([] { return std::optional<int>(6); }), 5);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::sync
