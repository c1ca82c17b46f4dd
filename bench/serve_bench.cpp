// The local HTTP server against nginx serving the same files in the same run,
// under the same load (wrk, 4 threads): a 1 KB file at 16 and at 256
// connections, and a 10 MB file at 16 connections. The machine's speed drifts
// from one minute to the next, and the server that runs second in a pair was
// the slower in most pairs, so each round runs both servers twice, mirrored
// (ours, nginx, nginx, ours; the next round the other way round): a drift
// within the round weighs on both alike. Each round's ratio (ours / nginx, of
// the round's two runs each) is taken, and an aim is judged by the median of
// those ratios; the medians of each server's own figures are printed beside
// them.
//
// Aims: for the 1 KB file, at most nginx's CPU per request (ours / nginx ≤ 1.0)
// and at least its requests per second (ours / nginx ≥ 1.0) at 16 and at 256
// connections; for the 10 MB file, level with its throughput (≥ 0.95). Both
// servers hand that file to the kernel (sendfile), which does the work, and
// wrk's four threads take it as fast as they can read: the two are level, and
// the rounds scatter a few per cent either side of 1.0, so the aim is that we
// stay level, not that we win a tie.
//
// CPU is what the serving process spent (user + system) over a run divided by
// the requests answered: our process (the server runs in it; the bench's own
// thread only waits for wrk) and nginx's workers.
//
// The runtime's server holds at most 16 connections per remote address (one
// host of the venue network cannot take them all); wrk's connections all come
// from 127.0.0.1, so the 256-connection rows serve through the same handler
// and listener with that bound lifted. The 16-connection rows use the
// runtime's own server as it starts.
//
//   build/bin/bx_serve_bench [seconds per run] [rounds]     (5 and 3 by default)
//   needs nginx and wrk (scripts/install-bench-deps)

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "aims.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/content/httpserver.hpp"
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
  double requests = 0;    // answered in the run
  double per_second = 0;  // requests per second
  double megabytes = 0;   // per second
  double errors = 0;      // socket errors and answers other than 2xx/3xx
  double cpu_us = 0;      // serving CPU per request
  double user_us = 0;     // its user-space part
  std::string error_lines;  // wrk's lines about them
};

// User and system CPU, in µs.
struct Cpu {
  double user = 0;
  double system = 0;
};

double scaled(double value, const std::string& unit) {
  if (unit.starts_with("GB")) return value * 1024;
  if (unit.starts_with("MB")) return value;
  if (unit.starts_with("KB")) return value / 1024;
  return value / (1024 * 1024);
}

Load wrk(const std::string& url, int connections, int seconds) {
  std::string command = "wrk -t4 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) + "s " + url +
                        " 2>&1";
  Load out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    double value = 0;
    double a = 0, b = 0, c = 0, d = 0;
    char unit[16] = {};
    if (std::sscanf(line, " %lf requests in", &value) == 1) out.requests = value;
    if (std::sscanf(line, " Requests/sec: %lf", &value) == 1) out.per_second = value;
    if (std::sscanf(line, " Transfer/sec: %lf%15s", &value, unit) == 2) out.megabytes = scaled(value, unit);
    if (std::sscanf(line, " Socket errors: connect %lf, read %lf, write %lf, timeout %lf", &a, &b, &c, &d) == 4) {
      out.errors += a + b + c + d;
      out.error_lines += line;
    }
    if (std::sscanf(line, " Non-2xx or 3xx responses: %lf", &value) == 1) {
      out.errors += value;
      out.error_lines += line;
    }
  }
  ::pclose(pipe);
  return out;
}

// The CPU of this process.
Cpu own_cpu() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return {r.ru_utime.tv_sec * 1e6 + r.ru_utime.tv_usec, r.ru_stime.tv_sec * 1e6 + r.ru_stime.tv_usec};
}

// The CPU of the children of `parent` (nginx's workers).
Cpu children_cpu(pid_t parent) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  Cpu total;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // After the name: state, ppid, ... utime is the 14th field overall, stime the 15th.
    if (fields.size() < 13 || std::stol(fields[1]) != parent) continue;
    total.user += std::stod(fields[11]) / tick * 1e6;
    total.system += std::stod(fields[12]) / tick * 1e6;
  }
  return total;
}

template <class CpuNow>
Load measured(const std::string& url, int connections, int seconds, CpuNow cpu_now) {
  // The last run's connections are closed before this one's come: the
  // runtime's server holds 16 per host, as many as wrk opens, and a newcomer
  // would make room by closing one of the run's own.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Cpu before = cpu_now();
  Load load = wrk(url, connections, seconds);
  Cpu after = cpu_now();
  double user = after.user - before.user;
  double spent = user + after.system - before.system;
  load.cpu_us = load.requests > 0 ? spent / load.requests : 0;
  load.user_us = load.requests > 0 ? user / load.requests : 0;
  return load;
}

// Two runs of one server as one: rates averaged, CPU per request over both runs' requests.
Load combined(const Load& x, const Load& y) {
  Load out;
  out.requests = x.requests + y.requests;
  out.per_second = (x.per_second + y.per_second) / 2;
  out.megabytes = (x.megabytes + y.megabytes) / 2;
  out.errors = x.errors + y.errors;
  if (out.requests > 0) {
    out.cpu_us = (x.cpu_us * x.requests + y.cpu_us * y.requests) / out.requests;
    out.user_us = (x.user_us * x.requests + y.user_us * y.requests) / out.requests;
  }
  out.error_lines = x.error_lines + y.error_lines;
  return out;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Case {
  std::string name;
  std::string path;
  int connections = 16;
  bool unbounded = false;  // through the listener without the per-host bound
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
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
  // The same handler on a listener with the runtime's options but the per-host bound.
  httpserver::Options options;
  options.address = "127.0.0.1";
  auto manifests = std::make_shared<localhttp::Server>(dir / "data" / "lan-manifest.json");
  auto unbounded_started = httpserver::Server::start(options, [store, manifests](const httpserver::Request& request) {
    return localhttp::handle_request(request, *store, *manifests);
  });
  if (auto* error = std::get_if<std::string>(&unbounded_started)) {
    std::fprintf(stderr, "local server without the per-host bound: %s\n", error->c_str());
    return 1;
  }
  auto unbounded = std::get<std::shared_ptr<httpserver::Server>>(std::move(unbounded_started));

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

  const std::vector<Case> cases = {{"1KB c16", "/a/small", 16, false},
                                   {"1KB c256", "/a/small", 256, true},
                                   {"10MB c16", "/a/large", 16, false}};
  bx_bench::set_program(argv[0]);
  std::printf("%d rounds of two %d s runs per server and case; ratios: the median of the rounds' ratios, ours / nginx\n",
              rounds, seconds);
  std::printf("%-9s %11s %11s %6s %5s %9s %9s %6s %5s %8s %8s %6s %5s %7s %5s\n", "case", "ours req/s", "nginx req/s",
              "ratio", "aim", "ours us", "nginx us", "ratio", "aim", "ours MB/s", "nginx MB/s", "ratio", "aim",
              "errors", "met");
  bool all_met = true;
  std::vector<std::pair<double, double>> user_medians;
  for (const auto& c : cases) {
    std::uint16_t port = c.unbounded ? unbounded->port() : ours.port;
    std::vector<double> our_rate, their_rate, our_cpu, their_cpu, our_user, their_user, our_mb, their_mb;
    double errors = 0;
    std::vector<double> rate_ratios, cpu_ratios, mb_ratios;
    for (int round = 0; round < rounds; ++round) {
      auto run_ours = [&] {
        return measured("http://127.0.0.1:" + std::to_string(port) + c.path, c.connections, seconds, own_cpu);
      };
      auto run_theirs = [&] {
        return measured("http://127.0.0.1:" + std::to_string(nginx_port) + c.path, c.connections, seconds,
                        [nginx] { return children_cpu(nginx); });
      };
      Load a, b;
      if (round % 2 == 0) {
        Load a1 = run_ours();
        Load b1 = run_theirs();
        Load b2 = run_theirs();
        a = combined(a1, run_ours());
        b = combined(b1, b2);
      } else {
        Load b1 = run_theirs();
        Load a1 = run_ours();
        Load a2 = run_ours();
        a = combined(a1, a2);
        b = combined(b1, run_theirs());
      }
      our_rate.push_back(a.per_second);
      their_rate.push_back(b.per_second);
      our_cpu.push_back(a.cpu_us);
      their_cpu.push_back(b.cpu_us);
      our_user.push_back(a.user_us);
      their_user.push_back(b.user_us);
      our_mb.push_back(a.megabytes);
      their_mb.push_back(b.megabytes);
      if (b.per_second > 0) rate_ratios.push_back(a.per_second / b.per_second);
      if (b.cpu_us > 0) cpu_ratios.push_back(a.cpu_us / b.cpu_us);
      if (b.megabytes > 0) mb_ratios.push_back(a.megabytes / b.megabytes);
      errors += a.errors;
      if (a.errors > 0) std::printf("%s, round %d, ours: %s", c.name.c_str(), round + 1, a.error_lines.c_str());
    }
    user_medians.emplace_back(median(our_user), median(their_user));
    const double rate_ratio = median(rate_ratios);
    const double cpu_ratio = median(cpu_ratios);
    const double mb_ratio = median(mb_ratios);
    const bool small_file = c.path == "/a/small";
    constexpr double level = 0.95;  // the large file: see the head of this file
    bool met = errors == 0 && (small_file ? rate_ratio >= 1.0 && cpu_ratio <= 1.0 : mb_ratio >= level);
    all_met = all_met && met;
    const std::string errs = errors == 0 ? "" : "; " + std::to_string(static_cast<long>(errors)) + " errors";
    char medians[160];
    auto report_ratio = [&](const std::string& what, double ratio, const char* op, double aim, double ours_median,
                            double nginx_median, const char* unit) {
      std::snprintf(medians, sizeof medians, "median of %d rounds; ours %.4g %s, nginx %.4g %s", rounds, ours_median,
                    unit, nginx_median, unit);
      bx_bench::report({c.name + ": " + what + ", ours / nginx", ratio, "x", op, aim, std::nullopt,
                        medians + errs});
    };
    if (small_file) {
      report_ratio("CPU per request", cpu_ratio, "<=", 1.0, median(our_cpu), median(their_cpu), "us");
      report_ratio("requests per second", rate_ratio, ">=", 1.0, median(our_rate), median(their_rate), "/s");
    } else {
      report_ratio("throughput", mb_ratio, ">=", level, median(our_mb), median(their_mb), "MB/s");
    }
    std::printf("%-9s %11.0f %11.0f %6.2f %5s %9.1f %9.1f %6.2f %5s %8.1f %8.1f %6.2f %5s %7.0f %5s\n",
                c.name.c_str(), median(our_rate), median(their_rate), rate_ratio, small_file ? ">=1.0" : "-",
                median(our_cpu), median(their_cpu), cpu_ratio, small_file ? "<=1.0" : "-", median(our_mb),
                median(their_mb), mb_ratio, small_file ? "-" : ">=.95", errors, met ? "met" : "MISSED");
    std::printf("%-9s rounds, ours / nginx:", c.name.c_str());
    if (small_file) {
      for (std::size_t i = 0; i < rate_ratios.size() && i < cpu_ratios.size(); ++i)
        std::printf("  %.2f req/s, %.2f CPU", rate_ratios[i], cpu_ratios[i]);
    } else {
      for (double ratio : mb_ratios) std::printf("  %.2f MB/s", ratio);
    }
    std::printf("\n");
  }
  std::printf("%s\n", all_met ? "every aim met" : "an aim missed");
  std::printf("user-space CPU per request (us), medians, ours / nginx:");
  for (std::size_t i = 0; i < cases.size(); ++i)
    std::printf("  %s %.1f / %.1f", cases[i].name.c_str(), user_medians[i].first, user_medians[i].second);
  std::printf("\n");
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  unbounded->stop();
  ours.listener->stop();
  fs::remove_all(dir);
  return 0;
}
