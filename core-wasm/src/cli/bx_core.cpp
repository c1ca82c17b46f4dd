// bx-core OP: reads one JSON value from standard input, calls the core
// operation OP with it and prints the answer as compact JSON.
// Exit 0 with the answer on stdout; 1 with the operation's error text on
// stderr (a key given twice in one object is refused as the operation's
// invalid input); 2 when the input is not one JSON text or the command line is
// wrong; 3 when the answer cannot be written.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
  if (!read_all(STDIN_FILENO, text)) {
    std::cerr << "bx-core: cannot read standard input: " << std::strerror(errno) << "\n";
    return 2;
  }
  // The version answer needs no input: an empty input stands for null.
  bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  core_wasm::Json input = nullptr;
  if (!blank) {
    auto parsed = core_wasm::parse_json(text, core_wasm::DuplicateKeys::refuse);
    if (!parsed) {
      // A repeated key in valid JSON is the operation's to refuse; anything
      // else is no JSON at all.
      auto plain = core_wasm::parse_json(text);
      if (!plain) {
        std::cerr << "bx-core: the input is not JSON: " << plain.error() << "\n";
        return 2;
      }
      const std::string_view op = argv[1];
      // "version" answers the same for any input: it has no record to refuse.
      if (op != "version") {
        bool known = false;
        for (std::string_view name : core_wasm::op_names) known = known || name == op;
        if (!known) {
          std::cerr << "unknown op '" << op << "'\n";
          return 1;
        }
        std::cerr << op << ": invalid input: " << parsed.error() << "\n";
        return 1;
      }
      parsed = std::move(plain);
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
