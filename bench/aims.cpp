/*
 * Turns a measured figure into a verdict and one JSON line: `report` fills in what was measured,
 * takes the verdict from `met`, and prints it under the name `set_program` stored earlier.
 */
#include "aims.hpp"

#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bx_bench {

namespace {
std::string& program() {
  static std::string name;
  return name;
}
}  // namespace

void set_program(const std::string& argv0) {
  const auto slash = argv0.rfind('/');
  program() = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

std::optional<bool> met(const Figure& f) {
  if (!f.value) return std::nullopt;
  double judged = *f.value;
  // With value 12, reference 10 and aim 1.3, 1.2 is judged; a zero or negative reference gives no
  // verdict.
  if (f.reference && f.by_ratio) {
    if (*f.reference <= 0) return std::nullopt;
    judged = *f.value / *f.reference;
  }
  // Any `op` other than ">=" is judged as "<=".
  return f.op == ">=" ? judged >= f.aim : judged <= f.aim;
}

void report(const Figure& f) {
  // Starting from nulls keeps these keys in the line even when nothing was measured.
  nlohmann::json line = {{"program", program()}, {"figure", f.figure}, {"unit", f.unit},
                         {"op", f.op},           {"aim", f.aim},       {"value", nullptr},
                         {"reference", nullptr}, {"ratio", nullptr},   {"met", nullptr}};
  if (f.value) line["value"] = *f.value;
  if (f.reference) {
    line["reference"] = *f.reference;
    if (f.value && *f.reference > 0) line["ratio"] = *f.value / *f.reference;
  }
  if (auto m = met(f)) line["met"] = *m;
  line["by_ratio"] = f.reference.has_value() && f.by_ratio;
  if (!f.note.empty()) line["note"] = f.note;
  std::printf("aim: %s\n", line.dump().c_str());
  std::fflush(stdout);
}

}  // namespace bx_bench
