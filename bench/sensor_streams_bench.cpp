// The local sensor endpoint under load, in a two-namespace network (needs
// root): facts frames through one input stream, verified and handed to the
// input sink, with the frame rate and the p99 from the device's send to the
// sink (a burst of 2000 frames, whose p99 is mostly queueing behind the
// burst, and the same frames paced 1 ms apart, each frame's own way through
// the endpoint); and signed readings posted by 8 clients at once, each on a
// connection of its own, with the answers per second (the screen's reading
// rate limit refuses most of them: a refusal is an answer all the same).
#include <benchmark/benchmark.h>

#include "aims.hpp"
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bx_player/sensors/local_sensors/reading_texts.hpp"
#include "wall/lan/netns.hpp"
#include "sensors/sensor_http/lab.hpp"
#include "sensors/sensor_streams/rig.hpp"

namespace {

using namespace stream_rig;
using sensor_http_lab::PairLab;
using Clock = std::chrono::steady_clock;

PairLab& bench_lab() {
  static PairLab lab;
  return lab;
}

std::unique_ptr<sh::SensorListener> bench_listen(const std::shared_ptr<sh::LockedAdmission>& admission,
                                                 sh::ReadingSink readings, const sh::SensorEndpoint& endpoint) {
  std::unique_ptr<sh::SensorListener> out;
  bx_test::NetnsLab::run_in(bench_lab().screen(), [&] {
    auto got = sh::listen_on_lan({*ls::parse_address("10.77.0.1")}, 47790, admission,
                                 std::make_shared<std::atomic<std::int64_t>>(0), std::move(readings), endpoint);
    if (auto* l = std::get_if<std::unique_ptr<sh::SensorListener>>(&got)) out = std::move(*l);
  });
  return out;
}

int bench_connect(unsigned port) {
  int fd = -1;
  bx_test::NetnsLab::run_in(bench_lab().client(), [&] { fd = sensor_http_lab::connect_to("10.77.0.1", port); });
  // The device writes each frame at once: the figures are the screen's, not Nagle's.
  const int on = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

void BM_StreamFactsFrames(benchmark::State& state) {
  if (!bench_lab().ok()) {
    state.SkipWithError(bench_lab().error().c_str());
    return;
  }
  constexpr std::int64_t batch = 2000;
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(batch) + 1);
  std::vector<Clock::time_point> arrived(static_cast<std::size_t>(batch) + 1);
  std::atomic<std::int64_t> delivered{0};
  std::int64_t base = 0;  // seq of the batch's frame 0
  auto admission = std::make_shared<sh::LockedAdmission>();
  admission->state.set_keys(ls::Keys{1, "v1", "dev-1", {receiver_key()}});
  auto endpoint = sh::server_state([&](sh::StreamInput in) {
    if (auto* f = std::get_if<sh::StreamFrameInput>(&in)) {
      const auto& facts = std::get<is::Facts>(f->frame);
      arrived[static_cast<std::size_t>(facts.seq - base)] = Clock::now();
      delivered.fetch_add(1);
    }
  });
  auto listener = bench_listen(admission, nullptr, endpoint);
  if (!listener) {
    state.SkipWithError("no listener");
    return;
  }
  Device device(bench_connect(listener->port()), "10.77.0.1:" + std::to_string(listener->port()), "lobby");
  if (!device.ok()) {
    state.SkipWithError("no stream");
    return;
  }
  std::vector<double> latencies_us;
  std::int64_t seq = 0;
  const auto pace = std::chrono::microseconds(state.range(0));
  for (auto _ : state) {
    delivered = 0;
    base = seq + 1;
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < batch; ++i) {
      ++seq;
      if (pace.count() > 0) std::this_thread::sleep_until(start + pace * i);
      sent[static_cast<std::size_t>(i)] = Clock::now();
      device.send(facts_frame(seq));
    }
    while (delivered.load() < batch) std::this_thread::yield();
    for (std::int64_t i = 0; i < batch; ++i) {
      latencies_us.push_back(std::chrono::duration<double, std::micro>(arrived[static_cast<std::size_t>(i)] -
                                                                       sent[static_cast<std::size_t>(i)])
                                 .count());
    }
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
}
BENCHMARK(BM_StreamFactsFrames)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StreamFactsFrames)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReadingsFromEightClients(benchmark::State& state) {
  if (!bench_lab().ok()) {
    state.SkipWithError(bench_lab().error().c_str());
    return;
  }
  auto admission = std::make_shared<sh::LockedAdmission>();
  admission->state.set_keys(sensor_http_lab::one_sensor_keys());
  sh::ReadingSink readings = [](ls::AcceptedReading) {
    std::promise<Json> answer;
    answer.set_value(Json{{"ok", true}, {"relayed", 0}, {"reported", "sent"}});
    return answer.get_future();
  };
  auto listener = bench_listen(admission, readings, sh::server_state());
  if (!listener) {
    state.SkipWithError("no listener");
    return;
  }
  const unsigned port = listener->port();
  constexpr int clients = 8;
  constexpr int per_client = 100;
  std::atomic<int> serial{0};
  std::int64_t answered = 0;
  for (auto _ : state) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        bx_test::NetnsLab::run_in(bench_lab().client(), [&] {
          for (int i = 0; i < per_client; ++i) {
            const std::string id = "reading-" + std::to_string(serial.fetch_add(1));
            const std::string body = R"({"sensor":"s1","id":")" + id + R"(","values":{"n":"4"}})";
            const std::string ts = std::to_string(bx_player::runtime::now_unix_ms());
            const std::string request =
                "POST /bx/v1/sensors/readings HTTP/1.1\r\nHost: 10.77.0.1\r\nX-BX-Kid: k1\r\nX-BX-Timestamp: " + ts +
                "\r\nX-BX-Signature: " + *ls::sign_reading("c2VjcmV0", ts, id, body) +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body;
            const int fd = sensor_http_lab::connect_to("10.77.0.1", port);
            if (fd < 0) continue;
            sensor_http_lab::send_all(fd, request);
            const std::string answer = sensor_http_lab::read_all(fd);
            ::close(fd);
            if (answer.rfind("HTTP/1.1 ", 0) == 0) ok.fetch_add(1);
          }
        });
      });
    }
    for (auto& t : threads) t.join();
    answered += ok.load();
  }
  state.counters["answers_per_s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadingsFromEightClients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Aims: Paced frames reach the sink within 5 ms at p99; 8 clients get at least 1,000 answers a second.
BX_AIM({"BM_StreamFactsFrames/1000/iterations:2/real_time", "p99_us", "<=", 5000, "us"});
BX_AIM({"BM_ReadingsFromEightClients/iterations:3/real_time", "answers_per_s", ">=", 1000, "/s"});
