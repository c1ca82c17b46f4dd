// A screen whose cache may hold at most 256 MB (its setting "cache_limit_mb"):
// the first programme brings a 140 MB file, the next one a 150 MB one; the older
// file, which no programme needs any more, leaves the cache to make room, and
// the heartbeat tells the service what the cache now holds.

#include <filesystem>

#include "bx_player/api/urls.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_commands.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;

constexpr std::uint64_t limit_mb = 256;  // the smallest the setting takes
// Two of them do not fit. Their sizes differ, so that a figure of the cache
// before the eviction never equals one after it.
constexpr std::size_t first_bytes = 140'000'000;
constexpr std::size_t second_bytes = 150'000'000;

// The bytes of the files the cache stores (each named by the 64 hexadecimal
// digits of its key's digest): not its index, the index's temporary file
// while it is saved, or the part files of downloads under way in "tmp".
std::uint64_t stored_bytes(const fs::path& cache) {
  std::uint64_t sum = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(cache, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool stored = name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
    std::error_code e;
    const auto size = stored && it->is_regular_file(e) ? it->file_size(e) : 0;
    if (!e) sum += size;  // a file evicted between the listing and its size counts as gone
  }
  return sum;
}

TEST(CacheLimitScenario, ASmallLimitEvictsTheOlderProgrammesFiles) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  FakeCloud cloud;
  bx_player::testing::HeartbeatCommands heartbeat(cloud);
  bd_test::PlayerService service(cloud);
  service.serve("first.png", bd_test::png_bytes(Screen::filled(320, 180, {200, 40, 90})));
  service.serve("second.png", bd_test::png_bytes(Screen::filled(320, 180, {30, 160, 60})));
  service.serve("first.bin", "first " + std::string(first_bytes - 6, 'a'));
  service.serve("second.bin", "second" + std::string(second_bytes - 6, 'b'));
  // Each programme shows its picture; its large file comes with it.
  auto programme = [&](const std::string& version, const std::string& name) {
    service.play(version,
                 Json::array({service.asset("k-" + name + "-png", "a-" + name, name + ".png", "image/png"),
                              service.asset("k-" + name + "-bin", "b-" + name, name + ".bin", "application/octet-stream")}),
                 {Shot{"a-" + name}});
  };
  programme("m1", "first");

  ProgramRun run({.name = "cache-limit"});
  run.pair(cloud.base_url());
  run.local_settings(Json{{"cache_limit_mb", limit_mb}});
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };
  const fs::path cache = run.data_dir() / "cache-v1";
  auto stored = [&](const std::string& key) { return fs::exists(cache / bx_player::api::sha256_hex(key)); };
  // The page showed a programme's picture from the cache.
  auto shows = [&](const std::string& key) {
    for (auto& frame : service.reports("frame"))
      if (frame["src"] == "http://bx-asset.localhost/a/" + key) return true;
    return false;
  };

  // The first programme plays, its large file cached.
  ASSERT_TRUE(run.wait_for([&] { return stored("k-first-bin") && shows("k-first-png"); }, 120s))
      << "the first programme did not play with its files cached" << story();

  // The service has a new programme; its "resync" command makes the screen ask at once.
  programme("m2", "second");
  heartbeat.queue({Json{{"id", "resync-1"}, {"kind", "resync"}}});
  ASSERT_TRUE(run.wait_for([&] { return stored("k-second-bin") && !stored("k-first-bin"); }, 240s))
      << "the older large file was not evicted for the newer one" << story();
  EXPECT_EQ(fs::file_size(cache / bx_player::api::sha256_hex("k-second-bin")), second_bytes);
  EXPECT_EQ(bx_test::read_file(cache / "index.json").find("k-first-bin"), std::string::npos);
  // The new programme plays.
  EXPECT_TRUE(run.wait_for([&] { return shows("k-second-png"); }, 60s)) << story();

  // What the cache holds, as the heartbeat tells the service: within the
  // limit, no failure. The files are summed again at each look: a download
  // may still end, or a file go, after the eviction, and the index's own
  // temporary file comes and goes with every save of it.
  std::uint64_t on_disk = 0;
  Json told;
  const bool told_stored = run.wait_for([&] {
    on_disk = stored_bytes(cache);
    auto reports = bd_test::heartbeat_reports(cloud);
    if (reports.empty()) return false;
    told = reports.back()["cache"];
    return told["used_bytes"] == on_disk;
  }, 90s);
  ASSERT_TRUE(told_stored) << "no heartbeat told of the evicted cache: the files hold " << on_disk
                           << " bytes, the last heartbeat told " << told.dump() << story();
  EXPECT_LE(told["used_bytes"].get<std::uint64_t>(), limit_mb * 1'048'576);
  EXPECT_EQ(told["verdict"], "ok") << told.dump();
  EXPECT_TRUE(told["last_error"].is_null()) << told.dump();
  run.screenshot("second-programme");
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
