// bx-core as a person drives it: JSON in on stdin, answer on stdout.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core_wasm/json.hpp"

namespace {

struct Run {
  int status;
  std::string out;
  std::string err;
};

std::string bin_dir() {
  const char* d = std::getenv("BX_BIN_DIR");
  return d ? d : "bin";
}

Run run_cli(const std::string& args, const std::string& input) {
  auto dir = std::filesystem::temp_directory_path() / ("bx-core-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto in = dir / "in", out = dir / "out", err = dir / "err";
  std::ofstream(in) << input;
  std::string cmd = bin_dir() + "/bx-core " + args + " <" + in.string() + " >" + out.string() +
                    " 2>" + err.string();
  int rc = std::system(cmd.c_str());
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  Run r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
  std::filesystem::remove_all(dir);
  return r;
}

TEST(BxCore, VersionPrintsTheOperationList) {
  auto r = run_cli("version", "null\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto v = core_wasm::Json::parse(r.out);
  EXPECT_EQ(v["version"], "0.1.0");
  EXPECT_EQ(v["ops"].size(), 41u);
  EXPECT_EQ(r.out.find(' '), std::string::npos) << "compact output";
}

TEST(BxCore, ExitCodes) {
  struct Case {
    const char* args;
    const char* input;
    int status;
    const char* err_contains;
  };
  const Case cases[] = {
      {"version", "", 0, ""},
      {"nothing", "{}", 1, "unknown op 'nothing'\n"},
      {"resolve", "{", 2, "not JSON"},
      {"resolve", "{} {}", 2, "not JSON"},
      {"resolve", "", 2, "empty"},
      {"", "{}", 2, "usage"},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.args << " / " << c.input;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
    if (c.status != 0) {
      EXPECT_TRUE(r.out.empty());
    }
  }
}

}  // namespace
