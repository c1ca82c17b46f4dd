#include "support/bx_core.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace core_wasm::test_support {

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

BxCoreRun run_bx_core(const std::string& op, const std::string& input) {
  static std::atomic<int> counter{0};
  const char* bin = std::getenv("BX_BIN_DIR");
  const std::string dir_name = "bx-core-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const auto dir = std::filesystem::temp_directory_path() / dir_name;
  std::filesystem::create_directories(dir);
  const auto in = dir / "in", out = dir / "out", err = dir / "err";
  std::ofstream(in, std::ios::binary) << input;
  // The operation name is ours (no shell characters), the files are in our own folder.
  const std::string cmd = std::string(bin ? bin : "bin") + "/bx-core '" + op + "' <" + in.string() + " >" +
                          out.string() + " 2>" + err.string();
  const int rc = std::system(cmd.c_str());
  BxCoreRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
  std::filesystem::remove_all(dir);
  return r;
}

Json bx_core_answer(const std::string& op, const Json& input) {
  const BxCoreRun r = run_bx_core(op, input.dump());
  EXPECT_EQ(r.status, 0) << op << ": " << r.err;
  if (r.status != 0) return Json();
  return Json::parse(r.out);
}

}  // namespace core_wasm::test_support
