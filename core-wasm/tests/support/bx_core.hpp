#pragma once
// Runs the bx-core program as a person does: one JSON text on standard input,
// the answer on standard output, an error text on standard error.

#include <string>

#include "core_wasm/base/json.hpp"

namespace core_wasm::test_support {

struct BxCoreRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

// bx-core from $BX_BIN_DIR (the build's bin folder), with `input` on stdin.
BxCoreRun run_bx_core(const std::string& op, const std::string& input);

// The answer of a successful run; fails the current test otherwise.
Json bx_core_answer(const std::string& op, const Json& input);

}  // namespace core_wasm::test_support
