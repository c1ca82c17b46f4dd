// The endpoint's listener inside a two-namespace network: which addresses it
// takes, one port for IPv4 and IPv6, moving up past a taken port, the busy
// answer for a ninth connection, and room for another address while one host
// holds every connection it can.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "bx_player/base/clock.hpp"
#include "bx_player/sensors/local_sensors/reading_texts.hpp"
#include "bx_player/sensors/sensor_http/listener.hpp"
#include "bx_player/sensors/sensor_http/reply.hpp"
#include "lab.hpp"
#include "support/eventually.hpp"

namespace listener_cases {

namespace sh = bx_player::sensor_http;
namespace ls = bx_player::local_sensors;
using sensor_http_lab::PairLab;

ls::Address addr(const char* text) { return *ls::parse_address(text); }

std::variant<std::unique_ptr<sh::SensorListener>, sh::ListenError> listen(const std::vector<ls::Address>& addresses,
                                                                         std::uint16_t port) {
  return sh::listen_on_lan(addresses, port, std::make_shared<sh::LockedAdmission>(),
                           std::make_shared<std::atomic<std::int64_t>>(0), nullptr, sh::server_state());
}

const std::string not_found_reply = sh::reply_text(404, R"({"code":"not_found","message":"Only POST /bx/v1/sensors/readings is here."})");

// The answer to a request for an unknown route, as the client reads it.
std::string ask_unknown(const std::string& address, unsigned port) {
  const int fd = sensor_http_lab::connect_to(address, port);
  if (fd < 0) return "no connection";
  sensor_http_lab::send_all(fd, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = sensor_http_lab::read_all(fd);
  ::close(fd);
  return got;
}

// A socket that holds address:port, or -1.
int hold_port(const ls::Address& address, unsigned port) {
  const int fd = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  int rc;
  if (address.v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&sa.sin6_addr, address.bytes.data(), 16);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&sa.sin_addr, address.bytes.data(), 4);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SensorListener, OnlyLoopbackLinkLocalOrPublicAddressesGiveNoListener) {
  auto got = listen({addr("127.0.0.1"), addr("169.254.3.4"), addr("8.8.8.8"), addr("::1"), addr("fe80::1"),
                     addr("2001:db8::1")},
                    47772);
  ASSERT_TRUE(std::holds_alternative<sh::ListenError>(got));
  EXPECT_EQ(std::get<sh::ListenError>(got).text, "no private-range address on this machine");
}

class SensorListenerLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab_.ok()) GTEST_SKIP() << lab_.error();
  }
  PairLab lab_;
};

TEST_F(SensorListenerLan, BindsIpv4AndIpv6AtOnePort) {
  std::unique_ptr<sh::SensorListener> listener;
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lab_.screen(), [&] {
    auto got = listen({addr("10.77.0.1"), addr("127.0.0.1"), addr("fd77::1")}, 47772);
    if (auto* l = std::get_if<0>(&got)) listener = std::move(*l);
  }));
  ASSERT_TRUE(listener);
  const std::string p = std::to_string(listener->port());
  EXPECT_EQ(listener->hosts(), (std::vector<std::string>{"10.77.0.1:" + p, "[fd77::1]:" + p}));
  EXPECT_EQ(listener->addresses(), (std::vector<ls::Address>{addr("10.77.0.1"), addr("fd77::1")}));
  EXPECT_EQ(listener->acceptor_count(), 2u);
  bx_test::NetnsLab::run_in(lab_.client(), [&] {
    EXPECT_EQ(ask_unknown("10.77.0.1", listener->port()), not_found_reply);
    EXPECT_EQ(ask_unknown("fd77::1", listener->port()), not_found_reply);
  });
  listener->stop();
  bx_test::NetnsLab::run_in(lab_.client(), [&] { EXPECT_EQ(ask_unknown("10.77.0.1", listener->port()), "no connection"); });
}

TEST_F(SensorListenerLan, APortTakenOnOneAddressMovesBothUp) {
  bx_test::NetnsLab::run_in(lab_.screen(), [&] {
    const int held = hold_port(addr("fd77::1"), 47900);
    ASSERT_GE(held, 0);
    auto got = listen({addr("10.77.0.1"), addr("fd77::1")}, 47900);
    ASSERT_EQ(got.index(), 0u);
    EXPECT_EQ(std::get<0>(got)->port(), 47901);
    EXPECT_EQ(std::get<0>(got)->hosts(), (std::vector<std::string>{"10.77.0.1:47901", "[fd77::1]:47901"}));
    ::close(held);
  });
}

TEST_F(SensorListenerLan, NearTheTopOnlyThePortsBelow65535AreTried) {
  bx_test::NetnsLab::run_in(lab_.screen(), [&] {
    std::vector<int> held;
    for (unsigned p = 65530; p <= 65534; ++p) held.push_back(hold_port(addr("10.77.0.1"), p));
    for (int fd : held) ASSERT_GE(fd, 0);
    // 65535 is free, yet never tried.
    auto got = listen({addr("10.77.0.1")}, 65530);
    ASSERT_EQ(got.index(), 1u);
    EXPECT_NE(std::get<1>(got).text.find("65534"), std::string::npos) << std::get<1>(got).text;
    ::close(held.back());
    auto next = listen({addr("10.77.0.1")}, 65530);
    ASSERT_EQ(next.index(), 0u);
    EXPECT_EQ(std::get<0>(next)->port(), 65534);
    held.pop_back();
    for (int fd : held) ::close(fd);
  });
}

TEST_F(SensorListenerLan, TheNinthConnectionIsBusyAtOnceAndServedAgainLater) {
  std::unique_ptr<sh::SensorListener> listener;
  bx_test::NetnsLab::run_in(lab_.screen(), [&] {
    auto got = listen({addr("10.77.0.1")}, 47950);
    if (auto* l = std::get_if<0>(&got)) listener = std::move(*l);
  });
  ASSERT_TRUE(listener);
  const unsigned port = listener->port();
  bx_test::NetnsLab::run_in(lab_.client(), [&] {
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(sensor_http_lab::connect_to("10.77.0.1", port));
    for (int fd : idle) ASSERT_GE(fd, 0);
    // The eight are taken by their connection threads before the ninth comes.
    ASSERT_TRUE(bx_player::testing::eventually([&] {
      const int probe = sensor_http_lab::connect_to("10.77.0.1", port);
      const std::string got = sensor_http_lab::read_all(probe);
      ::close(probe);
      return got == sh::reply_text(429, R"({"code":"rate_limited","message":"This screen is busy. Try again in a moment."})");
    }, std::chrono::seconds(4)));
    // One of the eight goes away: a new connection is served.
    ::close(idle.back());
    idle.pop_back();
    EXPECT_TRUE(bx_player::testing::eventually([&] { return ask_unknown("10.77.0.1", port) == not_found_reply; },
                                               std::chrono::seconds(4)));
    for (int fd : idle) ::close(fd);
  });
}

const std::string busy_reply =
    sh::reply_text(429, R"({"code":"rate_limited","message":"This screen is busy. Try again in a moment."})");

// A connected socket from the local address `from` to 10.77.0.1:port, or -1.
int connect_from(const char* from, unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "10.77.0.1", &remote.sin_addr);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A signed reading of sensor s1 (the lab's keys) with that id, posted now.
std::string signed_reading(const std::string& id) {
  const std::string body = R"({"sensor":"s1","id":")" + id + R"(","values":{"n":"4"}})";
  const std::string ts = std::to_string(bx_player::runtime::now_unix_ms());
  return "POST /bx/v1/sensors/readings HTTP/1.1\r\nHost: 10.77.0.1\r\nX-BX-Kid: k1\r\nX-BX-Timestamp: " + ts +
         "\r\nX-BX-Signature: " + *ls::sign_reading("c2VjcmV0", ts, id, body) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One host (10.77.0.2) keeps eight connections open at all times, each
// dripping its request (the head, or the body after a whole head) and each
// reopened as soon as the endpoint ends it. Another address of the venue
// (10.77.0.3) still has every signed reading taken, while the host's own
// ninth connection still gets the busy answer: the cap stays 8.
TEST_F(SensorListenerLan, OneHostThatReopensEveryConnectionLeavesRoomForAnotherAddress) {
  ASSERT_EQ(std::system(("ip -n " + lab_.client() + " addr add 10.77.0.3/24 dev eth0").c_str()), 0);
  auto admission = std::make_shared<sh::LockedAdmission>();
  admission->state.set_keys(sensor_http_lab::one_sensor_keys());
  sh::ReadingSink answer_at_once = [](ls::AcceptedReading) {
    std::promise<core_wasm::Json> answer;
    answer.set_value(core_wasm::Json{{"ok", true}, {"relayed", 0}, {"reported", "sent"}});
    return answer.get_future();
  };
  std::unique_ptr<sh::SensorListener> listener;
  bx_test::NetnsLab::run_in(lab_.screen(), [&] {
    auto got = sh::listen_on_lan({addr("10.77.0.1")}, 47960, admission, std::make_shared<std::atomic<std::int64_t>>(0),
                                 answer_at_once, sh::server_state());
    if (auto* l = std::get_if<0>(&got)) listener = std::move(*l);
  });
  ASSERT_TRUE(listener);
  const unsigned port = listener->port();
  bx_test::NetnsLab::run_in(lab_.client(), [&] {
    std::atomic<bool> stop{false};
    std::vector<std::thread> host;
    for (int i = 0; i < 8; ++i) {
      host.emplace_back([&, i] {
        const std::string start = i % 2 ? "POST /bx/v1/sensors/readings HTTP/1.1\r\nHost: 10.77.0.1\r\n"
                                          "Content-Length: 100\r\n\r\n{"
                                        : "POST /bx/v1/sensors/readings HTTP/1.1\r\nHo";
        while (!stop) {
          const int fd = connect_from("10.77.0.2", port);
          if (fd < 0) continue;
          sensor_http_lab::send_all(fd, start);
          // A byte at a time until the endpoint answers or closes.
          pollfd p{fd, POLLIN, 0};
          while (!stop && ::poll(&p, 1, 200) == 0) {
            if (::send(fd, "a", 1, MSG_NOSIGNAL) <= 0) break;
          }
          ::close(fd);
        }
      });
    }
    // The host holds all eight: its own next connection is busy.
    EXPECT_TRUE(bx_player::testing::eventually([&] {
      const int probe = connect_from("10.77.0.2", port);
      const std::string got = sensor_http_lab::read_all(probe);
      ::close(probe);
      return got == busy_reply;
    }));
    // Ten readings a second, each on a connection of its own, as a sensor
    // posts them (its last connection has left the endpoint by the next).
    int taken = 0;
    for (int i = 0; i < 30; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int fd = connect_from("10.77.0.3", port);
      sensor_http_lab::send_all(fd, signed_reading("from-another-" + std::to_string(i)));
      const std::string got = sensor_http_lab::read_all(fd);
      ::close(fd);
      const bool ok = got == sh::reply_text(202, R"({"ok":true,"relayed":0,"reported":"sent"})");
      if (!ok) ADD_FAILURE() << i << ": " << got;
      taken += ok ? 1 : 0;
    }
    EXPECT_EQ(taken, 30);
    // And still no more than eight: the host's ninth is busy.
    EXPECT_TRUE(bx_player::testing::eventually([&] {
      const int probe = connect_from("10.77.0.2", port);
      const std::string got = sensor_http_lab::read_all(probe);
      ::close(probe);
      return got == busy_reply;
    }));
    stop = true;
    for (auto& t : host) t.join();
  });
}

}  // namespace listener_cases
