#pragma once
// Helpers every core test uses: JSON from text, calling an operation through
// the core's entry, and the refusal texts of the record reader.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"

namespace core_wasm::test {

// A JSON text as a value (test inputs are written as raw strings).
Json J(std::string_view text);

// The answer of `op`; a failed call fails the test and answers `otherwise`.
Json call_ok(std::string_view op, const Json& input, const Json& otherwise = Json());

// The answer's compact text, or the error text.
std::string answer_text(std::string_view op, const Json& input);

// The error text of `op`, or "(read) " and the answer when the call succeeds.
std::string refusal_text(std::string_view op, const Json& input);

// The reader's text for an input that must be refused as a T; "(read)" when it reads.
template <class T>
std::string read_refusal(const char* text) {
  try {
    reader::read<T>(Json::parse(text));
  } catch (const reader::ReadError& e) {
    return e.text();
  }
  return "(read)";
}

// The effects of one type in an answer's "effects", in order.
Json effects_of(const Json& answer, const char* type);

}  // namespace core_wasm::test
