// A console reporter that also remembers each benchmark's counters (bytes per second among
// them), so that a benchmark program can print the ratio of our path to its baseline after
// the run; and the alternated runs of the benchmarks bound by the disk's fsync.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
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
        counters_[{run.run_name.function_name, name}] = counter.value;
      }
    }
  }

  // The named counter of the named run (its full name, or the name it was registered under);
  // 0 when either is missing.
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

// A benchmark body that works in a fresh directory under `root`.
using RootedBenchmark = std::function<void(benchmark::State&, const std::filesystem::path& root)>;

// Where the alternated runs put their files: the working directory's disk, where the commit's
// fsync dominates, and tmpfs, where only the software's own overhead is left to compare.
struct Home {
  std::string label;
  std::filesystem::path root;
};

inline std::vector<Home> disk_and_tmpfs() {
  std::vector<Home> homes{{"disk", std::filesystem::current_path()}};
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
    homes.push_back({"tmpfs", "/dev/shm"});
  } else {
    std::printf("no writable /dev/shm: the tmpfs runs are left out\n");
  }
  return homes;
}

// The median of the ratios ours / baseline of each pair; 0 when no pair ran completely.
inline double median_ratio(const std::vector<std::pair<double, double>>& pairs) {
  std::vector<double> ratios;
  for (const auto& [ours, baseline] : pairs) {
    if (ours > 0 && baseline > 0) {
      ratios.push_back(ours / baseline);
    }
  }
  if (ratios.empty()) {
    return 0;
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  return n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

using Body = std::function<void(benchmark::State&)>;

struct PairNames {
  std::string ours;
  std::string baseline;
};

// Registers `pairs` pairs of our path (A) and its baseline (B) to run alternately in this one
// process, A B B A A B ..., so that both halves of every pair see the same state of a shared,
// drifting machine; each name ends with `tag` and "/pair:<i>", and `configure` sets each run's
// options. Returns the names, pair by pair.
// Registers one round of named bodies in the given order for even rounds and in reverse order
// for odd ones, each name ending with `suffix`, so that every body meets the others on both sides.
using Named = std::pair<std::string, Body>;
inline void register_round(std::vector<Named> order, int round, const std::string& suffix,
                           const std::function<void(benchmark::internal::Benchmark*)>& configure) {
  if (round % 2 == 1) {
    std::reverse(order.begin(), order.end());
  }
  for (const auto& [name, body] : order) {
    configure(benchmark::RegisterBenchmark((name + suffix).c_str(), body));
  }
}

inline std::vector<PairNames> register_alternated(
    const std::string& ours_name, const Body& ours, const std::string& baseline_name,
    const Body& baseline, int pairs, const std::string& tag,
    const std::function<void(benchmark::internal::Benchmark*)>& configure) {
  std::vector<PairNames> names;
  for (int i = 0; i < pairs; ++i) {
    const std::string suffix = tag + "/pair:" + std::to_string(i);
    register_round({{ours_name, ours}, {baseline_name, baseline}}, i, suffix, configure);
    names.push_back({ours_name + suffix, baseline_name + suffix});
  }
  return names;
}

// Prints "<what>: " and every pair's ratio of rates (bytes per second), then their median and
// `target` (when above 0); returns the median.
inline double print_ratios(const RatioReporter& reporter, const std::string& what,
                           const std::vector<PairNames>& pairs, double target) {
  std::vector<std::pair<double, double>> rates;
  std::printf("%s:", what.c_str());
  for (const PairNames& pair : pairs) {
    const double a = reporter.rate(pair.ours);
    const double b = reporter.rate(pair.baseline);
    rates.emplace_back(a, b);
    if (a > 0 && b > 0) {
      std::printf(" %.2f", a / b);
    } else {
      std::printf(" -");
    }
  }
  const double median = median_ratio(rates);
  std::printf("; median ratio %.2f", median);
  if (target > 0) {
    std::printf(" (target %.2f)", target);
  }
  std::printf("\n");
  return median;
}

// A third body for `run_alternated` that both others are measured against as well: the bare
// single-row transaction, the least durable work a commit can do on this disk.
struct Reference {
  std::string name;
  RootedBenchmark body;
  std::string ours_to_it;      // what the ratio A / C is printed as
  std::string baseline_to_it;  // and B / C
};

// Runs our path (A) and its baseline (B) alternately as `register_alternated` does, on every
// home, each run lasting `min_time` seconds; then prints every pair's ratio of rates (bytes per
// second, which the bodies count as items) and their median per home, and returns the medians
// by home label; `target` (when above 0) is printed beside them. With a `reference` (C), each
// pair becomes a triple, A B C then C B A, and the ratios A / C and B / C are printed after
// A / B. The command line's benchmark flags (output format, filters) apply.
inline std::map<std::string, double> run_alternated(
    int& argc, char** argv, const std::string& what, const std::string& ours_name,
    RootedBenchmark ours, const std::string& baseline_name, RootedBenchmark baseline, int pairs,
    double min_time, double target, const std::optional<Reference>& reference = {}) {
  benchmark::Initialize(&argc, argv);
  std::map<std::string, std::vector<PairNames>> names;
  std::map<std::string, std::vector<PairNames>> ours_to_reference;
  std::map<std::string, std::vector<PairNames>> baseline_to_reference;
  const auto homes = disk_and_tmpfs();
  const auto configure = [min_time](benchmark::internal::Benchmark* b) {
    b->UseRealTime()->MinTime(min_time);
  };
  for (const Home& home : homes) {
    auto rooted = [root = home.root](const RootedBenchmark& body) -> Body {
      return [body, root](benchmark::State& state) { body(state, root); };
    };
    const std::string tag = "/" + home.label;
    if (!reference) {
      names[home.label] = register_alternated(ours_name, rooted(ours), baseline_name,
                                              rooted(baseline), pairs, tag, configure);
      continue;
    }
    for (int i = 0; i < pairs; ++i) {
      const std::string suffix = tag + "/pair:" + std::to_string(i);
      register_round({{ours_name, rooted(ours)},
                      {baseline_name, rooted(baseline)},
                      {reference->name, rooted(reference->body)}},
                     i, suffix, configure);
      names[home.label].push_back({ours_name + suffix, baseline_name + suffix});
      ours_to_reference[home.label].push_back({ours_name + suffix, reference->name + suffix});
      baseline_to_reference[home.label].push_back(
          {baseline_name + suffix, reference->name + suffix});
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::map<std::string, double> medians;
  for (const Home& home : homes) {
    const std::string where = " on " + home.label + " (" + home.root.string() + ")";
    medians[home.label] = print_ratios(reporter, what + where, names[home.label], target);
    if (reference) {
      print_ratios(reporter, reference->ours_to_it + where, ours_to_reference[home.label], 0);
      print_ratios(reporter, reference->baseline_to_it + where, baseline_to_reference[home.label],
                   0);
    }
  }
  return medians;
}

}  // namespace parlox_bench
