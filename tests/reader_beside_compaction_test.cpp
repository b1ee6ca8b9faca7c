// Readers beside a writer that flushes and compacts on one location: every read gives the
// values its catalogue lists or is refused with a text that says to open the store again.
// The run lasts ZERLO_READER_STRESS_SECONDS per backend (a short default; long runs by hand).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tavrin/tests/forwarding_store.hpp"
#include "../tavrin/tests/temp_dir.hpp"
#include "dataset_test_support.hpp"
#include "tavrin/nd_array.hpp"
#include "tavrin/object_store/local_store.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/error.hpp"
#include "zerlo/store.hpp"

namespace zerlo::store {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using dataset::DatasetView;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSize = 64;
constexpr uint64_t kChunk = 16;
const char* const kArrays[] = {"a", "b"};

double budget_seconds() {
  const char* text = std::getenv("ZERLO_READER_STRESS_SECONDS");
  if (text == nullptr || *text == '\0') return 2.0;
  return std::strtod(text, nullptr);
}

// The value every element of dataset "d{n}" holds in every array.
int64_t value_of(const std::string& name) { return std::stoll(name.substr(1)); }

// Whether `got` is the whole array of dataset `name`.
bool holds_values_of(const std::optional<tavrin::NdArray<int64_t>>& got, const std::string& name) {
  if (!got || got->size() != kSize) return false;
  for (const int64_t v : got->values()) {
    if (v != value_of(name)) return false;
  }
  return true;
}

tavrin::NdArray<int64_t> filled(int64_t value, uint64_t n) {
  return tavrin::NdArray<int64_t>::from_vector({n}, std::vector<int64_t>(n, value));
}

// One kind of location: the object store of a new one under `root`.
struct Backend {
  const char* name;
  std::function<std::shared_ptr<os::ObjectStore>(const std::filesystem::path& root)> objects;
};

Zerlo create_on(const std::shared_ptr<os::ObjectStore>& objects) {
  return Zerlo::create(objects, "", testing::view_config(TypeMismatchPolicy::Error));
}

Zerlo open_on(const std::shared_ptr<os::ObjectStore>& objects) {
  return Zerlo::open_with_config(objects, "", testing::view_config(TypeMismatchPolicy::Error));
}

// What the readers met, shared among them.
struct Tally {
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> refused{0};
  std::mutex mu;
  std::map<std::string, uint64_t> failures;  // text (or wrong value) -> count
  std::map<std::string, uint64_t> refusals;  // text, numbers left out -> count

  void refuse(const std::string& text) {
    std::string shape;
    for (const char c : text) {
      if (c < '0' || c > '9') shape += c;
    }
    std::lock_guard lock(mu);
    ++refusals[shape];
  }

  void fail(const std::string& what) {
    std::lock_guard lock(mu);
    ++failures[what];
  }
};

bool advises_opening_again(const std::string& text) {
  return text.find("open it again") != std::string::npos ||
         text.find("open the store again") != std::string::npos;
}

void add_dataset(Zerlo& z, int64_t n) {
  DatasetView view = z.create_dataset("d" + std::to_string(n));
  for (const char* array : kArrays) {
    view.define_array<int64_t>(array, {"i"}, {kSize}, std::vector<uint64_t>{kChunk}, std::nullopt);
    view.write_array<int64_t>(array, {0}, filled(n, kSize));
  }
}

// One reader: opens the store (again after a refusal, and now and then anyway) and reads
// every dataset its catalogue lists, one by one or across datasets, checking every element.
void read_until(const std::shared_ptr<os::ObjectStore>& objects, Clock::time_point end,
                uint32_t seed, Tally& tally, Zerlo* writer) {
  std::mt19937 random(seed);
  std::optional<Zerlo> own;
  while (Clock::now() < end) {
    try {
      if (writer == nullptr && (!own || random() % 4 == 0)) own.emplace(open_on(objects));
      Zerlo* store = writer != nullptr ? writer : &*own;
      std::vector<std::string> names = store->list_datasets();
      // Through the writer's own object: the datasets below the newest (which may still be
      // being written), none of which it deletes meanwhile.
      if (writer != nullptr) {
        if (names.size() < 9) continue;
        names = std::vector<std::string>(names.end() - 9, names.end() - 1);
      }
      const std::string array = kArrays[random() % 2];
      if (random() % 3 == 0) {
        const auto got = store->read_array_across<int64_t>(array, names, {}, {});
        for (size_t i = 0; i < names.size(); ++i) {
          if (!holds_values_of(got[i], names[i])) {
            tally.fail("wrong values across datasets for " + names[i]);
          }
        }
        tally.reads += names.size();
        continue;
      }
      for (const std::string& name : names) {
        const auto got = store->open_dataset(name).read_array<int64_t>(array, {}, {});
        if (!holds_values_of(got, name)) {
          tally.fail("wrong values for " + name);
        }
        ++tally.reads;
      }
    } catch (const error::Error& e) {
      own.reset();
      if (advises_opening_again(e.message())) {
        ++tally.refused;
        tally.refuse(e.message());
      } else {
        tally.fail(e.message());
      }
    }
  }
}

class ReaderBesideCompactionTest : public ::testing::TestWithParam<Backend> {};

// The writer adds one dataset per flush, writes over a chunk of an older one with the values it
// holds, deletes the one 24 below, and compacts after a random run of 1 to 24 flushes, so the
// files hold up to 48 layers, while three readers open the store (again after a refusal, and
// now and then anyway) and read it, and a fourth reads through the writer's own object.
TEST_P(ReaderBesideCompactionTest, ReadsTheRightValuesOrAreToldToOpenAgain) {
  const Backend& backend = GetParam();
  tavrin::testing::TempDir tmp;
  const std::shared_ptr<os::ObjectStore> objects = backend.objects(tmp.path() / "store");
  Zerlo writer = create_on(objects);
  int64_t next = 0;
  for (; next < 24; ++next) add_dataset(writer, next);
  writer.flush();

  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(budget_seconds()));
  Tally tally;
  std::vector<std::thread> readers;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    readers.emplace_back(
        [&, seed] { read_until(objects, end, seed, tally, seed == 4 ? &writer : nullptr); });
  }
  uint64_t flushes = 0;
  uint64_t compactions = 0;
  std::mt19937 random(7);
  try {
    while (Clock::now() < end) {
      for (uint32_t run = 1 + random() % 24; run > 0; --run) {
        add_dataset(writer, next);
        const std::string older = "d" + std::to_string(next - 1 - random() % 20);
        writer.open_dataset(older).write_array<int64_t>("a", {kChunk},
                                                        filled(value_of(older), kChunk));
        writer.delete_dataset("d" + std::to_string(next - 24));
        ++next;
        writer.flush();
        ++flushes;
      }
      writer.compact();
      ++compactions;
    }
  } catch (...) {
    for (std::thread& t : readers) t.join();
    throw;
  }
  for (std::thread& t : readers) t.join();

  std::cout << "[ " << backend.name << " ] " << tally.reads << " reads, " << tally.refused
            << " refused with the open-again advice, " << flushes << " flushes, " << compactions
            << " compactions\n";
  for (const auto& [text, count] : tally.refusals) {
    std::cout << "  " << count << " x " << text << "\n";
  }
  for (const auto& [text, count] : tally.failures) {
    ADD_FAILURE() << count << " x " << text;
  }
  EXPECT_GT(tally.reads.load(), 0U);
  EXPECT_GT(compactions, 0U);
}

// --- Every moment of a reader's requests ---

// A reader's view of the objects: before its `k`-th request (counted from 1) it runs `event`
// once, as another store object's work done at that moment.
class EventAtRequest : public tavrin::testing::ForwardingStore {
 public:
  EventAtRequest(std::shared_ptr<os::ObjectStore> inner, uint64_t k, std::function<void()> event)
      : ForwardingStore(std::move(inner)), k_(k), event_(std::move(event)) {}

  bool happened() const { return happened_; }

 private:
  void before_request(const std::string&, bool) override {
    if (++seen_ != k_) return;
    happened_ = true;
    event_();
  }

  uint64_t k_;
  std::function<void()> event_;
  uint64_t seen_ = 0;
  bool happened_ = false;
};

// Reads array "a" of every dataset the store object's catalogue lists; the text of the error
// met, or none when every value read is right.
std::optional<std::string> read_all(Zerlo& reader) {
  try {
    for (const std::string& name : reader.list_datasets()) {
      if (!holds_values_of(reader.open_dataset(name).read_array<int64_t>("a", {}, {}), name)) {
        return "wrong values for " + name;
      }
    }
  } catch (const error::Error& e) {
    return e.message();
  }
  return std::nullopt;
}

struct Event {
  const char* name;
  std::function<void(Zerlo& writer, int64_t& next)> run;
};

// A store of six datasets written by four flushes (so the files hold a base and four sidecars),
// and a reader that opens it and reads every dataset while, at each of its requests in turn,
// the writer compacts (or flushes and compacts): the reader reads the right values or is told
// to open the store again, and a store object opened after reads every value the writer holds.
TEST_P(ReaderBesideCompactionTest, AtEveryRequestOfAReaderACompactionLeavesItRightOrToldToReopen) {
  const Event events[] = {
      {"compact", [](Zerlo& w, int64_t&) { w.compact(); }},
      {"flush and compact",
       [](Zerlo& w, int64_t& next) {
         add_dataset(w, next++);
         w.flush();
         w.compact();
       }},
      {"compact, flush and compact",
       [](Zerlo& w, int64_t& next) {
         w.compact();
         add_dataset(w, next++);
         w.delete_dataset("d0");
         w.flush();
         w.compact();
       }},
  };
  const Backend& backend = GetParam();
  for (const Event& event : events) {
    uint64_t refused = 0;
    uint64_t k = 1;
    for (;; ++k) {
      SCOPED_TRACE(std::string(event.name) + " before request " + std::to_string(k));
      tavrin::testing::TempDir tmp;
      const std::shared_ptr<os::ObjectStore> objects = backend.objects(tmp.path() / "store");
      Zerlo writer = create_on(objects);
      int64_t next = 0;
      for (int flush = 0; flush < 4; ++flush) {
        add_dataset(writer, next++);
        if (flush % 2 == 1) add_dataset(writer, next++);
        writer.flush();
      }
      auto seen = std::make_shared<EventAtRequest>(objects, k, [&] { event.run(writer, next); });
      Zerlo reader = open_on(seen);
      const std::optional<std::string> failure = read_all(reader);
      if (failure) {
        EXPECT_TRUE(advises_opening_again(*failure)) << *failure;
        ++refused;
      }
      Zerlo again = open_on(objects);
      EXPECT_EQ(read_all(again), std::nullopt);
      if (!seen->happened()) break;
    }
    std::cout << "[ " << backend.name << " ] " << event.name << " before each of " << k - 1
              << " requests: " << refused << " reads refused\n";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ReaderBesideCompactionTest,
    ::testing::Values(Backend{"local",
                              [](const std::filesystem::path& root) {
                                std::filesystem::create_directories(root);
                                return std::make_shared<os::LocalStore>(root);
                              }},
                      Backend{"memory",
                              [](const std::filesystem::path&) {
                                return std::make_shared<os::MemoryStore>(true);
                              }}),
    [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store
