#pragma once

// Runs the registered benchmarks, then prints each measured figure beside its baseline
// from the same run, as a ratio. A benchmark never fails the build: it reports. A
// benchmark run with repetitions counts by the median of its repetitions.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rz_bench {

struct Ratio {
  std::string label;
  std::string subject;   // the start of a benchmark's name, as Google Benchmark prints it
  std::string baseline;  // the start of the baseline's name
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ConsoleReporter(OO_Tabular), ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      // Time per iteration in nanoseconds.
      const double ns = r.GetAdjustedRealTime() * multiplier(r.time_unit);
      if (r.run_type == Run::RT_Iteration && !medians_.count(r.run_name.str())) {
        nanos_[r.run_name.str()] = ns;
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_.insert(r.run_name.str());
        nanos_[r.run_name.str()] = ns;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() {
    std::printf("\n%-52s %14s %14s %8s\n", "figure (time per operation)", "measured", "baseline", "ratio");
    for (const Ratio &r : ratios_) {
      const auto s = find(r.subject), b = find(r.baseline);
      if (s == nanos_.end() || b == nanos_.end()) {
        std::printf("%-52s %14s %14s %8s\n", r.label.c_str(), "-", "-", "-");
        continue;
      }
      std::printf("%-52s %14s %14s %7.2fx\n", r.label.c_str(), human(s->second).c_str(),
                  human(b->second).c_str(), s->second / b->second);
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double>::const_iterator find(const std::string &prefix) const {
    const auto it = nanos_.lower_bound(prefix);
    return it != nanos_.end() && it->first.rfind(prefix, 0) == 0 ? it : nanos_.end();
  }
  static double multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  static std::string human(double ns) {
    char buf[32];
    if (ns >= 1e6) std::snprintf(buf, sizeof(buf), "%.2f ms", ns / 1e6);
    else if (ns >= 1e3) std::snprintf(buf, sizeof(buf), "%.2f us", ns / 1e3);
    else std::snprintf(buf, sizeof(buf), "%.0f ns", ns);
    return buf;
  }

  std::vector<Ratio> ratios_;
  std::map<std::string, double> nanos_;
  std::set<std::string> medians_;
};

inline int runWithRatios(int argc, char **argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}

// Runs the benchmarks in phases: before each phase its set-up runs, then the benchmarks
// whose names match its filter (a regular expression).
struct Phase {
  std::string filter;
  std::function<void()> set_up;
};

inline int runPhasesWithRatios(int argc, char **argv, std::vector<Ratio> ratios, std::vector<Phase> phases) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(ratios));
  for (const Phase &phase : phases) {
    if (phase.set_up) phase.set_up();
    benchmark::RunSpecifiedBenchmarks(&reporter, phase.filter);
  }
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace rz_bench
