// The runtime's decision to run the local sensor endpoint, inside the
// two-namespace network: it listens on the screen's private addresses while
// the link runs and sensor keys are held, hands taken readings to the main
// loop and answers with what the main loop says, and stops when the link does.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "bx_player/sensors/local_sensors/reading_texts.hpp"
#include "lab.hpp"
#include "sensors/sensor_runtime/fixture.hpp"
#include "support/eventually.hpp"
#include "support/netns_thread.hpp"
#include "support/temp_dir.hpp"

namespace serve_cases {

namespace rt_ns = bx_player::runtime;
namespace ls = bx_player::local_sensors;
namespace sh = bx_player::sensor_http;
using sensor_http_lab::PairLab;
using core_wasm::Json;

class SensorEndpointRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab_.ok()) GTEST_SKIP() << lab_.error();
    screen_.emplace(lab_.screen());
    in_screen([&] {
      s.emplace(cloud, dir.path(), time);
      s->rt->config.lan_enabled = true;
      s->sensors->endpoint_state(*s->rt, s->rt->events);
    });
  }
  void TearDown() override {
    if (s) in_screen([&] {
      s->sensors->stop_listener(*s->rt);
      s.reset();
    });
  }
  void serve() { in_screen([&] { s->sensors->serve_local_sensors(*s->rt); }); }
  // Runs a step of the runtime on its loop thread, on the screen's side of the network.
  void in_screen(const std::function<void()>& step) { ASSERT_TRUE(screen_ && screen_->run(step)); }
  void hold_keys() {
    std::lock_guard hold(s->sensors->admission()->lock);
    s->sensors->admission()->state.set_keys(sensor_http_lab::one_sensor_keys());
  }
  PairLab lab_;
  // The screen's loop thread: it builds the runtime and makes every call of it.
  std::optional<bx_test::NetnsThread> screen_;
  bx_test::TempDir dir;
  bx_player::testing::FakeCloud cloud;
  std::shared_ptr<rt_ns::ManualTime> time = std::make_shared<rt_ns::ManualTime>(bx_player::testing::wall_start, 0);
  std::optional<rt_ns::SensorRuntime> s;
};

TEST_F(SensorEndpointRuntime, ListensWhileKeysAreHeldAndTheLinkRuns) {
  serve();
  EXPECT_EQ(s->sensors->listener(), nullptr);  // no keys yet
  {
    std::lock_guard hold(s->sensors->admission()->lock);
    s->sensors->admission()->state.set_keys(sensor_http_lab::one_sensor_keys());
  }
  serve();
  ASSERT_NE(s->sensors->listener(), nullptr);
  EXPECT_EQ(s->sensors->listener()->hosts(), (std::vector<std::string>{"10.77.0.1:47772", "[fd77::1]:47772"}));
  EXPECT_FALSE(s->rt->last_error);

  // A reading from the client's side reaches the main loop, whose answer is the reply.
  std::string reply;
  std::thread sensor([&] {
    bx_test::NetnsLab::run_in(lab_.client(), [&] {
      const std::string id = "reading-77";
      const std::string body = R"({"sensor":"s1","id":")" + id + R"(","values":{"n":"4"}})";
      const std::string ts = std::to_string(bx_player::runtime::now_unix_ms());
      const int fd = sensor_http_lab::connect_to("fd77::1", 47772);
      if (fd < 0) return;
      sensor_http_lab::send_all(fd, "POST /bx/v1/sensors/readings HTTP/1.1\r\nHost: [fd77::1]:47772\r\nX-BX-Kid: k1\r\n"
                                    "X-BX-Timestamp: " + ts + "\r\nX-BX-Signature: " +
                                        *ls::sign_reading("c2VjcmV0", ts, id, body) +
                                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      reply = sensor_http_lab::read_all(fd);
      ::close(fd);
    });
  });
  std::optional<rt_ns::RuntimeEvent> event;
  EXPECT_TRUE(bx_player::testing::eventually([&] {
    event = s->rx->try_take();
    return event.has_value();
  }));
  ASSERT_TRUE(event);
  auto* reading = std::get_if<rt_ns::SensorReading>(&*event);
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(reading->reading.value("id", ""), "reading-77");
  reading->reply.send(core_wasm::Json{{"ok", true}, {"relayed", 0}, {"reported", "sent"}});
  sensor.join();
  EXPECT_EQ(reply, sh::reply_text(202, R"({"ok":true,"relayed":0,"reported":"sent"})"));

  // The same addresses: the listener stays; the link stops: the listener goes.
  const auto* before = s->sensors->listener();
  serve();
  EXPECT_EQ(s->sensors->listener(), before);
  s->rt->link_state = "revoked";
  serve();
  EXPECT_EQ(s->sensors->listener(), nullptr);
}

// The service hears of the endpoint soon: its start and its stop each make a
// report due 2 s later, the same addresses again do not; and a screen whose
// venue network is off never listens.
TEST_F(SensorEndpointRuntime, TheEndpointsChangesMakeAReportDue) {
  hold_keys();
  s->rt->config.lan_enabled = false;
  serve();
  EXPECT_EQ(s->sensors->listener(), nullptr);
  EXPECT_FALSE(s->rt->report_due_at);

  s->rt->config.lan_enabled = true;
  serve();
  ASSERT_NE(s->sensors->listener(), nullptr);
  EXPECT_EQ(s->rt->report_due_at, s->rt->system_now() + 2000);
  s->rt->report_due_at.reset();
  serve();
  EXPECT_NE(s->sensors->listener(), nullptr);
  EXPECT_FALSE(s->rt->report_due_at);

  s->rt->config.lan_enabled = false;
  serve();
  EXPECT_EQ(s->sensors->listener(), nullptr);
  EXPECT_EQ(s->rt->report_due_at, s->rt->system_now() + 2000);
  // Already due: left as it is.
  s->rt->config.lan_enabled = true;
  time->advance(500);
  serve();
  EXPECT_NE(s->sensors->listener(), nullptr);
  EXPECT_EQ(s->rt->report_due_at, s->rt->system_now() - 500 + 2000);
}

// A manifest naming the keys version already held serves at once, without
// waiting for the next listing of the addresses.
TEST_F(SensorEndpointRuntime, AManifestOfTheHeldKeysVersionServesAtOnce) {
  // The keys of version "v1" come in once after the start. (The service is out
  // of reach from the screen's namespace: its answer is handed over here.)
  in_screen([&] {
    s->manifest("v1");
    s->pump();
    rt_ns::SensorKeysAnswer answer{Json::parse(ls::keys_text(sensor_http_lab::one_sensor_keys()))};
    s->sensors->keys_answer(*s->rt, answer);
  });
  ASSERT_NE(s->sensors->listener(), nullptr);
  const std::size_t fetches = cloud.count("/api/player/sensors");
  // The link goes away and comes back: the listener stops, and the next
  // manifest, of the same version, brings it back with no new fetch.
  s->rt->link_state = "offline";
  serve();
  ASSERT_EQ(s->sensors->listener(), nullptr);
  s->rt->link_state = "running";
  in_screen([&] { s->manifest("v1"); });
  EXPECT_NE(s->sensors->listener(), nullptr);
  EXPECT_EQ(cloud.count("/api/player/sensors"), fetches);
}

TEST_F(SensorEndpointRuntime, EveryPortTakenIsRecordedAsACannotListenError) {
  s->host->answers.sensor_port = 47800;
  {
    std::lock_guard hold(s->sensors->admission()->lock);
    s->sensors->admission()->state.set_keys(sensor_http_lab::one_sensor_keys());
  }
  std::vector<int> held;
  bx_test::NetnsLab::run_in(lab_.screen(), [&] {
    for (int p = 47800; p < 47820; ++p) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(p));
      ::inet_pton(AF_INET, "10.77.0.1", &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0) held.push_back(fd);
    }
  });
  ASSERT_EQ(held.size(), 20u);
  serve();
  EXPECT_EQ(s->sensors->listener(), nullptr);
  ASSERT_TRUE(s->rt->last_error);
  EXPECT_EQ((*s->rt->last_error)["code"], "sensor_listener");
  EXPECT_TRUE((*s->rt->last_error)["message"].get<std::string>().starts_with("The local sensor endpoint cannot listen: "));
  for (int fd : held) ::close(fd);
}

// A screen that holds sensor keys on a machine with no private-range address
// tells the service why it does not listen, and each later evaluation (the
// one-second supervision lists the addresses again every 10 s) tries again:
// once the machine has such an address, the endpoint listens on it.
TEST_F(SensorEndpointRuntime, AMachineWithoutAPrivateAddressRecordsItsCannotListenError) {
  hold_keys();
  auto screen_ip = [&](const std::string& args) {
    return std::system(("ip -n " + lab_.screen() + " " + args + " >/dev/null 2>&1").c_str()) == 0;
  };
  auto evaluate = [&] {
    time->advance(10000);
    in_screen([&] { s->sensors->supervise(*s->rt); });
  };
  const std::string cannot = "The local sensor endpoint cannot listen: no private-range address on this machine";
  struct View {
    const char* name;
    std::vector<std::string> addresses;  // `ip addr add` arguments on eth0
  };
  const View views[] = {
      {"loopback only", {}},
      {"public and link-local", {"203.0.113.7/24 dev eth0", "169.254.1.1/16 dev eth0", "fe80::7/64 dev eth0 nodad",
                                 "2001:db8::7/64 dev eth0 nodad"}},
      {"just outside the private ranges", {"172.32.0.1/16 dev eth0", "100.128.0.1/16 dev eth0",
                                           "fec0::1/64 dev eth0 nodad"}},
  };
  const std::size_t before = s->rt->errors.size();
  bool first = true;
  for (const auto& view : views) {
    SCOPED_TRACE(view.name);
    ASSERT_TRUE(screen_ip("addr flush dev eth0"));
    for (const auto& a : view.addresses) ASSERT_TRUE(screen_ip("addr add " + a)) << a;
    // The first view is the first evaluation; the others come 10 s apart.
    if (first)
      serve();
    else
      evaluate();
    first = false;
    EXPECT_EQ(s->sensors->listener(), nullptr);
    ASSERT_TRUE(s->rt->last_error);
    EXPECT_EQ(*s->rt->last_error, (Json{{"at", s->rt->server_now()}, {"code", "sensor_listener"}, {"message", cannot}}));
    // One entry of the recent errors, its time that of the latest try.
    ASSERT_EQ(s->rt->errors.size(), before + 1);
    EXPECT_EQ(s->rt->errors.back(), *s->rt->last_error);
    EXPECT_EQ(s->rt->report_due_at, s->rt->system_now() + 2000);
    s->rt->report_due_at.reset();
  }
  // A private address comes: the next evaluation listens on it, and records nothing.
  const Json last = *s->rt->last_error;
  ASSERT_TRUE(screen_ip("addr add 10.77.0.1/24 dev eth0"));
  evaluate();
  ASSERT_NE(s->sensors->listener(), nullptr);
  EXPECT_EQ(s->sensors->listener()->hosts(), (std::vector<std::string>{"10.77.0.1:47772"}));
  EXPECT_EQ(s->rt->errors.size(), before + 1);
  EXPECT_EQ(*s->rt->last_error, last);
}

}  // namespace serve_cases
