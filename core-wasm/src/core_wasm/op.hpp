#pragma once
// What an operation of the core looks like to the dispatcher, and the template
// that makes one of a typed function: op<Run> reads the input as Run's record
// and calls Run(In) -> Json or Result<Json>.

#include <string>
#include <string_view>
#include <type_traits>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/result.hpp"

namespace core_wasm {

// An operation: its name (for its error texts) and its input, taken over.
using OpFn = Result<Json> (*)(std::string_view op, Json&& input);

// Reads an operation's input record; a fault answers "<op>: invalid input: <text>".
template <class In>
Result<In> read_input(std::string_view op, Json&& input) {
  try {
    return reader::take<In>(std::move(input));
  } catch (const reader::ReadError& e) {
    return Error{std::string(op) + ": invalid input: " + e.text(), ErrorKind::invalid_input};
  }
}

namespace detail {
template <class F>
struct RunInput;
template <class R, class A>
struct RunInput<R (*)(A)> {
  using type = std::remove_cvref_t<A>;
};
}  // namespace detail

// The operation of a typed Run(In): reads the input record In, then runs.
template <auto Run>
Result<Json> op(std::string_view name, Json&& input) {
  using In = typename detail::RunInput<decltype(Run)>::type;
  auto in = read_input<In>(name, std::move(input));
  if (!in) return in.error_record();
  return Run(std::move(in).value());
}

}  // namespace core_wasm
