// A console reporter that also remembers each benchmark's counters (bytes per second among
// them), so that a benchmark program can print the ratio of our path to its baseline after
// the run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace parlox_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      for (const auto& [name, counter] : run.counters) {
        counters_[{run.benchmark_name(), name}] = counter.value;
      }
    }
  }

  // The named counter of the named run; 0 when either is missing.
  double counter(const std::string& run, const std::string& name) const {
    const auto it = counters_.find({run, name});
    return it == counters_.end() ? 0 : it->second;
  }

  // Bytes per second of the named run; 0 when it did not run.
  double rate(const std::string& name) const { return counter(name, "bytes_per_second"); }

 private:
  std::map<std::pair<std::string, std::string>, double> counters_;
};

// Runs every registered benchmark (with the command line's filters) and returns the rates of
// our path and its baseline, by run name; a rate is 0 when its run did not happen.
inline std::pair<double, double> run_pair(int& argc, char** argv, const std::string& ours,
                                          const std::string& baseline) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return {reporter.rate(ours), reporter.rate(baseline)};
}

}  // namespace parlox_bench
