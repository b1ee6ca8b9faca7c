#include "zerlo/sync/fair_rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace zerlo::sync {
namespace {
namespace ZERLO_TEST_FILE {

using namespace std::chrono_literals;

// The order in which threads got the lock, one letter each.
class Journal {
 public:
  void note(char c) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += c;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Spins until `pred` holds; a thread that reached a lock call is then known to wait in it
// only through the lock's own state, which the caller checks through `pred`.
template <class Pred>
void wait_until(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(1ms);
}

TEST(FairRwLockTest, ReadersShareAndAWriterExcludesEveryone) {
  FairRwLock lock;
  std::shared_lock<FairRwLock> a(lock);
  std::atomic<bool> second_reader{false};
  std::thread([&] {
    std::shared_lock<FairRwLock> b(lock);
    second_reader = true;
  }).join();
  EXPECT_TRUE(second_reader);

  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    std::unique_lock<FairRwLock> w(lock);
    writer_in = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writer_in);
  a.unlock();
  writer.join();
  EXPECT_TRUE(writer_in);
}

// A writer queued behind a reader is served before the readers that arrive after it, and
// the readers queued behind the writer then enter together.
TEST(FairRwLockTest, QueuedWriterIsNotOvertakenByLaterReaders) {
  FairRwLock lock;
  Journal journal;
  auto first = std::make_unique<std::shared_lock<FairRwLock>>(lock);
  std::atomic<int> arrived{0};

  std::thread writer([&] {
    ++arrived;
    std::unique_lock<FairRwLock> w(lock);
    journal.note('W');
    std::this_thread::sleep_for(10ms);
    journal.note('w');
  });
  wait_until([&] { return arrived == 1; });
  std::this_thread::sleep_for(20ms);  // the writer is queued now

  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      std::shared_lock<FairRwLock> r(lock);
      journal.note('R');
      ++inside;
      // Each reader waits for the others: they hold the lock together or never return.
      wait_until([&] { return inside == 3; });
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(journal.text(), "");
  first.reset();
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(journal.text(), "WwRRR");
}

// With readers arriving all the time, each overlapping the last, a writer still gets in.
TEST(FairRwLockTest, AStreamOfReadersDoesNotStarveAWriter) {
  FairRwLock lock;
  std::atomic<bool> written{false};
  std::atomic<uint64_t> reads_after_write{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (reads_after_write < 100) {
        std::shared_lock<FairRwLock> r(lock);
        std::this_thread::sleep_for(100us);
        if (written) ++reads_after_write;
      }
    });
  }
  std::this_thread::sleep_for(10ms);
  {
    std::unique_lock<FairRwLock> w(lock);
    written = true;
  }
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(written);
}

TEST(FairRwLockTest, WritersAndReadersAreServedInArrivalOrder) {
  FairRwLock lock;
  Journal journal;
  auto holder = std::make_unique<std::unique_lock<FairRwLock>>(lock);
  std::vector<std::thread> threads;
  std::atomic<int> arrived{0};
  // R1 W1 R2: R2 waits for W1 although R1 could share with it.
  const std::string order = "RWR";
  for (char c : order) {
    threads.emplace_back([&, c] {
      ++arrived;
      if (c == 'R') {
        std::shared_lock<FairRwLock> r(lock);
        journal.note('R');
        std::this_thread::sleep_for(10ms);
        journal.note('r');
      } else {
        std::unique_lock<FairRwLock> w(lock);
        journal.note('W');
        std::this_thread::sleep_for(10ms);
        journal.note('w');
      }
    });
    const int count = static_cast<int>(threads.size());
    wait_until([&] { return arrived == count; });
    std::this_thread::sleep_for(20ms);
  }
  holder.reset();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(journal.text(), "RrWwRr");
}

TEST(FairRwLockTest, ASecondRequestByTheHolderIsRefused) {
  FairRwLock lock;
  {
    std::shared_lock<FairRwLock> r(lock);
    EXPECT_THROW(lock.lock_shared(), LockReentered);
    EXPECT_THROW(lock.lock(), LockReentered);
  }
  {
    std::unique_lock<FairRwLock> w(lock);
    EXPECT_THROW(lock.lock_shared(), LockReentered);
  }
  // The refusals changed nothing: the lock is free and can be taken again.
  std::unique_lock<FairRwLock> w(lock);
  w.unlock();
  // The check is per thread: another thread's request waits for the holder as usual.
  std::shared_lock<FairRwLock> r(lock);
  std::thread([&] { std::shared_lock<FairRwLock> other(lock); }).join();
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::sync
