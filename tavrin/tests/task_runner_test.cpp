#include "tavrin/task_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {
namespace ZERLO_TEST_FILE {

// A pool of one worker thread taking jobs from a queue, as the store's pool does.
class OneThreadPool {
 public:
  OneThreadPool() : thread_([this] { work(); }) {}
  ~OneThreadPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  TaskRunner runner() {
    return [this](std::function<void()> job) {
      {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(job));
      }
      ready_.notify_one();
    };
  }

 private:
  void work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Keeps the jobs it is given; the test runs them when it likes, or never.
struct ManualRunner {
  std::vector<std::function<void()>> jobs;
  TaskRunner runner() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
};

TEST(ParallelForTest, CallsEveryIndexOnce) {
  OneThreadPool pool;
  struct Case {
    const char* name;
    TaskRunner runner;
    size_t n;
    size_t helpers;
  };
  const Case cases[] = {
      {"no runner", {}, 50, 4},
      {"a pool", pool.runner(), 200, 3},
      {"a runner that refuses", [](std::function<void()>) { throw std::runtime_error("full"); },
       20, 2},
      {"nothing to do", pool.runner(), 0, 4},
      {"one index", pool.runner(), 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::atomic<int>> calls(c.n);
    parallel_for(c.runner, c.n, c.helpers, [&](size_t i) { calls[i].fetch_add(1); });
    for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(calls[i].load(), 1) << "index " << i;
  }
}

TEST(ParallelForTest, RethrowsTheErrorOfACall) {
  OneThreadPool pool;
  for (const TaskRunner& runner : {TaskRunner(), pool.runner()}) {
    std::string caught;
    try {
      parallel_for(runner, 100, 2, [](size_t i) {
        if (i == 7) throw std::runtime_error("index 7 failed");
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "index 7 failed");
  }
}

// A job of a one-thread pool that runs parallel_for on that same pool: its helpers wait in the
// queue behind it, so the caller does every call itself instead of waiting for them.
TEST(ParallelForTest, RunsInsideAJobOfItsOwnPool) {
  OneThreadPool pool;
  const TaskRunner runner = pool.runner();
  std::vector<int> calls(40, 0);
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  runner([&] {
    parallel_for(runner, calls.size(), 4, [&](size_t i) { ++calls[i]; });
    std::lock_guard lock(mu);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(mu);
  done_cv.wait(lock, [&] { return done; });
  EXPECT_EQ(calls, std::vector<int>(40, 1));
}

TEST(OnceJobTest, RunsOnceOnWhicheverThreadComesFirst) {
  ManualRunner manual;
  int runs = 0;
  auto job = std::make_shared<OnceJob>([&] { ++runs; });
  OnceJob::start(job, manual.runner());
  ASSERT_EQ(manual.jobs.size(), 1u);
  EXPECT_FALSE(job->succeeded());
  job->run_or_wait();  // not started by the runner: runs here
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(job->succeeded());
  manual.jobs[0]();  // the runner's turn comes late: nothing left to do
  job->run_or_wait();
  EXPECT_EQ(runs, 1);
}

TEST(OnceJobTest, WaitsForAJobStartedElsewhereAndRethrowsItsError) {
  std::atomic<bool> started = false;
  std::atomic<bool> release = false;
  auto job = std::make_shared<OnceJob>([&] {
    started = true;
    while (!release) std::this_thread::yield();
    throw std::runtime_error("compression failed");
  });
  std::thread runner([job] { job->run_if_unclaimed(); });
  while (!started) std::this_thread::yield();
  release = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string caught;
    try {
      job->run_or_wait();
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "compression failed");
  }
  EXPECT_FALSE(job->succeeded());
  runner.join();
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace tavrin
