// bx-core OP: reads one JSON value from standard input, calls the core
// operation OP with it and prints the answer as compact JSON.
// Exit 0 with the answer on stdout; 1 with the operation's error text on
// stderr (a key given twice in one object is refused as the operation's
// invalid input); 2 when the input is not one JSON text or the command line is
// wrong; 3 when the answer cannot be written.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/lib.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bx-core OP < input.json\n"
                 "calls the core operation OP with the JSON value read from standard input;\n"
                 "bx-core version < /dev/null lists the operations\n";
    return 2;
  }
  std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  // The version answer needs no input: an empty input stands for null.
  bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  core_wasm::Json input = nullptr;
  if (!blank) {
    auto parsed = core_wasm::parse_json(text, core_wasm::DuplicateKeys::refuse);
    if (!parsed) {
      // A repeated key in valid JSON is the operation's to refuse; anything
      // else is no JSON at all.
      if (!core_wasm::parse_json(text)) {
        std::cerr << "bx-core: the input is not JSON: " << parsed.error() << "\n";
        return 2;
      }
      const std::string_view op = argv[1];
      bool known = false;
      for (std::string_view name : core_wasm::op_names) known = known || name == op;
      if (!known) {
        std::cerr << "unknown op '" << op << "'\n";
        return 1;
      }
      std::cerr << op << ": invalid input: " << parsed.error() << "\n";
      return 1;
    }
    input = std::move(parsed).value();
  } else if (std::string(argv[1]) != "version") {
    std::cerr << "bx-core: the input is empty; give one JSON value on standard input\n";
    return 2;
  }
  auto answer = core_wasm::call_op(argv[1], std::move(input));
  if (!answer) {
    std::cerr << answer.error() << "\n";
    return 1;
  }
  // A full disk or a closed pipe must not pass for an answer.
  const std::string out = core_wasm::to_compact(answer.value()) + "\n";
  errno = 0;
  const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size() &&
                       std::fflush(stdout) == 0;
  if (!written || std::ferror(stdout)) {
    const int err = errno;
    std::cerr << "bx-core: cannot write the answer: " << (err != 0 ? std::strerror(err) : "write error")
              << "\n";
    return 3;
  }
  return 0;
}
