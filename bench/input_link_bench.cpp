// The sensing link under load, as a timed tool: 4 links, each streaming 60
// pointer moves a second to its own receiving screen on 127.0.0.1 for 10 s.
// Each screen checks the MACs and applies the frames with apply_input_event.
// Prints the p50/p99 delay from a frame's hand-over to the link until it is
// applied on the screen, and the CPU time of the sensing side (the process
// minus the screens' threads) as a share of one core.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bx_player/input_link/link.hpp"
#include "bx_player/input_stream/frames.hpp"
#include "bx_player/input_stream/signatures.hpp"
#include "bx_player/remote_input/apply.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using core_wasm::Json;
constexpr auto bench_tuple = asio::as_tuple(asio::use_awaitable);
const std::string bench_secret = "YmVuY2gtc2Vuc29yLXNlY3JldA==";

std::int64_t bench_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double thread_cpu_s(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct BenchStage : bx_player::runtime::remote_input::InputStage {
  Json held = Json{{"stage", {{"_id", "stage-1"}, {"width", 1920}, {"height", 1080}}}};
  std::vector<std::int64_t>* delays = nullptr;
  std::mutex* lock = nullptr;
  const Json* manifest() override { return &held; }
  std::vector<bx_player::zones::Zone> zone_rects() override { return {}; }
  void on_event(const Json& ev, std::string_view) override {
    auto sent = ev.value("sent_us", std::int64_t{0});
    std::lock_guard g(*lock);
    delays->push_back(bench_now_us() - sent);
  }
  void apply_presence_facts(const Json&, const Json&) override {}
  std::optional<std::string> wall_group() override { return std::nullopt; }
  std::string wall_role() override { return "solo"; }
  std::optional<bx_player::local_sensors::GroupKey> sensor_group_key(std::string_view) override { return std::nullopt; }
  std::int64_t service_time() override { return 0; }
  std::int64_t now_unix_ms() override { return 0; }
  std::string device_id() override { return "screen"; }
  bool send_on_lan(const Json&) override { return false; }
  void repeat_relay_frame(Json) override {}
};

struct BenchScreen {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string device;
  BenchStage stage;
  bx_player::runtime::remote_input::RoutingState routing;
  std::thread thread;

  asio::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor.async_accept(bench_tuple);
    if (ec) co_return;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    co_await beast::http::async_read(socket, buffer, req, bench_tuple);
    std::string nonce(req["X-BX-Nonce"]);
    std::string target(req["X-BX-Target"]);
    auto key = *bx_player::input_stream::session_key(bench_secret, nonce, device, target);
    auto proof = *bx_player::input_stream::answer_proof(bench_secret, nonce, device, "");
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    ws.set_option(websocket::stream_base::decorator([proof](websocket::response_type& r) { r.set("X-BX-Proof", proof); }));
    co_await ws.async_accept(req, bench_tuple);
    bx_player::input_stream::StreamMac recv{key, 0, false};
    for (;;) {
      beast::flat_buffer b;
      auto [rec, n] = co_await ws.async_read(b, bench_tuple);
      if (rec) co_return;
      auto text = beast::buffers_to_string(b.data());
      auto body = bx_player::input_stream::check_frame_mac(recv.key, false, recv.seq, text);
      if (!std::holds_alternative<std::string_view>(body)) co_return;
      ++recv.seq;
      auto frame = Json::parse(std::get<std::string_view>(body));
      bx_player::runtime::remote_input::apply_input_event(routing, stage, "cam", "stage-1", frame, true);
    }
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/bx/v1/input"; }
};

}  // namespace

int main() {
  constexpr int links = 4;
  constexpr int seconds = 10;
  constexpr int per_second = 60;
  std::vector<std::int64_t> delays;
  std::mutex lock;
  std::vector<std::unique_ptr<BenchScreen>> screens;
  for (int i = 0; i < links; ++i) {
    auto s = std::make_unique<BenchScreen>();
    s->device = "screen-" + std::to_string(i);
    s->stage.delays = &delays;
    s->stage.lock = &lock;
    asio::co_spawn(s->io, s->serve(), asio::detached);
    s->thread = std::thread([p = s.get()] { p->io.run(); });
    screens.push_back(std::move(s));
  }
  std::vector<bx_player::input_link::LinkHandle> handles;
  for (int i = 0; i < links; ++i) {
    bx_player::input_link::LinkConfig c;
    c.sensor_id = "cam";
    c.target = "stage-1";
    c.receivers = {{screens[i]->device, "cam.k1", bench_secret, "stage-1", {screens[i]->url()}}};
    handles.push_back(bx_player::input_link::open_link(c));
  }
  while (std::any_of(handles.begin(), handles.end(), [](auto& h) { return h.status().transport != "lan"; }))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  double screens_before = 0;
  for (auto& s : screens) screens_before += thread_cpu_s(s->thread.native_handle());
  auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < seconds * per_second; ++n) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 / per_second) * n);
    for (auto& h : handles) {
      Json f{{"t", "in"}, {"seq", n + 1}, {"at", 0},
             {"ev", {{"kind", "pointer"}, {"phase", "move"}, {"x", 0.5}, {"y", 0.5}, {"sent_us", bench_now_us()}}}};
      h.send(bx_player::input_link::item::Frame{f.dump()});
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  double screens_after = 0;
  for (auto& s : screens) screens_after += thread_cpu_s(s->thread.native_handle());
  auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double sensing = (cpu(after) - cpu(before)) - (screens_after - screens_before);
  std::vector<std::int64_t> d;
  {
    std::lock_guard g(lock);
    d = delays;
  }
  std::sort(d.begin(), d.end());
  auto pct = [&](double p) { return d.empty() ? 0.0 : d[std::min(d.size() - 1, static_cast<std::size_t>(p * d.size()))] / 1000.0; };
  std::printf("frames applied: %zu of %d\n", d.size(), links * seconds * per_second);
  std::printf("delay to apply_input_event: p50 %.3f ms, p99 %.3f ms\n", pct(0.5), pct(0.99));
  std::printf("sensing side CPU (this process without the screens, incl. the sending loop): %.2f %% of one core\n",
              100.0 * sensing / wall);
  for (auto& h : handles) h.close();
  for (auto& h : handles) h.join();
  for (auto& s : screens) {
    s->io.stop();
    s->thread.join();
  }
  return 0;
}
