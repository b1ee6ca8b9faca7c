// Buffering dataset attributes: 100,000 DatasetView::set_attribute calls spread over 1,000
// datasets with 100 keys each, the values repeating across datasets (a collection of like
// datasets). Reported: the time per call, and the memory the attribute buffer holds once
// all are set (measured as the heap bytes its drain gives back) beside the number of
// distinct values, which the buffer's value pool must hold once each.
//
// Baselines in the same run: the same 100,000 values kept unpooled, each its own copy in a
// hash map keyed by dataset and key ("vs BM_UnpooledMap": time ratio; the memory ratio is
// printed below the ratios), and PendingAttrs::set alone, without the catalogue's type
// check and record ("vs BM_PendingSetOnly").

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_ratio.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/dataset/pending_attrs.hpp"
#include "zerlo/dataset/view.hpp"
#include "zerlo/store.hpp"

namespace {

std::atomic<int64_t> g_live_bytes{0};
int64_t g_buffer_bytes = 0;
int64_t g_unpooled_bytes = 0;

}  // namespace

// Every plain allocation of the process is counted by its usable size. Kept out of line so
// that no call site sees the malloc and free behind a new and a delete.
[[gnu::noinline]] void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using zerlo::schema::Attr;
using AK = Attr::Kind;

constexpr int kDatasets = 1000;
constexpr int kKeys = 100;
constexpr int64_t kCalls = int64_t{kDatasets} * kKeys;

std::string key_name(int k) { return "key_" + std::to_string(k); }

// The value dataset `d` sets under key `k`: a handful of distinct values per key, shared
// by many datasets (units, scales, flags, small counts).
Attr value_of(int d, int k) {
  switch (k % 4) {
    case 0:
      return Attr::make<AK::String>("unit_" + std::to_string(k % 7));
    case 1:
      return Attr::make<AK::Float64>(0.5 * (k % 10));
    case 2:
      return Attr::make<AK::Int64>(int64_t{d % 5});
    default:
      return Attr::make<AK::Bool>(d % 2 == 0);
  }
}

struct Fixture {
  std::shared_ptr<tavrin::object_store::MemoryStore> objects =
      std::make_shared<tavrin::object_store::MemoryStore>();
  zerlo::store::Zerlo store = zerlo::store::Zerlo::create(
      objects, "",
      zerlo::StoreConfig{zerlo::TypeMismatchPolicy::Error, zerlo::MetaFormat::Json,
                         zerlo::Codec::Zstd, zerlo::Codec::Uncompressed, zerlo::Codec::Zstd});
  std::vector<zerlo::dataset::DatasetView> views;
  std::vector<std::string> dataset_names;
  std::vector<std::string> keys;
  // The values in call order, copied into each call as a caller would build them.
  std::vector<Attr> values;

  Fixture() {
    for (int d = 0; d < kDatasets; ++d) {
      dataset_names.push_back("dataset_" + std::to_string(d));
      views.push_back(store.create_dataset(dataset_names.back()));
    }
    for (int k = 0; k < kKeys; ++k) keys.push_back(key_name(k));
    for (int d = 0; d < kDatasets; ++d) {
      for (int k = 0; k < kKeys; ++k) values.push_back(value_of(d, k));
    }
  }

  void clear_buffer() {
    store.pending()->with([](zerlo::dataset::PendingAttrs& p) { p.drain_all(); });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

size_t distinct_values() {
  std::vector<Attr> seen;
  for (const Attr& v : fixture().values) {
    bool found = false;
    for (const Attr& s : seen) found = found || s.value == v.value;
    if (!found) seen.push_back(v);
  }
  return seen.size();
}

void BM_SetAttribute(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.clear_buffer();
    std::vector<Attr> values = f.values;
    state.ResumeTiming();
    size_t i = 0;
    for (int d = 0; d < kDatasets; ++d) {
      for (int k = 0; k < kKeys; ++k) f.views[d].set_attribute(f.keys[k], std::move(values[i++]));
    }
  }
  state.counters["time_per_call"] = benchmark::Counter(
      static_cast<double>(kCalls),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);

  // What the buffer holds now: the bytes its drain gives back, once the drained list is gone.
  const auto [pooled, strings] = f.store.pending()->with([](zerlo::dataset::PendingAttrs& p) {
    return std::pair{p.pooled_values(), p.pooled_strings()};
  });
  const int64_t before = g_live_bytes.load();
  f.clear_buffer();
  const int64_t held = before - g_live_bytes.load();
  g_buffer_bytes = held;
  state.counters["buffer_bytes"] = static_cast<double>(held);
  state.counters["pooled_values"] = static_cast<double>(pooled);
  state.counters["distinct_values"] = static_cast<double>(distinct_values());
  state.counters["pooled_strings"] = static_cast<double>(strings);
  std::printf("buffer after %lld calls: %lld bytes, %zu pooled values (%zu distinct), %zu texts\n",
              static_cast<long long>(kCalls), static_cast<long long>(held), pooled,
              distinct_values(), strings);
}
BENCHMARK(BM_SetAttribute)->Unit(benchmark::kMillisecond);

void BM_PendingSetOnly(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto buffer = std::make_unique<zerlo::dataset::PendingAttrs>();
    std::vector<Attr> values = f.values;
    state.ResumeTiming();
    size_t i = 0;
    for (int d = 0; d < kDatasets; ++d) {
      for (int k = 0; k < kKeys; ++k) {
        buffer->set("_global", f.dataset_names[d], f.keys[k], std::move(values[i++]));
      }
    }
    state.PauseTiming();
    buffer.reset();
    state.ResumeTiming();
  }
  state.counters["time_per_call"] = benchmark::Counter(
      static_cast<double>(kCalls),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PendingSetOnly)->Unit(benchmark::kMillisecond);

void BM_UnpooledMap(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto map = std::make_unique<std::unordered_map<std::string, Attr>>();
    std::vector<Attr> values = f.values;
    const int64_t before = g_live_bytes.load();
    state.ResumeTiming();
    size_t i = 0;
    for (int d = 0; d < kDatasets; ++d) {
      for (int k = 0; k < kKeys; ++k) {
        std::string key = f.dataset_names[d];
        key += '\0';
        key += f.keys[k];
        (*map)[std::move(key)] = std::move(values[i++]);
      }
    }
    state.PauseTiming();
    // Moved-from values still hold their (empty) storage; the map's growth is what counts.
    g_unpooled_bytes = g_live_bytes.load() - before;
    map.reset();
    state.ResumeTiming();
  }
  state.counters["time_per_call"] = benchmark::Counter(
      static_cast<double>(kCalls),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["map_bytes"] = static_cast<double>(g_unpooled_bytes);
}
BENCHMARK(BM_UnpooledMap)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fixture();
  const int status = run_with_ratios(argc, argv,
                                     {{"BM_SetAttribute", "BM_UnpooledMap"},
                                      {"BM_SetAttribute", "BM_PendingSetOnly"},
                                      {"BM_PendingSetOnly", "BM_UnpooledMap"}});
  if (g_buffer_bytes > 0 && g_unpooled_bytes > 0) {
    std::printf("memory ratio BM_SetAttribute buffer vs BM_UnpooledMap: %.3f (map bytes / "
                "buffer bytes)\n",
                static_cast<double>(g_unpooled_bytes) / static_cast<double>(g_buffer_bytes));
  }
  return status;
}
