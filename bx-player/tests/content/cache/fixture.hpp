#pragma once
// Shared pieces of the cache's tests: a data folder, a settable clock, a
// disk of fixed size whose use is the size of the files in the cache folder,
// and a store opened over them.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asset_server.hpp"
#include "bx_player/api/urls.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "support/temp_dir.hpp"
#include "wall/lan/netns.hpp"

namespace bx_test {

namespace fs = std::filesystem;
using namespace bx_player::cache;

// A disk of `capacity` bytes holding the files under the folder it is asked
// about (and its "tmp"), plus `others` bytes of other files.
struct FakeDisk {
  std::atomic<std::uint64_t> capacity{1'000'000'000};
  std::atomic<std::uint64_t> others{0};
  std::atomic<bool> broken{false};  // the query fails

  std::optional<VolumeSpace> query(const fs::path& folder) const {
    if (broken) return std::nullopt;
    std::uint64_t used = others;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code e;
      if (it->is_regular_file(e)) used += it->file_size(e);
    }
    return VolumeSpace{used >= capacity ? 0 : capacity - used, capacity};
  }
};

struct CacheFixture {
  TempDir dir;
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
  std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>();

  CachePlatform platform() const {
    CachePlatform p;
    auto d = disk;
    p.volume = [d](const fs::path& f) { return d->query(f); };
    auto c = clock;
    p.now_ms = [c] { return c->load(); };
    return p;
  }
  // A client that gives a silent transfer up after one second.
  static bx_player::api::HttpClient client() { return download_client("test-agent", std::chrono::seconds(1)); }

  std::shared_ptr<Cache> open() const { return Cache::open(dir.path(), client(), platform()); }
  fs::path folder() const { return dir.path() / "cache-v1"; }
  std::string index_file() const { return read_file(folder() / "index.json"); }
};

inline std::string hex_of(std::string_view bytes) { return bx_player::api::sha256_hex(bytes); }

// Asset servers on the hosts of a network namespace lab, each made in its
// host's namespace and ended there again, also when a check ends the test early.
class HostServers {
 public:
  explicit HostServers(const NetnsLab& lab) : lab_(lab) {}
  ~HostServers() {
    for (auto& entry : servers_) NetnsLab::run_in(lab_.name(entry.first), [&entry] { entry.second.reset(); });
  }
  HostServers(const HostServers&) = delete;
  HostServers& operator=(const HostServers&) = delete;
  // A server in host i's namespace on that address; null when the namespace could not be entered.
  AssetServer* start(int host, const std::string& address) {
    std::unique_ptr<AssetServer> server;
    if (!NetnsLab::run_in(lab_.name(host), [&] { server = std::make_unique<AssetServer>(address); })) return nullptr;
    return servers_.emplace_back(host, std::move(server)).second.get();
  }

 private:
  const NetnsLab& lab_;
  std::vector<std::pair<int, std::unique_ptr<AssetServer>>> servers_;
};

}  // namespace bx_test
