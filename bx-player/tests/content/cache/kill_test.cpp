// A download killed in the middle (SIGKILL, no chance to clean up) and a
// restart: the part file is resumed, the good files stay, and nothing half
// written counts as cached.
//
// The killed process is this test program started again with
// BX_CACHE_CHILD_DIR and BX_CACHE_CHILD_URL set: it then downloads one asset
// and exits before any test runs.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "asset_server.hpp"
#include "fixture.hpp"

extern char** environ;

namespace bx_test {
namespace {

const bool child_ran = [] {
  const char* dir = std::getenv("BX_CACHE_CHILD_DIR");
  const char* url = std::getenv("BX_CACHE_CHILD_URL");
  if (!dir || !url) return false;
  auto cache = Cache::open(dir, download_client("test-agent", std::chrono::seconds(60)));
  DownloadJob job;
  job.key = "movie";
  job.url = url;
  job.server_base = std::string(url).substr(0, std::string(url).find('/', 7));  // the service's origin
  job.mime = "video/mp4";
  auto r = download_asset(*cache, job);
  std::_Exit(r ? 0 : 3);
}();

pid_t start_child(const fs::path& dir, const std::string& url) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("BX_CACHE_CHILD_DIR=" + dir.string());
  env_text.push_back("BX_CACHE_CHILD_URL=" + url);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {self.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  return pid;
}

TEST(CacheKill, AKilledDownloadResumesAfterARestartAndGoodFilesStay) {
  if (!fs::exists("/proc/self/exe")) GTEST_SKIP() << "no /proc/self/exe to start the download process from";
  CacheFixture f;
  AssetServer server;
  const std::string good = pattern_bytes(5000, 7);
  const std::string movie = pattern_bytes(400000, 8);
  server.put("/good", good);
  server.put("/movie", movie);
  server.fault("/movie", stall_fault(150000));  // the first answer stops sending here

  // A good file stored before.
  {
    auto cache = f.open();
    DownloadJob j;
    j.key = "good";
    j.url = server.url("/good");
    j.server_base = server.url("");
    j.bytes = good.size();
    j.sha256 = hex_of(good);
    ASSERT_TRUE(download_asset(*cache, j));
  }

  pid_t pid = start_child(f.dir.path(), server.url("/movie"));
  ASSERT_GT(pid, 0);
  const fs::path part = f.folder() / "tmp" / (hex_of("movie") + ".part");
  std::error_code ec;
  for (int i = 0; i < 3000 && fs::file_size(part, ec) != 150000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(fs::file_size(part, ec), 150000u);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The restart: the good file is there, the half file is not cached.
  auto cache = f.open();
  EXPECT_TRUE(cache->contains("good"));
  EXPECT_EQ(read_file(cache->file_path("good")), good);
  EXPECT_FALSE(cache->contains("movie"));
  EXPECT_TRUE(fs::exists(part));

  DownloadJob j;
  j.key = "movie";
  j.url = server.url("/movie");
  j.server_base = server.url("");
  j.bytes = movie.size();
  j.sha256 = hex_of(movie);
  auto r = download_asset(*cache, j);
  ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
  EXPECT_EQ(server.requests("/movie").back().range, "bytes=150000-");
  EXPECT_EQ(read_file(cache->file_path("movie")), movie);
  EXPECT_TRUE(f.open()->contains("movie"));
  EXPECT_TRUE(f.open()->contains("good"));
}

}  // namespace
}  // namespace bx_test
