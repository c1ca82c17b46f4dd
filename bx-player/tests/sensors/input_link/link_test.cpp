// The sensing side of the signed input link: the upgrade attempt against a
// scripted screen on 127.0.0.1, and the link task's stream, refusals,
// back-off, pauses and switching.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <regex>

#include "bx_player/sensors/input_link/link.hpp"
#include "bx_player/sensors/input_link/link_task.hpp"
#include "bx_player/sensors/input_link/upgrade.hpp"
#include "bx_player/base/clock.hpp"
#include "fake_screen.hpp"
#include "support/eventually.hpp"

namespace {

namespace il = bx_player::input_link;
using bx_player::testing::eventually;
using core_wasm::Json;
using namespace std::chrono_literals;

const std::string link_secret = "c2Vuc29yLXNlY3JldC1mb3ItdGVzdHM=";

bx_player::input_stream::Receiver receiver_for(const std::string& device, const std::string& url) {
  return {device, "cam-1.k1", link_secret, "stage-1", {url}};
}

il::UpgradeResult run_upgrade(const std::string& url, const bx_player::input_stream::Receiver& r, bool booth,
                              std::chrono::milliseconds limit = 3000ms) {
  // The opened stream lives on its io_context: keep the context for the whole run.
  static boost::asio::io_context io;
  io.restart();
  auto f = boost::asio::co_spawn(io, il::signed_upgrade(url, r, "stage-1", 0, booth, limit), boost::asio::use_future);
  io.run();
  return f.get();
}

std::string other_text(const il::UpgradeResult& r) {
  if (auto* refused = std::get_if<il::Refused>(&r))
    if (auto* o = std::get_if<il::refused::Other>(refused)) return o->text;
  return "(not Other)";
}

TEST(SignedUpgrade, NoncesUseTheAlphabetAndCarryTheVersionNibbles) {
  const std::regex shape("[A-Za-z0-9_-]{24}");
  for (int i = 0; i < 300; ++i) {
    auto n = il::upgrade_nonce();
    ASSERT_TRUE(std::regex_match(n, shape)) << n;
    EXPECT_TRUE(n[6] >= 'A' && n[6] <= 'P') << n;
    EXPECT_TRUE(n[22] >= 'A' && n[22] <= 'P') << n;
  }
  EXPECT_NE(il::upgrade_nonce(), il::upgrade_nonce());
}

TEST(SignedUpgrade, TimestampCarriesTheClockOffset) {
  auto plain = std::stoll(il::upgrade_timestamp(0));
  auto shifted = std::stoll(il::upgrade_timestamp(-1500));
  EXPECT_NEAR(static_cast<double>(plain - 1500), static_cast<double>(shifted), 200.0);
  auto negative = il::upgrade_timestamp(-plain - 100000);
  EXPECT_EQ(negative[0], '-');
}

TEST(SignedUpgrade, RefusalsReadIntoTheLinksKinds) {
  struct Case {
    unsigned status;
    std::string body;
    std::size_t kind;  // index in Refused
    std::string text;  // for Other
  };
  std::vector<Case> cases{
      {401, R"({"code":"bad_signature"})", 1, ""},
      {401, R"({"code":"unknown_kid"})", 2, ""},
      {403, R"({"code":"not_allowed"})", 2, ""},
      {403, R"({"code":"not_target"})", 3, ""},
      {409, R"({"code":"not_leader","leader_url":"ws://10.0.0.2:47772/bx/v1/input"})", 0, ""},
      {409, R"({"code":"replay"})", 4, "409 replay"},
      {429, R"({"code":"rate_limited"})", 4, "429 rate_limited"},
      {403, R"({"code":"not_lan"})", 4, "403 not_lan"},
      {503, "<html><body>busy</body></html>", 4, "503 "},
      {500, "", 4, "500 "},
  };
  for (const auto& c : cases) {
    auto r = il::read_refusal(c.status, c.body);
    EXPECT_EQ(r.index(), c.kind) << c.status << " " << c.body;
    if (c.kind == 4) EXPECT_EQ(std::get<il::refused::Other>(r).text, c.text);
  }
  auto leader = std::get<il::refused::NotLeader>(il::read_refusal(409, R"({"code":"not_leader","leader_url":null})"));
  EXPECT_FALSE(leader.leader_url);
  leader = std::get<il::refused::NotLeader>(
      il::read_refusal(409, R"({"code":"not_leader","leader_url":"ws://10.0.0.2:47772/bx/v1/input"})"));
  EXPECT_EQ(leader.leader_url, "ws://10.0.0.2:47772/bx/v1/input");
}

TEST(SignedUpgrade, SignedHeadersInOrderAndTheScreensProofChecked) {
  fake_screen::Screen screen("screen-b", link_secret);
  auto r = receiver_for("screen-b", screen.url());
  screen.plan({{.caps = "booth"}});
  auto opened = run_upgrade(screen.url(), r, true);
  ASSERT_TRUE(std::holds_alternative<il::OpenStream>(opened)) << other_text(opened);
  auto& open = std::get<il::OpenStream>(opened);
  EXPECT_TRUE(open.booth_channel);
  EXPECT_EQ(open.session_key.size(), 32u);
  auto up = screen.upgrades().at(0);
  EXPECT_EQ(up.target, "/bx/v1/input");
  std::vector<std::string> ours;
  for (auto& [n, v] : up.headers)
    if (n.rfind("X-BX-", 0) == 0) ours.push_back(n);
  EXPECT_EQ(ours, (std::vector<std::string>{"X-BX-Kid", "X-BX-Timestamp", "X-BX-Nonce", "X-BX-Target",
                                            "X-BX-Signature", "X-BX-Caps"}));
  EXPECT_EQ(up.header("X-BX-Kid"), "cam-1.k1");
  EXPECT_EQ(up.header("X-BX-Target"), "stage-1");
  EXPECT_EQ(up.header("X-BX-Caps"), "booth");
  auto host = up.header("Host");
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(screen.port()));
  auto want = bx_player::input_stream::sign_upgrade(link_secret, up.header("X-BX-Timestamp"), up.header("X-BX-Nonce"),
                                                    "stage-1", "screen-b", host, "booth");
  EXPECT_EQ(up.header("X-BX-Signature"), *want);
  EXPECT_EQ(open.session_key,
            *bx_player::input_stream::session_key(link_secret, up.header("X-BX-Nonce"), "screen-b", "stage-1"));

  // Without booth offered: no caps header, and no booth channel whatever the screen answers.
  auto plain = run_upgrade(screen.url(), r, false);
  ASSERT_TRUE(std::holds_alternative<il::OpenStream>(plain));
  EXPECT_FALSE(std::get<il::OpenStream>(plain).booth_channel);
  EXPECT_EQ(screen.upgrades().at(1).header("X-BX-Caps"), "");
}

TEST(SignedUpgrade, TheOpenedStreamSendsEachFrameAtOnce) {
  fake_screen::Screen screen("screen-b", link_secret);
  screen.plan({{}});
  auto opened = run_upgrade(screen.url(), receiver_for("screen-b", screen.url()), false);
  ASSERT_TRUE(std::holds_alternative<il::OpenStream>(opened)) << other_text(opened);
  boost::asio::ip::tcp::no_delay nodelay;
  boost::beast::get_lowest_layer(*std::get<il::OpenStream>(opened).ws).socket().get_option(nodelay);
  EXPECT_TRUE(nodelay.value());
}

TEST(SignedUpgrade, RefusedAndUnprovenAnswers) {
  fake_screen::Screen screen("screen-b", link_secret);
  auto r = receiver_for("screen-b", screen.url());
  screen.plan({{.status = 503, .body = "<html>down</html>", .content_type = "text/html"}});
  EXPECT_EQ(other_text(run_upgrade(screen.url(), r, false)), "503 ");
  screen.plan({{.status = 101, .prove = false}});
  EXPECT_EQ(other_text(run_upgrade(screen.url(), r, false)), "the screen did not prove its key");
  EXPECT_TRUE(eventually([&] { return screen.closed_by_sensor(); }));
  // A proof made with another secret is no proof.
  fake_screen::Screen other("screen-b", "b3RoZXItc2VjcmV0");
  EXPECT_EQ(other_text(run_upgrade(other.url(), r, false)), "the screen did not prove its key");
  screen.plan({{.status = 401, .body = R"({"code":"unknown_kid"})"}});
  auto unknown = run_upgrade(screen.url(), r, false);
  ASSERT_TRUE(std::holds_alternative<il::Refused>(unknown));
  EXPECT_TRUE(std::holds_alternative<il::refused::UnknownKey>(std::get<il::Refused>(unknown)));
}

TEST(SignedUpgrade, LocalFailuresSendNothing) {
  fake_screen::Screen screen("screen-b", link_secret);
  auto r = receiver_for("screen-b", screen.url());
  auto bad = r;
  bad.secret = "***";
  EXPECT_EQ(other_text(run_upgrade(screen.url(), bad, false)), "no key");
  bad = r;
  bad.kid = "cam\n1";
  EXPECT_EQ(other_text(run_upgrade(screen.url(), bad, false)), "header");
  EXPECT_TRUE(screen.upgrades().empty());
  EXPECT_NE(other_text(run_upgrade("ws://[bad", r, false)), "(not Other)");
}

TEST(SignedUpgrade, AScreenThatNeverAnswersTimesOut) {
  // A listener that accepts and never answers the upgrade.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor quiet(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto url = "ws://127.0.0.1:" + std::to_string(quiet.local_endpoint().port()) + "/bx/v1/input";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(other_text(run_upgrade(url, receiver_for("s", url), false, 300ms)), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(LinkTask, BackOffDoublesUpToTenSeconds) {
  il::LinkPauses p;
  std::vector<long> seen;
  auto b = p.first_backoff;
  for (int i = 0; i < 7; ++i) {
    seen.push_back(static_cast<long>(b.count()));
    b = il::next_backoff(b, p);
  }
  EXPECT_EQ(seen, (std::vector<long>{500, 1000, 2000, 4000, 8000, 10000, 10000}));
}

struct LinkFixture : ::testing::Test {
  void SetUp() override {
    saved = il::link_pauses();
    auto& p = il::link_pauses();
    p.idle = 100ms;
    p.first_backoff = 50ms;
    p.max_backoff = 200ms;
    p.after_end = 50ms;
    p.after_4401 = 50ms;
    p.after_4403 = 50ms;
    p.switch_check = 200ms;
  }
  void TearDown() override { il::link_pauses() = saved; }
  il::LinkPauses saved;

  static il::LinkConfig config(std::vector<bx_player::input_stream::Receiver> receivers) {
    il::LinkConfig c;
    c.sensor_id = "cam-1";
    c.target = "stage-1";
    c.receivers = std::move(receivers);
    return c;
  }
};

TEST_F(LinkFixture, StreamsFramesAndReadsAcks) {
  fake_screen::Screen screen("screen-b", link_secret);
  auto link = il::open_link(config({receiver_for("screen-b", screen.url())}));
  ASSERT_TRUE(eventually([&] { return link.status().transport == "lan"; }));
  EXPECT_EQ(link.status().device_id, "screen-b");
  EXPECT_FALSE(link.status().detail);
  EXPECT_FALSE(link.via_cloud());
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(link.send(il::item::Frame{R"({"t":"in","seq":)" + std::to_string(i) + R"(,"at":1,"ev":{}})"}));
  ASSERT_TRUE(eventually([&] { return screen.bodies().size() >= 3; }));
  EXPECT_EQ(screen.bodies()[0], R"({"t":"in","seq":1,"at":1,"ev":{}})");
  screen.send(R"({"lag_ms":7,"seq":3,"t":"ack"})");
  ASSERT_TRUE(eventually([&] { return link.status().lag_ms == 7; }));
  link.close();
  link.join();
  EXPECT_TRUE(eventually([&] { return screen.closed_by_sensor(); }));
}

TEST_F(LinkFixture, NoReceiverReadsNoScreenFound) {
  auto link = il::open_link(config({}));
  ASSERT_TRUE(eventually([&] { return link.status().detail == "no receiving screen found on the LAN"; }));
  EXPECT_FALSE(link.status().device_id);
  EXPECT_TRUE(link.via_cloud());
}

TEST_F(LinkFixture, RefusalsShowTheirTextsAndBackOff) {
  fake_screen::Screen screen("screen-b", link_secret);
  struct Case {
    fake_screen::Plan plan;
    std::string detail;
  };
  std::vector<Case> cases{
      {{.status = 403, .body = R"({"code":"not_target"})"}, "the screen does not play this target"},
      {{.status = 401, .body = R"({"code":"unknown_kid"})"}, "the screen does not know this key yet"},
      {{.status = 409, .body = R"({"code":"not_leader","leader_url":null})"},
       "another screen of the wall takes the input"},
      {{.status = 409, .body = R"({"code":"replay"})"}, "409 replay"},
      {{.status = 101, .prove = false}, "the screen did not prove its key"},
  };
  for (const auto& c : cases) {
    screen.plan({c.plan});
    std::atomic<int> unknown{0};
    auto cfg = config({receiver_for("screen-b", screen.url())});
    cfg.on_event = [&](il::LinkEvent e) {
      if (std::holds_alternative<il::event::UnknownKey>(e)) ++unknown;
    };
    auto link = il::open_link(cfg);
    ASSERT_TRUE(eventually([&] { return link.status().detail == c.detail; }))
        << c.detail << " / " << link.status().detail.value_or("(none)");
    EXPECT_EQ(link.status().device_id, "screen-b");
    EXPECT_TRUE(link.via_cloud());
    EXPECT_EQ(unknown > 0, c.detail == "the screen does not know this key yet");
    link.close();
    link.join();
  }
}

TEST_F(LinkFixture, ABoothOfferRefusedAsBadSignatureIsTriedOnceWithoutCaps) {
  fake_screen::Screen screen("screen-b", link_secret);
  screen.plan({{.status = 401, .body = R"({"code":"bad_signature"})"}, {.caps = "booth"}});
  auto cfg = config({receiver_for("screen-b", screen.url())});
  cfg.booth = true;
  auto link = il::open_link(cfg);
  ASSERT_TRUE(eventually([&] { return link.status().transport == "lan"; })) << link.status().detail.value_or("(none)");
  auto ups = screen.upgrades();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].header("X-BX-Caps"), "booth");
  EXPECT_EQ(ups[1].header("X-BX-Caps"), "");
  EXPECT_FALSE(link.booth_up());
  // Booth texts are dropped without the back channel.
  link.send(il::item::BoothText{R"({"t":"booth"})"});
  link.send(il::item::Frame{R"({"t":"ping","at":1})"});
  ASSERT_TRUE(eventually([&] { return !screen.bodies().empty(); }));
  EXPECT_EQ(screen.bodies().back(), R"({"t":"ping","at":1})");
}

TEST_F(LinkFixture, CloseCodesSetThePauseAndTheLanFlag) {
  fake_screen::Screen screen("screen-b", link_secret);
  auto& p = il::link_pauses();
  p.after_4403 = 30000ms;  // 4403 waits long: the test sees no second connection
  screen.plan({{.close_after_frames = 1, .close_code = 4409}, {.close_after_frames = 1, .close_code = 4403}, {}});
  auto link = il::open_link(config({receiver_for("screen-b", screen.url())}));
  ASSERT_TRUE(eventually([&] { return link.status().transport == "lan"; }));
  link.send(il::item::Frame{R"({"t":"ping","at":1})"});
  // 4409: back about 150 ms later, without telling the service path the LAN is down.
  ASSERT_TRUE(eventually([&] { return screen.connected_at().size() >= 2; }));
  auto at = screen.connected_at();
  EXPECT_GE(at[1] - at[0], 140ms);
  EXPECT_FALSE(link.via_cloud());
  ASSERT_TRUE(eventually([&] { return link.status().transport == "lan"; }));
  link.send(il::item::Frame{R"({"t":"ping","at":2})"});
  ASSERT_TRUE(eventually(
      [&] { return link.status().detail == "the screen does not play this target any more"; }));
  EXPECT_TRUE(link.via_cloud());
  EXPECT_EQ(screen.connected_at().size(), 2u);
}

TEST_F(LinkFixture, AWrongMacFromTheScreenEndsTheStreamWith1008) {
  fake_screen::Screen screen("screen-b", link_secret);
  screen.plan({{.bad_mac_reply = true}, {}});
  auto link = il::open_link(config({receiver_for("screen-b", screen.url())}));
  ASSERT_TRUE(eventually([&] { return link.status().transport == "lan"; }));
  link.send(il::item::Frame{R"({"t":"ping","at":1})"});
  ASSERT_TRUE(eventually([&] { return screen.closed_by_sensor(); }));
  EXPECT_EQ(screen.sensor_close_code(), 1008u);
  ASSERT_TRUE(eventually([&] { return screen.connected_at().size() >= 2; }));
}

TEST_F(LinkFixture, APingAfterFiveSecondsWithoutFrames) {
  fake_screen::Screen screen("screen-b", link_secret);
  il::link_pauses().ping_after = 300ms;
  auto cfg = config({receiver_for("screen-b", screen.url())});
  cfg.clock_offset->store(-100000);
  auto link = il::open_link(cfg);
  ASSERT_TRUE(eventually([&] { return !screen.bodies().empty(); }, 30s));
  auto ping = Json::parse(screen.bodies()[0]);
  EXPECT_EQ(ping["t"], "ping");
  auto wall = std::stoll(il::upgrade_timestamp(0));
  EXPECT_NEAR(static_cast<double>(ping["at"].get<std::int64_t>()), static_cast<double>(wall - 100000), 3000.0);
}

TEST_F(LinkFixture, ASmallerDeviceHeardOnTheLanTakesOver) {
  fake_screen::Screen a("screen-a", link_secret);
  fake_screen::Screen b("screen-b", link_secret);
  auto cfg = config({receiver_for("screen-a", "wss://a.invalid/"), receiver_for("screen-b", "wss://b.invalid/")});
  auto now = static_cast<std::int64_t>(bx_player::runtime::uptime_ms());
  cfg.lan->peers["screen-b"] = {b.url(), now};
  auto lan = cfg.lan;
  auto link = il::open_link(cfg);
  ASSERT_TRUE(eventually([&] { return link.status().device_id == "screen-b" && link.status().transport == "lan"; }));
  {
    std::lock_guard g(lan->lock);
    lan->peers["screen-a"] = {a.url(), static_cast<std::int64_t>(bx_player::runtime::uptime_ms())};
    lan->peers["screen-b"].seen_ms = static_cast<std::int64_t>(bx_player::runtime::uptime_ms());
  }
  ASSERT_TRUE(eventually([&] { return link.status().device_id == "screen-a" && link.status().transport == "lan"; }));
  EXPECT_TRUE(b.closed_by_sensor());
  EXPECT_FALSE(link.via_cloud());  // a switch is no loss of the LAN
}

TEST_F(LinkFixture, ClosingTheChannelWhileConnectingEndsTheTask) {
  il::link_pauses().upgrade_limit = 3000ms;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor quiet(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto url = "ws://127.0.0.1:" + std::to_string(quiet.local_endpoint().port()) + "/bx/v1/input";
  auto link = il::open_link(config({receiver_for("s", url)}));
  std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  link.close();
  link.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
}

}  // namespace
