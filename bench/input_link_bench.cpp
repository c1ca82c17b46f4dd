// The sensing link under load (Google Benchmark; each runs at least 5 s,
// since the moves are paced at 60 a second):
// - BM_VethMovesToApply: one link from the sensing device's namespace to a
//   screen in another across a veth pair (needs root), 60 pointer moves a
//   second; p50/p99 of the delay from the hand-over to the link until the
//   screen's apply_input_event.
// - BM_FourLinksAt60: 4 links (each with its relay loop) streaming 60 moves
//   a second to screens on 127.0.0.1, for at least 5 s; the CPU of the
//   link tasks and relay loops as a share of one core:
//   sensing_cpu_pct_of_core counts the process minus the screens' threads
//   minus this benchmark's own thread, plus the time that thread spends
//   handing the moves to the links (`send`). The rest of that thread's time
//   is the pacing clock and the making of the move texts, which sensor mode
//   does whether or not it has links; process_minus_screens_pct keeps the
//   whole figure with them. Over loopback the kernel runs the screens' TCP
//   receive (and their wake-up) inside the sender's write, so the figure
//   still carries some of the screens' work: it errs on the high side.
#include <benchmark/benchmark.h>

#include "aims.hpp"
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
#include <mutex>
#include <thread>

#include "bx_player/sensors/input_link/link.hpp"
#include "bx_player/wire/frames.hpp"
#include "bx_player/wire/signatures.hpp"
#include "bx_player/sensors/remote_input/apply.hpp"
#include "wall/lan/netns.hpp"
#include "sensors/sensor_http/lab.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using core_wasm::Json;
constexpr auto bench_tuple = asio::as_tuple(asio::use_awaitable);
const std::string bench_secret = "YmVuY2gtc2Vuc29yLXNlY3JldA==";
using BenchClock = std::chrono::steady_clock;

std::int64_t bench_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(BenchClock::now().time_since_epoch()).count();
}

double thread_cpu_s(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double this_thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_s() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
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

// A receiving screen that answers one signed upgrade and applies every frame.
struct BenchScreen {
  explicit BenchScreen(const std::string& address) : acceptor(io, {asio::ip::make_address(address), 0}) {}
  ~BenchScreen() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  asio::io_context io;
  tcp::acceptor acceptor;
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
  std::string url() const {
    return "ws://" + acceptor.local_endpoint().address().to_string() + ":" +
           std::to_string(acceptor.local_endpoint().port()) + "/bx/v1/input";
  }
  void start(std::vector<std::int64_t>* delays, std::mutex* lock) {
    stage.delays = delays;
    stage.lock = lock;
    asio::co_spawn(io, serve(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
};


std::string bench_move(std::int64_t seq) {
  return Json{{"t", "in"},
              {"seq", seq},
              {"at", 0},
              {"ev", {{"kind", "pointer"}, {"phase", "move"}, {"x", 0.5}, {"y", 0.5}, {"sent_us", bench_now_us()}}}}
      .dump();
}

bx_player::input_link::LinkConfig bench_config(const BenchScreen& screen) {
  bx_player::input_link::LinkConfig c;
  c.sensor_id = "cam";
  c.target = "stage-1";
  c.receivers = {{screen.device, "cam.k1", bench_secret, "stage-1", {screen.url()}}};
  return c;
}

bool bench_wait_lan(const std::vector<bx_player::input_link::LinkHandle>& links) {
  auto until = BenchClock::now() + std::chrono::seconds(10);
  while (std::any_of(links.begin(), links.end(), [](auto& h) { return h.status().transport != "lan"; })) {
    if (BenchClock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void bench_percentiles(benchmark::State& state, std::vector<std::int64_t> d, std::int64_t sent) {
  std::sort(d.begin(), d.end());
  auto pct = [&](double p) {
    return d.empty() ? 0.0 : static_cast<double>(d[std::min(d.size() - 1, static_cast<std::size_t>(p * static_cast<double>(d.size())))]) / 1000.0;
  };
  state.counters["p50_ms"] = pct(0.5);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["applied"] = static_cast<double>(d.size());
  state.counters["sent"] = static_cast<double>(sent);
}

sensor_http_lab::PairLab& bench_link_lab() {
  static sensor_http_lab::PairLab lab;
  return lab;
}

void BM_VethMovesToApply(benchmark::State& state) {
  auto& lab = bench_link_lab();
  if (!lab.ok()) {
    state.SkipWithError(lab.error().c_str());
    return;
  }
  std::vector<std::int64_t> delays;
  std::mutex lock;
  std::unique_ptr<BenchScreen> screen;
  bx_test::NetnsLab::run_in(lab.screen(), [&] { screen = std::make_unique<BenchScreen>("10.77.0.1"); });
  screen->device = "screen-veth";
  screen->start(&delays, &lock);
  std::vector<bx_player::input_link::LinkHandle> links;
  bx_test::NetnsLab::run_in(lab.client(), [&] { links.push_back(bx_player::input_link::open_link(bench_config(*screen))); });
  if (!bench_wait_lan(links)) {
    state.SkipWithError("the link did not come up");
    return;
  }
  std::int64_t n = 0;
  auto start = BenchClock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 / 60) * n);
    links[0].send(bx_player::input_link::item::Frame{bench_move(++n)});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& h : links) h.close();
  for (auto& h : links) h.join();
  std::lock_guard g(lock);
  bench_percentiles(state, delays, n);
}
// At least 5 s of moves (300), so that the p99 is read off enough of them.
BENCHMARK(BM_VethMovesToApply)->UseRealTime()->MinTime(5.0)->Unit(benchmark::kMillisecond);

void BM_FourLinksAt60(benchmark::State& state) {
  constexpr int count = 4;
  std::vector<std::int64_t> delays;
  std::mutex lock;
  std::vector<std::unique_ptr<BenchScreen>> screens;
  for (int i = 0; i < count; ++i) {
    screens.push_back(std::make_unique<BenchScreen>("127.0.0.1"));
    screens.back()->device = "screen-" + std::to_string(i);
    screens.back()->start(&delays, &lock);
  }
  // Each link with its relay loop (idle while the screen is reached), as sensor mode runs them.
  auto budget = bx_player::input_link::make_send_budget(0);
  auto poster = std::make_shared<bx_player::input_link::FramePoster>(
      [](Json, std::function<void(bx_player::api::ApiResult<Json>)> done) { done(Json::object()); });
  std::vector<bx_player::input_link::LinkHandle> links;
  for (auto& s : screens) {
    auto c = bench_config(*s);
    c.send_budget = budget;
    c.frame_poster = poster;
    links.push_back(bx_player::input_link::open_link(c));
  }
  if (!bench_wait_lan(links)) {
    state.SkipWithError("the links did not come up");
    return;
  }
  auto screens_cpu = [&] {
    double t = 0;
    for (auto& s : screens) t += thread_cpu_s(s->thread.native_handle());
    return t;
  };
  const double cpu_before = process_cpu_s() - screens_cpu();
  const double own_before = this_thread_cpu_s();
  double handing_over = 0;
  std::vector<std::string> moves(links.size());
  std::int64_t n = 0;
  auto start = BenchClock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 / 60) * n);
    ++n;
    for (auto& m : moves) m = bench_move(n);
    const double t0 = this_thread_cpu_s();
    for (std::size_t i = 0; i < links.size(); ++i) links[i].send(bx_player::input_link::item::Frame{std::move(moves[i])});
    handing_over += this_thread_cpu_s() - t0;
  }
  const double wall = std::chrono::duration<double>(BenchClock::now() - start).count();
  const double rest = process_cpu_s() - screens_cpu() - cpu_before;
  const double own = this_thread_cpu_s() - own_before;
  const double sensing = rest - own + handing_over;
  state.counters["sensing_cpu_pct_of_core"] = wall > 0 ? 100.0 * sensing / wall : 0.0;
  state.counters["process_minus_screens_pct"] = wall > 0 ? 100.0 * rest / wall : 0.0;
  for (auto& h : links) h.close();
  for (auto& h : links) h.join();
  std::lock_guard g(lock);
  bench_percentiles(state, delays, n * count);
}
// At least 5 s of moves, so that the share is steady whatever the command line asks.
BENCHMARK(BM_FourLinksAt60)->UseRealTime()->MinTime(5.0)->Unit(benchmark::kMillisecond);

}  // namespace

// Aims: A move reaches the screen within a 60 Hz frame at p99 (16 ms); four links cost at most 5 % of a core.
BX_AIM({"BM_VethMovesToApply/min_time:5.000/real_time", "p99_ms", "<=", 16, "ms"});
BX_AIM({"BM_FourLinksAt60/min_time:5.000/real_time", "sensing_cpu_pct_of_core", "<=", 5, "%"});
