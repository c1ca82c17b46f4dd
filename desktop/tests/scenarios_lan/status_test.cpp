// A screen at a venue that takes the input of a sensing device: the service
// hands it the sensor's key, its local sensor endpoint listens on its venue
// addresses, and its heartbeats tell the service of both: "lan" with the
// addresses and the endpoint's port, and the camera's remote source, lost
// while the sensing device sends nothing.

#include <boost/asio.hpp>

#include "bx_player/wire/addresses.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/venue_lan.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bd_test::VenueLan;
using bx_player::testing::Json;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Whether a TCP connection to the address and port opens from inside a namespace.
bool connects_from(const std::string& netns, const std::string& host, std::uint16_t port) {
  bool connected = false;
  bx_test::NetnsLab::run_in(netns, [&] {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
    connected = !ec;
  });
  return connected;
}

TEST(StatusLanScenario, TheHeartbeatTellsOfTheSensorEndpointAndTheRemoteSource) {
  VenueLan lan{2};
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  if (lan.problem()) GTEST_SKIP() << *lan.problem();
  auto& cloud = lan.cloud();
  bd_test::PlayerService service(cloud);
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {60, 120, 200})));
  // Its manifest names the version of the stage's sensor keys.
  service.play("n1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}), {Shot{"a-img"}},
               Json{{"local_sensors", {{"version", "k1"}}}});
  // The screen receives the input sensor "cam-7" sends for its stage.
  const std::string device = "lan-status";
  cloud.route("GET", "/api/player/sensors", [device](const Recorded&) {
    Json sensor = {{"sensor_id", "cam-7"},
                   {"key", "cam-7"},
                   {"kind", "count"},
                   {"collection_id", "c1"},
                   {"kid", "cam-7.1"},
                   {"secret", "c2Vuc29yLXNlY3JldA=="},
                   {"input", {{"role", "receiver"}, {"targets", Json::array({Json{{"stage_id", "st"}}})}}}};
    return Reply::json({{"v", 1}, {"version", "k1"}, {"device_id", device}, {"sensors", Json::array({sensor})}});
  });

  ProgramRun run(lan.options(1, "status-lan"));
  run.pair(cloud.base_url(), device);
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };

  Json report;
  ASSERT_TRUE(run.wait_for([&] {
    auto reports = bd_test::heartbeat_reports(cloud, device);
    if (reports.empty()) return false;
    report = reports.back();
    return report["lan"]["sensor_port"].is_number_integer() && report["camera"].is_object();
  }, 120s)) << "no heartbeat told of the sensor endpoint and the remote source" << story();

  // The venue addresses the screen's namespace has, as the program lists them there.
  Json addresses = Json::array();
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lan.lab().name(1), [&] {
    for (const auto& a : bx_player::input_stream::local_addresses())
      addresses.push_back(bx_player::local_sensors::address_text(a));
  }));
  EXPECT_EQ(report["lan"]["addresses"], addresses) << report.dump();
  EXPECT_NE(report["lan"]["addresses"].dump().find("\"" + lan.lab().address(1) + "\""), std::string::npos)
      << report.dump();
  // The port the heartbeat names is the endpoint's: another host of the venue reaches it.
  const auto port = report["lan"]["sensor_port"].get<std::uint16_t>();
  EXPECT_TRUE(connects_from(lan.lab().name(2), lan.lab().address(1), port)) << "port " << port << story();

  // No camera of its own: the remote source is the camera, lost on the LAN road until it sends.
  const Json& camera = report["camera"];
  EXPECT_EQ(camera["source"], "remote") << report.dump();
  EXPECT_EQ(camera["sensor_id"], "cam-7") << report.dump();
  EXPECT_EQ(camera["status"], "lost") << report.dump();
  EXPECT_EQ(camera["transport"], "lan") << report.dump();
  EXPECT_TRUE(camera["lag_ms"].is_null()) << report.dump();
  // Nobody is near: the stage senses no presence of its own.
  EXPECT_TRUE(camera.contains("near") && camera["near"].is_null()) << report.dump();
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
