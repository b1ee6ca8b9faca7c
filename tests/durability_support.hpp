#pragma once

// What the durability suites share: a store location (a local directory whose writes run
// hooks, or the in-memory store), the stores built there, and what a store object opened
// afresh there reads against what the location holds.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../tavrin/tests/forwarding_store.hpp"
#include "../tavrin/tests/temp_dir.hpp"
#include "dataset_test_support.hpp"
#include "store_render.hpp"
#include "tavrin/array_file.hpp"
#include "tavrin/nd_array.hpp"
#include "tavrin/object_store/error.hpp"
#include "tavrin/object_store/local_store.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/array/array_file.hpp"
#include "zerlo/error.hpp"
#include "zerlo/meta/persist.hpp"
#include "zerlo/store.hpp"

namespace zerlo::testing {

namespace os = tavrin::object_store;

// A one-dimensional array of `values`.
template <class T>
tavrin::NdArray<T> from(std::vector<T> values) {
  const size_t n = values.size();
  return tavrin::NdArray<T>::from_vector({n}, std::move(values));
}

// The values of `array` of `view`, read whole; none where it reads as absent.
template <class T>
std::vector<T> read(const dataset::DatasetView& view, const std::string& array) {
  std::optional<tavrin::NdArray<T>> got = view.read_array<T>(array, {}, {});
  if (!got) return {};
  const auto values = got->values();
  return std::vector<T>(values.begin(), values.end());
}

// The requests that change stored objects.
inline bool is_write(os::MemoryStore::Op op) {
  using Op = os::MemoryStore::Op;
  return op == Op::Put || op == Op::CreateMultipart || op == Op::PutPart ||
         op == Op::CompleteMultipart || op == Op::Delete;
}

// A local directory whose writes (puts, deletions, uploads) run `before_write` first, a
// failure of which is the write's; requests are counted. Puts and deletions run `after_write`
// once they took effect, a failure of which is theirs too (as a failed fsync after a rename).
class HookedLocal final : public tavrin::testing::ForwardingStore {
 public:
  explicit HookedLocal(const std::filesystem::path& root)
      : ForwardingStore(std::make_shared<os::LocalStore>(root)) {}

  std::function<void(const std::string& path)> before_write;
  std::function<void(const std::string& path)> after_write;
  // Counted from every thread that makes requests (reads warm blocks in the background).
  std::atomic<uint64_t> requests{0};

  void put(const std::string& path, tavrin::Bytes data) override {
    ForwardingStore::put(path, std::move(data));
    written(path);
  }
  void put_if_absent(const std::string& path, tavrin::Bytes data) override {
    ForwardingStore::put_if_absent(path, std::move(data));
    written(path);
  }
  std::string put_if_version(const std::string& path, tavrin::Bytes data,
                             const std::optional<std::string>& expected) override {
    std::string tag = ForwardingStore::put_if_version(path, std::move(data), expected);
    written(path);
    return tag;
  }
  void delete_object(const std::string& path) override {
    ForwardingStore::delete_object(path);
    written(path);
  }

 private:
  void written(const std::string& path) {
    if (after_write) after_write(path);
  }
  void before_request(const std::string& path, bool writes) override {
    ++requests;
    if (writes && before_write) before_write(path);
  }
};

// One location of a test: a local directory or the in-memory store, with a hook run before
// each write.
struct Place {
  explicit Place(bool local) {
    if (local) {
      auto hooked = std::make_shared<HookedLocal>(dir.path());
      hooked_ = hooked;
      store = hooked;
    } else {
      memory_ = std::make_shared<os::MemoryStore>();
      store = memory_;
    }
  }
  ~Place() {
    on_write({});
    on_written({});
  }
  // A local directory only: `hook` runs after each put or deletion took effect.
  void on_written(std::function<void(const std::string& path)> hook) {
    if (hooked_) hooked_->after_write = std::move(hook);
  }
  void on_write(std::function<void(const std::string& path)> hook) {
    if (hooked_) {
      hooked_->before_write = std::move(hook);
    } else if (hook) {
      memory_->set_fault_hook(
          [hook = std::move(hook)](os::MemoryStore::Op op, const std::string& path) {
            if (is_write(op)) hook(path);
          });
    } else {
      memory_->set_fault_hook({});
    }
  }
  store::Zerlo open() {
    return store::Zerlo::open_with_config(store, "", view_config(TypeMismatchPolicy::Error));
  }

  tavrin::testing::TempDir dir;
  std::shared_ptr<os::ObjectStore> store;

 private:
  std::shared_ptr<HookedLocal> hooked_;
  std::shared_ptr<os::MemoryStore> memory_;
};

// The text of a pass refused because another store object stored the metadata file since.
inline const std::string kChanged =
    "object store error: " + std::string(meta::persist::kStoreChanged);

// What a local location holds beyond what a store object opened afresh reads: every temporary
// file, and in each array file's directory every file but its base, its statistics object and
// its committed sidecars (the layers of the file opened with the catalogue's record).
inline std::vector<std::string> strays(Place& place, bool folded = true) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  const fs::path root = place.dir.path();
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(os::LocalStore::kTempPrefix)) {
      out.push_back(fs::relative(entry.path(), root).string());
    }
  }
  const store::Zerlo z = place.open();
  for (const fs::directory_entry& dir : fs::directory_iterator(root)) {
    if (!dir.is_directory()) continue;
    const std::string array = dir.path().filename().string();
    const std::optional<uint32_t> committed =
        z.handles().catalogue->with([&](meta::StoreMeta& m) { return m.committed_sidecar(array); });
    const tavrin::ArrayFile file =
        array::open_array_file(array + "/data.tv", place.store, Codec::Zstd, nullptr, committed);
    std::set<std::string> kept{array + "/data.tv", array + "/data.stats"};
    for (const auto& layer : file.layers()) kept.insert(layer.path());
    // With `folded` false, the sidecars a stored base folds, which every opening passes over.
    if (!folded) kept.insert(file.folded_sidecars().begin(), file.folded_sidecars().end());
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      const std::string name = array + "/" + entry.path().filename().string();
      if (!kept.contains(name)) out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The values of `array` of `view` as numbers, read in the array's own element type.
inline std::vector<double> numbers(const dataset::DatasetView& view, const std::string& array) {
  std::vector<double> out;
  const auto take = [&out](const auto& values) {
    for (const auto v : values) out.push_back(static_cast<double>(v));
  };
  const std::optional<meta::ArraySchema> meta = view.array_meta(array);
  if (!meta) return out;
  switch (meta->dtype.kind()) {
    case tavrin::DType::Kind::Int32:
      take(read<int32_t>(view, array));
      break;
    case tavrin::DType::Kind::Int64:
      take(read<int64_t>(view, array));
      break;
    default:
      take(read<double>(view, array));
      break;
  }
  return out;
}

// "min..max" of `values` (every element is written in these tests: none is a null), as a
// file's statistic and a pruning bound render.
inline std::string bounds_of(const std::vector<double>& values, bool integer) {
  if (values.empty()) return "none";
  const auto [min, max] = std::minmax_element(values.begin(), values.end());
  return number(*min, integer) + ".." + number(*max, integer);
}

// Where a store object opened afresh on `place` disagrees with the values it reads: the
// statistics of each array of each dataset, then each row of a pruning query naming every
// array (made again after the flush its refusal advises, when the stored index is not the
// catalogue's). Empty when nowhere. With `after_a_flush`, another object opened afresh first
// flushes a change (an attribute), building the index from the statistics it opened.
inline std::string statistics_mismatches(Place& place, bool after_a_flush) {
  if (after_a_flush) {
    store::Zerlo writer = place.open();
    const std::vector<std::string> names = writer.list_datasets();
    if (!names.empty()) {
      writer.open_dataset(names.front())
          .set_attribute("checked", schema::Attr::make<schema::Attr::Kind::Int64>(int64_t{1}));
    }
    writer.flush();
  }
  store::Zerlo z = place.open();
  std::string out;
  std::map<std::pair<std::string, std::string>, std::string> expected;
  std::set<std::string> arrays;
  for (const std::string& name : z.list_datasets()) {
    const dataset::DatasetView view = z.open_dataset(name);
    for (const std::string& array : view.list_arrays()) {
      const bool integer = view.array_meta(array)->dtype.kind() != tavrin::DType::Kind::Float64;
      const std::string bounds = bounds_of(numbers(view, array), integer);
      const std::optional<tavrin::ArrayStats> stats = view.array_stats(array);
      const std::string got =
          stats ? show(stats->min) + ".." + show(stats->max) : "none";
      if (got != bounds)
        out += name + "." + array + " statistics " + got + ", values " + bounds + "\n";
      expected[{name, array}] = bounds;
      arrays.insert(array);
    }
  }
  std::vector<pruning::ColumnKey> keys;
  for (const std::string& array : arrays) keys.push_back(pruning::ColumnKey::Array(array));
  pruning::PruningIndex index;
  try {
    index = z.pruning_index(keys);
  } catch (const error::Error&) {
    z.flush();
    index = z.pruning_index(keys);
  }
  for (const auto& [at, bounds] : expected) {
    const auto& [name, array] = at;
    const std::optional<uint64_t> row = z.dataset_row(name);
    const pruning::StatColumn* column = index.column(pruning::ColumnKey::Array(array));
    const pruning::StatColumn::Entry* entry =
        column != nullptr && row ? column->entry(*row) : nullptr;
    const std::string got =
        entry == nullptr ? "none" : show(entry->min) + ".." + show(entry->max);
    if (got != bounds)
      out += name + "." + array + " pruning row " + got + ", values " + bounds + "\n";
  }
  return out;
}

// A hook failing every write of `path` as "stopped".
inline std::function<void(const std::string&)> failing(std::string path) {
  return [path = std::move(path)](const std::string& at) {
    if (at == path) throw os::Error::generic("stopped");
  };
}

// One array of a built dataset: its name, its dimension, its element type, its chunk length
// (none: one chunk) and its values.
struct BuiltArray {
  std::string name;
  std::string dim;
  tavrin::DType::Kind kind;
  std::optional<uint64_t> chunk;
  std::vector<double> values;
};

// A store at `place` holding `datasets` (name and arrays, each defined and written whole in
// turn), flushed.
inline void build(Place& place,
           const std::vector<std::pair<std::string, std::vector<BuiltArray>>>& datasets) {
  store::Zerlo z = store::Zerlo::create(place.store, "", view_config(TypeMismatchPolicy::Error));
  for (const auto& [name, arrays] : datasets) {
    dataset::DatasetView view = z.create_dataset(name);
    for (const BuiltArray& a : arrays) {
      const std::vector<uint64_t> shape{a.values.size()};
      std::optional<std::vector<uint64_t>> chunk;
      if (a.chunk) chunk = std::vector<uint64_t>{*a.chunk};
      const auto define_and_write = [&]<class T>(T) {
        view.define_array<T>(a.name, {a.dim}, shape, chunk, std::nullopt);
        view.write_array<T>(a.name, {0}, from<T>(std::vector<T>(a.values.begin(), a.values.end())));
      };
      switch (a.kind) {
        case tavrin::DType::Kind::Int32:
          define_and_write(int32_t{});
          break;
        case tavrin::DType::Kind::Int64:
          define_and_write(int64_t{});
          break;
        default:
          define_and_write(double{});
          break;
      }
    }
  }
  z.flush();
}

// `count` values from `first` on, one apart.
inline std::vector<double> run_of(double first, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

}  // namespace zerlo::testing
