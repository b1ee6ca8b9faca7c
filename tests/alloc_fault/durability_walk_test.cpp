// The durability walk and story that fail single allocations of passes, beside the other
// stories of failed passes and their retries: three store objects failing and retrying at
// random, and a retry after a pass that failed anywhere between its sidecar and its metadata
// file.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../durability_support.hpp"
#include "fail_nth.hpp"
#include "tavrin/object_store/error.hpp"
#include "zerlo/store.hpp"

namespace zerlo::store {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using dataset::DatasetView;
using testing::build;
using testing::error_of;
using testing::failing;
using testing::from;
using testing::kChanged;
using testing::numbers;
using testing::Place;
using testing::read;
using testing::run_of;
using testing::statistics_mismatches;
using testing::strays;
using Names = std::vector<std::string>;

// --- Three objects failing and retrying at random ---
//
// A seeded walk: three store objects on a local directory, each opened again now and then
// (before, between and after failures), write values, create and delete datasets, delete
// arrays, flush and compact; now and then a pass fails at a random write (before it takes
// effect, or after, as a failed sync) or at one allocation after a random write of it (or from
// its start), and the object often retries it next. A model holds
// the values that passes told success (or that a failed pass committed all the same, which a
// fresh object shows) and each object's own view. After every pass a fresh object reads the
// committed values; after every told success they are the passing object's view, its
// statistics and pruning rows the bounds of those values, and every array file's directory
// holds only its base, statistics object and committed sidecars (when nothing failed in that
// pass; after a flush, sidecars among its own layers that another object's failed compaction folded
// into the base may stay, passed over by every opening, until a pass of an object that opened
// the file since). ZERLO_WALK_SEED sets the first seed (default 1), ZERLO_WALK_SECONDS the budget
// (default 2), ZERLO_WALK_STEPS the steps per seed (default 60).

// Runs `pass`; the allocation failure armed in `fail`, if any, ends with it (so that none lands
// in the test's own code after it).
void failing_within(std::optional<testing::FailNth>& fail, const std::function<void()>& pass) {
  try {
    pass();
  } catch (...) {
    fail.reset();
    throw;
  }
  fail.reset();
}

uint64_t walk_env(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Dataset to array to values.
using WalkState = std::map<std::string, std::map<std::string, std::vector<double>>>;

WalkState walk_state(const Zerlo& z) {
  WalkState out;
  for (const std::string& name : z.list_datasets()) {
    const DatasetView view = z.open_dataset(name);
    auto& arrays = out[name];
    for (const std::string& array : view.list_arrays()) arrays[array] = numbers(view, array);
  }
  return out;
}

std::string walk_text(const WalkState& state) {
  std::string out;
  for (const auto& [name, arrays] : state) {
    out += name + ":";
    for (const auto& [array, values] : arrays) {
      out += " " + array + "=[";
      for (const double v : values) out += testing::number(v, true) + ",";
      out += "]";
    }
    out += "\n";
  }
  return out;
}

// One store object of the walk and what the model expects of it.
struct Walker {
  std::optional<Zerlo> z;
  WalkState view;        // what it reads: the committed values it knew, with its changes
  uint64_t known = 0;    // the commit it opened on or last made
  bool changed = false;  // it holds changes no pass stored yet
};

struct WalkCounts {
  uint64_t steps = 0, passes = 0, told = 0, failed = 0, refused = 0, committed_failing = 0;
  // Passes where an injected failure took place, and those of them at an allocation.
  uint64_t injected = 0, at_allocation = 0;
};

void create_walk_dataset(Zerlo& z, WalkState& view, const std::string& name, int seed) {
  DatasetView d = z.create_dataset(name);
  d.define_array<int32_t>("n", {"t"}, {6}, std::vector<uint64_t>{3}, std::nullopt);
  d.define_array<double>("x", {"t"}, {4}, std::nullopt, std::nullopt);
  std::vector<int32_t> n;
  std::vector<double> x;
  for (int i = 0; i < 6; ++i) n.push_back(seed * 10 + i);
  for (int i = 0; i < 4; ++i) x.push_back(-seed * 10 - i);
  d.write_array<int32_t>("n", {0}, from<int32_t>(n));
  d.write_array<double>("x", {0}, from<double>(x));
  view[name]["n"] = std::vector<double>(n.begin(), n.end());
  view[name]["x"] = x;
}

// One change of the walk by `w`, in the store and in its view.
void change_walker(Walker& w, uint64_t action, const std::function<uint64_t(uint64_t)>& pick,
                   int& next_seed) {
  WalkState& view = w.view;
  if (view.empty() || action < 4) {
    create_walk_dataset(*w.z, view, "d" + std::to_string(pick(6)) + "_" + std::to_string(next_seed),
                        next_seed);
    ++next_seed;
    w.changed = true;
    return;
  }
  auto it = view.begin();
  std::advance(it, pick(view.size()));
  const std::string name = it->first;
  if (action < 6) {
    w.z->delete_dataset(name);
    view.erase(name);
    w.changed = true;
    return;
  }
  auto& arrays = it->second;
  if (arrays.empty()) return;
  auto at = arrays.begin();
  std::advance(at, pick(arrays.size()));
  const std::string array = at->first;
  if (action < 7 && arrays.size() > 1) {
    w.z->open_dataset(name).delete_array(array);
    arrays.erase(array);
    w.changed = true;
    return;
  }
  std::vector<double>& values = at->second;
  const uint64_t start = pick(values.size());
  const uint64_t length = 1 + pick(values.size() - start);
  std::vector<double> written;
  for (uint64_t i = 0; i < length; ++i) {
    written.push_back(static_cast<double>(static_cast<int64_t>(pick(2001)) - 1000));
  }
  DatasetView d = w.z->open_dataset(name);
  if (array == "n") {
    d.write_array<int32_t>(array, {start},
                           from<int32_t>(std::vector<int32_t>(written.begin(), written.end())));
  } else {
    d.write_array<double>(array, {start}, from<double>(written));
  }
  std::copy(written.begin(), written.end(), values.begin() + static_cast<ptrdiff_t>(start));
  w.changed = true;
  return;
}

// Runs seed `seed` for `steps` steps; a failure is reported with the seed and step.
void run_walk(uint64_t seed, uint64_t steps, WalkCounts& counts) {
  std::mt19937_64 rng(seed);
  const auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  Place place(true);
  WalkState committed;
  {
    Zerlo z = Zerlo::create(place.store, "", testing::view_config(TypeMismatchPolicy::Error));
    for (int d = 0; d < 3; ++d) create_walk_dataset(z, committed, "d" + std::to_string(d), d + 1);
    z.flush();
  }
  uint64_t version = 0;
  std::vector<Walker> walkers(3);
  const auto reopen = [&](Walker& w) {
    w.z.reset();
    w.z.emplace(place.open());
    w.view = committed;
    w.known = version;
    w.changed = false;
  };
  for (Walker& w : walkers) reopen(w);
  int next_seed = 10;
  std::optional<std::pair<size_t, bool>> retry;  // (object, compaction) of a failed pass
  for (uint64_t step = 0; step < steps; ++step) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    ++counts.steps;
    size_t k = pick(3);
    // 0..1 open again, 2..17 a change (see change_walker), 18..21 a flush, 22 a compaction.
    uint64_t action = pick(23);
    if (retry && pick(2) == 0) {
      k = retry->first;
      action = retry->second ? 22 : 18;
    }
    Walker& w = walkers[k];
    WalkState& view = w.view;
    if (action < 2) {
      reopen(w);
      continue;
    }
    if (action < 18) {
      // An object whose files another object's compaction replaced is told to open again.
      try {
        change_walker(w, action, pick, next_seed);
      } catch (const std::exception& e) {
        const std::string text = e.what();
        ASSERT_TRUE(text == kChanged || text.ends_with("open it again")) << text;
        ++counts.refused;
        reopen(w);
      }
      continue;
    }
    // A pass, failing now and then at a random write (before it takes effect, or after), or at
    // one allocation: the m-th after its j-th write took effect (from its start for j = 0), so
    // that failures land in every step between two writes.
    const bool compaction = action == 22;
    ++counts.passes;
    bool fired = false;
    const uint64_t fail_at = pick(2) == 0 ? 1 + pick(12) : 0;
    const bool at_allocation = fail_at != 0 && pick(2) == 0;
    // Half of the failures at a write are at the metadata file, where a pass leaves the most
    // behind.
    const bool at_meta = pick(2) == 0;
    const bool after = pick(2) == 0;
    const uint64_t allocation = 1 + pick(pick(2) == 0 ? 40 : 600);
    std::optional<testing::FailNth> fail;
    bool armed = false;
    const auto arm = [&] {
      fail.emplace(allocation);
      armed = true;
    };
    uint64_t seen = 0;
    const auto hook = [&](const std::string& path) {
      if (at_allocation) {
        if (++seen == fail_at - 1) arm();
      } else if (fail_at != 0 && (at_meta ? path == "zerlo.json" : ++seen == fail_at)) {
        fired = true;
        throw os::Error::generic("stopped");
      }
    };
    if (after || at_allocation) {
      place.on_written(hook);
    } else {
      place.on_write(hook);
    }
    std::string message;
    try {
      message = error_of([&] {
                  failing_within(fail, [&] {
                    if (at_allocation && fail_at == 1) arm();
                    compaction ? w.z->compact() : w.z->flush();
                  });
                }).second;
    } catch (const std::bad_alloc&) {
      FAIL() << "std::bad_alloc left the pass";
    }
    if (armed) {
      fired = testing::FailNth::failed();
      counts.at_allocation += fired;
    }
    counts.injected += fired;
    place.on_write({});
    place.on_written({});
    const WalkState now = walk_state(place.open());
    retry.reset();
    if (message == "<no error>") {
      ++counts.told;
      // A flush with nothing to store stores nothing, whatever the object knew.
      if (!compaction && !w.changed && w.known != version) {
        ASSERT_EQ(walk_text(now), walk_text(committed));
        continue;
      }
      ASSERT_EQ(w.known, version) << "told success over a commit it never saw";
      ASSERT_EQ(walk_text(now), walk_text(view));
      // A flush with nothing to store takes no lock, and removes nothing.
      const bool locked = compaction || w.changed;
      if (now != committed) ++version;
      committed = now;
      w.known = version;
      w.changed = false;
      ASSERT_EQ(statistics_mismatches(place, false), "");
      if (locked && !fired) {
        // A flush leaves the files no live dataset declares to the next compaction.
        std::set<std::string> live;
        for (const auto& [name, arrays] : committed) {
          for (const auto& [array, values] : arrays) live.insert(array);
        }
        Names left;
        for (const std::string& path : strays(place, compaction)) {
          const std::string dir = path.substr(0, path.find('/'));
          if (compaction || path.find('/') == std::string::npos || live.contains(dir)) {
            left.push_back(path);
          }
        }
        ASSERT_EQ(left, Names{});
      }
      continue;
    }
    if (message == kChanged || message.ends_with("open it again")) {
      ++counts.refused;
      if (compaction && now != committed) {
        // A compaction refused at a file whose base another pass replaced, after the metadata
        // file of its flush was stored.
        ASSERT_EQ(walk_text(now), walk_text(view));
        ++counts.committed_failing;
        ++version;
        committed = now;
      }
      ASSERT_EQ(walk_text(now), walk_text(committed));
      // The remedy: open again.
      reopen(w);
      continue;
    }
    ++counts.failed;
    ASSERT_TRUE(fired) << message;
    if (now != committed) {
      // Committed before it failed (a compaction's later write, or a write failing once it took
      // effect): the object's view is the store's.
      ASSERT_EQ(walk_text(now), walk_text(view));
      ++counts.committed_failing;
      ++version;
      committed = now;
      w.known = version;
    }
    retry.emplace(k, compaction);
  }
  ASSERT_EQ(statistics_mismatches(place, true), "");
}

TEST(StoreLeftoverTest, ThreeObjectsFailingAndRetryingAtRandomReadOnlyWhatWasToldStored) {
  const uint64_t first = walk_env("ZERLO_WALK_SEED", 1);
  const uint64_t seconds = walk_env("ZERLO_WALK_SECONDS", 2);
  const uint64_t steps = walk_env("ZERLO_WALK_STEPS", 60);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  WalkCounts counts;
  uint64_t seeds = 0;
  for (uint64_t seed = first; seeds == 0 || std::chrono::steady_clock::now() < deadline; ++seed) {
    ++seeds;
    run_walk(seed, steps, counts);
    if (HasFatalFailure() || HasFailure()) break;
  }
  std::printf(
      "walk: %llu seeds from %llu, %llu steps, %llu passes: %llu told success, %llu failed (%llu "
      "of them committed), %llu refused; %llu failures injected, %llu of them at an allocation\n",
      static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(first),
      static_cast<unsigned long long>(counts.steps), static_cast<unsigned long long>(counts.passes),
      static_cast<unsigned long long>(counts.told), static_cast<unsigned long long>(counts.failed),
      static_cast<unsigned long long>(counts.committed_failing),
      static_cast<unsigned long long>(counts.refused),
      static_cast<unsigned long long>(counts.injected),
      static_cast<unsigned long long>(counts.at_allocation));
}

// --- A retry after a pass that failed anywhere between its sidecar and its metadata file ---
//
// A and C are opened on a store of datasets e230 (array y) and d1 (array x). C writes y and
// flushes; its pass fails once its sidecar of y is stored: at one allocation (encoding the
// catalogue, the statistics, the pruning index...) or at one write, before or after it took
// effect. A then reads y (opening y's file after C's failure), writes x and flushes; its pass
// removes C's sidecar as a leftover and fails too, at the first allocation after that removal
// or at its metadata file. C retries. Whichever step failed, the retry is told success only
// when a fresh object reads its change; else it is refused with the text of the Exceptions
// table. A fresh object's statistics and pruning rows are the bounds of the values it reads.

const std::string kSidecarOfYGone =
    "tavrin error: storage error: object y/data.2.tv was replaced since it was opened; open it "
    "again";

// Where C's first pass fails: its `allocation`-th allocation after its sidecar of y was stored,
// or its `write`-th write from that sidecar's on (failing before it takes effect, or `after`).
struct FirstFailure {
  uint64_t allocation = 0;
  uint64_t write = 0;
  bool after = false;
};

// What one story gave.
struct StoryEnd {
  bool beyond = false;        // C's first pass ended before the failure asked
  bool removed = false;       // A's pass removed C's sidecar of y
  std::string retry;          // the text C's retry raised, or "<no error>"
};

StoryEnd retry_after_a_removed_sidecar(const FirstFailure& first, bool a_fails_at_allocation) {
  Place place(true);
  build(place, {{"e230", {{"y", "t", tavrin::DType::Kind::Int32, std::nullopt, run_of(1, 4)}}},
                {"d1", {{"x", "t", tavrin::DType::Kind::Int32, std::nullopt, run_of(11, 4)}}}});
  const WalkState built = walk_state(place.open());
  Zerlo a = place.open();
  Zerlo c = place.open();
  c.open_dataset("e230").write_array<int32_t>("y", {0}, from<int32_t>({-500, 600, -700, 800}));
  StoryEnd end;
  std::optional<testing::FailNth> fail;
  bool met = false;    // C's sidecar of y is stored
  bool armed = false;  // the allocation failure was armed
  uint64_t writes = 0;
  bool thrown = false;
  const auto hook = [&](bool after) {
    return [&, after](const std::string& path) {
      if (path == "y/data.2.tv" && after) met = true;
      if (first.write != 0 && (met || path == "y/data.2.tv") && after == first.after &&
          ++writes == first.write) {
        thrown = true;
        throw os::Error::generic("stopped");
      }
      if (first.allocation != 0 && path == "y/data.2.tv" && after) {
        fail.emplace(first.allocation);
        armed = true;
      }
    };
  };
  place.on_write(hook(false));
  place.on_written(hook(true));
  error_of([&] { failing_within(fail, [&] { c.flush(); }); });
  end.beyond = first.write != 0 ? !thrown : !armed || !testing::FailNth::failed();
  place.on_write({});
  place.on_written({});
  EXPECT_EQ(read<int32_t>(a.open_dataset("e230"), "y"), (std::vector<int32_t>{1, 2, 3, 4}));
  a.open_dataset("d1").write_array<int32_t>("x", {1}, from<int32_t>({-9}));
  if (a_fails_at_allocation) {
    place.on_written([&](const std::string& path) {
      if (path == "y/data.2.tv") {
        end.removed = true;
        fail.emplace(1);
      }
    });
  } else {
    place.on_written([&](const std::string& path) {
      if (path == "y/data.2.tv") end.removed = true;
    });
    place.on_write(failing("zerlo.json"));
  }
  const std::string a_failed = error_of([&] { failing_within(fail, [&] { a.flush(); }); }).second;
  place.on_write({});
  place.on_written({});
  const WalkState before_retry = walk_state(place.open());
  end.retry = error_of([&] { c.flush(); }).second;
  const WalkState now = walk_state(place.open());
  if (end.retry == "<no error>") {
    EXPECT_EQ(walk_text(now), walk_text(walk_state(c)))
        << "told success, and a fresh object reads otherwise";
  } else {
    EXPECT_TRUE(end.retry == kSidecarOfYGone || end.retry == kChanged) << end.retry;
    EXPECT_EQ(walk_text(now), walk_text(before_retry));
    if (a_failed != "<no error>") {
      EXPECT_EQ(walk_text(now), walk_text(built));
    }
  }
  EXPECT_EQ(statistics_mismatches(place, false), "");
  EXPECT_EQ(statistics_mismatches(place, true), "");
  return end;
}

// CI walks every ZERLO_STORY_STRIDE-th allocation (default 20, from an offset that differs with
// A's failure; 1 walks them all), and every write, A failing in turn at an allocation and at its
// metadata file.
TEST(StoreLeftoverTest, ARetryWhoseSidecarAnotherObjectRemovedIsToldSuccessNeverOverItsLoss) {
  const uint64_t stride = std::max<uint64_t>(1, walk_env("ZERLO_STORY_STRIDE", 20));
  const auto a_at = [](bool allocation) {
    return std::string(", A at ") + (allocation ? "an allocation" : "its metadata file");
  };
  uint64_t refused = 0;
  for (const bool a_fails_at_allocation : {true, false}) {
    // The allocations of C's pass after its sidecar of y, until one beyond the pass.
    for (uint64_t k = 1 + (a_fails_at_allocation ? 0 : stride / 2);; k += stride) {
      SCOPED_TRACE("C failing at allocation " + std::to_string(k) + " after its sidecar" +
                   a_at(a_fails_at_allocation));
      const StoryEnd end = retry_after_a_removed_sidecar({k, 0, false}, a_fails_at_allocation);
      if (HasFailure()) return;
      if (end.beyond) {
        EXPECT_GT(k, 100u);
        break;
      }
      refused += end.removed && end.retry == kSidecarOfYGone;
    }
  }
  // Every write of C's pass from its sidecar of y on, before and after it takes effect.
  for (const bool after : {false, true}) {
    for (uint64_t j = 1;; ++j) {
      const bool a_fails_at_allocation = (j + after) % 2 == 0;
      SCOPED_TRACE("C failing at write " + std::to_string(j) +
                   (after ? " once it took effect" : "") + a_at(a_fails_at_allocation));
      const StoryEnd end = retry_after_a_removed_sidecar({0, j, after}, a_fails_at_allocation);
      if (HasFailure()) return;
      if (end.beyond) break;
      refused += end.removed && end.retry == kSidecarOfYGone;
    }
  }
  EXPECT_GE(refused, 20u);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store
