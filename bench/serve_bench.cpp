// The local HTTP server against nginx serving the same files in the same run,
// under the same load (wrk, 16 connections): a 1 KB file and a 10 MB file.
// Prints requests per second and throughput of both and their ratio.
//
//   build/bin/bx_serve_bench [seconds per run]     (5 by default)
//   needs nginx and wrk (scripts/install-bench-deps)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "bx_player/content/cache/cache.hpp"
#include "bx_player/content/localhttp.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace bx_player;

namespace {

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct Load {
  double requests = 0;    // per second
  double megabytes = 0;   // per second
};

double scaled(double value, const std::string& unit) {
  if (unit.starts_with("GB")) return value * 1024;
  if (unit.starts_with("MB")) return value;
  if (unit.starts_with("KB")) return value / 1024;
  return value / (1024 * 1024);
}

Load wrk(const std::string& url, int seconds) {
  std::string command = "wrk -t4 -c16 -d" + std::to_string(seconds) + "s " + url + " 2>&1";
  Load out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    double value = 0;
    char unit[16] = {};
    if (std::sscanf(line, " Requests/sec: %lf", &value) == 1) out.requests = value;
    if (std::sscanf(line, " Transfer/sec: %lf%15s", &value, unit) == 2) out.megabytes = scaled(value, unit);
  }
  ::pclose(pipe);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (std::system("command -v nginx >/dev/null && command -v wrk >/dev/null") != 0) {
    std::fprintf(stderr, "needs nginx and wrk: scripts/install-bench-deps\n");
    return 2;
  }
  fs::path dir = fs::temp_directory_path() / ("bx-serve-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string small(1024, 's');
  const std::string large(10 * 1024 * 1024, 'L');

  // Our server over a cache holding both files.
  auto store = cache::Cache::open(dir / "data", cache::download_client());
  for (const auto& [key, bytes] : {std::pair{"small", &small}, std::pair{"large", &large}}) {
    write(store->file_path(key), *bytes);
    cache::Entry entry;
    entry.bytes = bytes->size();
    store->record(key, entry);
  }
  auto started = localhttp::start(0, store, dir / "data", "127.0.0.1");
  if (auto* error = std::get_if<std::string>(&started)) {
    std::fprintf(stderr, "local server: %s\n", error->c_str());
    return 1;
  }
  auto ours = std::get<localhttp::ServerHandle>(std::move(started));

  // nginx with as many workers, the same files at the same paths.
  write(dir / "www/a/small", small);
  write(dir / "www/a/large", large);
  std::uint16_t nginx_port = free_port();
  write(dir / "nginx.conf", "daemon off; worker_processes 4; pid " + (dir / "nginx.pid").string() +
                                "; error_log " + (dir / "error.log").string() +
                                ";\nevents { worker_connections 1024; }\nhttp { access_log off; sendfile on; "
                                "client_body_temp_path " + (dir / "tmp").string() + "; server { listen 127.0.0.1:" +
                                std::to_string(nginx_port) + "; root " + (dir / "www").string() + "; } }\n");
  std::string conf = (dir / "nginx.conf").string();
  std::string prefix = dir.string();
  const char* args[] = {"nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr};
  pid_t nginx = 0;
  if (::posix_spawnp(&nginx, "nginx", nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::printf("%-6s %14s %14s %12s %12s %8s %8s\n", "file", "ours req/s", "nginx req/s", "ours MB/s", "nginx MB/s",
              "req", "MB");
  for (std::string key : {"small", "large"}) {
    std::string path = "/a/" + key;
    Load a = wrk("http://127.0.0.1:" + std::to_string(ours.port) + path, seconds);
    Load b = wrk("http://127.0.0.1:" + std::to_string(nginx_port) + path, seconds);
    std::printf("%-6s %14.0f %14.0f %12.1f %12.1f %7.0f%% %7.0f%%\n", key.c_str(), a.requests, b.requests,
                a.megabytes, b.megabytes, b.requests > 0 ? 100 * a.requests / b.requests : 0,
                b.megabytes > 0 ? 100 * a.megabytes / b.megabytes : 0);
  }
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  ours.listener->stop();
  fs::remove_all(dir);
  return 0;
}
