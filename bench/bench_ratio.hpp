#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Runs the registered benchmarks and then prints, for each (measured, baseline) pair of
// benchmark names, the baseline's time divided by the measured time: a ratio of 1.0 or more
// means the measured code is at least as fast as its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The adjusted real time of every run reported so far, by benchmark name.
  const std::map<std::string, double>& times() const { return times_; }

  void print_ratios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::printf("\n");
    for (const auto& [measured, baseline] : pairs) {
      auto m = times_.find(measured);
      auto b = times_.find(baseline);
      if (m == times_.end() || b == times_.end() || m->second <= 0) continue;
      std::printf("ratio %s vs %s: %.3f (baseline time / measured time)\n", measured.c_str(),
                  baseline.c_str(), b->second / m->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

inline int run_with_ratios(int argc, char** argv,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(pairs);
  benchmark::Shutdown();
  return 0;
}
