// Download-and-verify of one large file over loopback: the cache's
// download_asset (SHA-256 computed while the body streams) against
// `curl -o` followed by `sha256sum` of the same file from the same server, in
// the same run. Each side runs several times, alternating; the best and the
// median times are printed, with the throughput. Aim: no slower than curl
// and sha256sum (median time ratio at most 1.0).
//
//   build/bin/bx_cache_download_bench [megabytes] [rounds]     (200 and 5 by default)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "aims.hpp"
#include "bx_player/api/urls.hpp"
#include "bx_player/content/cache/cache.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Serves the one body at every path, honouring "bytes=N-", one request per connection.
class Server {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The socket listens before the
  // thread starts, so a client may connect as soon as the constructor returns.
  explicit Server(const std::string& body) : body_(body) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { run(); });
  }
  // The thread normally sits in a blocking accept, so the flag alone would not end it. The flag is
  // set first, then a throwaway connection wakes the accept; in the other order the thread could
  // miss the flag and block again, and join would hang.
  ~Server() {
    stopping_ = true;
    boost::system::error_code ec;
    {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/big"; }

 private:
  // Handles one connection at a time. Write errors land in ec and are not acted on, so a client
  // that hangs up early ends only its own exchange.
  void run() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      boost::beast::flat_buffer buffer;
      http::request<http::empty_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(head), ec);
      asio::write(socket, asio::buffer(body_), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  // Held by reference: the string must outlive the server, which main ensures by declaring it
  // first.
  const std::string& body_;
  asio::io_context io_;
  // Built from io_, so it must stay declared after it.
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, so the caller's order of rounds survives the sort. With an even count it gives the
// upper middle: of 4 values, index 2, the third smallest. It needs at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  // Decimal megabytes: 200 gives 200,000,000 bytes, in step with the division by 1e6 below.
  const std::size_t size = megabytes * 1000 * 1000;

  std::string body(size, '\0');
  // A fixed seed makes the same body in every run. It must not be zero, since the shifts and xors
  // below would then yield only zeros.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& c : body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string digest = bx_player::api::sha256_hex(body);
  Server server(body);

  // The process id keeps the directories of simultaneous runs apart.
  const fs::path dir = fs::temp_directory_path() / ("bx-cache-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto cache = bx_player::cache::Cache::open(dir, bx_player::cache::download_client());

  std::vector<double> ours;
  std::vector<double> theirs;
  for (int round = 0; round < rounds; ++round) {
    // Drops the previous round's copy, so that each round has to download again.
    cache->remove_keys({"big"});
    bx_player::cache::DownloadJob job;
    job.key = "big";
    job.url = server.url();
    job.server_base = server.url();  // the loopback server stands for the service
    job.bytes = size;
    job.sha256 = digest;
    job.mime = "application/octet-stream";
    auto t0 = std::chrono::steady_clock::now();
    auto r = bx_player::cache::download_asset(*cache, job);
    ours.push_back(seconds_since(t0));
    if (!r) {
      std::fprintf(stderr, "download failed: %s %s\n", r.error().code.c_str(), r.error().message.c_str());
      return 1;
    }

    const fs::path out = dir / "curl.bin";
    // With && the shell's status is nonzero if either program fails. This side's time includes
    // starting the shell and both programs.
    const std::string command = "curl -s -o '" + out.string() + "' '" + server.url() + "' && sha256sum '" +
                                out.string() + "' > '" + (dir / "sum.txt").string() + "'";
    t0 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "curl or sha256sum failed\n");
      return 1;
    }
    theirs.push_back(seconds_since(t0));
    // Deleted after the time is taken, so the removal is not counted.
    fs::remove(out);
  }
  fs::remove_all(dir);

  const double mb = static_cast<double>(size) / 1e6;
  auto line = [&](const char* name, const std::vector<double>& t) {
    const double best = *std::min_element(t.begin(), t.end());
    std::printf("%-28s best %7.3f s (%7.1f MB/s)   median %7.3f s (%7.1f MB/s)\n", name, best, mb / best, median(t),
                mb / median(t));
  };
  std::printf("download and verify of %zu MB over loopback, %d rounds\n", megabytes, rounds);
  line("cache download_asset", ours);
  line("curl -o + sha256sum", theirs);
  // Below 1 the cache is faster: 0.45 s against 0.50 s prints 0.90.
  std::printf("median ratio (ours / curl+sha256sum): %.2f\n", median(ours) / median(theirs));
  bx_bench::set_program(argv[0]);
  bx_bench::report({"download and verify, median of " + std::to_string(rounds), median(ours), "s", "<=", 1.0,
                    median(theirs), "against curl -o + sha256sum"});
  return 0;
}
