// The main of the Google Benchmark programs: the usual console output, then
// one "aim:" line for each aim the program declared (see aims.hpp).
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aims.hpp"

namespace bx_bench {

namespace {

std::vector<Aim>& aims() {
  static std::vector<Aim> all;
  return all;
}

std::vector<std::function<void()>>& end_steps() {
  static std::vector<std::function<void()>> all;
  return all;
}

// A run's metric in `unit`: times converted from the run's own unit, counters as they are.
std::optional<double> metric_of(const benchmark::BenchmarkReporter::Run& run, const std::string& metric,
                                const std::string& unit) {
  if (metric == "cpu_time" || metric == "real_time") {
    double t = metric == "cpu_time" ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
    const double seconds = t / benchmark::GetTimeUnitMultiplier(run.time_unit);
    if (unit == "ns") return seconds * 1e9;
    if (unit == "us") return seconds * 1e6;
    if (unit == "ms") return seconds * 1e3;
    if (unit == "s") return seconds;
    return std::nullopt;
  }
  auto it = run.counters.find(metric);
  if (it == run.counters.end()) return std::nullopt;
  return static_cast<double>(it->second);
}

// Shows the results as the console reporter does and keeps them by name; with
// repetitions the median stands for the benchmark.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        errors[run.run_name.str()] = run.error_message;
        continue;
      }
      if (run.run_type == Run::RT_Iteration) {
        kept.try_emplace(run.benchmark_name(), run);
      } else if (run.aggregate_name == "median") {
        kept.insert_or_assign(run.run_name.str(), run);
      }
    }
  }
  std::map<std::string, Run> kept;
  std::map<std::string, std::string> errors;
};

Figure judge(const Aim& aim, const KeepingReporter& seen) {
  Figure f;
  f.figure = aim.figure.empty() ? aim.benchmark : aim.figure;
  f.op = aim.op;
  f.aim = aim.value;
  f.by_ratio = aim.by_ratio;
  const bool ratio = !aim.reference.empty() && aim.by_ratio;
  f.unit = ratio ? aim.metric : aim.unit;
  auto find = [&](const std::string& name) -> const benchmark::BenchmarkReporter::Run* {
    auto it = seen.kept.find(name);
    return it == seen.kept.end() ? nullptr : &it->second;
  };
  auto why = [&](const std::string& name) {
    auto e = seen.errors.find(name);
    return e != seen.errors.end() ? name + ": " + e->second : name + ": not run";
  };
  const auto* run = find(aim.benchmark);
  if (!run) {
    f.note = why(aim.benchmark);
    return f;
  }
  // A ratio compares the same metric in the same unit: ns for times.
  const std::string unit = ratio ? (aim.metric == "cpu_time" || aim.metric == "real_time" ? "ns" : "") : aim.unit;
  f.value = metric_of(*run, aim.metric, unit);
  if (!f.value) f.note = aim.benchmark + ": no " + aim.metric;
  if (ratio) f.unit = unit.empty() ? aim.metric : unit;
  if (!aim.reference.empty()) {
    // "@name": a counter of the same run that holds the reference's figure.
    const bool counter = aim.reference.front() == '@';
    const auto* ref = counter ? run : find(aim.reference);
    f.reference = !ref ? std::nullopt
                  : counter ? metric_of(*ref, aim.reference.substr(1), unit)
                            : metric_of(*ref, aim.metric, unit);
    if (!f.reference) {
      // Without its reference a ratio is not measured; a value is, and says so.
      if (ratio) f.value.reset();
      f.note = ref ? aim.reference + ": no " + aim.metric : why(aim.reference);
    }
  }
  return f;
}

}  // namespace

int register_aim(Aim aim) {
  aims().push_back(std::move(aim));
  return static_cast<int>(aims().size());
}

int at_end(std::function<void()> step) {
  end_steps().push_back(std::move(step));
  return static_cast<int>(end_steps().size());
}

}  // namespace bx_bench

int main(int argc, char** argv) {
  bx_bench::set_program(argc > 0 ? argv[0] : "bench");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bx_bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& step : bx_bench::end_steps()) step();
  for (const auto& aim : bx_bench::aims()) bx_bench::report(bx_bench::judge(aim, reporter));
  if (bx_bench::aims().empty()) {
    bx_bench::Figure none;
    none.figure = "(no aim declared)";
    none.note = "this program states no aim";
    bx_bench::report(none);
  }
  return 0;
}
