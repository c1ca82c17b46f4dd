// A wall of two screens without keys whose video is not cached, the service
// out of reach, and a host of the venue network that claims the version the
// service gave them and answers each copy the screens ask of it with 200,
// the asset's length and a byte a second, of bytes of its own. Both screens
// start again in the outage and follow it; once the service answers again,
// each has the service's video whole within 90 s, and no byte of the host's
// is left on their disks.

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "bx_player/api/urls.hpp"
#include "bx_player/wall/lan.hpp"
#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/venue_lan.hpp"
#include "wall/lan/netns_server.hpp"
#include "lan_speaker.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bx_player::testing::Json;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;

// A host that leads the wall's timing with unsigned hellos and beats of the
// version the screens play, naming its own HTTP server, where every
// "/a/<key>" is answered 200 with `length` bytes of "Z", one a second.
class TricklingLeader {
 public:
  static constexpr const char* device = "trickler";  // below the screens' ids: it leads

  TricklingLeader(const bx_test::NetnsLab& lab, int host, std::string group, std::string version, std::size_t length)
      : version_(std::move(version)), speaker_(lab, host, std::move(group), device) {
    http_ = std::make_unique<bx_test::ServerInNamespace>(lab, host);
    if (!http_->ok()) return;
    (*http_)->route("GET", "/a/*", [length](const Recorded&) {
      Reply r = Reply::text(200, std::string(length, 'Z'), "video/mp4");
      r.rate = 1;
      return r;
    });
  }
  bool ok() const { return http_->ok() && speaker_.up(); }

  // A hello every 2 s and a beat every 250 ms.
  void start() { speaker_.start(version_, (*http_)->port(), false); }
  void stop() { speaker_.stop(); }
  std::size_t copies_asked(const std::string& key) const { return (*http_)->requests("/a/" + key).size(); }

 private:
  std::string version_;
  std::unique_ptr<bx_test::ServerInNamespace> http_;
  bd_test::LanSpeaker speaker_;
};

// The cached file of a key on a screen, and what its cache's "tmp" folder holds.
std::filesystem::path cached_file(const ProgramRun& run, const std::string& key) {
  return run.data_dir() / "cache-v1" / bx_player::api::sha256_hex(key);
}
std::vector<std::filesystem::path> unfinished_files(const ProgramRun& run) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(run.data_dir() / "cache-v1" / "tmp", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    out.push_back(it->path());
  return out;
}
std::string file_text(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  return bx_test::read_file(path);
}

TEST(WallCopyScenario, ATricklingLeaderHoldsNoCopyOnceTheServiceAnswersAgain) {
  bd_test::VenueLan lan(3);  // the screens on hosts 1 and 2, the trickling host on 3
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  if (lan.problem()) GTEST_SKIP() << *lan.problem();
  bx_test::TempDir tmp;
  const auto clip = bd_test::make_test_video(tmp.path());
  if (!clip) GTEST_SKIP() << "no ffmpeg to make the test video (scripts/install-deps installs it)";

  bd_test::PlayerService service(lan.cloud());
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {200, 40, 90})));
  service.serve("clip.mp4", *clip);
  service.play("w1",
               Json::array({service.asset("k-img", "a-img", "img.png", "image/png"),
                            service.asset("k-vid", "a-vid", "clip.mp4", "video/mp4")}),
               {Shot{"a-img", "image", 2500}, Shot{"a-vid", "video", 6000}},
               Json{{"stage", {{"_id", "st"}, {"name", "Lobby"}, {"wall", {{"cols", 2}, {"rows", 1}}}}},
                    {"sync", {{"group", "copy-wall"}, {"transports", {"lan"}}}}});
  ProgramRun left(lan.options(1, "copy-left")), right(lan.options(2, "copy-right"));
  left.pair(lan.cloud().base_url(), "wall-left", "0,0", "bxd.wall-left.secret");
  right.pair(lan.cloud().base_url(), "wall-right", "1,0", "bxd.wall-right.secret");
  ASSERT_TRUE(left.start()) << left.problem();
  ASSERT_TRUE(right.start()) << right.problem();
  auto story = [&] { return left.story(&lan.cloud(), &service) + "\n----\n" + right.story(); };
  // Both screens have the service's manifest and its video.
  ASSERT_TRUE(left.wait_for([&] {
    return file_text(cached_file(left, "k-vid")) == *clip && file_text(cached_file(right, "k-vid")) == *clip;
  }, 180s)) << "the two screens did not both cache the video" << story();

  // Both stop and lose their video; the service goes out of reach, the host
  // speaks, and both start again.
  ASSERT_TRUE(left.stop_cleanly()) << story();
  ASSERT_TRUE(right.stop_cleanly()) << story();
  for (const ProgramRun* run : {&left, &right}) ASSERT_TRUE(std::filesystem::remove(cached_file(*run, "k-vid")));
  TricklingLeader host(lan.lab(), 3, "copy-wall", "w1+d1", clip->size());
  ASSERT_TRUE(host.ok()) << "the trickling host could not start on its host";
  lan.cloud().set_outage(0);
  host.start();
  ASSERT_TRUE(left.start()) << left.problem();
  ASSERT_TRUE(right.start()) << right.problem();
  // Each screen's cache asks the host, its content leader, for the video,
  // gives the copy up at its time (10 s for a short video), and asks again.
  const std::string asked = "cache: copies of missing assets are asked of the wall leader at http://" +
                            lan.lab().address(3) + ":";
  ASSERT_TRUE(left.wait_for([&] {
    return left.log().find(asked) != std::string::npos && right.log().find(asked) != std::string::npos &&
           host.copies_asked("k-vid") >= 4;
  }, 120s)) << "the screens did not ask the host for copies again" << story();
  for (const ProgramRun* run : {&left, &right})
    EXPECT_NE(run->log().find("cache: k-vid: the wall leader's copy is not taken: copy_timeout"), std::string::npos)
        << story();

  // The service answers again: the video comes from it, whole, on both screens.
  lan.cloud().set_outage(std::nullopt);
  const std::int64_t back_at = bd_test::unix_ms();
  bool left_has = false, right_has = false;
  EXPECT_TRUE(left.wait_for([&] {
    left_has = left_has || file_text(cached_file(left, "k-vid")) == *clip;
    right_has = right_has || file_text(cached_file(right, "k-vid")) == *clip;
    return left_has && right_has;
  }, 90s)) << "the video was not cached on " << (left_has ? "" : "the left screen ")
           << (right_has ? "" : "the right screen") << story();
  EXPECT_LE(bd_test::unix_ms() - back_at, 90'000);
  for (const ProgramRun* run : {&left, &right})
    for (const auto& file : unfinished_files(*run)) {
      EXPECT_NE(file.extension(), ".copy") << file;
      EXPECT_NE(file_text(file).substr(0, 1), "Z") << "the host's bytes are left in " << file;
    }
  host.stop();
  EXPECT_TRUE(left.stop_cleanly()) << story();
  EXPECT_TRUE(right.stop_cleanly()) << story();
}

}  // namespace
