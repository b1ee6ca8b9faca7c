// The path every dataset read and write takes to its array file once that file is open:
// ArrayCache::get_or_insert, then ZerloArray::get. Measured alone and from 16 threads on 16
// names, against the cost of copying a shared_ptr (the least a shared handle can cost) in
// the same threads. The printed ratios: "threads:16 vs threads:1" is the speed-up of 16
// threads over one (the floor's own speed-up shows what the machine allows); "vs
// BM_SharedPtrCopy" is how close one call comes to that floor.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "tavrin/object_store/memory_store.hpp"
#include "zerlo/dataset/cache.hpp"

namespace {

constexpr int kNames = 16;

struct Fixture {
  std::shared_ptr<tavrin::object_store::MemoryStore> store =
      std::make_shared<tavrin::object_store::MemoryStore>();
  std::shared_ptr<zerlo::dataset::ArrayCache> cache = zerlo::dataset::default_cache();
  std::vector<std::string> names;
  std::vector<std::shared_ptr<zerlo::array::ZerloArray>> handles;

  Fixture() {
    for (int i = 0; i < kNames; ++i) {
      names.push_back("array_" + std::to_string(i));
      handles.push_back(cache->get_or_insert(store, names.back(), zerlo::Codec::Zstd));
      handles.back()->get();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The floor: each thread copies a shared_ptr of its own, whose count has a cache line of its
// own (as the handles' counts have).
void BM_SharedPtrCopy(benchmark::State& state) {
  struct alignas(64) Value {
    int v = 1;
  };
  static const std::vector<std::shared_ptr<Value>> values = [] {
    std::vector<std::shared_ptr<Value>> v;
    for (int i = 0; i < kNames; ++i) v.push_back(std::make_shared<Value>());
    return v;
  }();
  const std::shared_ptr<Value>& value = values[state.thread_index() % kNames];
  for (auto _ : state) {
    std::shared_ptr<Value> copy = value;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedPtrCopy)->UseRealTime()->Threads(1)->Threads(8)->Threads(16);

void BM_HandleGet(benchmark::State& state) {
  const auto& handle = fixture().handles[state.thread_index() % kNames];
  for (auto _ : state) {
    zerlo::array::FileHandle file = handle->get();
    benchmark::DoNotOptimize(file);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleGet)->UseRealTime()->Threads(1)->Threads(8)->Threads(16);

void BM_CacheThenGet(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string& name = f.names[state.thread_index() % kNames];
  for (auto _ : state) {
    zerlo::array::FileHandle file =
        f.cache->get_or_insert(f.store, name, zerlo::Codec::Zstd)->get();
    benchmark::DoNotOptimize(file);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheThenGet)->UseRealTime()->Threads(1)->Threads(8)->Threads(16);

}  // namespace

int main(int argc, char** argv) {
  fixture();
  return run_with_ratios(
      argc, argv,
      {{"BM_HandleGet/real_time/threads:1", "BM_SharedPtrCopy/real_time/threads:1"},
       {"BM_CacheThenGet/real_time/threads:1", "BM_SharedPtrCopy/real_time/threads:1"},
       {"BM_SharedPtrCopy/real_time/threads:16", "BM_SharedPtrCopy/real_time/threads:1"},
       {"BM_HandleGet/real_time/threads:16", "BM_HandleGet/real_time/threads:1"},
       {"BM_CacheThenGet/real_time/threads:16", "BM_CacheThenGet/real_time/threads:1"}});
}
