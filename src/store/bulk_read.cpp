// The bulk reads across datasets: one window of one array read from many datasets, each
// dataset's read a task on the shared worker pool.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <variant>

#include "tavrin/checked.hpp"
#include "tavrin/error.hpp"
#include "tavrin/timestamp.hpp"
#include "zerlo/error.hpp"
#include "zerlo/logging.hpp"
#include "zerlo/runtime.hpp"
#include "zerlo/store.hpp"
#include "zerlo/store/read_permits.hpp"
#include "zerlo/sync/blocking_entry.hpp"

namespace zerlo::store {

namespace {

using error::Error;
using logging::Value;
using meta::StoreMeta;
using tavrin::NdArray;

constexpr std::string_view kTarget = "zerlo::store::bulk_read";

std::atomic<size_t> permits_override{0};

// What a finished read task hands back besides its position: the window, the read's error,
// or the description of a task that broke off.
struct BrokeOff {
  std::string description;
};
template <class T>
struct Outcome {
  size_t index;
  std::variant<NdArray<T>, tavrin::error::Error, BrokeOff> result;
};

// What one bulk read shares with its tasks: the semaphore of its permits, the outcomes in the
// order the tasks finished, the number of tasks not yet destroyed and the cancel flag. Its
// mutex is a leaf, held for in-memory work only.
template <class T>
struct TaskShared {
  explicit TaskShared(size_t permits) : semaphore(permits) {}

  runtime::Semaphore semaphore;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Outcome<T>> done;
  size_t alive = 0;
  std::atomic<bool> cancelled{false};
};

// Counts its task among the live ones from construction to destruction (moves carry it).
template <class T>
class AliveToken {
 public:
  explicit AliveToken(TaskShared<T>* shared) : shared_(shared) {
    std::lock_guard lock(shared_->mu);
    ++shared_->alive;
  }
  AliveToken(AliveToken&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
  AliveToken& operator=(AliveToken&&) = delete;
  ~AliveToken() {
    if (shared_ == nullptr) return;
    {
      std::lock_guard lock(shared_->mu);
      --shared_->alive;
    }
    shared_->changed.notify_all();
  }

 private:
  TaskShared<T>* shared_;
};

// A read task: reads one dataset's window of the array's file under the file's lock
// held shared, then gives back the lock, then the permit, then reports (index, outcome). It
// owns everything it touches: the shared state, its permit, its copies of the name, start
// and shape, and its share of the file. Its members are destroyed in reverse order of
// declaration, so the permit goes back first and the count of live tasks drops last but for
// the shared state it refers to. A task that starts after its bulk read was cancelled reads
// nothing and reports nothing.
template <class T>
class ReadSliceTask {
 public:
  ReadSliceTask(std::shared_ptr<TaskShared<T>> shared, runtime::Semaphore::Permit permit,
                size_t index, std::string name, std::vector<uint64_t> start,
                std::vector<uint64_t> shape, array::FileHandle file)
      : shared_(std::move(shared)),
        alive_(shared_.get()),
        index_(index),
        name_(std::move(name)),
        start_(std::move(start)),
        shape_(std::move(shape)),
        file_(std::move(file)),
        permit_(std::move(permit)) {}
  ReadSliceTask(ReadSliceTask&&) noexcept = default;

  void operator()() {
    if (shared_->cancelled.load(std::memory_order_acquire)) return;
    Outcome<T> outcome{index_, BrokeOff{}};
    try {
      auto guard = file_->read();
      if (shared_->cancelled.load(std::memory_order_acquire)) return;
      outcome.result = guard->template read_array<T>(name_, std::move(start_), std::move(shape_));
    } catch (const tavrin::error::Error& e) {
      outcome.result = e;
    } catch (const std::exception& e) {
      outcome.result = BrokeOff{"task " + std::to_string(index_) + " panicked: " + e.what()};
    } catch (...) {
      outcome.result = BrokeOff{"task " + std::to_string(index_) + " panicked"};
    }
    permit_ = runtime::Semaphore::Permit();
    file_.reset();
    try {
      {
        std::lock_guard lock(shared_->mu);
        shared_->done.push_back(std::move(outcome));
      }
      shared_->changed.notify_all();
    } catch (...) {
      // Without room for the outcome the task ends without one; the collector notices when
      // it finds no task left to wait for.
    }
  }

 private:
  std::shared_ptr<TaskShared<T>> shared_;
  AliveToken<T> alive_;
  size_t index_;
  std::string name_;
  std::vector<uint64_t> start_;
  std::vector<uint64_t> shape_;
  array::FileHandle file_;
  runtime::Semaphore::Permit permit_;
};

// The task reading `name`'s window for position `index`, holding `permit` and a share of
// `file` (see ReadSliceTask).
template <class T>
ReadSliceTask<T> read_slice_task(std::shared_ptr<TaskShared<T>> shared, size_t index,
                                 std::string name, std::vector<uint64_t> start,
                                 std::vector<uint64_t> shape, runtime::Semaphore::Permit permit,
                                 array::FileHandle file) {
  return ReadSliceTask<T>(std::move(shared), std::move(permit), index, std::move(name),
                          std::move(start), std::move(shape), std::move(file));
}

// The read tasks of one bulk read. Spawning waits for one of the call's permits, on the
// calling thread, before the task is queued, so no worker ever waits for a permit. The
// destructor cancels the tasks that have not started their read and waits until every task
// has been destroyed: none outlives the call, and each has released its lock and permit.
template <class T>
class TaskSet {
 public:
  explicit TaskSet(size_t permits) : shared_(std::make_shared<TaskShared<T>>(permits)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    shared_->cancelled.store(true, std::memory_order_release);
    std::unique_lock lock(shared_->mu);
    shared_->changed.wait(lock, [this] { return shared_->alive == 0; });
  }

  void spawn(size_t index, const std::string& name, const std::vector<uint64_t>& start,
             const std::vector<uint64_t>& shape, const array::FileHandle& file) {
    runtime::Semaphore::Permit permit = shared_->semaphore.acquire();
    runtime::spawn(read_slice_task<T>(shared_, index, name, start, shape, std::move(permit), file));
    ++pending_;
  }

  // Tasks spawned whose outcome has not been taken.
  size_t pending() const { return pending_; }

  // The next outcome in the order the tasks finished, waiting for one. A task that ended
  // without an outcome is reported as broken off.
  Outcome<T> next() {
    std::unique_lock lock(shared_->mu);
    shared_->changed.wait(lock, [this] { return !shared_->done.empty() || shared_->alive == 0; });
    --pending_;
    if (shared_->done.empty()) return Outcome<T>{0, BrokeOff{"task ended without a result"}};
    Outcome<T> outcome = std::move(shared_->done.front());
    shared_->done.pop_front();
    return outcome;
  }

 private:
  std::shared_ptr<TaskShared<T>> shared_;
  size_t pending_ = 0;
};

// Starts loading the stored blocks that the windows of `names` need, several at once, while
// the reads proceed in list order: datasets written together share blocks, so reads taken in
// list order would otherwise wait for those blocks one after another. A hint only.
std::optional<tavrin::delta::BlockWarmer> warm(const array::FileHandle& file,
                                               std::span<const std::string> names,
                                               const std::vector<uint64_t>& start,
                                               const std::vector<uint64_t>& shape) {
  std::optional<tavrin::delta::BlockWarmer> warmer;
  try {
    auto guard = file->read();
    warmer.emplace(guard->warm_windows(names, start, shape));
  } catch (const tavrin::error::Error&) {
    // an unusable file fails the reads themselves
  }
  return warmer;
}

// The call's error for a dataset's failed read. A dtype mismatch is told from the call's
// side: the type the first declaring dataset gives the array was expected, the dataset's own
// stored type was found.
Error read_error(const tavrin::error::Error& e) {
  if (e.kind() == tavrin::error::Error::Kind::DTypeMismatch && e.expected() != nullptr &&
      e.actual() != nullptr) {
    return Error::array_format(tavrin::error::Error::dtype_mismatch(*e.actual(), *e.expected()));
  }
  return Error::array_format(e);
}

// The elements of the window (start, shape) of an array of `extents`, as a read cuts it: a
// start or shape whose length is not the rank counts as not given; none when the count
// overflows.
std::optional<uint64_t> window_elements(const std::vector<uint64_t>& extents,
                                        const std::vector<uint64_t>& start,
                                        const std::vector<uint64_t>& shape) {
  const size_t rank = extents.size();
  uint64_t count = 1;
  for (size_t d = 0; d < rank; ++d) {
    const uint64_t from = start.size() == rank ? start[d] : 0;
    const uint64_t length = shape.size() == rank ? shape[d] : extents[d];
    const uint64_t end =
        std::min(extents[d], length > UINT64_MAX - from ? UINT64_MAX : from + length);
    const std::optional<uint64_t> product = tavrin::checked_mul(count, end > from ? end - from : 0);
    if (!product) return std::nullopt;
    count = *product;
  }
  return count;
}

// The bytes of physical memory, or none when the system does not say.
std::optional<uint64_t> physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return tavrin::checked_mul(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size));
}

// Refuses, before anything is read, windows whose sum of `element_size`-byte elements over
// `extents` (one entry per declaring dataset) no allocation can give or exceeds physical
// memory: the array-file error "too large to allocate" (an I/O error of ENOMEM).
void check_total(const std::vector<std::vector<uint64_t>>& extents,
                 const std::vector<uint64_t>& start, const std::vector<uint64_t>& shape,
                 size_t element_size) {
  std::optional<uint64_t> total = 0;
  for (const std::vector<uint64_t>& e : extents) {
    const std::optional<uint64_t> n = window_elements(e, start, shape);
    const std::optional<uint64_t> bytes = n ? tavrin::checked_mul(*n, element_size) : n;
    total = bytes ? tavrin::checked_add(*total, *bytes) : bytes;
    if (!total) break;
  }
  const std::string windows = "the windows of " + std::to_string(extents.size()) + " datasets";
  if (!total || *total > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw Error::array_format(
        tavrin::error::Error::io(windows + " are too large to allocate", ENOMEM));
  }
  const std::optional<uint64_t> memory = physical_memory();
  if (memory && *total > *memory) {
    throw Error::array_format(tavrin::error::Error::io(
        windows + " hold " + std::to_string(*total) + " bytes, more than the " +
            std::to_string(*memory) + " bytes of memory",
        ENOMEM));
  }
}

// The window of a finished task, or the call's error for its outcome.
template <class T>
NdArray<T> take(Outcome<T>& outcome) {
  if (auto* error = std::get_if<tavrin::error::Error>(&outcome.result)) {
    throw read_error(*error);
  }
  if (auto* broke = std::get_if<BrokeOff>(&outcome.result)) {
    throw Error::internal("read task failed: " + broke->description);
  }
  return std::move(std::get<NdArray<T>>(outcome.result));
}

// A bulk read waits for the pool's workers, so none of them may run one.
void refuse_on_worker() {
  if (runtime::on_worker_thread()) throw sync::NestedBlockingCall();
}

// The error of reading `dataset`'s entry when the store holds no file for the array.
Error no_file(const std::string& dataset) {
  return Error::array_format(tavrin::error::Error::array_not_found(dataset));
}

std::string shape_text(const std::vector<size_t>& shape) { return fmt::format("{}", shape); }

}  // namespace

size_t read_permits() noexcept {
  const size_t chosen = permits_override.load(std::memory_order_acquire);
  return chosen != 0 ? chosen : runtime::logical_cpus();
}

ReadPermitsOverride::ReadPermitsOverride(size_t permits) noexcept {
  permits_override.store(std::max<size_t>(permits, 1), std::memory_order_release);
}

ReadPermitsOverride::~ReadPermitsOverride() {
  permits_override.store(0, std::memory_order_release);
}

std::optional<tavrin::DType> Zerlo::bulk_read_dtype(
    std::string_view array, std::span<const std::string> dataset_names) const {
  std::optional<tavrin::DType> listed =
      handles_.catalogue->with([&](StoreMeta& m) -> std::optional<tavrin::DType> {
        for (const std::string& name : dataset_names) {
          const meta::SchemaRef schema = m.live_schema(name);
          if (!schema) continue;
          if (const meta::ArraySchema* a = schema->arrays.find(array)) return a->dtype;
        }
        return std::nullopt;
      });
  return listed ? listed : array_dtype(array);
}

template <class T>
std::vector<std::optional<NdArray<T>>> Zerlo::read_array_across(
    std::string_view array, std::span<const std::string> dataset_names,
    std::vector<uint64_t> start, std::vector<uint64_t> shape) const {
  refuse_on_worker();
  auto span = ZERLO_INFO_SPAN(kTarget, "read_array_across", {"start", Value::debug(start)},
                              {"shape", Value::debug(shape)}, {"array", Value::display(array)},
                              {"n", static_cast<uint64_t>(dataset_names.size())});
  std::vector<bool> declaring(dataset_names.size(), false);
  std::vector<std::vector<uint64_t>> extents;
  const std::optional<Codec> codec =
      handles_.catalogue->with([&](StoreMeta& m) -> std::optional<Codec> {
        std::optional<Codec> first;
        for (size_t i = 0; i < dataset_names.size(); ++i) {
          const meta::SchemaRef schema = m.live_schema(dataset_names[i]);
          const meta::ArraySchema* a = schema ? schema->arrays.find(array) : nullptr;
          if (a == nullptr) continue;
          declaring[i] = true;
          extents.push_back(a->shape);
          if (!first) first = a->codec;
        }
        return first;
      });
  if (!codec) throw Error::array_not_found(std::string(array));
  check_total(extents, start, shape, sizeof(T));
  const array::FileHandle file =
      handles_.cache->get_or_insert(handles_.store, array, *codec)->get_existing();
  if (!file) {
    const auto first = std::find(declaring.begin(), declaring.end(), true);
    throw no_file(dataset_names[static_cast<size_t>(first - declaring.begin())]);
  }

  std::vector<std::string> declared;
  for (size_t i = 0; i < dataset_names.size(); ++i) {
    if (declaring[i]) declared.push_back(dataset_names[i]);
  }
  const auto warmer = warm(file, declared, start, shape);

  std::vector<std::optional<NdArray<T>>> slots;
  {
    TaskSet<T> tasks(read_permits());
    for (size_t i = 0; i < dataset_names.size(); ++i) {
      if (declaring[i]) tasks.spawn(i, dataset_names[i], start, shape, file);
    }
    slots.resize(dataset_names.size());
    while (tasks.pending() > 0) {
      Outcome<T> outcome = tasks.next();
      slots[outcome.index] = take(outcome);
    }
  }
  return slots;
}

template <class T>
StackedArray<T> Zerlo::read_array_across_stacked(std::string_view array,
                                                 std::span<const std::string> dataset_names,
                                                 std::vector<uint64_t> start,
                                                 std::vector<uint64_t> shape) const {
  refuse_on_worker();
  auto span = ZERLO_INFO_SPAN(kTarget, "read_array_across_stacked",
                              {"start", Value::debug(start)}, {"shape", Value::debug(shape)},
                              {"array", Value::display(array)},
                              {"n", static_cast<uint64_t>(dataset_names.size())});
  if (dataset_names.empty()) throw Error::array_not_found(std::string(array));
  const Codec codec = handles_.catalogue->with([&](StoreMeta& m) {
    std::optional<Codec> first;
    for (const std::string& name : dataset_names) {
      const meta::SchemaRef schema = m.live_schema(name);
      const meta::ArraySchema* a = schema ? schema->arrays.find(array) : nullptr;
      if (a == nullptr) {
        throw Error::array_not_found(fmt::format("{} (in dataset {})", array, name));
      }
      if (!first) first = a->codec;
    }
    return *first;
  });
  const array::FileHandle file =
      handles_.cache->get_or_insert(handles_.store, array, codec)->get_existing();
  if (!file) throw no_file(dataset_names[0]);

  const auto warmer = warm(file, dataset_names, start, shape);

  // Row 0 is read here, before any task exists, and fixes the shape of every row.
  std::optional<NdArray<T>> row0;
  try {
    auto guard = file->read();
    row0 = guard->template read_array<T>(dataset_names[0], start, shape);
  } catch (const tavrin::error::Error& e) {
    throw read_error(e);
  }
  const std::vector<size_t> row_shape = row0->shape();
  const uint64_t row_length = row0->size();
  std::vector<size_t> out_shape;
  out_shape.reserve(row_shape.size() + 1);
  out_shape.push_back(dataset_names.size());
  out_shape.insert(out_shape.end(), row_shape.begin(), row_shape.end());
  std::optional<StackedArray<T>> out;
  try {
    out.emplace(std::move(out_shape));
  } catch (const tavrin::error::Error& e) {
    throw Error::array_format(e);
  }
  write_row<T>(out->values(), 0, row_length, row0->view());
  row0.reset();

  if (dataset_names.size() > 1) {
    TaskSet<T> tasks(read_permits());
    for (size_t i = 1; i < dataset_names.size(); ++i) {
      tasks.spawn(i, dataset_names[i], start, shape, file);
    }
    while (tasks.pending() > 0) {
      Outcome<T> outcome = tasks.next();
      const NdArray<T> row = take(outcome);
      // Rows of one element count but another shape would be reinterpreted in row 0's.
      if (row.shape() != row_shape) {
        throw Error::internal(fmt::format(
            "per-dataset read of {} returned shape {} where the first dataset's is {}",
            dataset_names[outcome.index], shape_text(row.shape()), shape_text(row_shape)));
      }
      write_row<T>(out->values(), outcome.index, row_length, row.view());
    }
  }
  return std::move(*out);
}

#define ZERLO_BULK_READ_FOR(T)                                                                 \
  template std::vector<std::optional<NdArray<T>>> Zerlo::read_array_across<T>(                 \
      std::string_view, std::span<const std::string>, std::vector<uint64_t>,                   \
      std::vector<uint64_t>) const;                                                            \
  template StackedArray<T> Zerlo::read_array_across_stacked<T>(                                \
      std::string_view, std::span<const std::string>, std::vector<uint64_t>,                   \
      std::vector<uint64_t>) const;

ZERLO_BULK_READ_FOR(int8_t)
ZERLO_BULK_READ_FOR(uint8_t)
ZERLO_BULK_READ_FOR(int16_t)
ZERLO_BULK_READ_FOR(uint16_t)
ZERLO_BULK_READ_FOR(int32_t)
ZERLO_BULK_READ_FOR(uint32_t)
ZERLO_BULK_READ_FOR(int64_t)
ZERLO_BULK_READ_FOR(uint64_t)
ZERLO_BULK_READ_FOR(float)
ZERLO_BULK_READ_FOR(double)
ZERLO_BULK_READ_FOR(tavrin::TimestampNs)

#undef ZERLO_BULK_READ_FOR

}  // namespace zerlo::store
