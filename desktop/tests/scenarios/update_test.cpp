// The application update from the signed release feed, as a venue sees it:
// the program runs from a release install tree; the service's "update_shell"
// command makes it ask the feed (HTTPS). A package whose signature the
// release key does not verify changes nothing: same version, same files, the
// same player still playing. A well-signed one is installed as the new
// current release, the program restarts into it under its supervisor and
// plays on, and its heartbeat tells the service the new version.
//
// The releases are the built program with the test's release key and a new
// version put in (see support/program_release.hpp); the feed's certificate is
// trusted through the program's certificate store, in a mount namespace of
// its own (root is needed).

#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/fake_cloud.hpp"
#include "support/fake_cloud_commands.hpp"
#include "support/player_service.hpp"
#include "support/program_release.hpp"
#include "support/program_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bd_test::ProgramReleases;
using bd_test::ProgramRun;
using bd_test::Screen;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;

const std::string feed_path = "/brastelline/desktop/latest.json";

// The newest heartbeat's app_version, empty before the first.
std::string reported_version(const FakeCloud& cloud) {
  auto reports = bd_test::heartbeat_reports(cloud);
  return reports.empty() ? std::string() : reports.back().value("app_version", "");
}

TEST(UpdateScenario, ASignedReleaseIsInstalledAndRunsABadSignatureChangesNothing) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  if (::geteuid() != 0) GTEST_SKIP() << "trusting the feed's certificate needs a mount namespace (root)";
  bx_test::TempDir work;
  ProgramReleases releases(work / "releases");
  if (releases.problem()) GTEST_SKIP() << *releases.problem();
  const auto clip = bd_test::make_test_video(work.path());
  if (!clip) GTEST_SKIP() << "no ffmpeg to make the test video (scripts/install-deps installs it)";
  const std::string old_version = ProgramReleases::built_version();
  const std::string new_version = "0.4.19";
  ASSERT_NE(old_version, new_version);

  // The install tree, running the built program as released.
  const fs::path root = work / "install";
  ASSERT_TRUE(releases.install(root, old_version));
  const auto package = releases.package(new_version);
  ASSERT_TRUE(package);
  const std::string package_bytes = bx_test::read_file(*package);

  // The service, and the release host with its feed.
  FakeCloud cloud;
  bx_player::testing::HeartbeatCommands commands(cloud);
  bd_test::PlayerService service(cloud, bd_test::png_bytes(Screen::filled(320, 180, {200, 40, 90})), *clip);
  FakeCloud downloads(FakeCloud::Options{.tls = true});
  downloads.route("GET", "/releases/package.tar",
                  [&](const Recorded&) { return Reply::text(200, package_bytes, "application/octet-stream"); });
  auto announce = [&](const std::string& signature) {
    const Json release = {{"version", new_version},
                          {"notes", "Fixes."},
                          {"pub_date", "2026-12-01T03:00:00Z"},
                          {"platforms",
                           {{"linux-x86_64-tar", {{"url", downloads.base_url() + "/releases/package.tar"}, {"signature", signature}}},
                            {"linux-aarch64-tar", {{"url", downloads.base_url() + "/releases/package.tar"}, {"signature", signature}}}}}};
    downloads.route("GET", feed_path, [release](const Recorded&) { return Reply::json(release); });
  };

  bd_test::RunOptions options{.name = "update", .trust = downloads.ca_file(), .program = root / "current" / "bin" / "brastelline_desktop"};
  options.env = releases.env(root);
  options.env.push_back("BX_UPDATE_URL=" + downloads.base_url() + feed_path);
  ProgramRun run(options);
  run.pair(cloud.base_url());
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service) + "\nthe release host was asked:\n" + [&] {
    std::string out;
    for (const auto& r : downloads.requests()) out += "  " + r.method + " " + r.path + "\n";
    return out;
  }(); };
  auto playing_since = [&](std::int64_t since, const std::set<std::string>& old = {}) {
    return bd_test::video_advancing(service.reports("video"), since, old);
  };
  ASSERT_TRUE(run.wait_for([&] { return playing_since(0) && reported_version(cloud) == old_version; }, 180s))
      << "the released program did not play" << story();
  const auto players = run.players();
  ASSERT_EQ(players.size(), 1u);
  const std::string versions = bx_test::list_dir(root / "versions");

  // 1. A package signed with a key the release key does not verify.
  announce(*releases.sign(*package, true));
  commands.queue({Json{{"id", "update-bad"}, {"kind", "update_shell"}}});
  ASSERT_TRUE(run.wait_for([&] { return run.log().find("the signature does not verify") != std::string::npos; }, 120s))
      << "the badly signed package was not refused" << story();
  EXPECT_EQ(downloads.count("/releases/package.tar"), 1u);
  const std::int64_t refused_at = bd_test::unix_ms();
  EXPECT_TRUE(run.wait_for([&] { return playing_since(refused_at).has_value(); }, 60s)) << "playing stopped" << story();
  EXPECT_EQ(run.players(), players) << "the player was restarted";
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / old_version);
  EXPECT_EQ(bx_test::list_dir(root / "versions"), versions);
  EXPECT_EQ(bx_test::list_dir(root).find(".update-"), std::string::npos) << "the download was left behind";
  EXPECT_EQ(reported_version(cloud), old_version);

  // 2. The same package, well signed: installed, and the program restarts into it.
  std::set<std::string> instances;
  for (auto& hello : service.reports("hello")) instances.insert(hello["instance"]);
  announce(*releases.sign(*package));
  commands.queue({Json{{"id", "update-good"}, {"kind", "update_shell"}}});
  // Installed once "current" names it: the release's files are unpacked before the switch.
  ASSERT_TRUE(run.wait_for(
      [&] {
        std::error_code ec;
        return fs::read_symlink(root / "current", ec) == fs::path("versions") / new_version;
      },
      120s))
      << "the release was not installed" << story();
  EXPECT_EQ(bx_test::read_file(root / "current" / "VERSION"), new_version + "\n");
  // The previous release stays beside the new one.
  EXPECT_TRUE(fs::exists(root / "versions" / old_version / "bin" / "brastelline_desktop"));
  const std::int64_t installed_at = bd_test::unix_ms();
  ASSERT_TRUE(run.wait_for([&] { return reported_version(cloud) == new_version; }, 180s))
      << "no heartbeat told the new version" << story();
  EXPECT_TRUE(run.wait_for([&] { return playing_since(installed_at, instances).has_value(); }, 120s))
      << "the new release did not play" << story();
  ASSERT_TRUE(run.running()) << story();
  const auto now_players = run.players();
  ASSERT_EQ(now_players.size(), 1u);
  EXPECT_NE(now_players[0], players[0]);
  // The player runs the new release's program, under the same supervisor.
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(now_players[0]) / "exe"),
            root / "versions" / new_version / "bin" / "brastelline_desktop");
  EXPECT_EQ(downloads.count("/releases/package.tar"), 2u);
  run.screenshot("new-release");
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
