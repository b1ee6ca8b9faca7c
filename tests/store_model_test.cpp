// A seeded model-based test of the store's durability: random operations against a store on an
// in-memory object store and against a plain model, with requests failed on purpose, late
// copies of writes (a put or a removal fails as a timed-out one does and storage applies it
// later) and stops
// (the object store going dead at a request, the store object abandoned and the store opened
// again). After every step the store object reads exactly as the model; after a stop every
// dataset reads wholly as of the last completed flush or wholly as of the interrupted one.
// Some steps bring a second writer: its flush and compaction run while the first one's pass is
// held at one of its requests, and a new store object then reads what the pass told success
// stored, never the values of a refused one.
//
// ZERLO_MODEL_SEED sets the first seed (default 1), ZERLO_MODEL_SECONDS the budget (default 2),
// ZERLO_MODEL_SEEDS the most seeds to run (default: no limit), ZERLO_MODEL_STEPS the steps per
// seed (default 150), ZERLO_MODEL_KNOWN_LATE=1 adds the late copies the store does not survive
// yet (see LateStore). A failure prints its seed and step.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dataset_test_support.hpp"
#include "../tavrin/tests/forwarding_store.hpp"
#include "request_pause.hpp"
#include "store_render.hpp"
#include "tavrin/nd_array.hpp"
#include "tavrin/object_store/error.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/error.hpp"
#include "zerlo/pruning/column.hpp"
#include "zerlo/pruning/column_key.hpp"
#include "zerlo/pruning/mod.hpp"
#include "zerlo/pruning/value.hpp"
#include "zerlo/store.hpp"

namespace zerlo::store {
namespace {
namespace ZERLO_TEST_FILE {

namespace os = tavrin::object_store;
using dataset::DatasetView;
using schema::Attr;
using Op = os::MemoryStore::Op;
using testing::is_integer_array;
using testing::number;
using testing::render_stored;
using testing::show;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// --- The model ---

struct ArrayModel {
  uint64_t size = 0;
  uint64_t chunk = 1;
  double fill = 0;
  std::vector<double> values;
  std::map<std::string, Attr> attrs;
  bool written = false;  // holds a stored chunk: it has statistics after a flush
};

struct DatasetModel {
  std::map<std::string, ArrayModel> arrays;
  std::map<std::string, Attr> attrs;
};

using Model = std::map<std::string, DatasetModel>;

std::string render_stats(const ArrayModel& a, bool integer) {
  if (!a.written) return "none";
  std::optional<double> lo, hi;
  uint64_t nulls = 0;
  for (double v : a.values) {
    if (v == a.fill) {
      ++nulls;
      continue;
    }
    lo = lo ? std::min(*lo, v) : v;
    hi = hi ? std::max(*hi, v) : v;
  }
  return (lo ? number(*lo, integer) : "-") + ".." + (hi ? number(*hi, integer) : "-") + " " +
         std::to_string(nulls) + "/" + std::to_string(a.size);
}

std::string render_attrs(const std::map<std::string, Attr>& attrs) {
  std::string out;
  for (const auto& [key, value] : attrs) out += key + "=" + show(value) + ";";
  return out;
}

// One dataset as a line of text; `stats` adds the statistics.
std::string render(const DatasetModel& d, bool stats) {
  std::string out = "attrs{" + render_attrs(d.attrs) + "}";
  for (const auto& [name, a] : d.arrays) {
    const bool integer = is_integer_array(name);
    out += " " + name + "[" + std::to_string(a.size) + "/" + std::to_string(a.chunk) +
           " fill " + number(a.fill, integer) + "]=";
    for (double v : a.values) out += number(v, integer) + ",";
    out += " attrs{" + render_attrs(a.attrs) + "}";
    if (stats) out += " stats " + render_stats(a, integer);
  }
  return out;
}

// --- The run ---

const char* const kDatasets[] = {"a", "b", "c"};
const char* const kArrays[] = {"x", "y", "z"};

// kLost: the k-th write takes effect and its answer is lost (the call sees a failure).
// kLate: the k-th put or removal is a late copy (see LateStore).
enum class Fault { kNone, kFail, kStop, kLost, kLate };

// The object store the store object speaks to. Once armed, the k-th put of any kind or removal
// from then on fails as a timed-out request does, having changed nothing, and storage applies
// it later as it was sent (a conditional put still conditional on the version it named, a
// create-only put still create-only, a removal removing whatever is there then): before the
// d-th request after it, or at deliver(), whichever comes first.
class LateStore final : public tavrin::testing::ForwardingStore {
 public:
  explicit LateStore(std::shared_ptr<os::MemoryStore> memory)
      : ForwardingStore(memory), memory_(std::move(memory)) {}

  // Late copies that took effect.
  uint64_t applied = 0;

  void arm(uint64_t k, uint64_t d) {
    std::lock_guard lock(mutex_);
    puts_left_ = k;
    delay_ = d;
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    puts_left_ = 0;
  }
  // Applies the copy kept back, if any.
  void deliver() {
    std::lock_guard lock(mutex_);
    deliver_locked(" after the call");
  }
  // What was kept back and applied since the last call, one line each.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  void put(const std::string& path, tavrin::Bytes data) override {
    if (!known_fault(path, std::string())) {
      keep_back(path, "put", [=, this] { memory_->put(path, data); });
    }
    ForwardingStore::put(path, std::move(data));
  }
  void put_if_absent(const std::string& path, tavrin::Bytes data) override {
    if (!known_fault(path, std::nullopt)) {
      keep_back(path, "put_if_absent", [=, this] { memory_->put_if_absent(path, data); });
    }
    ForwardingStore::put_if_absent(path, std::move(data));
  }
  std::string put_if_version(const std::string& path, tavrin::Bytes data,
                             const std::optional<std::string>& expected) override {
    if (!known_fault(path, expected)) {
      keep_back(path, "put_if_version " + expected.value_or("none"),
                [=, this] { memory_->put_if_version(path, data, expected); });
    }
    return ForwardingStore::put_if_version(path, std::move(data), expected);
  }
  void delete_object(const std::string& path) override {
    keep_back(path, "delete", [=, this] { memory_->delete_object(path); });
    ForwardingStore::delete_object(path);
  }

 private:
  void before_request(const std::string& path, bool) override {
    std::lock_guard lock(mutex_);
    if (copy_ && --countdown_ == 0) deliver_locked(" before a request on " + path);
  }

  // The late copies the store object does not survive yet, kept back only with
  // ZERLO_MODEL_KNOWN_LATE=1 so that a run finds others, all on a store that tells no
  // versions apart, where nothing keeps a copy from landing over newer data: one of a
  // compaction's base (landing under a base the file has open, it is read at the old one's
  // offsets), one replacing the index (landing between a flush's look at its size and its read,
  // it fails the flush with "invalid range") or a statistics object (it lands over the newer
  // statistics of a later write).
  bool known_fault(const std::string& path, const std::optional<std::string>& expected) const {
    if (known_late_) return false;
    const bool base = path == "data.tv" || path.ends_with("/data.tv");
    const bool unchecked = expected && expected->empty();
    return unchecked && (base || path == "pruning.idx" || path.ends_with(".stats"));
  }

  void keep_back(const std::string& path, const std::string& kind, std::function<void()> copy) {
    std::lock_guard lock(mutex_);
    if (puts_left_ == 0 || copy_ || --puts_left_ != 0) return;
    copy_ = std::move(copy);
    what_ = kind + " " + path;
    countdown_ = delay_;
    events_.push_back("  kept back: " + what_);
    throw os::Error::generic("operation timed out");
  }

  void deliver_locked(const std::string& when) {
    if (!copy_) return;
    const std::function<void()> copy = std::exchange(copy_, nullptr);
    std::string answer = "applied";
    try {
      copy();
      ++applied;
    } catch (const os::Error& e) {
      answer = e.message();
    }
    events_.push_back("  late copy of " + what_ + when + ": " + answer);
  }

  const std::shared_ptr<os::MemoryStore> memory_;
  const bool known_late_ = env_or("ZERLO_MODEL_KNOWN_LATE", 0) != 0;
  std::mutex mutex_;
  uint64_t puts_left_ = 0;
  uint64_t delay_ = 1;
  uint64_t countdown_ = 0;
  std::function<void()> copy_;
  std::string what_;
  std::vector<std::string> events_;
};

class ModelRun {
 public:
  // Odd seeds run on a store that tells object versions apart (as S3 and GCS do).
  explicit ModelRun(uint64_t seed)
      : seed_(seed),
        rng_(seed),
        objects_(std::make_shared<os::MemoryStore>(seed % 2 == 1)),
        late_(std::make_shared<LateStore>(objects_)) {}

  // Runs `steps` steps; false (with the failure reported) at the first mismatch.
  bool run(uint64_t steps) {
    z_.emplace(Zerlo::create(late_, "", config()));
    for (step_ = 1; step_ <= steps; ++step_) {
      one_step();
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "seed " << seed_ << " step " << step_ << "; last steps:\n" << log_tail();
        return false;
      }
    }
    return true;
  }

  uint64_t kills = 0, faults = 0, failed_calls = 0, rivals = 0;
  uint64_t late_applied() const { return late_->applied; }

 private:
  static StoreConfig config() { return testing::view_config(TypeMismatchPolicy::Error); }
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  void note(std::string line) {
    log_.push_back(std::to_string(step_) + ": " + std::move(line));
    for (std::string& event : late_->take_events()) log_.push_back(std::move(event));
    while (log_.size() > 30) log_.erase(log_.begin());
  }
  std::string log_tail() const {
    std::string out;
    for (const std::string& line : log_) out += "  " + line + "\n";
    return out;
  }

  // Arms a fault at the k-th request from now on.
  void arm(Fault fault) {
    if (fault == Fault::kNone) return;
    if (fault == Fault::kLate) {
      late_->arm(1 + pick(3), 1 + pick(20));
      return;
    }
    const uint64_t k = 1 + pick(30);
    auto seen = std::make_shared<uint64_t>(0);
    auto dead = std::make_shared<bool>(false);
    const bool stop = fault == Fault::kStop;
    if (fault == Fault::kLost) {
      objects_->set_answer_hook([seen, k](Op, const std::string&) {
        if (++*seen == k) throw os::Error::generic("answer lost");
      });
      return;
    }
    objects_->set_fault_hook([seen, dead, k, stop](Op, const std::string&) {
      if (*dead) throw os::Error::generic("stopped");
      if (++*seen == k) {
        if (stop) *dead = true;
        throw os::Error::generic("injected");
      }
    });
  }
  void disarm() {
    objects_->set_fault_hook({});
    objects_->set_answer_hook({});
    late_->disarm();
  }

  Fault choose_fault() {
    const uint64_t r = pick(10);
    if (r < 3) return r == 2 ? Fault::kLost : Fault::kFail;
    if (r < 5) return Fault::kStop;
    if (r == 5) return Fault::kLate;
    return Fault::kNone;
  }

  // Runs `call` under `fault`; true when it succeeded.
  bool attempt(Fault fault, const std::function<void()>& call, const std::string& what) {
    arm(fault);
    bool ok = true;
    std::string message;
    try {
      call();
    } catch (const error::Error& e) {
      ok = false;
      message = e.message();
    }
    disarm();
    if (!ok) {
      ++failed_calls;
      if (fault == Fault::kNone) ADD_FAILURE() << what << " failed with no fault: " << message;
      // One writer: a refusal for another writer's change is the store object locked out.
      if (message.find("open it again") != std::string::npos) {
        ADD_FAILURE() << what << " locked the store object out: " << message;
      }
    }
    note(what +
         (fault == Fault::kFail   ? " [fail]"
          : fault == Fault::kStop ? " [stop]"
          : fault == Fault::kLost ? " [lost]"
          : fault == Fault::kLate ? " [late]"
                                  : "") +
         (ok ? " ok" : " raised: " + message));
    if (fault != Fault::kNone) ++faults;
    return ok;
  }

  // The store object reads exactly as the model.
  void expect_object(bool stats) {
    std::vector<std::string> names = z_->list_datasets();
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (const auto& [name, d] : current_) expected.push_back(name);
    EXPECT_EQ(names, expected);
    for (const auto& [name, d] : current_) {
      if (!z_->dataset_exists(name)) continue;
      EXPECT_EQ(render_stored(*z_, name, stats), render(d, stats)) << "dataset " << name;
    }
  }

  // After a pass told success: a pruning query naming every array column answers, for each
  // live dataset, the bounds and counts of its statistics (none where it has none), row by row
  // under the object's rows.
  void expect_pruning() {
    std::set<std::string> arrays;
    for (const auto& [name, d] : current_) {
      for (const auto& [array, a] : d.arrays) arrays.insert(array);
    }
    std::vector<pruning::ColumnKey> keys;
    for (const std::string& array : arrays) keys.push_back(pruning::ColumnKey::Array(array));
    pruning::PruningIndex index;
    try {
      index = z_->pruning_index(keys);
    } catch (const error::Error& e) {
      // A late copy of an earlier index write may have landed over the pass's index: refused,
      // with the flush as the remedy, which then makes the query answer.
      if (e.kind() != error::Error::Kind::CorruptPruningIndex ||
          e.message().find("flush") == std::string::npos) {
        ADD_FAILURE() << "pruning query after a pass told success raised " << e.message();
        return;
      }
      note("pruning refused: " + e.message());
      try {
        z_->flush();
        index = z_->pruning_index(keys);
      } catch (const error::Error& again) {
        ADD_FAILURE() << "pruning query after the flush its refusal advised raised "
                      << again.message();
        return;
      }
    }
    for (const auto& [name, d] : current_) {
      const std::optional<uint64_t> row = z_->dataset_row(name);
      ASSERT_TRUE(row.has_value()) << name;
      ASSERT_LT(*row, index.dataset_names.size());
      EXPECT_EQ(index.dataset_names[*row], name);
      DatasetView view = z_->open_dataset(name);
      for (const std::string& array : arrays) {
        const pruning::StatColumn* column = index.column(pruning::ColumnKey::Array(array));
        const pruning::StatColumn::Entry* entry =
            column != nullptr ? column->entry(*row) : nullptr;
        const std::string answered =
            entry == nullptr ? "none"
                             : show(entry->min) + ".." + show(entry->max) + " " +
                                   std::to_string(entry->null_count) + "/" +
                                   std::to_string(entry->row_count);
        std::optional<tavrin::ArrayStats> stats;
        if (d.arrays.contains(array)) stats = view.array_stats(array);
        const std::string expected =
            stats ? show(stats->min) + ".." + show(stats->max) + " " +
                        std::to_string(stats->null_count) + "/" + std::to_string(stats->row_count)
                  : "none";
        EXPECT_EQ(answered, expected) << "dataset " << name << " (row " << *row << "), array "
                                      << array;
      }
    }
  }

  // A stop: the store object is abandoned and the store opened again. Every dataset must read
  // wholly as of the last completed flush, or of a durability call that failed since (it may
  // have committed before failing), or, with `interrupted`, as current_; the model takes what
  // it reads.
  void stop_and_reopen(bool interrupted) {
    ++kills;
    z_.reset();
    // Storage applies what it kept back before the store is opened again.
    late_->deliver();
    z_.emplace(Zerlo::open_with_config(late_, "", config()));
    std::vector<const Model*> allowed{&committed_};
    for (const Model& m : attempted_) allowed.push_back(&m);
    if (interrupted) allowed.push_back(&current_);
    std::set<std::string> names;
    for (const Model* m : allowed) {
      for (const auto& [name, d] : *m) names.insert(name);
    }
    Model adopted;
    for (const std::string& name : names) {
      const std::string got =
          z_->dataset_exists(name) ? render_stored(*z_, name, true) : "<absent>";
      bool matched = false;
      std::string candidates;
      for (const Model* m : allowed) {
        const auto it = m->find(name);
        const std::string text = it == m->end() ? "<absent>" : render(it->second, true);
        candidates += "\n  " + text;
        if (!matched && got == text) {
          matched = true;
          if (it != m->end()) adopted[name] = it->second;
        }
      }
      if (!matched) {
        ADD_FAILURE() << "dataset " << name << " after a stop reads\n  " << got
                      << "\nnone of" << candidates;
      }
    }
    for (const std::string& name : z_->list_datasets()) {
      if (!names.contains(name)) ADD_FAILURE() << "unknown dataset " << name << " after a stop";
    }
    current_ = adopted;
    // What it reads is what its stored catalogue holds.
    committed_ = adopted;
    attempted_.clear();
    note("stop, reopened");
  }

  // On a store that tells object versions apart, a second writer opens the store, changes one array
  // and flushes and compacts while the pass of the first is held at its k-th request. Then a new
  // store object reads what the pass told success stored: the second writer's (which at most one of
  // the two is told, unless the first had nothing to store), the first's, or what was stored
  // before. The first writer's object is then opened again.
  void rival_step() {
    // Writers are told apart only by object versions; what is stored must be known.
    if (seed_ % 2 == 0 || !attempted_.empty()) return;
    std::vector<std::pair<std::string, std::string>> arrays;
    for (const auto& [name, d] : committed_) {
      for (const auto& [array, a] : d.arrays) arrays.emplace_back(name, array);
    }
    if (arrays.empty()) return;
    ++rivals;
    const auto [ds, array] = arrays[pick(arrays.size())];
    Model theirs = committed_;
    ArrayModel& a = theirs[ds].arrays[array];
    std::vector<double> values;
    for (uint64_t i = 0; i < a.size; ++i) {
      values.push_back(static_cast<double>(pick(7)) + 10 +
                       (is_integer_array(array) ? 0 : 0.5 * static_cast<double>(pick(2))));
    }
    const std::string unit = "r" + std::to_string(pick(5));
    a.values = values;
    a.written = true;
    a.attrs.insert_or_assign("unit", Attr::make<Attr::Kind::String>(unit));
    Zerlo rival = Zerlo::open_with_config(late_, "", config());
    {
      DatasetView view = rival.open_dataset(ds);
      if (is_integer_array(array)) {
        std::vector<int32_t> ints(values.begin(), values.end());
        view.write_array<int32_t>(array, {0},
                                  tavrin::NdArray<int32_t>::from_vector({a.size}, ints));
      } else {
        view.write_array<double>(array, {0},
                                 tavrin::NdArray<double>::from_vector({a.size}, values));
      }
      view.set_array_attribute(array, "unit", Attr::make<Attr::Kind::String>(unit));
    }
    const bool compaction = chance(0.3);
    const uint64_t k = 1 + pick(40);
    bool ours_ok = false, theirs_ok = false;
    std::string ours_text, theirs_text;
    bool held = false;
    {
      testing::RequestPause pause(*objects_, k);
      std::atomic<bool> done = false;
      std::thread pass([&] {
        pause.count_this_thread();
        try {
          compaction ? z_->compact() : z_->flush();
          ours_ok = true;
        } catch (const error::Error& e) {
          ours_text = e.message();
        }
        done = true;
      });
      held = pause.wait_held(done);
      for (const bool compact : {false, true}) {
        try {
          compact ? rival.compact() : rival.flush();
          theirs_ok = true;
        } catch (const error::Error& e) {
          theirs_text += (compact ? " compact: " : " flush: ") + e.message();
        }
      }
      pause.resume();
      pass.join();
    }
    note(std::string("rival ") + ds + "/" + array + " beside " +
         (compaction ? "compact" : "flush") + (held ? " held at " : " done before ") +
         std::to_string(k) + ": ours " + (ours_ok ? "ok" : "raised: " + ours_text) +
         "; theirs" + (theirs_ok ? " ok" : theirs_text));
    // A pass with nothing to store is told success, whatever the other writer did.
    bool ours_changed = current_.size() != committed_.size();
    for (const auto& [name, d] : current_) {
      const auto it = committed_.find(name);
      if (it == committed_.end() || render(it->second, false) != render(d, false)) {
        ours_changed = true;
      }
    }
    if (ours_ok && ours_changed && theirs_ok) ADD_FAILURE() << "both writers were told success";
    const Model stored = theirs_ok ? theirs : ours_ok ? current_ : committed_;
    z_.reset();
    z_.emplace(Zerlo::open_with_config(late_, "", config()));
    current_ = stored;
    committed_ = stored;
    expect_object(true);
  }

  void durability_step() {
    const uint64_t which = pick(10);
    const Fault fault = choose_fault();
    const bool compaction = which < 3;
    const bool ok = attempt(fault, [&] { compaction ? z_->compact() : z_->flush(); },
                            compaction ? "compact" : "flush");
    if (ok) {
      committed_ = current_;
      attempted_.clear();
      expect_object(true);
      expect_pruning();
      return;
    }
    attempted_.push_back(current_);
    if (fault == Fault::kStop) {
      stop_and_reopen(true);
      return;
    }
    // Nothing is lost in the object; a stop leaves each dataset old or new.
    expect_object(false);
    if (chance(0.3)) {
      stop_and_reopen(true);
    } else if (chance(0.5)) {
      // The next flush completes it.
      if (attempt(Fault::kNone, [&] { z_->flush(); }, "flush again")) {
        committed_ = current_;
        attempted_.clear();
        expect_object(true);
        expect_pruning();
      }
    }
  }

  // One operation, then storage applies what it still keeps back: the store object still reads
  // as the model.
  void one_step() {
    one_operation();
    late_->deliver();
    std::vector<std::string> events = late_->take_events();
    if (events.empty()) return;
    for (std::string& event : events) log_.push_back(std::move(event));
    expect_object(false);
  }

  void one_operation() {
    const uint64_t op = pick(100);
    const std::string ds = kDatasets[pick(3)];
    const std::string array = kArrays[pick(3)];
    const bool live = current_.contains(ds);
    if (op < 8) {
      if (live) return;
      attempt(Fault::kNone, [&] { z_->create_dataset(ds); }, "create " + ds);
      current_[ds] = DatasetModel{};
    } else if (op < 14) {
      if (!live) return;
      const Fault fault = choose_fault();
      if (attempt(fault, [&] { z_->delete_dataset(ds); }, "delete_dataset " + ds)) {
        current_.erase(ds);
      }
      if (fault == Fault::kStop) {
        stop_and_reopen(false);
      } else {
        expect_object(false);
      }
    } else if (op < 26) {
      if (!live || current_[ds].arrays.contains(array)) return;
      ArrayModel a;
      a.size = 1 + pick(6);
      a.chunk = 1 + pick(a.size);
      a.fill = static_cast<double>(pick(3)) - 1 + (is_integer_array(array) ? 0 : 0.25);
      a.values.assign(a.size, a.fill);
      const std::vector<std::string> dims{"t"};
      const Fault fault = choose_fault();
      const bool ok = attempt(
          fault,
          [&] {
            DatasetView view = z_->open_dataset(ds);
            if (is_integer_array(array)) {
              view.define_array<int32_t>(array, dims, {a.size}, std::vector<uint64_t>{a.chunk},
                                         tavrin::FillValue{static_cast<int64_t>(a.fill)});
            } else {
              view.define_array<double>(array, dims, {a.size}, std::vector<uint64_t>{a.chunk},
                                        tavrin::FillValue{a.fill});
            }
          },
          "define " + ds + "/" + array + " size " + std::to_string(a.size));
      if (ok) current_[ds].arrays[array] = a;
      if (fault == Fault::kStop) {
        stop_and_reopen(false);
      } else {
        expect_object(false);
      }
    } else if (op < 32) {
      if (!live || !current_[ds].arrays.contains(array)) return;
      const Fault fault = choose_fault();
      if (attempt(fault, [&] { z_->open_dataset(ds).delete_array(array); },
                  "delete_array " + ds + "/" + array)) {
        current_[ds].arrays.erase(array);
      }
      if (fault == Fault::kStop) {
        stop_and_reopen(false);
      } else {
        expect_object(false);
      }
    } else if (op < 58) {
      if (!live || !current_[ds].arrays.contains(array)) return;
      ArrayModel& a = current_[ds].arrays[array];
      const uint64_t start = pick(a.size);
      const uint64_t count = 1 + pick(a.size - start);
      std::vector<double> values;
      for (uint64_t i = 0; i < count; ++i) {
        values.push_back(static_cast<double>(pick(7)) - 3 +
                         (is_integer_array(array) ? 0 : 0.5 * static_cast<double>(pick(2))));
      }
      const bool ok = attempt(
          Fault::kNone,
          [&] {
            DatasetView view = z_->open_dataset(ds);
            if (is_integer_array(array)) {
              std::vector<int32_t> ints(values.begin(), values.end());
              view.write_array<int32_t>(array, {start},
                                        tavrin::NdArray<int32_t>::from_vector({count}, ints));
            } else {
              view.write_array<double>(array, {start},
                                       tavrin::NdArray<double>::from_vector({count}, values));
            }
          },
          "write " + ds + "/" + array + " at " + std::to_string(start));
      if (ok) {
        std::copy(values.begin(), values.end(), a.values.begin() + static_cast<ptrdiff_t>(start));
        a.written = true;
      }
    } else if (op < 72) {
      if (!live) return;
      const uint64_t kind = pick(3);
      const int64_t v = static_cast<int64_t>(pick(5));
      const Attr value = kind == 0   ? Attr::make<Attr::Kind::Int64>(v)
                         : kind == 1 ? Attr::make<Attr::Kind::String>("v" + std::to_string(v))
                                     : Attr::make<Attr::Kind::TimestampNs>(
                                           tavrin::TimestampNs{v * 1000000000 + 7});
      const std::string key = "k" + std::to_string(kind);
      if (attempt(Fault::kNone, [&] { z_->open_dataset(ds).set_attribute(key, value); },
                  "set_attribute " + ds + " " + key)) {
        current_[ds].attrs.insert_or_assign(key, value);
      }
    } else if (op < 80) {
      if (!live || !current_[ds].arrays.contains(array)) return;
      const Attr value = Attr::make<Attr::Kind::String>("u" + std::to_string(pick(5)));
      if (attempt(Fault::kNone,
                  [&] { z_->open_dataset(ds).set_array_attribute(array, "unit", value); },
                  "set_array_attribute " + ds + "/" + array)) {
        current_[ds].arrays[array].attrs.insert_or_assign("unit", value);
      }
    } else if (op < 96) {
      durability_step();
    } else if (op < 97) {
      rival_step();
    } else {
      // A stop between calls loses what was not flushed.
      stop_and_reopen(false);
      expect_object(true);
    }
  }

  uint64_t seed_;
  std::mt19937_64 rng_;
  uint64_t step_ = 0;
  std::shared_ptr<os::MemoryStore> objects_;
  std::shared_ptr<LateStore> late_;
  std::optional<Zerlo> z_;
  Model committed_;
  // What the durability calls that failed since the last completed one were storing.
  std::vector<Model> attempted_;
  Model current_;
  std::vector<std::string> log_;
};

TEST(StoreModelTest, EveryDatasetIsWhollyOldOrNewAfterFaultsAndStops) {
  const uint64_t first = env_or("ZERLO_MODEL_SEED", 1);
  const uint64_t seconds = env_or("ZERLO_MODEL_SECONDS", 2);
  const uint64_t steps = env_or("ZERLO_MODEL_STEPS", 150);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const uint64_t most = env_or("ZERLO_MODEL_SEEDS", 0);
  uint64_t seeds = 0, kills = 0, faults = 0, failed = 0, late = 0, rivals = 0;
  for (uint64_t seed = first;; ++seed) {
    ModelRun run(seed);
    const bool ok = run.run(steps);
    ++seeds;
    kills += run.kills;
    faults += run.faults;
    failed += run.failed_calls;
    late += run.late_applied();
    rivals += run.rivals;
    if (!ok || std::chrono::steady_clock::now() >= deadline || seeds == most) break;
  }
  std::printf("seeds %" PRIu64 " from %" PRIu64 ", %" PRIu64 " steps each, %" PRIu64
              " stops, %" PRIu64 " faults armed, %" PRIu64 " calls raised, %" PRIu64
              " late copies applied, %" PRIu64 " second writers\n",
              seeds, first, steps, kills, faults, failed, late, rivals);
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store
