// A console reporter that also remembers each benchmark's bytes per second, so that a
// benchmark program can print the ratio of our path to its baseline after the run.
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
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) {
        rates_[run.benchmark_name()] = it->second.value;
      }
    }
  }

  // Bytes per second of the named run; 0 when it did not run.
  double rate(const std::string& name) const {
    const auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rates_;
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
