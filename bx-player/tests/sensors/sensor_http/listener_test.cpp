// The endpoint's listener inside a two-namespace network: which addresses it
// takes, one port for IPv4 and IPv6, moving up past a taken port, the busy
// answer for a ninth connection, and room for another address while one host
// holds every connection it can, or many addresses hold connections that send
// nothing, or trickle their heads or their bodies.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// A signed reading of sensor s1 (the lab's keys) with that id, posted now;
// its body padded to `body_bytes` when that is more.
std::string signed_reading(const std::string& id, std::size_t body_bytes = 0) {
  std::string body = R"({"sensor":"s1","id":")" + id + R"(","values":{"n":"4"},"pad":")";
  if (body.size() + 2 < body_bytes) body += std::string(body_bytes - body.size() - 2, 'p');
  body += R"("})";
  const std::string ts = std::to_string(bx_player::runtime::now_unix_ms());
  return "POST /bx/v1/sensors/readings HTTP/1.1\r\nHost: 10.77.0.1\r\nX-BX-Kid: k1\r\nX-BX-Timestamp: " + ts +
         "\r\nX-BX-Signature: " + *ls::sign_reading("c2VjcmV0", ts, id, body) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Gives the client's side of the lab these addresses besides its own.
bool add_client_addresses(PairLab& lab, const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) {
    if (std::system(("ip -n " + lab.client() + " addr add " + a + "/24 dev eth0").c_str()) != 0) return false;
  }
  return true;
}

// A listener at 10.77.0.1 of the lab's sensor keys whose readings sink answers at once.
std::unique_ptr<sh::SensorListener> answering_listener(PairLab& lab, std::uint16_t port) {
  auto admission = std::make_shared<sh::LockedAdmission>();
  admission->state.set_keys(sensor_http_lab::one_sensor_keys());
  sh::ReadingSink answer_at_once = [](ls::AcceptedReading) {
    std::promise<core_wasm::Json> answer;
    answer.set_value(core_wasm::Json{{"ok", true}, {"relayed", 0}, {"reported", "sent"}});
    return answer.get_future();
  };
  std::unique_ptr<sh::SensorListener> listener;
  bx_test::NetnsLab::run_in(lab.screen(), [&] {
    auto got = sh::listen_on_lan({addr("10.77.0.1")}, port, admission, std::make_shared<std::atomic<std::int64_t>>(0),
                                 answer_at_once, sh::server_state());
    if (auto* l = std::get_if<0>(&got)) listener = std::move(*l);
  });
  return listener;
}

// The client's side of the lab gets `count` more addresses from 10.77.0.10
// on, which it gives, and the sensor's 10.77.0.3; none when that fails.
std::vector<std::string> hostile_addresses(PairLab& lab, int count) {
  std::vector<std::string> hostile;
  for (int i = 0; i < count; ++i) hostile.push_back("10.77.0." + std::to_string(10 + i));
  std::vector<std::string> added = hostile;
  added.push_back("10.77.0.3");
  if (!add_client_addresses(lab, added)) return {};
  return hostile;
}

const std::string sent_reply = sh::reply_text(202, R"({"ok":true,"relayed":0,"reported":"sent"})");

// One host (10.77.0.2) keeps eight connections open at all times, each
// dripping its request (the head, or the body after a whole head) and each
// reopened as soon as the endpoint ends it. Another address of the venue
// (10.77.0.3) still has every signed reading taken, while the host's own
// ninth connection still gets the busy answer: the cap stays 8.
TEST_F(SensorListenerLan, OneHostThatReopensEveryConnectionLeavesRoomForAnotherAddress) {
  ASSERT_TRUE(add_client_addresses(lab_, {"10.77.0.3"}));
  auto listener = answering_listener(lab_, 47960);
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
      const bool ok = got == sent_reply;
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

// What a hostile host sends on each connection it holds.
enum class Hostile {
  silent,        // nothing
  head_trickle,  // the start of a head, then a byte every 100 ms
  body_trickle,  // a whole signed-looking POST head, then its body a byte every 100 ms
};

// The head of a reading that names the lab's key id, with a signature that
// is not the sensor's, declaring a body of 1000 bytes.
std::string trickled_head() {
  return "POST /bx/v1/sensors/readings HTTP/1.1\r\nHost: 10.77.0.1\r\nX-BX-Kid: k1\r\nX-BX-Timestamp: " +
         std::to_string(bx_player::runtime::now_unix_ms()) + "\r\nX-BX-Signature: v1=" + std::string(64, '0') +
         "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
}

// Hosts that hold connections to 10.77.0.1:port: `per_address` from each of
// their addresses, each on a thread of its own, sending what `kind` says and
// opened again as soon as the endpoint ends it. Its threads run in the
// namespace of the thread that makes it, until it goes.
class HostileHosts {
 public:
  HostileHosts(const std::vector<std::string>& from, int per_address, unsigned port, Hostile kind)
      : held_(from.size() * static_cast<std::size_t>(per_address)) {
    for (auto& fd : held_) fd = -2;  // not yet opened
    for (std::size_t i = 0; i < held_.size(); ++i) {
      threads_.emplace_back([this, i, from = from[i / static_cast<std::size_t>(per_address)], port, kind] {
        while (!stop_) {
          const int fd = connect_from(from.c_str(), port);
          if (fd < 0) continue;
          if (kind == Hostile::head_trickle) sensor_http_lab::send_all(fd, "POST /bx/v1/sensors/readings HTTP/1.1\r\nHo");
          if (kind == Hostile::body_trickle) sensor_http_lab::send_all(fd, trickled_head());
          if (held_[i].exchange(fd) == -2) ++begun_;
          // Stopped meanwhile: the stop may not have seen this one.
          if (stop_) ::shutdown(fd, SHUT_RDWR);
          // A byte at a time until the endpoint answers (408, busy) or ends it.
          pollfd p{fd, POLLIN, 0};
          while (!stop_ && ::poll(&p, 1, 100) == 0) {
            if (kind != Hostile::silent && ::send(fd, "a", 1, MSG_NOSIGNAL) <= 0) break;
          }
          char bytes[512];
          while (!stop_ && ::recv(fd, bytes, sizeof bytes, 0) > 0) {
          }
          held_[i] = -1;
          ::close(fd);
        }
      });
    }
  }
  ~HostileHosts() {
    stop_ = true;
    for (auto& fd : held_) {
      if (const int open = fd.load(); open >= 0) ::shutdown(open, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }
  HostileHosts(const HostileHosts&) = delete;
  HostileHosts& operator=(const HostileHosts&) = delete;

  // Connections opened at least once, of the `per_address` of each address.
  int begun() const { return begun_; }

 private:
  std::vector<std::atomic<int>> held_;
  std::atomic<bool> stop_{false};
  std::atomic<int> begun_{0};
  std::vector<std::thread> threads_;
};

// Many addresses of the venue hold connections, each reopened as soon as the
// endpoint ends it: connections that send nothing or trickle their heads
// wait for their heads, and never for one of the places; connections that
// send a whole head and then trickle its body fall behind the pace of a
// local network, and give their places up. A sensor at another address posts
// ten readings a second, each on a connection of its own, its head and its
// body 30 ms apart (or in one piece): the readings are taken, and answered
// soon after they are whole.
TEST_F(SensorListenerLan, ConnectionsFromManyAddressesNeverHoldASensorsReadingUp) {
  const auto hostile = hostile_addresses(lab_, 40);
  ASSERT_FALSE(hostile.empty());
  struct Case {
    const char* name;
    Hostile kind;
    int addresses;
    int per_address;
    bool in_two_pieces;
    int taken_at_least;  // of 30
    double median_below_ms;
  };
  const Case cases[] = {
      {"40 addresses, 2 connections each, head and body apart", Hostile::silent, 40, 2, true, 30, 100.0},
      {"40 addresses, 2 connections each, readings whole", Hostile::silent, 40, 2, false, 30, 100.0},
      {"9 addresses, all the 8 connections each may hold, head and body apart", Hostile::silent, 9, 8, true, 30,
       100.0},
      {"40 addresses, 2 connections each trickling their heads, head and body apart", Hostile::head_trickle, 40, 2,
       true, 30, 100.0},
      {"40 addresses, 2 connections each trickling bodies after whole heads, head and body apart",
       Hostile::body_trickle, 40, 2, true, 28, 500.0},
  };
  int run = 0;
  for (const auto& c : cases) {
    // A listener of its own: the sensor's rate of readings starts afresh.
    auto listener = answering_listener(lab_, 47970);
    ASSERT_TRUE(listener);
    const unsigned port = listener->port();
    bx_test::NetnsLab::run_in(lab_.client(), [&] {
      SCOPED_TRACE(c.name);
      HostileHosts hosts({hostile.begin(), hostile.begin() + c.addresses}, c.per_address, port, c.kind);
      ASSERT_TRUE(bx_player::testing::eventually([&] { return hosts.begun() == c.addresses * c.per_address; }));
      int taken = 0;
      std::vector<double> waits;
      std::string refused;
      for (int i = 0; i < 30; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string request = signed_reading("reading-" + std::to_string(run) + "-" + std::to_string(i));
        const auto head_end = request.find("\r\n\r\n") + 4;
        const auto begun = std::chrono::steady_clock::now();
        const int fd = connect_from("10.77.0.3", port);
        if (c.in_two_pieces) {
          sensor_http_lab::send_all(fd, request.substr(0, head_end));
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          sensor_http_lab::send_all(fd, request.substr(head_end));
        } else {
          sensor_http_lab::send_all(fd, request);
        }
        const std::string got = sensor_http_lab::read_all(fd);
        waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
        ::close(fd);
        if (got == sent_reply) {
          ++taken;
        } else {
          refused += "\n" + std::to_string(i) + ": " + (got.empty() ? std::string("closed, no answer") : got);
        }
      }
      EXPECT_GE(taken, c.taken_at_least) << "readings not taken:" << refused;
      std::sort(waits.begin(), waits.end());
      EXPECT_LT(waits[waits.size() / 2], c.median_below_ms) << "the median wait, in ms";
    });
    ++run;
  }
}

// Eight sensors of eight addresses hold the places, each posting a reading
// whose body comes over a second and a half: their bodies come at a local
// network's pace (5 KB a second) and they keep their places, so that a
// ninth sensor's whole reading waits for a place and then gets the busy
// answer, and the eight are taken. Eight hosts that trickle their bodies a
// byte at a time instead fall behind that pace: the ninth's reading waits
// until the first of them does, takes its place and is taken; that one is
// closed without an answer, and the seven others hold on.
TEST_F(SensorListenerLan, ReadingsAtALocalPaceKeepTheirPlacesAndTricklingOnesGiveWay) {
  const auto others = hostile_addresses(lab_, 8);
  ASSERT_FALSE(others.empty());
  const std::string late_head = trickled_head();
  struct Case {
    const char* name;
    bool on_pace;
  };
  const Case cases[] = {{"eight readings on pace", true}, {"eight bodies trickled", false}};
  int run = 0;
  for (const auto& c : cases) {
    auto listener = answering_listener(lab_, 47990);
    ASSERT_TRUE(listener);
    const unsigned port = listener->port();
    bx_test::NetnsLab::run_in(lab_.client(), [&] {
      SCOPED_TRACE(c.name);
      std::vector<int> eight;
      std::vector<std::string> rest;  // what each sends after its head
      for (std::size_t i = 0; i < others.size(); ++i) {
        const int fd = connect_from(others[i].c_str(), port);
        ASSERT_GE(fd, 0);
        const std::string request =
            c.on_pace ? signed_reading("paced-" + std::to_string(run) + "-" + std::to_string(i), 8000) : late_head;
        const auto head_end = request.find("\r\n\r\n") + 4;
        sensor_http_lab::send_all(fd, request.substr(0, head_end));
        eight.push_back(fd);
        rest.push_back(c.on_pace ? request.substr(head_end) : std::string(1000, 'a'));
      }
      // Each sends the rest of its request: 512 bytes, or one byte, every 100 ms.
      std::atomic<bool> stop{false};
      std::atomic<int> first_pieces{0};
      std::vector<std::string> answers(eight.size());
      std::vector<std::thread> senders;
      for (std::size_t i = 0; i < eight.size(); ++i) {
        senders.emplace_back([&, i] {
          const std::size_t piece = c.on_pace ? 512 : 1;
          for (std::size_t sent = 0; sent < rest[i].size() && !stop; sent += piece) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sensor_http_lab::send_all(eight[i], rest[i].substr(sent, piece));
            if (sent == 0) ++first_pieces;
          }
          if (c.on_pace) answers[i] = sensor_http_lab::read_all(eight[i]);
        });
      }
      ASSERT_TRUE(bx_player::testing::eventually([&] { return first_pieces == static_cast<int>(eight.size()); }));
      const int fd = connect_from("10.77.0.3", port);
      sensor_http_lab::send_all(fd, signed_reading("the-ninth-" + std::to_string(run)));
      const std::string got = sensor_http_lab::read_all(fd);
      ::close(fd);
      if (c.on_pace) {
        EXPECT_EQ(got, busy_reply);
        for (auto& t : senders) t.join();
        for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], sent_reply) << "sensor " << i;
        // Once they are done, the ninth is served.
        const int again = connect_from("10.77.0.3", port);
        sensor_http_lab::send_all(again, signed_reading("ninth-again-" + std::to_string(run)));
        EXPECT_EQ(sensor_http_lab::read_all(again), sent_reply);
        ::close(again);
      } else {
        EXPECT_EQ(got, sent_reply);
        int closed = 0;
        for (int host : eight) {
          pollfd p{host, POLLIN, 0};
          char byte;
          if (::poll(&p, 1, 0) == 1 && ::recv(host, &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
        }
        EXPECT_EQ(closed, 1) << "trickling hosts closed without an answer";
        stop = true;
        for (auto& t : senders) t.join();
      }
      for (int host : eight) ::close(host);
    });
    ++run;
  }
}

// The connections that wait for their heads are bounded: when 128 wait (16
// addresses, each holding all it may), a newcomer takes the room of the one
// that has waited longest, and its reading is taken.
TEST_F(SensorListenerLan, WhenEveryRoomToWaitIsTakenTheLongestWaitingGivesWay) {
  const auto hostile = hostile_addresses(lab_, 16);
  ASSERT_FALSE(hostile.empty());
  auto listener = answering_listener(lab_, 47980);
  ASSERT_TRUE(listener);
  const unsigned port = listener->port();
  bx_test::NetnsLab::run_in(lab_.client(), [&] {
    std::vector<int> silent;
    for (const auto& from : hostile) {
      for (int i = 0; i < 8; ++i) silent.push_back(connect_from(from.c_str(), port));
    }
    ASSERT_EQ(silent.size(), sh::max_waiting_heads);
    for (int fd : silent) ASSERT_GE(fd, 0);
    // A ninth of one address is busy at once; connections are taken in the
    // order they come, so every one before it is taken too.
    const int ninth = connect_from(hostile.back().c_str(), port);
    EXPECT_EQ(sensor_http_lab::read_all(ninth), busy_reply);
    ::close(ninth);
    const int fd = connect_from("10.77.0.3", port);
    sensor_http_lab::send_all(fd, signed_reading("past-a-full-room"));
    EXPECT_EQ(sensor_http_lab::read_all(fd), sent_reply);
    ::close(fd);
    // The first to come went, without an answer; the others still wait.
    char byte;
    EXPECT_EQ(::recv(silent.front(), &byte, 1, 0), 0);
    for (std::size_t i = 1; i < silent.size(); ++i) {
      pollfd p{silent[i], POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "connection " << i;
    }
    for (int s : silent) ::close(s);
  });
}

}  // namespace listener_cases
