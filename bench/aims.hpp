#pragma once
// What a benchmark promises, and the one line per figure that scripts/bench
// gathers into its table:
//
//   aim: {"program", "figure", "value", "unit", "op", "aim", "reference", "ratio", "met"}
//
// A figure with a reference is judged by its ratio to the reference, measured
// in the same run ("aim" is then the ratio aimed at); one without is judged
// by its value. A figure that was not measured (filtered out, skipped, no
// display) says so with "met": null rather than pass unseen.
//
// Google Benchmark programs declare their aims next to their benchmarks:
//
//   BX_AIM({"BM_select/30000", "real_time", "<=", 1.3, "x", "BM_parse_print/30000"});
//   BX_AIM({"BM_hand_frame", "cpu_time", "<=", 200, "us"});
//
// and link bench/aims_main.cpp as their main, which prints the aims after the
// results. Timed tools call `report` themselves.

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace bx_bench {

struct Aim {
  Aim(std::string benchmark_in, std::string metric_in, std::string op_in, double value_in, std::string unit_in,
      std::string reference_in = {}, std::string figure_in = {}, bool by_ratio_in = true)
      : benchmark(std::move(benchmark_in)), metric(std::move(metric_in)), op(std::move(op_in)), value(value_in),
        unit(std::move(unit_in)), reference(std::move(reference_in)), figure(std::move(figure_in)),
        by_ratio(by_ratio_in) {}
  std::string benchmark;          // the Google Benchmark name, as printed ("BM_x/8")
  std::string metric = "cpu_time";  // "cpu_time", "real_time" or the name of a user counter
  std::string op = "<=";          // "<=" or ">="
  double value = 0;               // the aim: in `unit`, or the ratio with a reference
  std::string unit = "us";        // "ns", "us", "ms", "s" for times; a counter's own unit; "x" for a ratio
  // A benchmark of the same program measured alike, or "@counter", a counter
  // of the same run that holds the reference's figure; empty: none.
  std::string reference;
  std::string figure;             // what the table calls it; the benchmark's name when empty
  // With a reference: the aim is the ratio to it, or else (false) the value
  // itself, the reference shown beside it.
  bool by_ratio = true;
};

// Keeps an aim for the program's main; returns a count for static initialisers.
int register_aim(Aim aim);

// One measured figure against its aim.
struct Figure {
  Figure() = default;
  Figure(std::string figure_in, std::optional<double> value_in, std::string unit_in, std::string op_in, double aim_in,
         std::optional<double> reference_in = std::nullopt, std::string note_in = {}, bool by_ratio_in = true)
      : figure(std::move(figure_in)), value(value_in), unit(std::move(unit_in)), op(std::move(op_in)), aim(aim_in),
        reference(reference_in), note(std::move(note_in)), by_ratio(by_ratio_in) {}
  std::string figure;
  std::optional<double> value;      // none: not measured
  std::string unit;
  std::string op = "<=";
  double aim = 0;                   // in `unit`, or the ratio when `reference` is given
  std::optional<double> reference;  // the reference's value in `unit`
  std::string note;                 // why it was not measured, or what bounds it
  bool by_ratio = true;             // with a reference: the aim is the ratio to it
};

// Whether the figure meets its aim; none when it was not measured.
std::optional<bool> met(const Figure& f);
// Prints the figure's "aim:" line on standard output (flushed).
void report(const Figure& f);
// The program's name in the lines; set by the main, or by a timed tool from argv[0].
void set_program(const std::string& argv0);
// Work the main does after the benchmarks and before the process ends (a
// display's thread to end and join, say).
int at_end(std::function<void()> step);

}  // namespace bx_bench

#define BX_AIM_CAT2(a, b) a##b
#define BX_AIM_CAT(a, b) BX_AIM_CAT2(a, b)
#define BX_AIM_END(...) \
  [[maybe_unused]] static const int BX_AIM_CAT(bx_aim_end_, __LINE__) = ::bx_bench::at_end(__VA_ARGS__)
#define BX_AIM(...) \
  [[maybe_unused]] static const int BX_AIM_CAT(bx_aim_, __LINE__) = ::bx_bench::register_aim(::bx_bench::Aim __VA_ARGS__)
