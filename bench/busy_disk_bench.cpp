// The main loop's share of the files it changes while other programs write
// the disk hard (three, each writing 1.5 GB and flushing it again and again,
// less where the disk has less room, as the wall's busy-disk scenario has them): a wall message's counter in the key-value store, four
// times a second, and at each switch, every two seconds here, the manifest and
// data documents and the manifest served to the wall (200 KB each). Written
// behind the loop, as the runtime does, against written at once, as it did:
// the longest call of each way, which is how long the loop's turn waited.
//
//   build/bin/bx_busy_disk_bench [seconds]     (20 by default, for each way)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "aims.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/store/store.hpp"
#include "bx_player/store/write_behind.hpp"

extern char** environ;

namespace fs = std::filesystem;
using bx_player::store::DocStore;
using bx_player::store::Json;
using bx_player::store::KvStore;
using bx_player::store::WriteBehind;
using Clock = std::chrono::steady_clock;

namespace {

// The other programs: three dd in a loop each, in a process group of their own.
class BusyDisk {
 public:
  BusyDisk(const fs::path& folder, std::uintmax_t mib) {
    const std::string script = "for i in 1 2 3; do (while :; do dd if=/dev/zero of=\"$0/busy$i\" bs=1M count=" +
                               std::to_string(mib) + " conv=fsync 2>/dev/null || sleep 1; done) & done; wait";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), folder.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~BusyDisk() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Longest {
  double counter_ms = 0;
  double switch_ms = 0;
};

// One way for `seconds`: with a writer, behind the loop; without, at once.
Longest run_way(const fs::path& dir, WriteBehind* writer, int seconds) {
  KvStore kv(dir / "kv.json");
  kv.write_behind(writer);
  const DocStore docs(dir / "docs", writer);
  Json manifest{{"manifest_version", "m0"}, {"assets", Json::array()}};
  for (int i = 0; i < 2000; ++i)
    manifest["assets"].push_back({{"key", "asset-" + std::to_string(i)}, {"url", "/files/" + std::to_string(i) + ".png"},
                                  {"bytes", 100000 + i}, {"sha256", std::string(64, 'a')}});
  Json data{{"data_version", "d0"}, {"rows", Json::array()}};
  const fs::path served = dir / "lan-manifest.json";
  Longest longest;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  for (int tick = 0; Clock::now() < until; ++tick) {
    auto t = Clock::now();
    (void)kv.kv_set("bx.sync.seq.wall", std::to_string(1'800'000'000'000 + tick));
    longest.counter_ms = std::max(longest.counter_ms, ms_since(t));
    if (tick % 8 == 7) {
      manifest["manifest_version"] = "m" + std::to_string(tick);
      data["data_version"] = "d" + std::to_string(tick);
      t = Clock::now();
      (void)docs.write_docs({{"manifest", &manifest}, {"data", &data}});
      const std::string text = manifest.dump();
      if (writer)
        writer->write(served, text, "lan manifest");
      else
        (void)bx_player::store::write_atomic(served, text);
      longest.switch_ms = std::max(longest.switch_ms, ms_since(t));
    }
    std::this_thread::sleep_until(t + std::chrono::milliseconds(250));
  }
  if (writer) (void)writer->flush(std::chrono::minutes(2));
  return longest;
}

}  // namespace

int main(int argc, char** argv) {
  bx_bench::set_program(argv[0]);
  bx_player::log::set_level(bx_player::log::Level::error);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const fs::path dir = fs::temp_directory_path() / ("bx-busy-disk-" + std::to_string(::getpid()));
  fs::create_directories(dir / "hog");
  std::error_code ec;
  const auto space = fs::space(dir, ec);
  const std::uintmax_t free_mib = ec ? 0 : space.available / (1024 * 1024);
  const std::string counter = "a wall message's counter saved on the loop, the disk busy, longest";
  const std::string change = "a switch's documents saved on the loop, the disk busy, longest";
  if (free_mib < 6144) {
    const std::string why = "the disk has " + std::to_string(free_mib) + " MiB free; a busy disk needs 6 GiB";
    bx_bench::report({counter, std::nullopt, "ms", "<=", 5, std::nullopt, why});
    bx_bench::report({change, std::nullopt, "ms", "<=", 20, std::nullopt, why});
    fs::remove_all(dir, ec);
    return 0;
  }
  Longest behind, at_once;
  {
    BusyDisk disk(dir / "hog", std::min<std::uintmax_t>(1500, free_mib / 12));
    if (!disk.started()) {
      std::fprintf(stderr, "busy disk: dd could not be started\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the writes under way
    WriteBehind writer;
    fs::create_directories(dir / "behind");
    fs::create_directories(dir / "at-once");
    behind = run_way(dir / "behind", &writer, seconds);
    at_once = run_way(dir / "at-once", nullptr, seconds);
  }
  fs::remove_all(dir, ec);
  std::printf("longest call, written behind: counter %.2f ms, switch %.2f ms\n", behind.counter_ms, behind.switch_ms);
  std::printf("longest call, written at once: counter %.2f ms, switch %.2f ms\n", at_once.counter_ms, at_once.switch_ms);
  bx_bench::report({counter, behind.counter_ms, "ms", "<=", 5, at_once.counter_ms, "written at once beside it", false});
  bx_bench::report({change, behind.switch_ms, "ms", "<=", 20, at_once.switch_ms, "written at once beside it", false});
  return 0;
}
