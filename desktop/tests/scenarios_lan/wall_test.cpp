// A wall of two screens at a venue: two programs, each in a network
// namespace of its own on one bridged venue network, paired as the wall's
// cells 0,0 and 1,0 of a stage whose manifest makes them a 2x1 wall synced
// over the LAN. They find each other, agree on one leader, both play, and
// tell the service so in their heartbeats. A third host of the venue network
// that names itself the wall's leader, with the service out of reach, leads
// their timing but never gets its content onto their screens, not even as
// copies of the service's own assets; one that leads and never commits holds
// none of the service's new versions back longer than the wall's ceiling; one
// that plays a version the screens left never rolls them back; and a screen
// on a slow link holds the wall's switch back until it has the new version.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "bx_player/api/urls.hpp"
#include "bx_player/wall/lan.hpp"
#include "bx_player/wall/wall.hpp"
#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/venue_lan.hpp"
#include "wall/lan/netns_server.hpp"
#include "lan_speaker.hpp"
#include "wall_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bd_test::BeatWatch;
using bd_test::VenueLan;
using bd_test::Wall;
using bd_test::wall_sync;
using bx_player::testing::Json;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;

TEST(WallScenario, TwoScreensFindEachOtherAgreeOnALeaderAndPlay) {
  Wall wall;
  // Both screens play the stage's programme, each as its own cell.
  if (auto why = wall.start_playing()) GTEST_SKIP() << *why;
  if (::testing::Test::HasFailure()) return;
  // They found each other over the venue network and agree on one leader.
  Json left, right;
  ASSERT_TRUE(wall.left->wait_for([&] {
    left = wall.sync_of("wall-left");
    right = wall.sync_of("wall-right");
    return left.is_object() && right.is_object() && left["peers"] == 1 && right["peers"] == 1 &&
           left["leader"].is_string() && left["leader"] == right["leader"];
  }, 120s)) << "no common leader in the heartbeats: " << left.dump() << " " << right.dump() << wall.story();
  const std::string leader = left["leader"];
  EXPECT_TRUE(leader == "wall-left" || leader == "wall-right") << leader;
  EXPECT_EQ((leader == "wall-left" ? left : right)["role"], "leader");
  EXPECT_EQ((leader == "wall-left" ? right : left)["role"], "follower");
  EXPECT_EQ(left["group"], "scenario-wall");
  EXPECT_EQ(left["transports"]["lan"], "up");
  EXPECT_EQ(right["transports"]["lan"], "up");
  // Each screen shows the programme.
  EXPECT_TRUE(wall.left->wait_for_screen([](const Screen& s) { return s.colours() > 8; }, 60s)) << wall.story();
  EXPECT_TRUE(wall.right->wait_for_screen([](const Screen& s) { return s.colours() > 8; }, 60s)) << wall.story();
  wall.left->screenshot("playing");
  wall.right->screenshot("playing");
  EXPECT_TRUE(wall.left->stop_cleanly()) << wall.story();
  EXPECT_TRUE(wall.right->stop_cleanly()) << wall.story();
}

// On a wall one panel plays the sound of the shared content (the grid's 0,0
// when the layout names none); the others are silent.
TEST(WallScenario, OnlyTheAudioPanelPlaysSound) {
  Wall wall;
  if (auto why = wall.start_playing()) GTEST_SKIP() << *why;
  if (::testing::Test::HasFailure()) return;
  for (auto& load : wall.loads_of("0,0")) EXPECT_EQ(load["audio"], "true");
  for (auto& load : wall.loads_of("1,0")) EXPECT_EQ(load["audio"], "false");
  EXPECT_TRUE(wall.left->stop_cleanly()) << wall.story();
  EXPECT_TRUE(wall.right->stop_cleanly()) << wall.story();
}

// A host of the venue network that says it leads the wall: unsigned hellos
// and beats of a version, each naming its own HTTP server, which serves a
// manifest of the screens' stage and any asset ("/a/<key>") as a green
// picture. By default the version is one it made up, which it commits and
// which its beats rank from the moment it speaks: above what the screens
// play once no switch they committed is still to come (a commit ranks its
// version by its instant, up to 17 s ahead). It may claim the version the
// screens play instead, and never commit. Its device id is below
// the screens' own: of those playing one version it is the leader.
struct Claim {
  std::string version = "x-spoof";
  bool commits = true;
  // What its "/manifest" is labelled; with `true_digests` its picture's true
  // size and sha256 are in it, as the service's manifests give theirs.
  std::string manifest_version = "x-spoof";
  bool true_digests = false;
};

class Spoofer {
 public:
  static constexpr const char* device = "spoofer";

  Spoofer(const bx_test::NetnsLab& lab, int host, const std::string& group, Claim claim = {})
      : claim_(std::move(claim)), speaker_(lab, host, group, device) {
    http_ = std::make_unique<bx_test::ServerInNamespace>(lab, host);
    if (!http_->ok()) return;
    const std::string picture = bd_test::png_bytes(Screen::filled(320, 180, green));
    Json asset{{"key", "k-spoof"}, {"asset_id", "a-spoof"}, {"url", "/files/spoof.png"}, {"mime", "image/png"}};
    if (claim_.true_digests) {
      asset["bytes"] = picture.size();
      asset["sha256"] = bx_player::api::sha256_hex(picture);
    }
    Json manifest = bd_test::stage_manifest(
        claim_.manifest_version, Json::array({asset}), {Shot{"a-spoof", "image", 2500}},
        Json{{"stage", {{"_id", "st"}, {"name", "Lobby"}, {"wall", {{"cols", 2}, {"rows", 1}}}}},
             {"sync", {{"group", group}, {"transports", {"lan"}}}}});
    (*http_)->route("GET", "/manifest", [manifest](const Recorded&) { return Reply::json(manifest); });
    (*http_)->route("GET", "/a/*", [picture](const Recorded&) { return Reply::text(200, picture, "image/png"); });
    (*http_)->route("GET", "/files/*", [picture](const Recorded&) { return Reply::text(200, picture, "image/png"); });
  }
  bool ok() const { return http_->ok() && speaker_.up(); }

  // Speaks from now on: a hello every 2 s, a commit every second for the
  // first 10 s (when it commits), and a beat every 250 ms.
  void start() { speaker_.start(claim_.version, (*http_)->port(), claim_.commits); }
  void stop() { speaker_.stop(); }
  // The requests its HTTP server had whose path begins with `prefix`.
  std::vector<std::string> asked(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& r : (*http_)->requests())
      if (r.path.starts_with(prefix)) out.push_back(r.method + " " + r.target);
    return out;
  }
  // The same requests, whole.
  std::vector<Recorded> requests(const std::string& prefix) const {
    std::vector<Recorded> out;
    for (const auto& r : (*http_)->requests())
      if (r.path.starts_with(prefix)) out.push_back(r);
    return out;
  }
  // The base address of its HTTP server, as the screens reach it.
  std::string base(const bx_test::NetnsLab& lab, int host) const {
    return "http://" + lab.address(host) + ":" + std::to_string((*http_)->port());
  }
  static constexpr bd_test::Colour green{20, 200, 40};

 private:
  Claim claim_;
  std::unique_ptr<bx_test::ServerInNamespace> http_;
  bd_test::LanSpeaker speaker_;
};

TEST(WallScenario, ASpoofingPeerLeadsTheTimingButNeverGetsItsContentOnTheScreens) {
  Wall wall(3);  // the screens on hosts 1 and 2, the spoofer on host 3
  if (auto why = wall.start_playing()) GTEST_SKIP() << *why;
  if (::testing::Test::HasFailure()) return;
  ASSERT_TRUE(wall.agree_on_a_leader(120s)) << "no common leader" << wall.story();
  const bd_test::Colour own{200, 40, 90};
  auto shows_own = [&](const Screen& s) { return s.count(own) > 20'000 && s.count(Spoofer::green) < 1'000; };
  ASSERT_TRUE(wall.left->wait_for_screen(shows_own, 60s)) << wall.story();
  ASSERT_TRUE(wall.right->wait_for_screen(shows_own, 60s)) << wall.story();
  // The wall's own switch to the stage's data is done: the version the
  // spoofer makes up, ranked from the moment it speaks, then ranks above what
  // the screens play (a switch still to come would rank above it).
  ASSERT_TRUE(wall.settled(60s)) << "the screens did not settle on the stage's data" << wall.story();

  // The service goes out of reach, and the spoofer speaks.
  Spoofer spoofer(wall.lan.lab(), 3, "scenario-wall");
  ASSERT_TRUE(spoofer.ok()) << "the spoofer could not start on its host";
  wall.lan.cloud().set_outage(0);
  spoofer.start();
  const std::int64_t spoofed_at = bd_test::unix_ms();
  auto story = [&] {
    std::string asked;
    for (const auto& r : spoofer.asked("/")) asked += "\n  " + r;
    std::string told;
    for (const char* device : {"wall-left", "wall-right"})
      for (const auto& report : bd_test::heartbeat_reports(wall.lan.cloud(), device))
        told += std::string("\n  ") + device + " up " + report.value("uptime_s", Json(nullptr)).dump() + " s: " +
                report.value("sync", Json(nullptr)).dump();
    return wall.story() + "\n---- the spoofer was asked:" + asked + "\n---- the screens' heartbeats told:" + told;
  };
  // Its timing counts: both screens follow it (their heartbeats, sent into the outage, say so).
  ASSERT_TRUE(wall.left->wait_for([&] {
    return wall.sync_of("wall-left")["leader"] == Spoofer::device && wall.sync_of("wall-right")["leader"] == Spoofer::device;
  }, 90s)) << "the screens did not hear the spoofer" << story();
  // Its commit's instant and two reads of a leader's manifest (one each 15 s)
  // go by while the screens play on: their own picture comes round again.
  const std::int64_t followed_at = bd_test::unix_ms();
  auto own_frame_since = [&](std::int64_t since) {
    for (auto& frame : wall.service->reports("frame"))
      if (frame["src"] == "http://bx-asset.localhost/a/k-img" && bd_test::number_of(frame, "at") >= since) return true;
    return false;
  };
  ASSERT_TRUE(wall.left->wait_for([&] { return own_frame_since(followed_at + 35'000); }, 90s))
      << "the screens stopped playing their own programme" << story();
  EXPECT_TRUE(spoofer.asked("/a/").empty()) << story();
  EXPECT_TRUE(spoofer.asked("/manifest").empty()) << story();
  EXPECT_TRUE(wall.left->wait_for_screen(shows_own, 20s)) << story();
  EXPECT_TRUE(wall.right->wait_for_screen(shows_own, 20s)) << story();
  wall.left->screenshot("spoofed");
  wall.right->screenshot("spoofed");

  // The service is back: the screens play on what it gave them, the spoofer's content never shown.
  wall.lan.cloud().set_outage(std::nullopt);
  const std::int64_t back_at = bd_test::unix_ms();
  EXPECT_TRUE(wall.left->wait_for([&] { return own_frame_since(back_at); }, 60s))
      << "the own picture did not play on" << story();
  for (auto& frame : wall.service->reports("frame"))
    if (bd_test::number_of(frame, "at") >= spoofed_at)
      EXPECT_EQ(frame["src"].find("spoof"), std::string::npos) << frame["src"] << story();
  EXPECT_TRUE(spoofer.asked("/a/").empty()) << story();
  spoofer.stop();
  EXPECT_TRUE(wall.left->stop_cleanly()) << story();
  EXPECT_TRUE(wall.right->stop_cleanly()) << story();
}

// Other programs of the computer writing its disk hard: three of them, each
// writing 1.5 GB and flushing it again and again, as long as it lives, in a
// folder of its own (less where the disk has less room). Three, so that the
// disk stays busy also where memory would hold one program's writes until
// its flush. Why it cannot, when it cannot.
class BusyDisk {
 public:
  explicit BusyDisk(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto space = std::filesystem::space(folder, ec);
    const std::uintmax_t free_mib = ec ? 0 : space.available / (1024 * 1024);
    if (free_mib < 6144) {
      problem_ = "the disk has " + std::to_string(free_mib) + " MiB free; a busy disk needs 6 GiB";
      return;
    }
    const std::uintmax_t mib = std::min<std::uintmax_t>(1500, free_mib / 12);
    const std::string script = "for i in 1 2 3; do (while :; do dd if=/dev/zero of=\"$0/busy$i\" bs=1M count=" +
                               std::to_string(mib) + " conv=fsync 2>/dev/null || sleep 1; done) & done; wait";
    pid_ = bd_test::spawn_group({"/bin/sh", "-c", script, folder.string()}, {"PATH=/usr/bin:/bin"}, folder / "dd.out");
    if (pid_ <= 0) problem_ = "dd could not be started";
  }
  ~BusyDisk() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    (void)bd_test::wait_exit(pid_, std::chrono::seconds(30));
  }
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> problem_;
};

// The longest turn of a screen's main loop in the log after `from` (its
// lines of the longest turn of each minute and of the loop's end); -1 when
// none was logged.
long longest_turn_ms(const std::string& log, std::size_t from) {
  static const std::string line = "loop: the longest turn of the last minute took ";
  long longest = -1;
  for (auto at = log.find(line, from); at != std::string::npos; at = log.find(line, at + 1))
    longest = std::max(longest, std::atol(log.c_str() + at + line.size()));
  return longest;
}

// A healthy wall switches to the service's new version at its leader's
// commit, both screens together, also when one screen's link is slow: the
// new version's second picture reaches the right screen at 60 KB a second
// (about ten seconds), the left one at once. Neither switches before the slow
// one has its copy (the time its cache file was last written), and they
// switch within a second of each other, at the instant of the leader's
// commit (as a host listening on the venue network hears it), not each at
// its own next answer of the service, long before the (short) ceiling of
// the wall's configuration, and the lead stays: a screen that plays the
// committed version first leads until the other plays it too (the wall's
// election), so the other may lead for as long as their switches lie apart,
// a second at most, never longer: a host that listens on the venue network
// hears the wall's beats from the leader alone but for that moment. Also while another program writes
// the disk hard, as a screen that downloads a large video does. The longest
// turn of each screen's main loop meanwhile is printed.
void switches_together_though_one_is_slow(bool busy_disk) {
  constexpr int ceiling_s = 60;
  Wall wall(3, wall_sync({{"swap_ceiling_s", ceiling_s}}));  // the screens on hosts 1 and 2; host 3 listens
  if (auto why = wall.start_playing()) GTEST_SKIP() << *why;
  if (::testing::Test::HasFailure()) return;
  BeatWatch beats(wall.lan.lab(), 3, "scenario-wall");
  ASSERT_TRUE(beats.up()) << "the listening host could not join the wall's group";
  ASSERT_TRUE(wall.agree_on_a_leader(120s)) << "no common leader" << wall.story();
  const std::string leader = wall.sync_of("wall-left")["leader"];
  std::optional<BusyDisk> disk;
  if (busy_disk) {
    disk.emplace(wall.tmp.path());
    if (disk->problem()) GTEST_SKIP() << *disk->problem();
  }
  const std::string slow = bd_test::noise_png(500, 400);
  constexpr std::uint64_t rate = 60'000;
  ASSERT_GT(slow.size() / rate, 8u);
  wall.service->serve("slow.png", slow, bd_test::Serving{.rate_to = {{wall.lan.lab().service_link(2), rate}}});
  const bd_test::Colour blue{40, 60, 220};
  const std::size_t left_log = wall.left->log().size(), right_log = wall.right->log().size();
  const std::int64_t sent_at = bd_test::unix_ms();
  wall.send_new_version(blue, Json::array({wall.service->asset("k-slow", "a-slow", "slow.png", "image/png")}),
                        {Shot{"a-slow", "image", 2500}});
  // When each screen's cache file of the slow picture was written, and when each switched.
  const auto copied_at = [](ProgramRun& run) -> std::optional<std::int64_t> {
    struct stat st {};
    const auto file = run.data_dir() / "cache-v1" / bx_player::api::sha256_hex("k-slow");
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  };
  ASSERT_TRUE(wall.left->wait_for([&] { return wall.switched_at("0,0") && wall.switched_at("1,0"); }, 150s))
      << "the screens did not both switch" << wall.story();
  const std::int64_t left = *wall.switched_at("0,0"), right = *wall.switched_at("1,0");
  const auto left_copy = copied_at(*wall.left), right_copy = copied_at(*wall.right);
  ASSERT_TRUE(left_copy && right_copy) << wall.story();
  // The slow screen was slow, and both waited for it.
  EXPECT_GE(*right_copy - *left_copy, 5'000) << "left copy at " << *left_copy << ", right at " << *right_copy;
  EXPECT_GE(std::min(left, right), *right_copy) << "switched before the slow screen had its copy" << wall.story();
  EXPECT_LE(std::abs(left - right), 1000) << "left at " << left << ", right at " << right << wall.story();
  // Both at the leader's one commit of the new version, not at their own
  // next answers of the service: within the clocks' agreement before its
  // instant, and a second after it at most.
  const auto commits = beats.commits_of("w2");
  ASSERT_EQ(commits.size(), 1u) << "the commits of w2 heard on the venue network: " << commits.size() << wall.story();
  const std::int64_t instant = *commits.begin();
  for (const auto& [cell, at] : {std::pair{"left", left}, std::pair{"right", right}}) {
    EXPECT_GE(at, instant - 250) << "the " << cell << " screen switched " << instant - at << " ms before the commit's instant"
                                 << wall.story();
    EXPECT_LE(at, instant + 1000) << "the " << cell << " screen switched " << at - instant
                                  << " ms after the commit's instant" << wall.story();
  }
  EXPECT_LT(std::max(left, right) - sent_at, ceiling_s * 1000) << wall.story();
  for (auto* run : {wall.left.get(), wall.right.get()})
    EXPECT_EQ(run->log().find("sync: no commit of"), std::string::npos) << "a screen switched by itself";
  EXPECT_TRUE(wall.left->wait_for_screen([&](const Screen& s) { return s.count(blue) > 20'000; }, 30s));
  EXPECT_TRUE(wall.right->wait_for_screen([&](const Screen& s) { return s.count(blue) > 20'000; }, 30s));
  disk.reset();
  // The lead stayed, but for the moment between the two switches: the beats
  // on the venue network came from the leader, another's within a second.
  EXPECT_LE(beats.led_by_another_ms(leader, sent_at), 1000) << "another screen than " << leader << " led" << wall.story();
  EXPECT_GT(beats.beats_of(leader, sent_at), 5u) << leader << " did not beat" << wall.story();
  EXPECT_TRUE(wall.left->stop_cleanly()) << wall.story();
  EXPECT_TRUE(wall.right->stop_cleanly()) << wall.story();
  const long left_turn = longest_turn_ms(wall.left->log(), left_log);
  const long right_turn = longest_turn_ms(wall.right->log(), right_log);
  std::printf("the screens switched %lld ms apart, %lld ms after the slow copy, %lld ms after the commit's instant; the "
              "longest turn of the main loops%s: left %ld ms, right %ld ms\n",
              static_cast<long long>(std::abs(left - right)), static_cast<long long>(std::min(left, right) - *right_copy),
              static_cast<long long>(std::min(left, right) - instant),
              busy_disk ? " with the disk busy" : "", left_turn, right_turn);
  ::testing::Test::RecordProperty("longest_turn_ms_left", std::to_string(left_turn));
  ::testing::Test::RecordProperty("longest_turn_ms_right", std::to_string(right_turn));
}

TEST(WallScenario, ANewVersionSwitchesOnBothScreensTogetherAtTheLeadersCommitThoughOneIsSlow) {
  switches_together_though_one_is_slow(false);
}

TEST(WallScenario, ANewVersionSwitchesOnBothScreensTogetherThoughOneIsSlowAndTheDiskIsBusy) {
  switches_together_though_one_is_slow(true);
}

// The spoofer claims the very versions the service gave the screens (the
// manifest's and the data's, as their beats name them), with the service out
// of reach, and serves its own bytes for the screens' assets. A
// screen started again in the outage has lost its copy of the picture: its
// cache asks the spoofer for it and throws away what does not match the
// manifest's digest, and its pages never load anything from the spoofer. It
// shows the service's assets it holds (or its own fallback), never the
// spoofer's, and the picture again once the service answers.
TEST(WallScenario, ACopyFromASpooferPlayingTheServicesVersionNeverReachesTheScreen) {
  Wall wall(3);  // the screens on hosts 1 and 2, the spoofer on host 3
  if (auto why = wall.start_playing()) GTEST_SKIP() << *why;
  if (::testing::Test::HasFailure()) return;
  const bd_test::Colour own{200, 40, 90};
  auto shows_own = [&](const Screen& s) { return s.count(own) > 20'000 && s.count(Spoofer::green) < 1'000; };
  ASSERT_TRUE(wall.right->wait_for_screen(shows_own, 60s)) << wall.story();

  // The right screen stops and loses its copy of the picture.
  ASSERT_TRUE(wall.right->stop_cleanly()) << wall.story();
  const auto picture = wall.right->data_dir() / "cache-v1" / bx_player::api::sha256_hex("k-img");
  ASSERT_TRUE(std::filesystem::remove(picture)) << picture;

  // The service goes out of reach, the spoofer speaks, and the right screen starts again.
  Spoofer spoofer(wall.lan.lab(), 3, "scenario-wall", Claim{"w1+d1", false});
  ASSERT_TRUE(spoofer.ok()) << "the spoofer could not start on its host";
  wall.lan.cloud().set_outage(0);
  spoofer.start();
  const std::int64_t restarted = bd_test::unix_ms();
  ASSERT_TRUE(wall.right->start()) << wall.right->problem();
  const std::string spoofer_base = spoofer.base(wall.lan.lab(), 3);
  auto story = [&] {
    std::string asked;
    for (const auto& r : spoofer.requests("/"))
      asked += "\n  " + r.method + " " + r.target + " (" + r.header("user-agent").value_or("-") + ")";
    // The right screen's own pages: what the service's list of every page's reports may cut.
    std::string own;
    for (auto& r : wall.reports_of("1,0", restarted))
      own += "\n  at=" + r["at"] + " instance=" + r["instance"] + " what=" + r["what"] + " src=" + r["src"];
    std::string loads;
    for (auto& r : wall.loads_of("1,0")) loads += "\n  at=" + r["at"] + " instance=" + r["instance"] + " img=" + r["img"];
    return wall.story() + "\n---- the spoofer was asked:" + asked + "\n---- the right screen's loads:" + loads +
           "\n---- its pages' reports since its restart:" + own;
  };
  // It follows the spoofer (with no session, it sends no heartbeat to say
  // so): its cache asks the spoofer, its content leader, for the picture. The
  // picture's turn comes and goes (shown or failed, from wherever the page was
  // told, and then the video it still holds plays); all the while no green shows.
  std::size_t green_seen = 0;
  ASSERT_TRUE(wall.right->wait_for([&] {
    if (auto screen = wall.right->screen(); screen && screen->count(Spoofer::green) > 1'000) ++green_seen;
    if (spoofer.asked("/a/k-img").empty()) return false;
    bool picture_turn = false;
    for (auto& r : wall.reports_of("1,0", restarted)) {
      const bool picture = r["src"].find("k-img") != std::string::npos || r["src"].find("img.png") != std::string::npos;
      if ((r["what"] == "frame" || r["what"] == "image_error") && picture)
        picture_turn = true;
      else if (r["what"] == "video" && picture_turn)
        return true;
    }
    return false;
  }, 150s)) << "the right screen did not go round its programme following the spoofer" << story();
  EXPECT_EQ(green_seen, 0u) << story();
  wall.right->screenshot("spoofer-copy");
  // Only the cache asked the spoofer for assets, never a page.
  for (const auto& r : spoofer.requests("/a/"))
    EXPECT_TRUE(r.header("user-agent").value_or("").starts_with("BrastellineDesktop/")) << r.target << story();
  for (auto& r : wall.reports_of("1,0", restarted))
    for (const char* member : {"src", "img", "vid"})
      EXPECT_EQ(r[member].find(spoofer_base), std::string::npos) << r["what"] << " " << member << " " << r[member];
  EXPECT_FALSE(std::filesystem::exists(picture)) << "the spoofer's picture was stored";

  // The service answers again: the picture comes from it, and shows.
  wall.lan.cloud().set_outage(std::nullopt);
  const std::int64_t back_at = bd_test::unix_ms();
  EXPECT_TRUE(wall.right->wait_for([&] {
    for (auto& r : wall.reports_of("1,0", back_at))
      if (r["what"] == "frame" && r["src"] == "http://bx-asset.localhost/a/k-img") return true;
    return false;
  }, 120s)) << "the picture did not play from the cache once the service was back" << story();
  EXPECT_TRUE(wall.right->wait_for_screen(shows_own, 30s)) << story();
  spoofer.stop();
  EXPECT_TRUE(wall.left->stop_cleanly()) << story();
  EXPECT_TRUE(wall.right->stop_cleanly()) << story();
}

// A host that leads the wall's timing, beating the versions the screens play,
// and never commits anything, with the service online. The service sends a
// new version: each screen stages it, has it ready, waits for the commit a
// healthy leader would have made by the ceiling (15 s here), and three beats
// and a second more, then plays it by itself: never before the ceiling, and
// within the heartbeat that tells it of the version (30 s) and that bound.
TEST(WallScenario, ANewVersionPlaysOnBothScreensThoughTheirLeaderNeverCommits) {
  constexpr std::int64_t ceiling_ms = 15'000;
  Wall wall(3, wall_sync({{"swap_ceiling_s", ceiling_ms / 1000}}));
  if (auto why = wall.start_playing()) GTEST_SKIP() << *why;
  if (::testing::Test::HasFailure()) return;
  const bd_test::Colour own{200, 40, 90};
  auto shows = [](bd_test::Colour c) { return [c](const Screen& s) { return s.count(c) > 20'000; }; };
  ASSERT_TRUE(wall.left->wait_for_screen(shows(own), 60s)) << wall.story();
  ASSERT_TRUE(wall.right->wait_for_screen(shows(own), 60s)) << wall.story();

  Spoofer spoofer(wall.lan.lab(), 3, "scenario-wall", Claim{"w1+d1", false});
  ASSERT_TRUE(spoofer.ok()) << "the spoofer could not start on its host";
  spoofer.start();
  auto story = [&] { return wall.story(); };
  ASSERT_TRUE(wall.left->wait_for([&] {
    return wall.sync_of("wall-left")["leader"] == Spoofer::device &&
           wall.sync_of("wall-right")["leader"] == Spoofer::device;
  }, 90s)) << "the screens did not take the spoofer for their leader" << story();

  // The service's new version: another picture.
  const bd_test::Colour blue{40, 60, 220};
  const std::int64_t sent_at = bd_test::unix_ms();
  wall.send_new_version(blue);
  // The heartbeat that brings the version, the ceiling, three beats and a
  // second, and some seconds for the download and the page's load.
  const std::int64_t bound_ms = 30'000 + ceiling_ms + 3 * 1000 + 1000 + 8'000;
  EXPECT_TRUE(wall.left->wait_for([&] { return wall.switched_at("0,0") && wall.switched_at("1,0"); }, 120s))
      << "the new version did not play on both screens" << story();
  for (const char* cell : {"0,0", "1,0"}) {
    auto at = wall.switched_at(cell);
    if (!at) continue;
    EXPECT_GE(*at - sent_at, ceiling_ms) << cell << " switched before the ceiling" << story();
    EXPECT_LE(*at - sent_at, bound_ms) << cell << story();
  }
  for (auto* run : {wall.left.get(), wall.right.get()})
    EXPECT_NE(run->log().find("sync: no commit of w2+d1 came within 19 s of it being staged here; switching to it"),
              std::string::npos)
        << run->log();
  EXPECT_TRUE(wall.left->wait_for_screen(shows(blue), 30s)) << story();
  EXPECT_TRUE(wall.right->wait_for_screen(shows(blue), 30s)) << story();
  wall.left->screenshot("uncommitted");
  wall.right->screenshot("uncommitted");
  for (const char* device : {"wall-left", "wall-right"})
    EXPECT_EQ(wall.sync_of(device)["leader"], Spoofer::device) << device << " " << wall.sync_of(device).dump();
  spoofer.stop();
  EXPECT_TRUE(wall.left->stop_cleanly()) << story();
  EXPECT_TRUE(wall.right->stop_cleanly()) << story();
}

// The service sent w1, then w2, and both screens play w2. A host of the venue
// network says it plays w1 (ranked above w2 by its beats) and serves a
// "/manifest" labelled w1 of its own, its picture with its true size and
// sha256; the service goes out of reach. The screens follow its timing, read
// its manifest and never take it: a version they played and left is not
// taken back from the venue network. They ask it for none of its picture,
// never show it, and play w2 through the outage and after it.
TEST(WallScenario, AHostPlayingAVersionTheScreensLeftNeverRollsThemBack) {
  Wall wall(3, wall_sync({{"swap_ceiling_s", 15}}));
  if (auto why = wall.start_playing()) GTEST_SKIP() << *why;
  if (::testing::Test::HasFailure()) return;
  ASSERT_TRUE(wall.agree_on_a_leader(120s)) << "no common leader" << wall.story();
  const bd_test::Colour blue{40, 60, 220};
  wall.send_new_version(blue);
  auto shows_blue = [&](const Screen& s) { return s.count(blue) > 20'000 && s.count(Spoofer::green) < 1'000; };
  ASSERT_TRUE(wall.left->wait_for([&] { return wall.switched_at("0,0") && wall.switched_at("1,0"); }, 120s))
      << "the screens did not both play w2" << wall.story();
  ASSERT_TRUE(wall.left->wait_for_screen(shows_blue, 30s)) << wall.story();
  ASSERT_TRUE(wall.right->wait_for_screen(shows_blue, 30s)) << wall.story();

  Spoofer spoofer(wall.lan.lab(), 3, "scenario-wall", Claim{"w1+d1", false, "w1", true});
  ASSERT_TRUE(spoofer.ok()) << "the spoofer could not start on its host";
  wall.lan.cloud().set_outage(0);
  spoofer.start();
  const std::int64_t spoofed_at = bd_test::unix_ms();
  auto story = [&] {
    std::string asked;
    for (const auto& r : spoofer.requests("/")) asked += "\n  " + r.remote + " " + r.method + " " + r.target;
    return wall.story() + "\n---- the spoofer was asked:" + asked;
  };
  ASSERT_TRUE(wall.left->wait_for([&] {
    return wall.sync_of("wall-left")["leader"] == Spoofer::device && wall.sync_of("wall-right")["leader"] == Spoofer::device;
  }, 90s)) << "the screens did not follow the spoofer" << story();
  // Each screen reads its manifest twice (one read each 15 s), and then some
  // seconds pass in which a taken manifest would have been played; all the
  // while neither screen shows the spoofer's picture.
  auto reads_by = [&](int host) {
    std::size_t n = 0;
    for (const auto& r : spoofer.requests("/manifest")) n += r.remote == wall.lan.lab().address(host);
    return n;
  };
  std::size_t looks = 0, green = 0;
  std::optional<std::int64_t> read_twice;
  wall.left->wait_for([&] {
    for (auto* run : {wall.left.get(), wall.right.get()})
      if (auto screen = run->screen()) {
        ++looks;
        green += screen->count(Spoofer::green) > 1'000;
      }
    if (!read_twice && reads_by(1) >= 2 && reads_by(2) >= 2) read_twice = bd_test::unix_ms();
    return read_twice && bd_test::unix_ms() - *read_twice > 10'000;
  }, 120s);
  ASSERT_TRUE(read_twice) << "the screens did not read the spoofer's manifest" << story();
  EXPECT_GT(looks, 20u);
  EXPECT_EQ(green, 0u) << "of " << looks << " looks at the screens" << story();
  EXPECT_TRUE(spoofer.asked("/a/k-spoof").empty()) << story();
  wall.left->screenshot("rollback-host");
  wall.right->screenshot("rollback-host");
  for (auto* run : {wall.left.get(), wall.right.get()})
    EXPECT_FALSE(std::filesystem::exists(run->data_dir() / "cache-v1" / bx_player::api::sha256_hex("k-spoof")));

  // The service answers again: w2 plays on, and no page ever showed the spoofer's picture.
  wall.lan.cloud().set_outage(std::nullopt);
  EXPECT_TRUE(wall.left->wait_for_screen(shows_blue, 30s)) << story();
  EXPECT_TRUE(wall.right->wait_for_screen(shows_blue, 30s)) << story();
  for (auto& frame : wall.service->reports("frame"))
    if (bd_test::number_of(frame, "at") >= spoofed_at)
      EXPECT_EQ(frame["src"].find("spoof"), std::string::npos) << frame["src"] << story();
  spoofer.stop();
  EXPECT_TRUE(wall.left->stop_cleanly()) << story();
  EXPECT_TRUE(wall.right->stop_cleanly()) << story();
}

}  // namespace
