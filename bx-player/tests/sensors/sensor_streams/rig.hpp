#pragma once
// An input stream through the real request handler over a socket pair: a
// signed upgrade of sensor "cam" for stage "lobby" from a made-up venue peer,
// answered by the endpoint, then a WebSocket client that sends MAC'd frames
// and reads the screen's frames and close code.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bx_player/wire/signatures.hpp"
#include "bx_player/sensors/local_sensors/keys.hpp"
#include "bx_player/base/clock.hpp"
#include "bx_player/sensors/sensor_http/input_stream.hpp"
#include "bx_player/sensors/sensor_http/listener.hpp"
#include "bx_player/sensors/sensor_http/reply.hpp"
#include "bx_player/base/time.hpp"

namespace stream_rig {

namespace sh = bx_player::sensor_http;
namespace ls = bx_player::local_sensors;
namespace is = bx_player::input_stream;
namespace websocket = boost::beast::websocket;
using Json = core_wasm::Json;

inline constexpr const char* secret = "c2Vuc29yLXNlY3JldC0x";
inline constexpr const char* host = "10.77.0.1:47772";

// What the runtime was handed, in order.
struct Recorder {
  std::mutex lock;
  std::vector<sh::StreamInput> inputs;
  std::vector<sh::BoothEvent> booth;
  void take(sh::StreamInput in) {
    std::lock_guard hold(lock);
    inputs.push_back(std::move(in));
  }
  std::vector<std::int64_t> frame_seqs() {
    std::lock_guard hold(lock);
    std::vector<std::int64_t> out;
    for (const auto& in : inputs) {
      if (auto* f = std::get_if<sh::StreamFrameInput>(&in)) {
        std::visit(
            [&](const auto& fr) {
              if constexpr (!std::is_same_v<std::decay_t<decltype(fr)>, is::Ping>) out.push_back(fr.seq);
            },
            f->frame);
      }
    }
    return out;
  }
  std::size_t count_closed() {
    std::lock_guard hold(lock);
    std::size_t n = 0;
    for (const auto& in : inputs) n += std::holds_alternative<sh::StreamClosed>(in);
    return n;
  }
  std::size_t count_opened() {
    std::lock_guard hold(lock);
    std::size_t n = 0;
    for (const auto& in : inputs) n += std::holds_alternative<sh::StreamOpened>(in);
    return n;
  }
  std::vector<sh::BoothEvent> booth_events() {
    std::lock_guard hold(lock);
    return booth;
  }
};

inline ls::SensorKey receiver_key(const std::string& sensor = "cam", const std::string& kid = "cam.2") {
  ls::SensorKey k;
  k.sensor_id = sensor;
  k.key = sensor;
  k.kind = "count";
  k.collection_id = "c1";
  k.kid = kid;
  k.secret = secret;
  k.input = ls::InputBlock{"receiver", {ls::TargetSenses{"lobby", {}}, ls::TargetSenses{"hall", {}}}, std::nullopt};
  return k;
}

// The shared context of a screen that holds the key of "cam" (and of any
// further sensors named) and records what its streams hand the runtime.
inline sh::ServeContext screen_context(Recorder& rec, bool booth, std::vector<std::string> more_sensors = {}) {
  sh::ServeContext c;
  c.running = std::make_shared<std::atomic<bool>>(true);
  c.admission = std::make_shared<sh::LockedAdmission>();
  c.clock_offset = std::make_shared<std::atomic<std::int64_t>>(0);
  c.connections = std::make_shared<std::atomic<std::size_t>>(0);
  c.endpoint = sh::server_state([&rec](sh::StreamInput in) { rec.take(std::move(in)); });
  if (booth) {
    sh::set_booth_sink(c.endpoint, [&rec](sh::BoothEvent e) {
      std::lock_guard hold(rec.lock);
      rec.booth.push_back(std::move(e));
    });
  }
  c.hosts = {host};
  std::vector<ls::SensorKey> keys{receiver_key()};
  for (const auto& s : more_sensors) keys.push_back(receiver_key(s, s + ".1"));
  c.admission->state.set_keys(ls::Keys{1, "v1", "dev-1", keys});
  return c;
}

inline std::string make_nonce() {
  static std::atomic<int> n{0};
  return "nonce-" + std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1)) + "-abcdef";
}

// The device's end of one stream.
class Device {
 public:
  // Through the request handler over a socket pair.
  Device(const sh::ServeContext& context, const std::string& target = "lobby", const std::string& sensor = "cam",
         const std::string& caps = "")
      : ws_(io_) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    handler_ = std::thread([fd = fds[1], context] {
      sh::handle_connection(fd, *ls::parse_address("10.77.0.2"), context);
    });
    open(fds[0], host, target, sensor, caps);
  }
  // Over a connected socket to the screen reached as `screen_host`.
  Device(int connected, const std::string& screen_host, const std::string& target, const std::string& sensor = "cam")
      : ws_(io_) {
    if (connected >= 0) open(connected, screen_host, target, sensor, "");
  }
  ~Device() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
    if (handler_.joinable()) handler_.join();
  }

  bool ok() const { return ok_; }
  const websocket::response_type& answer() const { return answer_; }
  const std::string& key() const { return key_; }
  const std::string& nonce() const { return nonce_; }

  // Sends the body as a MAC'd text frame with the next count.
  void send(const std::string& body) { send_raw(is::frame_text(key_, false, sent_++, body)); }
  void send_raw(const std::string& text) {
    boost::system::error_code ignored;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ignored);
  }
  void send_binary(const std::string& payload) {
    boost::system::error_code ignored;
    ws_.binary(true);
    ws_.write(boost::asio::buffer(payload), ignored);
  }
  std::uint64_t next_count() { return sent_++; }
  void ping() {
    boost::system::error_code ignored;
    ws_.ping({}, ignored);
  }

  // The next frame of the screen, none on a close (then `close_code`) or
  // when nothing comes within the time.
  std::optional<std::string> read(std::chrono::milliseconds within = std::chrono::seconds(30)) {
    boost::beast::flat_buffer buffer;
    bool done = false;
    boost::system::error_code result;
    ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    io_.restart();
    io_.run_for(within);
    if (!done) {
      boost::system::error_code ignored;
      ws_.next_layer().cancel(ignored);
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (result) {
      if (result == websocket::error::closed) close_code_ = ws_.reason().code;
      return std::nullopt;
    }
    return boost::beast::buffers_to_string(buffer.data());
  }
  // The screen's frame checked and its body parsed; none when it does not check.
  std::optional<Json> read_message(std::chrono::milliseconds within = std::chrono::seconds(30)) {
    auto text = read(within);
    if (!text) return std::nullopt;
    auto body = is::check_frame_mac(key_, true, received_++, *text);
    if (!std::holds_alternative<std::string_view>(body)) return std::nullopt;
    return Json::parse(std::get<std::string_view>(body));
  }
  // Reads until the screen closes; gives its close code (0 for none in time).
  int wait_close(std::chrono::milliseconds within = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!close_code_ && std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (!read(left) && !close_code_) break;
    }
    return close_code_ ? *close_code_ : 0;
  }
  std::optional<int> close_code() const { return close_code_; }

 private:
  void open(int fd, const std::string& screen_host, const std::string& target, const std::string& sensor,
            const std::string& caps) {
    ws_.next_layer().assign(screen_host.front() == '[' ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd);
    nonce_ = make_nonce();
    const std::string kid = sensor == "cam" ? "cam.2" : sensor + ".1";
    key_ = *is::session_key(secret, nonce_, "dev-1", target);
    const std::string ts = std::to_string(bx_player::runtime::now_unix_ms());
    const std::string signature = *is::sign_upgrade(secret, ts, nonce_, target, "dev-1", screen_host, caps);
    ws_.set_option(websocket::stream_base::decorator([=, nonce = nonce_](websocket::request_type& req) {
      req.set("X-BX-Kid", kid);
      req.set("X-BX-Nonce", nonce);
      req.set("X-BX-Target", target);
      req.set("X-BX-Timestamp", ts);
      req.set("X-BX-Signature", signature);
      if (!caps.empty()) req.set("X-BX-Caps", caps);
    }));
    boost::system::error_code ec;
    ws_.handshake(answer_, screen_host, "/bx/v1/input", ec);
    ok_ = !ec;
  }

  boost::asio::io_context io_;
  websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::thread handler_;
  bool ok_ = false;
  std::string nonce_;
  std::string key_;
  websocket::response_type answer_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::optional<int> close_code_;
};

inline std::string in_frame(std::int64_t seq, int pointer = 1, std::int64_t at = -1) {
  if (at < 0) at = static_cast<std::int64_t>(bx_player::runtime::now_unix_ms());
  Json ev{{"kind", "pointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}, {"source", "touch"}, {"pointer_id", pointer}};
  return Json{{"t", "in"}, {"seq", seq}, {"at", at}, {"ev", ev}}.dump();
}

// Readers of booth messages and previews for the tests: a booth message is a
// JSON object whose "t" begins with "booth_"; a preview "opens" when it reads
// "sealed:<count>:" and gives the rest.
inline sh::BoothHooks test_hooks() {
  sh::BoothHooks h;
  h.is_booth_message = [](std::string_view body) {
    auto v = Json::parse(body, nullptr, false);
    return v.is_object() && v.value("t", "").rfind("booth_", 0) == 0;
  };
  h.parse_camera_message = [](std::string_view body) -> std::variant<Json, sh::BoothReadError> {
    auto v = Json::parse(body, nullptr, false);
    if (!v.is_object() || !v.contains("shot")) return sh::BoothReadError{"invalid"};
    return v;
  };
  h.open_preview = [](std::string_view, std::string_view direction, std::uint64_t seq,
                      std::string_view payload) -> std::variant<std::vector<std::uint8_t>, sh::BoothReadError> {
    const std::string head = "sealed:" + std::to_string(seq) + ":";
    if (direction != "s2r" || payload.substr(0, head.size()) != head) return sh::BoothReadError{"bad_mac"};
    payload.remove_prefix(head.size());
    return std::vector<std::uint8_t>(payload.begin(), payload.end());
  };
  return h;
}

inline std::string facts_frame(std::int64_t seq) {
  return Json{{"t", "facts"},
              {"seq", seq},
              {"at", static_cast<std::int64_t>(bx_player::runtime::now_unix_ms())},
              {"presence", nullptr}}
      .dump();
}

}  // namespace stream_rig
