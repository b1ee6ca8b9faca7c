// The bulk reads across datasets: one window of one array read from many datasets, the reads
// grouped by the stored block they need and each group's reads a task on the shared worker
// pool.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <variant>

#include "tavrin/checked.hpp"
#include "tavrin/delta/cache.hpp"
#include "tavrin/error.hpp"
#include "tavrin/nd_assemble.hpp"
#include "tavrin/timestamp.hpp"
#include "zerlo/error.hpp"
#include "zerlo/logging.hpp"
#include "zerlo/out_of_memory.hpp"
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
std::atomic<bool> keep_no_blocks{false};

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

// A read that memory could not serve, where the read did not say how large.
tavrin::error::Error read_out_of_memory() {
  return tavrin::error::Error::io("cannot allocate memory for a read", ENOMEM);
}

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
  // Set when a task ended without reporting an outcome for want of memory.
  std::atomic<bool> memory_short{false};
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

// The stored block that a group of reads starts from, loaded once for the call by whichever
// of the group's tasks asks first, while the others wait for that load. A block the call
// cannot have the cache keep is decompressed into a buffer of the cache's pool and dropped
// when the group's last task ends. Loading is a hint: a failed load gives none, and the reads
// then load the block themselves and raise its error.
class GroupBlock {
 public:
  GroupBlock(std::shared_ptr<tavrin::delta::DeltaCache> cache, tavrin::delta::BlockToWarm block,
             bool keep)
      : cache_(std::move(cache)), block_(std::move(block)), keep_(keep) {}

  tavrin::delta::BlockKey key() const { return {block_.object, block_.meta.block_id}; }

  // The block's decompressed bytes, or none when they could not be had.
  std::optional<tavrin::Bytes> get() {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return !loading_; });
      if (loaded_) return bytes_;
      loading_ = true;
    }
    const std::optional<tavrin::Bytes> bytes = load();
    {
      std::lock_guard lock(mu_);
      loading_ = false;
      loaded_ = true;
      bytes_ = bytes;
    }
    changed_.notify_all();
    return bytes;
  }

 private:
  std::optional<tavrin::Bytes> load() noexcept {
    try {
      const uint32_t id = block_.meta.block_id;
      if (block_.load) {
        // A block of the pending delta, read from its temporary file.
        if (!keep_) return cache_->load_unkept_with(block_.object, id, block_.load);
        return cache_->get_or_load_with(block_.object, id, block_.load);
      }
      if (!keep_) return cache_->load_unkept(*block_.storage, block_.object, block_.meta);
      return cache_->get_or_load(*block_.storage, block_.object, block_.meta);
    } catch (...) {
      return std::nullopt;
    }
  }

  std::shared_ptr<tavrin::delta::DeltaCache> cache_;
  tavrin::delta::BlockToWarm block_;
  bool keep_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool loading_ = false;
  bool loaded_ = false;
  std::optional<tavrin::Bytes> bytes_;
};

// One dataset read of a task: its position in the caller's list and its name.
struct ListedRead {
  size_t index;
  std::string name;
};

// A read task: reads the windows of its datasets of the array's file one after another, each
// under the file's lock held shared and given back before the next, and reports (index,
// outcome) for each. It starts by taking its group's block (when it has one) and holds it for
// its reads, so each read finds it in hand and the task starts no load-ahead threads. It owns
// everything it touches: the shared state, its permit, its reads, copies of start and shape,
// its share of the file and of the group's block. It gives back the block, then the permit,
// then its share of the file; the count of live tasks drops last. A task that finds its bulk
// read cancelled reads and reports nothing more.
template <class T>
class ReadGroupTask {
 public:
  ReadGroupTask(std::shared_ptr<TaskShared<T>> shared, runtime::Semaphore::Permit permit,
                std::vector<ListedRead> reads, std::shared_ptr<GroupBlock> block,
                std::vector<uint64_t> start, std::vector<uint64_t> shape, array::FileHandle file)
      : shared_(std::move(shared)),
        alive_(shared_.get()),
        reads_(std::move(reads)),
        start_(std::move(start)),
        shape_(std::move(shape)),
        file_(std::move(file)),
        permit_(std::move(permit)),
        block_(std::move(block)) {}
  ReadGroupTask(ReadGroupTask&&) noexcept = default;

  void operator()() {
    {
      tavrin::delta::HeldBlocks held;
      try {
        if (block_ && !cancelled()) {
          if (std::optional<tavrin::Bytes> bytes = block_->get()) held.hold(block_->key(), *bytes);
        }
      } catch (...) {
        // Without the block in hand the reads load it themselves.
      }
      for (ListedRead& read : reads_) {
        if (cancelled()) break;
        std::optional<Outcome<T>> outcome = read_one(read);
        if (!outcome) break;
        try {
          {
            std::lock_guard lock(shared_->mu);
            shared_->done.push_back(std::move(*outcome));
          }
          shared_->changed.notify_all();
        } catch (...) {
          // Without room for the outcome the task ends without it; the collector notices when
          // it finds no task left to wait for.
          shared_->memory_short.store(true, std::memory_order_release);
          break;
        }
      }
    }
    block_.reset();
    permit_ = runtime::Semaphore::Permit();
    file_.reset();
  }

 private:
  bool cancelled() const { return shared_->cancelled.load(std::memory_order_acquire); }

  // The outcome of one read; none when the bulk read was cancelled meanwhile.
  std::optional<Outcome<T>> read_one(ListedRead& read) {
    Outcome<T> outcome{read.index, BrokeOff{}};
    try {
      auto guard = file_->read();
      if (cancelled()) return std::nullopt;
      outcome.result = guard->template read_array<T>(read.name, start_, shape_);
    } catch (const tavrin::error::Error& e) {
      outcome.result = e;
    } catch (const std::bad_alloc&) {
      // Named by the collector after the array and the dataset; a text that cannot be had
      // leaves a bare break-off, told as memory running short all the same.
      try {
        outcome.result = read_out_of_memory();
      } catch (const std::bad_alloc&) {
        shared_->memory_short.store(true, std::memory_order_release);
        return std::nullopt;
      }
    } catch (const std::exception& e) {
      outcome.result = BrokeOff{"task " + std::to_string(read.index) + " panicked: " + e.what()};
    } catch (...) {
      outcome.result = BrokeOff{"task " + std::to_string(read.index) + " panicked"};
    }
    return outcome;
  }

  std::shared_ptr<TaskShared<T>> shared_;
  AliveToken<T> alive_;
  std::vector<ListedRead> reads_;
  std::vector<uint64_t> start_;
  std::vector<uint64_t> shape_;
  array::FileHandle file_;
  runtime::Semaphore::Permit permit_;
  std::shared_ptr<GroupBlock> block_;
};

// The read tasks of one bulk read. Spawning waits for one of the call's permits, on the
// calling thread, before the task is queued, so no worker ever waits for a permit. The
// destructor cancels the tasks that have not started their reads and waits until every task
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

  void spawn(std::vector<ListedRead> reads, std::shared_ptr<GroupBlock> block,
             const std::vector<uint64_t>& start, const std::vector<uint64_t>& shape,
             const array::FileHandle& file) {
    const size_t n = reads.size();
    runtime::Semaphore::Permit permit = shared_->semaphore.acquire();
    runtime::spawn(ReadGroupTask<T>(shared_, std::move(permit), std::move(reads), std::move(block),
                                    start, shape, file));
    pending_ += n;
  }

  // Reads spawned whose outcome has not been taken.
  size_t pending() const { return pending_; }

  // The next outcome in the order the reads finished, waiting for one. A task that ended
  // without reporting all its reads is reported as broken off.
  Outcome<T> next() {
    std::unique_lock lock(shared_->mu);
    shared_->changed.wait(lock, [this] { return !shared_->done.empty() || shared_->alive == 0; });
    --pending_;
    if (shared_->done.empty()) {
      if (shared_->memory_short.load(std::memory_order_acquire)) throw std::bad_alloc();
      return Outcome<T>{0, BrokeOff{"task ended without a result"}};
    }
    Outcome<T> outcome = std::move(shared_->done.front());
    shared_->done.pop_front();
    return outcome;
  }

 private:
  std::shared_ptr<TaskShared<T>> shared_;
  size_t pending_ = 0;
};

// The stored blocks that the windows of a call's datasets need, and the cache they load into.
struct CallBlocks {
  tavrin::ArrayFile::WindowBlocks plan;
  std::shared_ptr<tavrin::delta::DeltaCache> cache;
};

// The blocks that the windows of `names` need, each once (none when they cannot be found:
// the reads then meet what failed).
CallBlocks call_blocks(const array::FileHandle& file, std::span<const std::string> names,
                       const std::vector<uint64_t>& start, const std::vector<uint64_t>& shape) {
  try {
    auto guard = file->read();
    return {guard->window_blocks(names, start, shape), guard->cache()};
  } catch (const tavrin::error::Error&) {
    return {{{}, std::vector<std::vector<size_t>>(names.size())}, nullptr};
  }
}

// The fewest reads a task is given when a group is split among several tasks.
constexpr size_t kMinReadsPerTask = 16;

// Spawns the reads of `positions` (positions in the caller's list of `names`, whose entries
// in `blocks.plan.by_name` line up with them) on `tasks`, grouped by the block that their
// windows need first: the groups in the order their blocks are first needed, each group's block
// loaded once by its tasks (see GroupBlock) and every window copied out of it while it is at
// hand, then the reads that need no stored block. A group larger than its share of the
// permits is split among several tasks sharing its block. The blocks are kept in the cache
// only when all of them fit it together; otherwise none is kept, so that the later blocks of
// the call do not evict the earlier ones from the cache before a repeated call reaches them.
template <class T>
void spawn_grouped(TaskSet<T>& tasks, const array::FileHandle& file, size_t permits,
                   std::span<const std::string> names, std::span<const size_t> positions,
                   const CallBlocks& blocks, const std::vector<uint64_t>& start,
                   const std::vector<uint64_t>& shape) {
  const tavrin::ArrayFile::WindowBlocks& plan = blocks.plan;
  const std::shared_ptr<tavrin::delta::DeltaCache>& cache = blocks.cache;
  std::vector<std::vector<size_t>> groups(plan.blocks.size() + 1);  // the last needs no block
  for (size_t k = 0; k < positions.size(); ++k) {
    const std::vector<size_t>& needs = plan.by_name[k];
    groups[needs.empty() || !cache ? plan.blocks.size() : needs.front()].push_back(positions[k]);
  }
  uint64_t total = 0;
  for (const tavrin::delta::BlockToWarm& block : plan.blocks) {
    total = tavrin::saturating_add(total, block.meta.raw_len);
  }
  const bool keep = cache && total <= cache->blocks().max_weight() &&
                    !keep_no_blocks.load(std::memory_order_acquire);
  const size_t per_task =
      std::max(kMinReadsPerTask, (positions.size() + permits - 1) / std::max<size_t>(permits, 1));
  for (size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].empty()) continue;
    std::shared_ptr<GroupBlock> block;
    if (g < plan.blocks.size()) block = std::make_shared<GroupBlock>(cache, plan.blocks[g], keep);
    for (size_t first = 0; first < groups[g].size(); first += per_task) {
      const size_t end = std::min(groups[g].size(), first + per_task);
      std::vector<ListedRead> reads;
      reads.reserve(end - first);
      for (size_t k = first; k < end; ++k) reads.push_back({groups[g][k], names[groups[g][k]]});
      tasks.spawn(std::move(reads), block, start, shape, file);
    }
  }
}

// ' of array "{array}"', how a failure to allocate memory names the array.
std::string of_array(std::string_view array) { return " of array \"" + std::string(array) + "\""; }

// The call's error for `dataset`'s failed read of `array`. A dtype mismatch is told from the
// call's side: the type the first declaring dataset gives the array was expected, the
// dataset's own stored type was found. Memory that could not be had names the array and the
// dataset.
Error read_error(const tavrin::error::Error& e, std::string_view array, std::string_view dataset) {
  if (e.kind() == tavrin::error::Error::Kind::DTypeMismatch && e.expected() != nullptr &&
      e.actual() != nullptr) {
    return Error::array_format(tavrin::error::Error::dtype_mismatch(*e.actual(), *e.expected()));
  }
  if (e.out_of_memory()) {
    return Error::array_format(tavrin::error::Error::io(
        e.text() + of_array(array) + " of dataset \"" + std::string(dataset) + "\"", ENOMEM));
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
// memory: the array-file error "the windows of {n} datasets of array ... are too large to
// allocate" (an I/O error of ENOMEM).
void check_total(std::string_view array, const std::vector<std::vector<uint64_t>>& extents,
                 const std::vector<uint64_t>& start, const std::vector<uint64_t>& shape,
                 size_t element_size) {
  std::optional<uint64_t> total = 0;
  for (const std::vector<uint64_t>& e : extents) {
    const std::optional<uint64_t> n = window_elements(e, start, shape);
    const std::optional<uint64_t> bytes = n ? tavrin::checked_mul(*n, element_size) : n;
    total = bytes ? tavrin::checked_add(*total, *bytes) : bytes;
    if (!total) break;
  }
  const std::string windows =
      "the windows of " + std::to_string(extents.size()) + " datasets" + of_array(array);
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

// The window of a finished task, or the call's error for its outcome; `names` are the
// call's dataset names, which the outcome's index points into.
template <class T>
NdArray<T> take(Outcome<T>& outcome, std::string_view array, std::span<const std::string> names) {
  if (auto* error = std::get_if<tavrin::error::Error>(&outcome.result)) {
    throw read_error(*error, array, names[outcome.index]);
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

KeepNoBlocksOverride::KeepNoBlocksOverride() noexcept {
  keep_no_blocks.store(true, std::memory_order_release);
}

KeepNoBlocksOverride::~KeepNoBlocksOverride() {
  keep_no_blocks.store(false, std::memory_order_release);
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
    std::string_view array, std::span<const std::string> dataset_names, std::vector<uint64_t> start,
    std::vector<uint64_t> shape) const {
  const size_t listed = dataset_names.size();
  return error::within_memory(
      [&] {
        return "reading array \"" + std::string(array) + "\" across " + std::to_string(listed) +
               " datasets";
      },
      [&]() -> std::vector<std::optional<NdArray<T>>> {
        refuse_on_worker();
        auto span =
            ZERLO_INFO_SPAN(kTarget, "read_array_across", {"start", Value::debug(start)},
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
        check_total(array, extents, start, shape, sizeof(T));
        const array::FileHandle file =
            handles_.cache->get_or_insert(handles_.store, array, *codec)->get_existing();
        if (!file) {
          const auto first = std::find(declaring.begin(), declaring.end(), true);
          throw no_file(dataset_names[static_cast<size_t>(first - declaring.begin())]);
        }

        std::vector<std::string> declared;
        std::vector<size_t> positions;
        for (size_t i = 0; i < dataset_names.size(); ++i) {
          if (!declaring[i]) continue;
          declared.push_back(dataset_names[i]);
          positions.push_back(i);
        }
        const CallBlocks blocks = call_blocks(file, declared, start, shape);

        std::vector<std::optional<NdArray<T>>> slots;
        {
          const size_t permits = read_permits();
          TaskSet<T> tasks(permits);
          spawn_grouped(tasks, file, permits, dataset_names, positions, blocks, start, shape);
          slots.resize(dataset_names.size());
          while (tasks.pending() > 0) {
            Outcome<T> outcome = tasks.next();
            slots[outcome.index] = take(outcome, array, dataset_names);
          }
        }
        return slots;
      });
}

template <class T>
StackedArray<T> Zerlo::read_array_across_stacked(std::string_view array,
                                                 std::span<const std::string> dataset_names,
                                                 std::vector<uint64_t> start,
                                                 std::vector<uint64_t> shape) const {
  const size_t listed = dataset_names.size();
  return error::within_memory(
      [&] {
        return "reading array \"" + std::string(array) + "\" across " + std::to_string(listed) +
               " datasets into one stacked array";
      },
      [&]() -> StackedArray<T> {
        refuse_on_worker();
        auto span =
            ZERLO_INFO_SPAN(kTarget, "read_array_across_stacked", {"start", Value::debug(start)},
                            {"shape", Value::debug(shape)}, {"array", Value::display(array)},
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

        const CallBlocks blocks = call_blocks(file, dataset_names, start, shape);

        const size_t permits = read_permits();
        TaskSet<T> tasks(permits);
        std::vector<size_t> positions(dataset_names.size());
        for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
        spawn_grouped(tasks, file, permits, dataset_names, positions, blocks, start, shape);

        // Row 0 fixes the shape of every row, and its error comes before any other: the outcomes
        // that finish before row 0's wait for it, in the order they finished.
        std::deque<Outcome<T>> early;
        std::optional<StackedArray<T>> out;
        std::vector<size_t> row_shape;
        uint64_t row_length = 0;
        while (!out) {
          if (tasks.pending() == 0) {
            throw Error::internal("read task failed: task ended without a result");
          }
          Outcome<T> outcome = tasks.next();
          if (outcome.index != 0) {
            early.push_back(std::move(outcome));
            continue;
          }
          const NdArray<T> row0 = take(outcome, array, dataset_names);
          row_shape = row0.shape();
          row_length = row0.size();
          std::vector<size_t> out_shape;
          out_shape.reserve(row_shape.size() + 1);
          out_shape.push_back(dataset_names.size());
          out_shape.insert(out_shape.end(), row_shape.begin(), row_shape.end());
          try {
            out.emplace(out_shape);
          } catch (const tavrin::error::Error& e) {
            if (!e.out_of_memory()) throw Error::array_format(e);
            throw Error::array_format(tavrin::error::Error::io(e.text() + of_array(array), ENOMEM));
          } catch (const std::bad_alloc&) {
            const tavrin::error::Error e =
                tavrin::nd::assemble_detail::too_large(out_shape, sizeof(T));
            throw Error::array_format(tavrin::error::Error::io(e.text() + of_array(array), ENOMEM));
          }
          write_row<T>(out->values(), 0, row_length, row0.view());
        }
        const auto place = [&](Outcome<T>& outcome) {
          const NdArray<T> row = take(outcome, array, dataset_names);
          // Rows of one element count but another shape would be reinterpreted in row 0's.
          if (row.shape() != row_shape) {
            throw Error::internal(fmt::format(
                "per-dataset read of {} returned shape {} where the first dataset's is {}",
                dataset_names[outcome.index], shape_text(row.shape()), shape_text(row_shape)));
          }
          write_row<T>(out->values(), outcome.index, row_length, row.view());
        };
        for (Outcome<T>& outcome : early) place(outcome);
        early.clear();
        while (tasks.pending() > 0) {
          Outcome<T> outcome = tasks.next();
          place(outcome);
        }
        return std::move(*out);
      });
}

#define ZERLO_BULK_READ_FOR(T)                                                 \
  template std::vector<std::optional<NdArray<T>>> Zerlo::read_array_across<T>( \
      std::string_view, std::span<const std::string>, std::vector<uint64_t>,   \
      std::vector<uint64_t>) const;                                            \
  template StackedArray<T> Zerlo::read_array_across_stacked<T>(                \
      std::string_view, std::span<const std::string>, std::vector<uint64_t>,   \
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
