#pragma once
// What an operation of the core looks like to the dispatcher.

#include <string>
#include <string_view>

#include "core_wasm/json.hpp"
#include "core_wasm/reader.hpp"
#include "core_wasm/result.hpp"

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

// The usual record operation: read the input record, then run.
template <class In, class Run>
Result<Json> record_op(std::string_view op, Json&& input, Run&& run) {
  auto in = read_input<In>(op, std::move(input));
  if (!in) return in.error_record();
  return run(std::move(in).value());
}

}  // namespace core_wasm
