// A sensing computer at a venue and the screen it senses for, each program in
// a network namespace of its own on one venue network. The sensing computer
// is paired with sensor key "cam-7", whose sender block senses "hands" and
// "presence" for the screen's stage "st" (booth photos on) through a network
// camera; the screen takes that sensor's input for "st". The camera is the
// camera program stand-in: it streams a real photo of a hand beside a face in
// place of the camera's address. What the two programs do is read where the
// service and the screen's renderer page see it: the camera program started
// from the targets alone, the hands as pointer events of the screen's stage,
// the presence facts as the sensor's readings that the screen hands the
// service and as its pages' hand variable, a remote booth shot taken and
// its still uploaded, and the setup window's calibration screen showing the
// camera's picture.
//
// The service answers each computer from a fake of its own (its programme,
// sensor keys, commands), both in the service's namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "bx_player/wire/signatures.hpp"
#include "wall/lan/netns.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_cloud_booth.hpp"
#include "support/fake_cloud_commands.hpp"
#include "support/fake_cloud_sensing.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/venue_lan.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bd_test::VenueLan;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;
namespace websocket = boost::beast::websocket;

constexpr const char* photos = "/usr/share/doc/opencv-doc/opencv4/html/";
// The sensor's key text (Base64) that both sides hold.
constexpr const char* sensor_secret = "c2NlbmFyaW8tc2Vuc29yLXNlY3JldA==";
// The sensing computer's device proof, written into its data folder before it starts.
constexpr const char* sensing_proof = "scenario-sensing-proof-0123456789abcdefghij";
constexpr std::uint16_t screen_input_port = 47772;

// The stand-in's photo (640 × 480, the camera's size): the hand photo on
// the left under a magenta band that nothing else on the screens shows, a face
// close up on the right.
std::optional<fs::path> make_photo(const fs::path& dir) {
  const fs::path out = dir / "hand-and-face.jpg";
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + std::string(photos) + "handSrc.jpg' -i '" +
      std::string(photos) +
      "face_swapped.jpg' -filter_complex \"[0]scale=320:240,pad=320:480:0:120:color=white,"
      "drawbox=x=0:y=0:w=320:h=100:color=magenta:t=fill[h];[1]crop=213:320:53:0,scale=320:480[f];[h][f]hstack\" "
      "-q:v 2 '" + out.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0 || !fs::exists(out)) return std::nullopt;
  return out;
}

// Whether a screen pixel is the band's magenta (after JPEG and scaling).
bool magenta(const Screen& s, std::uint32_t x, std::uint32_t y) {
  const auto c = s.at(x, y);
  return c.r >= 170 && c.g <= 100 && c.b >= 170;
}

struct Box {
  std::uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
  std::size_t pixels = 0;
};
Box magenta_box(const Screen& s) {
  Box b;
  for (std::uint32_t y = 0; y < s.height; ++y)
    for (std::uint32_t x = 0; x < s.width; ++x)
      if (magenta(s, x, y)) {
        ++b.pixels;
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
  return b;
}

// The value at a path of object members; null where the path ends early.
Json at(const Json& value, std::initializer_list<const char*> path) {
  const Json* v = &value;
  for (const char* name : path) {
    if (!v->is_object() || !v->contains(name)) return nullptr;
    v = &(*v)[name];
  }
  return *v;
}

std::string member(const bd_test::PageReport& report, const std::string& name) {
  auto it = report.find(name);
  return it == report.end() ? std::string() : it->second;
}

// A fake service inside the service's namespace, at its address.
std::unique_ptr<FakeCloud> service_in(const VenueLan& lan) {
  std::unique_ptr<FakeCloud> cloud;
  bx_test::NetnsLab::run_in(lan.lab().service(), [&] {
    FakeCloud::Options o;
    o.address = lan.lab().service_address();
    cloud = std::make_unique<FakeCloud>(o);
  });
  return cloud;
}

// The sensor keys document of a device holding sensor "cam-7" with that input block.
Json keys_document(const std::string& device, Json input) {
  Json sensor = {{"sensor_id", "cam-7"},
                 {"key", "cam-7"},
                 {"kind", "camera"},
                 {"collection_id", "c1"},
                 {"fields", Json::array({Json{{"name", "state"}, {"type", "string"}},
                                         Json{{"name", "near"}, {"type", "boolean"}},
                                         Json{{"name", "count"}, {"type", "number"}},
                                         Json{{"name", "target"}, {"type", "string"}}})},
                 {"kid", "cam-7.1"},
                 {"secret", sensor_secret},
                 {"input", std::move(input)}};
  return Json{{"v", 1}, {"version", "k1"}, {"device_id", device}, {"sensors", Json::array({sensor})}};
}

// A booth shot's token as the service makes it.
const std::string shot_token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";

// A phone's input stream to the screen's local sensor endpoint: a connection
// from a venue host's namespace, upgraded as sensor "cam-7" for a stage with
// the signed headers the endpoint asks, then frames MAC'd with the session's
// key each way.
class StreamClient {
 public:
  StreamClient(const std::string& netns, const std::string& screen_address, std::uint16_t port,
               const std::string& screen_device, const std::string& target)
      : ws_(io_) {
    int fd = -1;
    bx_test::NetnsLab::run_in(netns, [&] {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      if (fd < 0 || ::inet_pton(AF_INET, screen_address.c_str(), &to.sin_addr) != 1 ||
          ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    });
    if (fd < 0) {
      problem_ = "no connection to " + screen_address;
      return;
    }
    ws_.next_layer().assign(boost::asio::ip::tcp::v4(), fd);
    const std::string host = screen_address + ":" + std::to_string(port);
    const std::string nonce = "scenario-nonce-" + std::to_string(::getpid()) + "-" + std::to_string(bd_test::unix_ms());
    const std::string ts = std::to_string(bd_test::unix_ms());
    auto key = bx_player::input_stream::session_key(sensor_secret, nonce, screen_device, target);
    auto signature = bx_player::input_stream::sign_upgrade(sensor_secret, ts, nonce, target, screen_device, host, "");
    if (!key || !signature) {
      problem_ = "the stream could not be signed";
      return;
    }
    key_ = *key;
    ws_.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      req.set("X-BX-Kid", "cam-7.1");
      req.set("X-BX-Nonce", nonce);
      req.set("X-BX-Target", target);
      req.set("X-BX-Timestamp", ts);
      req.set("X-BX-Signature", *signature);
    }));
    websocket::response_type answer;
    boost::system::error_code ec;
    ws_.handshake(answer, host, "/bx/v1/input", ec);
    if (ec) problem_ = "the upgrade was refused (" + std::to_string(answer.result_int()) + "): " + ec.message();
  }
  ~StreamClient() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
  }
  const std::optional<std::string>& problem() const { return problem_; }

  // One pointer event of the source as the stream's next input frame.
  void point(const char* phase, const char* source, double x, double y) {
    const Json ev{{"kind", "pointer"}, {"phase", phase}, {"x", x}, {"y", y}, {"source", source}, {"pointer_id", 1}};
    const std::string body = Json{{"t", "in"}, {"seq", sent_ + 1}, {"at", bd_test::unix_ms()}, {"ev", ev}}.dump();
    boost::system::error_code ignored;
    ws_.text(true);
    ws_.write(boost::asio::buffer(bx_player::input_stream::frame_text(key_, false, sent_++, body)), ignored);
  }

  // The screen's next message, its MAC checked; none on a close, a frame that
  // does not check, or nothing within the time (the read then stays under way:
  // a cancelled read would end the stream).
  std::optional<Json> read(std::chrono::milliseconds within) {
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
        read_result_ = ec;
        read_done_ = true;
      });
    }
    io_.restart();
    io_.run_for(within);
    if (!read_done_) return std::nullopt;
    reading_ = false;
    if (read_result_) return std::nullopt;
    const std::string text = boost::beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    auto body = bx_player::input_stream::check_frame_mac(key_, true, received_++, text);
    if (!std::holds_alternative<std::string_view>(body)) return Json{{"unchecked", text}};
    return Json::parse(std::get<std::string_view>(body), nullptr, false);
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::optional<std::string> problem_;
  std::string key_;
  std::uint64_t sent_ = 0, received_ = 0;
  boost::beast::flat_buffer buffer_;
  bool reading_ = false, read_done_ = false;
  boost::system::error_code read_result_;
};

struct SensingVenue {
  VenueLan lan{2};
  std::unique_ptr<FakeCloud> sensing_cloud;  // what the service answers the sensing computer
  std::unique_ptr<bd_test::PlayerService> screen_service, sensing_service;
  std::unique_ptr<bx_player::testing::HeartbeatCommands> commands;
  std::unique_ptr<bx_player::testing::FakeSensing> grants;
  std::unique_ptr<bx_player::testing::BoothHosts> upload_host;
  std::unique_ptr<bx_player::testing::BoothService> booth_service;  // the screen's booth, when it has one
  std::unique_ptr<ProgramRun> screen, sensing;
  bx_test::TempDir tmp;
  fs::path standin_dir = tmp / "standin";
  std::optional<fs::path> photo;
  const std::string screen_device = "lobby-screen";
  const std::string sensing_device = "sensing-pc";

  std::optional<std::string> unavailable() {
    if (auto why = ProgramRun::unavailable()) return why;
    if (lan.problem()) return lan.problem();
    if (!fs::exists("/usr/bin/ffmpeg") || !fs::exists(fs::path(photos) / "handSrc.jpg") ||
        !fs::exists(fs::path(photos) / "face_swapped.jpg") || !fs::exists(standin()))
      return "needs ffmpeg, the photos of opencv-doc and the camera program stand-in (scripts/install-deps)";
    sensing_cloud = service_in(lan);
    if (!sensing_cloud) return "the sensing computer's service could not start in its namespace";
    fs::create_directories(standin_dir);
    photo = make_photo(tmp.path());
    if (!photo) return "ffmpeg could not make the photo of a hand and a face";
    return std::nullopt;
  }
  static fs::path standin() {
    const char* source_dir = std::getenv("BX_SOURCE_DIR");
    return fs::path(source_dir ? source_dir : ".") / "bx-player/tests/support/camera/ffmpeg";
  }
  std::string camera_url() const { return "rtsp://" + lan.lab().address(2) + ":8554/entrance"; }
  std::string input_url() const {
    return "ws://" + lan.lab().address(1) + ":" + std::to_string(screen_input_port) + "/bx/v1/input";
  }

  // The screen on venue host 1: stage "st" lets visitors point with their
  // hands; its renderer page takes stage input. With `booth_block` the stage
  // holds a photo booth posting to engagement "e1" that shoots with the
  // sensing computer's camera (sensor "cam-7"), in that part of the stage;
  // the page opens it for a visitor but does not shoot. `idle_timeout_s`
  // ends an interaction that long after the last input.
  void prepare_screen(const Json& booth_block = nullptr, double idle_timeout_s = 30) {
    auto& cloud = lan.cloud();
    screen_service = std::make_unique<bd_test::PlayerService>(cloud, true);
    screen_service->serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {60, 120, 200})));
    Json stage = {{"_id", "st"},
                  {"name", "Lobby"},
                  {"width", 1920},
                  {"height", 1080},
                  {"interaction",
                   {{"enabled", true}, {"hand", true}, {"touch", true}, {"engage_after_s", 0},
                    {"idle_timeout_s", idle_timeout_s}}}};
    if (!booth_block.is_null()) {
      booth_service = std::make_unique<bx_player::testing::BoothService>(cloud);
      // The service accepts the booth's remote shot at the end of its 5 s
      // countdown, with the shot's token.
      cloud.route("POST", "/api/player/engage/e1/booth/remote", [](const Recorded&) {
        const std::int64_t now = bd_test::unix_ms();
        return bx_player::testing::BoothService::shot_accepted(now + 5000, now + 15000, shot_token);
      });
      stage["booth"] = {{"mode", "photobooth"},
                        {"engagement_id", "e1"},
                        {"countdown_s", 5},
                        {"camera", {{"type", "input_device"}, {"key", "cam-7"}, {"sensor_id", "cam-7"}, {"label", "Entrance"}}}};
    }
    Json manifest = bd_test::stage_manifest(
        "n1", Json::array({screen_service->asset("k-img", "a-img", "img.png", "image/png")}), {Shot{"a-img"}},
        Json{{"stage", stage}, {"local_sensors", {{"version", "k1"}}}});
    // A visitor who never shoots: the shot is the service's.
    if (!booth_block.is_null())
      manifest["programs"][0]["program"]["booth"] = {{"block", "b1"}, {"rect", booth_block}, {"shoot_after_ms", 3'600'000}};
    screen_service->set_manifest(manifest);
    cloud.route("GET", "/api/player/sensors", [device = screen_device](const Recorded&) {
      return Reply::json(keys_document(
          device, Json{{"role", "receiver"},
                       {"targets", Json::array({Json{{"stage_id", "st"}, {"senses", {"hands", "presence"}}}})}}));
    });
    screen = std::make_unique<ProgramRun>(lan.options(1, "sensing-screen"));
    screen->pair(cloud.base_url(), screen_device, std::nullopt, "bxd.lobby-screen.secret");
  }

  // The sensing computer on venue host 2: a desk stage of its own without
  // camera use; its camera and targets come from its sensor key alone.
  void prepare_sensing(bool with_area) {
    auto& cloud = *sensing_cloud;
    sensing_service = std::make_unique<bd_test::PlayerService>(cloud);
    sensing_service->serve("desk.png", bd_test::png_bytes(Screen::filled(320, 180, {40, 40, 40})));
    Json manifest = bd_test::stage_manifest(
        "d1", Json::array({sensing_service->asset("k-desk", "a-desk", "desk.png", "image/png")}), {Shot{"a-desk"}},
        Json{{"local_sensors", {{"version", "k1"}}}});
    manifest["stage"] = Json{{"_id", "desk"}, {"name", "Desk"}};
    manifest["schedule"]["callSheet"][0]["stage_id"] = "desk";
    sensing_service->set_manifest(manifest);
    Json target = {{"stage_id", "st"},
                   {"name", "Lobby"},
                   {"senses", {"hands", "presence"}},
                   {"canvas", {{"width", 1920}, {"height", 1080}}},
                   {"presence", {{"distance", "room"}}},
                   {"receivers", Json::array({Json{{"device_id", screen_device},
                                                   {"stage_id", "st"},
                                                   {"kid", "cam-7.1"},
                                                   {"secret", sensor_secret},
                                                   {"urls", Json::array({input_url()})}}})},
                   {"booths", {"st"}}};
    if (with_area)
      target["area"] = Json{{"corners", Json::array({Json{{"x", 0}, {"y", 0}}, Json{{"x", 1}, {"y", 0}},
                                                      Json{{"x", 1}, {"y", 1}}, Json{{"x", 0}, {"y", 1}}})}};
    Json input = {{"role", "sender"},
                  {"targets", Json::array()},
                  {"sender",
                   {{"source", {{"type", "network"}, {"url", camera_url()}}},
                    {"targets", Json::array({target})},
                    {"booth_photos", true}}}};
    cloud.route("GET", "/api/player/sensors", [device = sensing_device, input](const Recorded&) {
      return Reply::json(keys_document(device, input));
    });
    commands = std::make_unique<bx_player::testing::HeartbeatCommands>(cloud);
    grants = std::make_unique<bx_player::testing::FakeSensing>(cloud, sensing_proof);
    grants->set_grants({bx_player::testing::SendGrant{"cam-7", "st"}});
    upload_host = std::make_unique<bx_player::testing::BoothHosts>(cloud);
    cloud.route("POST", "/api/player/booth-camera/upload", [base = cloud.base_url()](const Recorded& req) {
      const Json shot = at(req.json(), {"shot"});
      return Reply::json({{"upload_url", base + "/upload/" + (shot.is_string() ? shot.get<std::string>() : "none")},
                          {"upload_id", "up-1"}});
    });
    bd_test::RunOptions options = lan.options(2, "sensing-computer");
    // The camera program: the stand-in streams the photo in place of the camera's address.
    options.env = {"BX_FFMPEG=" + standin().string(), "BX_STANDIN_DIR=" + standin_dir.string(),
                   "BX_STANDIN_PICTURE=" + photo->string()};
    sensing = std::make_unique<ProgramRun>(options);
    sensing->pair(cloud.base_url(), sensing_device, std::nullopt, "bxd.sensing-pc.secret");
    std::ofstream(sensing->data_dir() / "sensor-proof") << sensing_proof;
  }

  std::string story() {
    std::string out = "\nthe screen's camera: " + heartbeat_member(lan.cloud(), screen_device, "camera").dump();
    if (sensing_cloud) out += "\nsensing: " + heartbeat_member(*sensing_cloud, sensing_device, "sensing").dump();
    if (sensing) out += "\n==== the sensing computer" + sensing->story(sensing_cloud.get(), sensing_service.get());
    if (screen) out += "\n==== the screen" + screen->story(&lan.cloud(), screen_service.get());
    return out;
  }
  // A member of the newest heartbeat of a device on a service (null before one came).
  static Json heartbeat_member(const FakeCloud& cloud, const std::string& device, const char* name) {
    auto reports = bd_test::heartbeat_reports(cloud, device);
    return reports.empty() ? Json(nullptr) : at(reports.back(), {name});
  }
  // The readings the screen posted, for a failure message.
  std::string readings() {
    std::string out;
    for (const auto& r : lan.cloud().requests("/api/player/sensors/readings")) out += "\n  " + r.body;
    return out;
  }
  // The camera program the sensing computer started, as the stand-in recorded it.
  std::string camera_input() const {
    std::ifstream in(standin_dir / "concat");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(SensingScenario, TheSensingComputerFeedsTheScreenAndShootsForItsBooth) {
  SensingVenue venue;
  if (auto why = venue.unavailable()) GTEST_SKIP() << *why;
  // The screen's booth in the right part of its stage: on the 1280x800
  // screen (the stage 1280x720 between bars) 640,80 512x640.
  venue.prepare_screen(Json{{"x", 0.5}, {"y", 0.1}, {"w", 0.4}, {"h", 0.8}});
  const bd_test::Region booth_block{640, 80, 512, 640};
  venue.prepare_sensing(false);
  ASSERT_TRUE(venue.screen->start()) << venue.screen->problem();
  ASSERT_TRUE(venue.sensing->start()) << venue.sensing->problem();
  auto story = [&] { return venue.story(); };
  auto& sensing_cloud = *venue.sensing_cloud;

  // Sensor mode opens the network camera for its targets: the camera program
  // reads the camera's address, and the sensing status says the camera is on.
  ASSERT_TRUE(venue.sensing->wait_for([&] { return venue.camera_input().find(venue.camera_url()) != std::string::npos; },
                                      90s))
      << "the sensing computer did not start its camera program on " << venue.camera_url() << story();
  Json sensing;
  ASSERT_TRUE(venue.sensing->wait_for([&] {
    sensing = SensingVenue::heartbeat_member(sensing_cloud, venue.sensing_device, "sensing");
    return sensing.is_object() && at(sensing, {"source", "status"}) == "on";
  }, 90s)) << "no heartbeat of the sensing computer told of its camera on: " << sensing.dump() << story();
  EXPECT_EQ(sensing["sensor_id"], "cam-7") << sensing.dump();
  EXPECT_EQ(sensing["source"]["type"], "network") << sensing.dump();
  EXPECT_EQ(sensing["source"]["host"], venue.lan.lab().address(2)) << sensing.dump();

  // The hand in the picture points on the screen's stage: the renderer page
  // of the screen is handed pointer events of the source "hand", in stage pixels.
  auto hand_input = venue.screen->wait_for_report(*venue.screen_service, "input", 90s, [](const bd_test::PageReport& r) {
    return member(r, "kind") == "pointer" && member(r, "source") == "hand";
  });
  ASSERT_TRUE(hand_input) << "no hand pointer reached the screen's stage" << story();
  const std::string at_x = member(*hand_input, "x"), at_y = member(*hand_input, "y");
  const double x = std::atof(at_x.c_str()), y = std::atof(at_y.c_str());
  EXPECT_TRUE(!at_x.empty() && !at_y.empty() && x >= 0 && x <= 1920 && y >= 0 && y <= 1080) << at_x << "," << at_y;
  // It goes over the venue network.
  Json links;
  EXPECT_TRUE(venue.sensing->wait_for([&] {
    const Json sensing = SensingVenue::heartbeat_member(sensing_cloud, venue.sensing_device, "sensing");
    links = at(sensing, {"links"});
    return links.is_array() && !links.empty() && at(links[0], {"transport"}) == "lan";
  }, 60s)) << "the link to the screen is not on the venue network: " << links.dump() << story();

  // The face in the picture: the sensing computer's presence facts reach the
  // screen over the venue network; the screen hands them to the service as
  // the sensor's readings, and tells its pages of someone near.
  Json reading;
  EXPECT_TRUE(venue.screen->wait_for([&] {
    for (const auto& r : venue.lan.cloud().requests("/api/player/sensors/readings"))
      for (const auto& one : at(r.json(), {"readings"}))
        if (at(one, {"sensor_id"}) == "cam-7" && at(one, {"values", "near"}) == "true") {
          reading = one;
          return true;
        }
    return false;
  }, 90s)) << "no reading of someone near reached the service: " << venue.readings() << story();
  if (reading.is_object()) {
    EXPECT_EQ(reading["via"], "direct") << reading.dump();
    EXPECT_EQ(reading["received_by"], venue.screen_device) << reading.dump();
    const Json state = at(reading, {"values", "state"});
    EXPECT_TRUE(state == "near" || state == "engaged") << reading.dump();
    EXPECT_EQ(reading["values"]["target"], "st") << reading.dump();
  }
  // The screen's pages are told someone is near (the hand presence variable).
  EXPECT_TRUE(venue.screen->wait_for_report(*venue.screen_service, "vars", 60s, [](const bd_test::PageReport& r) {
    return member(r, "near") == "true";
  })) << "the screen's pages were never told of someone near" << story();

  // A visitor opens the screen's booth: it asks the sensing computer over the
  // venue network for the camera's preview, which the sensing computer
  // counts among its booth's followers.
  auto booth_phase = [&](const char* phase) {
    return venue.screen->wait_for_report(*venue.screen_service, "booth", 60s, [&](const bd_test::PageReport& r) {
      return member(r, "key") == phase;
    }).has_value();
  };
  ASSERT_TRUE(booth_phase("preview")) << "the screen's booth did not open for the visitor" << story();
  Json booth;
  EXPECT_TRUE(venue.sensing->wait_for([&] {
    booth = at(SensingVenue::heartbeat_member(sensing_cloud, venue.sensing_device, "sensing"), {"booth"});
    return at(booth, {"previews"}) == 1;
  }, 60s)) << "the sensing computer does not know of the screen's booth watching its preview: " << booth.dump()
           << story();

  // The visitor's shot: after its preview the booth counts down and asks the
  // service for the shot, which it then sends the sensing computer over the
  // venue network at the moment the service set. While it counts down, the
  // sensing computer follows the shot with previews of its camera's picture,
  // which the screen's booth shows in its block.
  ASSERT_TRUE(booth_phase("countdown")) << "the screen's booth did not count down" << story();
  // The booth's photo in its block (the print card's picture, about 672,130
  // 448x448) shows the camera's picture: the face's skin tones, which neither
  // the programme nor the booth's guide before a picture came have, fill a
  // good part of it, among many colours.
  const bd_test::Region photo{672, 130, 448, 448};
  const bd_test::Colour programme{60, 120, 200};
  auto skin = [&](const Screen& s) {
    std::size_t n = 0;
    for (std::uint32_t y = photo.y; y < photo.y + photo.h; ++y)
      for (std::uint32_t x = photo.x; x < photo.x + photo.w; ++x) {
        const auto c = s.at(x, y);
        n += c.r >= 120 && c.r > c.g + 15 && c.g > c.b && c.r - c.b >= 40 ? 1 : 0;
      }
    return n;
  };
  std::size_t most_skin = 0;
  std::optional<Screen> live;
  const bool live_seen = venue.screen->wait_for_screen([&](const Screen& s) {
    const std::size_t n = skin(s);
    most_skin = std::max(most_skin, n);
    // The flash's warm light is flat: the picture has many colours besides.
    if (n < photo.w * photo.h / 20 || s.colours(photo, 200) < 200) return false;
    live = s;
    return true;
  }, 30s);
  venue.screen->screenshot("booth-preview");
  EXPECT_TRUE(live_seen) << "the screen's booth never showed the sensing camera's picture (at most " << most_skin
                         << " pixels of skin in its photo)" << story();
  if (live) {
    EXPECT_LT(live->count(programme, booth_block), booth_block.w * booth_block.h / 10)
        << "the programme shows in the booth's block";
  }

  // The still is taken at its moment, uploaded where the service said, and
  // the shot reported done.
  std::vector<Recorded> asked;
  for (auto& r : venue.lan.cloud().requests())
    if (r.method == "POST" && r.path == "/api/player/engage/e1/booth/remote") asked.push_back(r);
  ASSERT_EQ(asked.size(), 1u) << story();
  const std::string shot_id = at(asked[0].json(), {"shot"}).is_string() ? asked[0].json()["shot"].get<std::string>() : "";
  EXPECT_EQ(at(asked[0].json(), {"via"}), "lan") << asked[0].body;
  auto done = venue.sensing->wait_for_request(sensing_cloud, "/api/player/booth-camera/done", 90s);
  ASSERT_TRUE(done) << "the shot was never reported" << story();
  const Json status = done->json();
  EXPECT_EQ(status["status"], "uploaded") << status.dump() << story();
  EXPECT_EQ(status["shot"], shot_id) << status.dump();
  EXPECT_EQ(status["upload_id"], "up-1") << status.dump();
  const auto uploads = venue.upload_host->uploads();
  ASSERT_EQ(uploads.size(), 1u) << story();
  EXPECT_EQ(uploads[0].path, "/upload/" + shot_id);
  ASSERT_GT(uploads[0].body.size(), 1000u);
  EXPECT_EQ(uploads[0].body.substr(0, 2), "\xff\xd8") << "the still is not a JPEG";
  EXPECT_EQ(uploads[0].header("content-type"), "image/jpeg");

  // The sensing computer takes the report in and hands its camera back to the
  // targets (the camera reopens without stills); then both quit. A quit in the
  // very moment of that reopening is looked at on its own.
  EXPECT_TRUE(venue.sensing->wait_for([&] { return venue.sensing->log().find("went up") != std::string::npos; }, 30s))
      << story();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(venue.sensing->stop_cleanly()) << story();
  EXPECT_TRUE(venue.screen->stop_cleanly()) << story();
}

// The service asks the sensing computer to set the screen's active area: the
// setup window opens on its calibration screen, which shows the camera's picture.
TEST(SensingScenario, TheSetupWindowShowsTheCameraPicture) {
  SensingVenue venue;
  if (auto why = venue.unavailable()) GTEST_SKIP() << *why;
  venue.prepare_sensing(true);
  ASSERT_TRUE(venue.sensing->start()) << venue.sensing->problem();
  auto story = [&] { return venue.story(); };
  auto& sensing_cloud = *venue.sensing_cloud;
  Json sensing;
  ASSERT_TRUE(venue.sensing->wait_for([&] {
    sensing = SensingVenue::heartbeat_member(sensing_cloud, venue.sensing_device, "sensing");
    return sensing.is_object() && at(sensing, {"source", "status"}) == "on";
  }, 90s)) << "no heartbeat of the sensing computer told of its camera on: " << sensing.dump() << story();
  // Before: nothing on the display shows the picture's band.
  auto before = venue.sensing->screen();
  ASSERT_TRUE(before);
  EXPECT_LT(magenta_box(*before).pixels, 50u) << "the band shows before the picture was asked for";

  venue.commands->queue({Json{{"id", "calibrate-1"},
                              {"kind", "calibrate_input"},
                              {"args", {{"target", "st"}, {"sensor_id", "cam-7"},
                                        {"canvas", {{"width", 1920}, {"height", 1080}}}}}}});
  Box band;
  std::optional<Screen> shown;
  const bool seen = venue.sensing->wait_for_screen([&](const Screen& s) {
    band = magenta_box(s);
    if (band.pixels < 1000) return false;
    shown = s;
    return true;
  }, 90s);
  venue.sensing->screenshot("calibration");
  ASSERT_TRUE(seen) << "the calibration screen never showed the camera picture (" << band.pixels
                    << " band pixels)" << story();
  // The band tops the left half of the picture; the face fills the right
  // half: the picture region right of the band is not flat.
  const std::uint32_t width = band.x1 - band.x0 + 1;
  ASSERT_GT(width, 20u);
  const bd_test::Region face{band.x1 + 1, band.y0, width, width};
  EXPECT_GT(shown->colours(face, 256), 100u) << "the picture beside the band is flat";
  EXPECT_TRUE(venue.sensing->stop_cleanly()) << story();
}

// A sensor of the venue holds an input stream of sensor "cam-7" open to the
// screen's local sensor endpoint. A visitor's hand pointing through it makes
// the screen's stage interactive, and the stream is told the session opened;
// when no input came for the stage's idle time, that it closed.
TEST(SensingScenario, AnOpenInputStreamHearsTheVisitorStartAndStopInteracting) {
  SensingVenue venue;
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  if (venue.lan.problem()) GTEST_SKIP() << *venue.lan.problem();
  venue.prepare_screen(nullptr, 3);
  ASSERT_TRUE(venue.screen->start()) << venue.screen->problem();
  auto story = [&] { return venue.story(); };
  // The endpoint listens once the screen holds the sensor's key.
  ASSERT_TRUE(venue.screen->wait_for_request(venue.lan.cloud(), "/api/player/sensors", 90s)) << story();
  std::unique_ptr<StreamClient> phone;
  ASSERT_TRUE(venue.screen->wait_for([&] {
    phone = std::make_unique<StreamClient>(venue.lan.lab().name(2), venue.lan.lab().address(1), screen_input_port,
                                           venue.screen_device, "st");
    if (!phone->problem()) return true;
    std::this_thread::sleep_for(500ms);
    return false;
  }, 60s)) << "no input stream opened: " << phone->problem().value_or("") << story();

  // Reads the screen's messages until the session notice with that "open"
  // comes; the messages read on the way are kept for a failure message.
  std::string heard;
  auto hears = [&](bool open, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto message = phone->read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!message) return false;
      heard += "\n  " + message->dump();
      if (at(*message, {"t"}) == "session" && at(*message, {"open"}) == open) {
        EXPECT_EQ(*message, (Json{{"open", open}, {"t", "session"}}));
        return true;
      }
    }
    return false;
  };
  // Nothing touched yet: the stream hears of no session.
  EXPECT_FALSE(hears(true, 3s)) << "a session opened before anyone touched the stage:" << heard;

  // The visitor's touch reaches the stage's page, and the stream hears the session open.
  for (int i = 0; i < 15; ++i) {
    phone->point("move", "hand", 0.3 + i * 0.02, 0.5);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(venue.screen->wait_for_report(*venue.screen_service, "input", 30s, [](const bd_test::PageReport& r) {
    return member(r, "kind") == "pointer" && member(r, "source") == "hand";
  })) << "the hand did not reach the stage" << story();
  EXPECT_TRUE(hears(true, 30s)) << "the stream never heard the session open:" << heard << story();
  // No more input: after the idle time the session closes, and the stream hears that too.
  heard.clear();
  EXPECT_TRUE(hears(false, 30s)) << "the stream never heard the session close:" << heard << story();
  phone.reset();
  EXPECT_TRUE(venue.screen->stop_cleanly()) << story();
}

}  // namespace
