// bx-core OP: reads one JSON value from standard input, calls the core
// operation OP with it and prints the answer as compact JSON.
// Exit 0 with the answer on stdout; 1 with the operation's error text on
// stderr; 2 when the input is not JSON or the command line is wrong.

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
    auto parsed = core_wasm::parse_json(text);
    if (!parsed) {
      std::cerr << "bx-core: the input is not JSON: " << parsed.error() << "\n";
      return 2;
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
  std::cout << core_wasm::to_compact(answer.value()) << "\n";
  return 0;
}
