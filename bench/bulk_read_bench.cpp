// Bulk reads across datasets: one 64x64 window (at 96, 96) of a float32 256x256 array, one
// chunk per array, zstd level 3, read from 2,000 datasets of a store in a temporary directory.
// The chunks are committed before the runs (one flush of the store).
// - BM_Stacked/cold:1: a new store object opened and read_array_across_stacked (the open
//   included); cold:0 the same read again on one store object, its block cache warm. The
//   permits argument sets how many datasets are read at once (the logical CPU count by
//   default).
// - BM_List: the same with read_array_across.
// - BM_ViewLoop (baseline, same run): one thread reading each dataset's window through
//   DatasetView::read_array and copying it into one stacked buffer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "scratch_dir.hpp"
#include "zerlo/meta/persist.hpp"
#include "zerlo/runtime.hpp"
#include "zerlo/store.hpp"
#include "zerlo/store/read_permits.hpp"

namespace {

using zerlo::store::Zerlo;

constexpr size_t kDatasets = 2000;
constexpr size_t kSide = 256;
const std::vector<uint64_t> kStart = {96, 96};
const std::vector<uint64_t> kShape = {64, 64};

zerlo::StoreConfig config() {
  return zerlo::StoreConfig{zerlo::TypeMismatchPolicy::Warn, zerlo::MetaFormat::Json,
                            zerlo::Codec::Zstd, zerlo::Codec::Uncompressed, zerlo::Codec::Zstd};
}

// The store, written and committed once per process.
struct Fixture {
  Fixture() : dir("zerlo-bulk-read") {
    Zerlo z = Zerlo::create_path(dir.path(), config());
    for (size_t i = 0; i < kDatasets; ++i) {
      names.push_back("ds" + std::to_string(i));
      zerlo::dataset::DatasetView view = z.create_dataset(names.back());
      view.define_array<float>("field", {"y", "x"}, {kSide, kSide}, std::nullopt, std::nullopt);
      std::vector<float> values(kSide * kSide);
      const float phase = static_cast<float>(i) * 0.01f;
      for (size_t y = 0; y < kSide; ++y) {
        for (size_t x = 0; x < kSide; ++x) {
          values[y * kSide + x] = std::sin(static_cast<float>(x) * 0.05f + phase) *
                                      std::cos(static_cast<float>(y) * 0.03f - phase) +
                                  0.001f * static_cast<float>(i);
        }
      }
      view.write_array<float>("field", {0, 0},
                              tavrin::NdArray<float>::from_vector({kSide, kSide}, values));
    }
    z.flush();
  }
  ScratchDir dir;
  std::vector<std::string> names;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Zerlo open_store() { return Zerlo::open_path_with_config(fixture().dir.path(), config()); }

size_t read_stacked(const Zerlo& z) {
  return z.read_array_across_stacked<float>("field", fixture().names, kStart, kShape).size();
}

size_t read_list(const Zerlo& z) {
  size_t n = 0;
  for (const auto& entry : z.read_array_across<float>("field", fixture().names, kStart, kShape)) {
    n += entry->size();
  }
  return n;
}

template <size_t (*Read)(const Zerlo&)>
void run(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  std::optional<zerlo::store::ReadPermitsOverride> permits;
  if (state.range(1) != 0) permits.emplace(static_cast<size_t>(state.range(1)));
  std::optional<Zerlo> warm;
  if (!cold) {
    warm.emplace(open_store());
    Read(*warm);
  }
  for (auto _ : state) {
    if (cold) {
      Zerlo z = open_store();
      benchmark::DoNotOptimize(Read(z));
    } else {
      benchmark::DoNotOptimize(Read(*warm));
    }
  }
  state.counters["permits"] = static_cast<double>(zerlo::store::read_permits());
}

void BM_Stacked(benchmark::State& state) { run<&read_stacked>(state); }
void BM_List(benchmark::State& state) { run<&read_list>(state); }

void BM_ViewLoop(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  std::optional<Zerlo> warm;
  if (!cold) warm.emplace(open_store());
  std::vector<float> out(kDatasets * 64 * 64);
  const auto read_all = [&](const Zerlo& z) {
    for (size_t i = 0; i < kDatasets; ++i) {
      auto window = z.open_dataset(fixture().names[i]).read_array<float>("field", kStart, kShape);
      std::memcpy(out.data() + i * 4096, window->data(), 4096 * sizeof(float));
    }
  };
  if (!cold) read_all(*warm);
  for (auto _ : state) {
    if (cold) {
      Zerlo z = open_store();
      read_all(z);
    } else {
      read_all(*warm);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void permit_args(benchmark::internal::Benchmark* b) {
  for (int64_t cold : {1, 0}) {
    for (int64_t permits : {0, 1, 2, 4, 8}) b->Args({cold, permits});
  }
}

BENCHMARK(BM_Stacked)
    ->ArgNames({"cold", "permits"})
    ->Apply(permit_args)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();
BENCHMARK(BM_List)
    ->ArgNames({"cold", "permits"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();
BENCHMARK(BM_ViewLoop)
    ->ArgNames({"cold"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();

}  // namespace

// The name Google Benchmark gives the run of `args` registered above.
std::string run_name(const std::string& args) { return args + "/min_time:1.000/real_time"; }

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* cold : {"1", "0"}) {
    const std::string stacked = std::string("BM_Stacked/cold:") + cold;
    pairs.emplace_back(run_name(stacked + "/permits:0"),
                       run_name(std::string("BM_ViewLoop/cold:") + cold));
    pairs.emplace_back(run_name(stacked + "/permits:0"),
                       run_name(std::string("BM_List/cold:") + cold + "/permits:0"));
    for (const char* permits : {"2", "4", "8"}) {
      pairs.emplace_back(run_name(stacked + "/permits:" + permits),
                         run_name(stacked + "/permits:1"));
    }
  }
  fixture();  // written before the first run, outside its time
  return run_with_ratios(argc, argv, pairs);
}
