// bx-core OP: reads one JSON value from standard input, calls the core
// operation OP with it and prints the answer as compact JSON.
// Exit 0 with the answer on stdout; 1 with the operation's error text on
// stderr; 2 when the input is not JSON or the command line is wrong.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/lib.hpp"

namespace {

// All of standard input, read in large blocks (a byte at a time through
// std::cin costs about 46 ns a byte); false when reading fails.
bool read_all(int fd, std::string& out) {
  constexpr std::size_t block = 1 << 16;
  std::size_t used = 0;
  while (true) {
    if (out.size() - used < block) out.resize(std::max(out.size() * 2, used + block));
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bx-core OP < input.json\n"
                 "calls the core operation OP with the JSON value read from standard input;\n"
                 "bx-core version < /dev/null lists the operations\n";
    return 2;
  }
  std::string text;
  if (!read_all(STDIN_FILENO, text)) text.clear();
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
