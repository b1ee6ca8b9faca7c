#include "zerlo/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zerlo/error.hpp"

namespace zerlo::runtime {
namespace {
namespace ZERLO_TEST_FILE {

// Runs `body` in a forked child (failing after 30 s instead of hanging) and returns its exit
// code.
template <class F>
int exit_code_in_child(F body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PoolTest, SubmitReturnsResultsAndExceptions) {
  Pool pool(2);
  EXPECT_EQ(pool.size(), 2u);
  auto value = pool.submit([] { return 6 * 7; });
  auto text = pool.submit([s = std::string("moved")]() mutable { return std::move(s); });
  auto failure = pool.submit([]() -> int { throw std::invalid_argument("bad chunk"); });
  EXPECT_EQ(value.get(), 42);
  EXPECT_EQ(text.get(), "moved");
  try {
    failure.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad chunk");
  }
}

TEST(PoolTest, RunsAsManyTasksAtOnceAsItHasWorkers) {
  constexpr size_t kWorkers = 4;
  Pool pool(kWorkers);
  std::latch all_started(kWorkers);
  std::vector<std::future<void>> tasks;
  // Each task waits until every other one has started: this finishes only when all four run
  // at the same time.
  for (size_t i = 0; i < kWorkers; ++i) {
    tasks.push_back(pool.submit([&] { all_started.arrive_and_wait(); }));
  }
  for (auto& t : tasks) t.get();
}

TEST(PoolTest, TaskIsDestroyedBeforeItsFutureIsReady) {
  Pool pool(1);
  auto held = std::make_shared<int>(1);
  auto done =
      pool.submit([held, only_movable = std::make_unique<int>(2)] { return *only_movable; });
  EXPECT_EQ(done.get(), 2);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(PoolTest, ZeroWorkersMeansOne) {
  Pool pool(0);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
}

TEST(PoolTest, DestructionRunsEveryQueuedTask) {
  std::atomic<int> ran{0};
  {
    Pool pool(1);
    for (int i = 0; i < 100; ++i) pool.submit([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(SharedPoolTest, IsBuiltOnceWithOneWorkerPerCpu) {
  Pool& first = pool();
  EXPECT_EQ(&first, &pool());
  EXPECT_EQ(first.size(), logical_cpus());
  EXPECT_GE(logical_cpus(), 1u);
  EXPECT_EQ(spawn([] { return 5; }).get(), 5);
}

TEST(SharedPoolTest, ChildAfterForkGetsAWorkingPool) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator is not fork-safe: a worker still freeing its finished task when
  // fork() runs leaves the child's allocator locked.
  GTEST_SKIP() << "fork() with busy threads is not safe under AddressSanitizer";
#endif
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer does not support starting threads in the child of a threaded process.
  GTEST_SKIP() << "threads started after fork() are not supported under ThreadSanitizer";
#endif
  Pool& parent = pool();
  ASSERT_EQ(parent.submit([] { return 1; }).get(), 1);
  const int code = exit_code_in_child([] {
    // The parent's workers do not exist here; a task on them would never run.
    return spawn([] { return 7; }).get() == 7 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(&parent, &pool());
  EXPECT_EQ(spawn([] { return 2; }).get(), 2);
}

TEST(SharedPoolTest, FailedBuildFailsTheCallAndTheNextCallRetries) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer";
#else
  const int code = exit_code_in_child([] {
    // Threads that end hand their stacks to the C library's cache, from which new threads take
    // them without mapping memory; occupy every cached stack first.
    std::latch release(1);
    std::vector<std::thread> holders;
    for (int i = 0; i < 64; ++i) holders.emplace_back([&] { release.wait(); });
    // Then leave no room for another stack, so the pool's first thread cannot start.
    FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) return 10;
    std::fclose(statm);
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    rlimit tight = old;
    tight.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (1u << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0) return 11;
    int result = 0;
    try {
      pool();
      result = 12;
    } catch (const error::Error& e) {
      const std::string expected = "out of memory starting the worker pool of " +
                                   std::to_string(logical_cpus()) +
                                   " threads (a thread could not start)";
      if (e.kind() != error::Error::Kind::Io || e.os_errno() != ENOMEM || e.text() != expected) {
        result = 13;
      }
    }
    setrlimit(RLIMIT_AS, &old);
    release.count_down();
    for (std::thread& t : holders) t.join();
    if (result != 0) return result;
    return spawn([] { return 3; }).get() == 3 ? 0 : 14;
  });
  EXPECT_EQ(code, 0);
#endif
}

TEST(SemaphoreTest, PermitsGoBackWhenDestroyed) {
  Semaphore sem(1);
  {
    Semaphore::Permit p = sem.acquire();
    Semaphore::Permit moved = std::move(p);
    Semaphore::Permit other;
    other = std::move(moved);
  }
  // The single unit is free again; with a leaked unit this would wait forever.
  Semaphore::Permit again = sem.acquire();
}

TEST(SemaphoreTest, BoundsTasksHoldingPermits) {
  constexpr int kPermits = 2;
  Semaphore sem(kPermits);
  Pool workers(4);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(workers.submit([&, permit = sem.acquire()] {
      const int now = running.fetch_add(1) + 1;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      running.fetch_sub(1);
    }));
  }
  for (auto& t : tasks) t.get();
  EXPECT_LE(peak.load(), kPermits);
  EXPECT_GE(peak.load(), 1);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::runtime
