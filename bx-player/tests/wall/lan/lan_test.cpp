// The LAN carrier: capability reading, the interface filter, and real
// multicast between network namespaces made for the test.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bx_player/wire/hello.hpp"
#include "bx_player/wall/lan.hpp"
#include "netns.hpp"
#include "support/fake_cloud.hpp"

namespace {

namespace lan = bx_player::lan;
using lan::Json;
using namespace std::chrono_literals;

TEST(LanCaps, PortTable) {
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {Json::array({"http:+8080"}), "http://10.0.0.2:8080"},
      {Json::array({"http:0", "http:70000", "http:80a", "http:47771"}), "http://10.0.0.2:47771"},
      {Json::array({"http:0"}), std::nullopt},
      {Json::array({"http:", 5, "https:1"}), std::nullopt}};
  for (const auto& [caps, want] : cases) EXPECT_EQ(lan::lan_caps(Json{{"caps", caps}}, "10.0.0.2"), want) << caps.dump();
  EXPECT_EQ(lan::caps_route(Json{{"caps", {"input:47772"}}}, "10.0.0.2"), "ws://10.0.0.2:47772/bx/v1/input");
}

TEST(LanCaps, UsableAddresses) {
  EXPECT_EQ(lan::usable_addresses({"127.0.0.1", "192.168.1.20", "169.254.3.4", "::1", "127.9.9.9", "10.0.0.1"}),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.1"}));
}

TEST(LanCaps, LeaderUrlJson) {
  EXPECT_EQ(lan::leader_url_json({"c", "m", std::nullopt}), R"({"code":"c","message":"m"})");
  EXPECT_EQ(lan::leader_url_json({"c", "m", std::optional<std::string>()}), R"({"code":"c","leader_url":null,"message":"m"})");
  EXPECT_EQ(lan::leader_url_json({"c", "m", std::optional<std::string>("")}), R"({"code":"c","leader_url":"","message":"m"})");
}

// A crowd of made-up device ids on the LAN, with and without hello keys:
// every table of the receiver stays within max_peers, and a peer that keeps
// talking stays in each.
TEST(LanReceive, MadeUpDevicesCannotGrowTheTables) {
  const std::vector<bx_player::input_stream::InputKey> keys = {{"k1", "c2VjcmV0LWtleS1vZi10aGUtd2FsbA=="}};
  for (bool keyed : {false, true}) {
    lan::Lan::Shared shared;
    shared.group = "w";
    shared.device = "me";
    if (keyed) shared.hello_keys->keys = keys;
    std::size_t handled = 0;
    shared.handler = [&](Json, std::string) { ++handled; };
    lan::ReceiveMemory memory;
    std::int64_t live_seq = 0;
    auto hello = [&](const std::string& device, std::int64_t seq) {
      Json h = bx_player::input_stream::hello_json(device, seq, 1'700'000'000'000 + seq, 47772);
      h["group"] = "w";
      h["caps"].push_back("http:47771");
      if (keyed) bx_player::input_stream::write_hello(h, keys);
      return h;
    };
    const std::size_t crowd = 4 * lan::max_peers;
    for (std::size_t i = 0; i < crowd; ++i) {
      lan::take_datagram(shared, memory, hello("made-up-" + std::to_string(i), 1), "10.77.0." + std::to_string(i % 200 + 10));
      if (i % 32 == 0) lan::take_datagram(shared, memory, hello("b", ++live_seq), "10.77.0.2");
    }
    EXPECT_EQ(handled, crowd + crowd / 32) << keyed;
    EXPECT_LE(shared.peer_http->entries.size(), lan::max_peers) << keyed;
    EXPECT_LE(shared.claimed_http->entries.size(), lan::max_peers) << keyed;
    EXPECT_EQ((keyed ? shared.peer_http : shared.claimed_http)->get("b"), "http://10.77.0.2:47771") << keyed;
    EXPECT_LE(shared.receivers->entries.size(), lan::max_peers) << keyed;
    EXPECT_LE(memory.last_seq.size(), lan::max_peers) << keyed;
    EXPECT_LE(memory.verified.size(), lan::max_peers) << keyed;
    if (keyed) {
      EXPECT_EQ(shared.receivers->get("b"), "ws://10.77.0.2:47772/bx/v1/input");
      ASSERT_NE(memory.last_seq.find("b"), nullptr);
      EXPECT_EQ(*memory.last_seq.find("b"), live_seq);
      ASSERT_NE(memory.verified.find("b"), nullptr);
      EXPECT_EQ(*memory.verified.find("b"), "10.77.0.2");
      // An old hello of the live peer does not move its sequence back.
      lan::take_datagram(shared, memory, hello("b", live_seq), "10.77.0.2");
      EXPECT_EQ(handled, crowd + crowd / 32 + 1);
      EXPECT_EQ(*memory.last_seq.find("b"), live_seq);
    }
  }
}

// Where a peer's local HTTP server is, as content may be read from it: only
// a peer whose hello verified with the wall's keys goes to `peer_http`. On a
// wall without keys every datagram still reaches the wall, and the address a
// peer names for itself is kept apart, as claimed.
TEST(LanReceive, PeerHttpOnlyFromVerifiedPeers) {
  namespace is = bx_player::input_stream;
  const std::vector<is::InputKey> keys = {{"k1", "c2VjcmV0LWtleS1vZi10aGUtd2FsbA=="}};
  auto hello = [](std::int64_t seq) {
    Json h = is::hello_json("b", seq, 1'700'000'000'000 + seq, 47772);
    h["group"] = "w";
    h["caps"].push_back("http:47771");
    return h;
  };
  auto signed_hello = [&](std::int64_t seq) {
    Json h = hello(seq);
    is::write_hello(h, keys);
    return h;
  };
  Json forged = hello(3);
  forged["input_macs"] = Json::array({Json{{"kid", "k1"}, {"mac", std::string(64, '0')}}});
  Json beat{{"v", 1}, {"t", "beat"}, {"group", "w"}, {"device", "b"}, {"seq", 9}, {"caps", {"http:47771"}}};
  struct Case {
    const char* name;
    bool keyed;
    std::vector<std::pair<Json, std::string>> datagrams;  // record, sender's address
    std::size_t handled;
    std::optional<std::string> peer_http, claimed_http;
  };
  const std::string at = "http://10.77.0.2:47771";
  const Case cases[] = {
      {"no keys, unsigned hello and beat", false, {{hello(1), "10.77.0.2"}, {beat, "10.77.0.2"}}, 2, std::nullopt, at},
      {"no keys, a signed hello", false, {{signed_hello(1), "10.77.0.2"}}, 1, std::nullopt, at},
      {"keys, unsigned", true, {{hello(1), "10.77.0.2"}, {beat, "10.77.0.2"}}, 0, std::nullopt, std::nullopt},
      {"keys, forged", true, {{forged, "10.77.0.2"}, {beat, "10.77.0.2"}}, 0, std::nullopt, std::nullopt},
      {"keys, signed, then its beat", true, {{signed_hello(1), "10.77.0.2"}, {beat, "10.77.0.2"}}, 2, at,
       std::nullopt},
      {"keys, signed, then one who takes its id elsewhere", true,
       {{signed_hello(1), "10.77.0.2"}, {beat, "10.77.0.66"}, {hello(2), "10.77.0.66"}}, 1, at, std::nullopt},
  };
  for (const auto& c : cases) {
    lan::Lan::Shared shared;
    shared.group = "w";
    shared.device = "me";
    if (c.keyed) shared.hello_keys->keys = keys;
    std::size_t handled = 0;
    shared.handler = [&](Json, std::string) { ++handled; };
    lan::ReceiveMemory memory;
    for (const auto& [record, address] : c.datagrams) lan::take_datagram(shared, memory, record, address);
    EXPECT_EQ(handled, c.handled) << c.name;
    EXPECT_EQ(shared.peer_http->get("b"), c.peer_http) << c.name;
    EXPECT_EQ(shared.claimed_http->get("b"), c.claimed_http) << c.name;
  }
}

TEST(LanCarrier, OffBeforeStartAndAfterStop) {
  lan::Lan carrier("w", "a", 0, nullptr);
  EXPECT_EQ(carrier.state(), "off");
  carrier.stop();
  EXPECT_EQ(carrier.state(), "off");
}

// What one carrier's handler received.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> got;
  lan::Handler handler() {
    return [this](Json msg, std::string transport) {
      std::lock_guard lock(m);
      msg["__transport"] = transport;
      got.push_back(std::move(msg));
      cv.notify_all();
    };
  }
  // Waits until a message with this "t" arrived.
  bool wait_for(const std::string& t, std::chrono::milliseconds within = 30s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, within, [&] {
      for (const auto& g : got)
        if (g.value("t", "") == t) return true;
      return false;
    });
  }
  // Sends the records again every 200 ms until one with this "t" arrived: a
  // datagram may be lost on a busy machine, as the wall's own repeats allow for.
  bool send_until(lan::Lan& from, const std::vector<Json>& records, const std::string& t) {
    for (int i = 0; i < 150; ++i) {
      for (const auto& r : records) from.send(r);
      if (wait_for(t, 200ms)) return true;
    }
    return false;
  }
  bool has(const std::string& t) {
    std::lock_guard lock(m);
    for (const auto& g : got)
      if (g.value("t", "") == t) return true;
    return false;
  }
};

Json msg(std::string t, std::string device, std::string group = "w") {
  return Json{{"v", 1}, {"t", std::move(t)}, {"group", std::move(group)}, {"device", std::move(device)}, {"seq", 1},
              {"caps", {"http:47771"}}};
}

class LanNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    lab_ = std::make_unique<bx_test::NetnsLab>(2, true);
    if (!lab_->ok()) GTEST_SKIP() << lab_->error();
  }
  // A started carrier living in namespace i (0: the loopback-only one).
  std::unique_ptr<lan::Lan> carrier(int i, std::string device, lan::Handler handler, std::string group = "w") {
    std::unique_ptr<lan::Lan> c;
    const std::string& ns = i == 0 ? lab_->lonely() : lab_->name(i);
    EXPECT_TRUE(bx_test::NetnsLab::run_in(ns, [&] {
      c = std::make_unique<lan::Lan>(group, device, lan::lan_port, std::move(handler));
      c->start();
    }));
    return c;
  }
  std::unique_ptr<bx_test::NetnsLab> lab_;
};

TEST_F(LanNetns, JoinsTheUsableInterfaceOnlyOrTheDefault) {
  auto a = carrier(1, "a", nullptr);
  EXPECT_EQ(a->state(), "up");
  EXPECT_EQ(a->joined(), (std::set<std::string>{lab_->address(1)}));
  auto lonely = carrier(0, "z", nullptr);
  EXPECT_EQ(lonely->joined(), (std::set<std::string>{"0.0.0.0"}));
  EXPECT_EQ(lonely->state(), "up");
  a->stop();
  EXPECT_EQ(a->state(), "off");
  EXPECT_TRUE(a->joined().empty());
}

TEST_F(LanNetns, DeliversTheWallsDatagramsAndLearnsAddresses) {
  Inbox in_a, in_b;
  auto a = carrier(1, "a", in_a.handler());
  auto b = carrier(2, "b", in_b.handler());
  Json big = msg("big", "b");
  big["pad"] = std::string(8192 - big.dump().size() - 9, 'x');
  ASSERT_EQ(big.dump().size(), 8192u);
  Json bigger = msg("bigger", "b");
  bigger["pad"] = std::string(8193 - bigger.dump().size() - 9, 'x');
  const std::vector<Json> records{msg("other-group", "b", "x"),
                                  Json{{"v", 2}, {"t", "v2"}, {"group", "w"}, {"device", "b"}},
                                  msg("mine", "a"),  // a's own device id from another machine
                                  big, bigger, msg("beat", "b")};
  ASSERT_TRUE(in_a.send_until(*b, records, "beat"));
  ASSERT_TRUE(in_a.send_until(*b, {big}, "big"));
  EXPECT_TRUE(in_a.has("big"));
  EXPECT_FALSE(in_a.has("bigger"));
  EXPECT_FALSE(in_a.has("other-group"));
  EXPECT_FALSE(in_a.has("v2"));
  EXPECT_FALSE(in_a.has("mine"));
  // Without keys the address is only what b says of itself.
  EXPECT_EQ(a->claimed_http()->get("b"), "http://" + lab_->address(2) + ":47771");
  EXPECT_FALSE(a->peer_http()->get("b"));
  {
    std::lock_guard lock(in_a.m);
    EXPECT_EQ(in_a.got.back()["__transport"], "lan");
  }
  // b hears itself (loopback on) but drops its own datagrams.
  EXPECT_FALSE(in_b.has("beat"));
}

// A datagram nested far deeper than any record of the wall is refused, and
// the carrier takes the next one as usual.
TEST_F(LanNetns, ADeeplyNestedDatagramIsRefused) {
  Inbox in_a;
  auto a = carrier(1, "a", in_a.handler());
  auto b = carrier(2, "b", nullptr);
  Json deep = msg("deep", "b");
  deep["pad"] = Json::parse(std::string(4000, '[') + std::string(4000, ']'));
  ASSERT_LE(deep.dump().size(), 8192u);
  ASSERT_TRUE(in_a.send_until(*b, {deep, msg("after", "b")}, "after"));
  EXPECT_FALSE(in_a.has("deep"));
  EXPECT_EQ(a->state(), "up");
}

TEST_F(LanNetns, WithKeysOnlyVerifiedPeersCount) {
  namespace is = bx_player::input_stream;
  const is::InputKey key{"k1", "c2VjcmV0LWtleQ=="};
  Inbox in_a;
  auto a = carrier(1, "a", in_a.handler());
  {
    std::lock_guard lock(a->hello_keys()->mutex);
    a->hello_keys()->keys = {key};
  }
  auto b = carrier(2, "b", nullptr);
  // Unsigned: neither its address nor its message counts.
  b->send(msg("beat", "b"));
  Json forged = msg("hello", "b");
  forged["caps"] = Json::array({"http:47771", "input:47772"});
  forged["sent_at"] = 5;
  forged["seq"] = 10;
  forged["input_macs"] = Json::array({Json{{"kid", "k1"}, {"mac", std::string(64, '0')}}});
  b->send(forged);
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(in_a.has("beat"));
  EXPECT_FALSE(in_a.has("hello"));
  EXPECT_FALSE(a->peer_http()->get("b"));

  Json hello = forged;
  hello.erase("input_macs");
  is::write_hello(hello, {key});
  ASSERT_TRUE(in_a.send_until(*b, {hello}, "hello"));
  EXPECT_EQ(a->peer_http()->get("b"), "http://" + lab_->address(2) + ":47771");
  EXPECT_EQ(a->receivers()->get("b"), "ws://" + lab_->address(2) + ":47772/bx/v1/input");
  // From now on b's datagrams reach the wall; a replayed hello still does too.
  EXPECT_TRUE(in_a.send_until(*b, {Json{{"v", 1}, {"t", "beat2"}, {"group", "w"}, {"device", "b"}, {"seq", 11}}}, "beat2"));
}

// A handler still running when the carrier is stopped: stop waits for it, so
// whatever the handler writes to may go away as soon as stop returns.
TEST_F(LanNetns, StopReturnsOnlyOnceTheHandlerIsDone) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false, left = false;
  std::atomic<bool> stop_returned{false};
  std::atomic<bool> stopped_before_handler_left{false};
  std::atomic<int> calls_after_stop{0};
  auto a = carrier(1, "a", [&](Json, std::string) {
    if (stop_returned) ++calls_after_stop;
    std::unique_lock lock(m);
    if (inside) return;  // only the first message is held
    inside = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return release; });
    if (stop_returned) stopped_before_handler_left = true;
    left = true;
    cv.notify_all();
  });
  auto b = carrier(2, "b", nullptr);
  {
    std::unique_lock lock(m);
    for (int i = 0; i < 300 && !inside; ++i) {
      lock.unlock();
      b->send(msg("beat", "b"));
      lock.lock();
      cv.wait_for(lock, 100ms, [&] { return inside; });
    }
    ASSERT_TRUE(inside) << "no datagram reached the handler";
  }
  std::thread stopper([&] {
    a->stop();
    stop_returned = true;
  });
  // Time for a stop that does not wait to return; the assertion holds either way when it waits.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 5; ++i) b->send(msg("late", "b"));
  {
    std::unique_lock lock(m);
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return left; }));
  }
  stopper.join();
  EXPECT_FALSE(stopped_before_handler_left);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls_after_stop, 0);
  EXPECT_EQ(a->state(), "off");
}

}  // namespace

namespace service_lab_cases {

// Connects a TCP socket to address:port from the calling thread's namespace.
bool service_lab_connects(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TEST(ServiceLab, ScreensKeepTheirWayToTheServiceWhenTheVenueLinkIsCut) {
  bx_test::NetnsLab lab(2, false, true);
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  std::unique_ptr<bx_player::testing::FakeCloud> cloud;
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lab.service(), [&] {
    bx_player::testing::FakeCloud::Options o;
    o.address = lab.service_address();
    cloud = std::make_unique<bx_player::testing::FakeCloud>(o);
  }));
  // Screen 2 listens on its venue address.
  int listener = -1;
  std::uint16_t port = 0;
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lab.name(2), [&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, lab.address(2).c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), len) == 0 && ::listen(listener, 4) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port = ntohs(sa.sin_port);
  }));
  ASSERT_NE(port, 0);
  struct Reach {
    bool service, neighbour;
  };
  auto reach = [&] {
    Reach r{};
    bx_test::NetnsLab::run_in(lab.name(1), [&] {
      r.service = service_lab_connects(lab.service_address(), cloud->port());
      r.neighbour = service_lab_connects(lab.address(2), port);
    });
    return r;
  };
  Reach before = reach();
  EXPECT_TRUE(before.service);
  EXPECT_TRUE(before.neighbour);
  ASSERT_TRUE(lab.set_venue_link(1, false));
  Reach cut = reach();
  EXPECT_TRUE(cut.service);
  EXPECT_FALSE(cut.neighbour);
  ASSERT_TRUE(lab.set_venue_link(1, true));
  EXPECT_TRUE(reach().neighbour);
  ::close(listener);
}

}  // namespace service_lab_cases

namespace service_lab_isolation_cases {

// How many datagrams with this "t" the inbox holds.
std::size_t service_lab_count(Inbox& inbox, const std::string& t) {
  std::lock_guard lock(inbox.m);
  std::size_t n = 0;
  for (const auto& g : inbox.got) n += g.value("t", "") == t;
  return n;
}

TEST(ServiceLab, ScreensDoNotMeetOverTheirServiceLinks) {
  bx_test::NetnsLab lab(2, false, true);
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  // Screen 2 listens on its service-link address; screen 1 cannot reach it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lab.name(2), [&] {
    acceptor.open(boost::asio::ip::tcp::v4());
    acceptor.bind({boost::asio::ip::make_address(lab.service_link(2)), 0});
    acceptor.listen();
  }));
  const std::uint16_t port = acceptor.local_endpoint().port();
  bool neighbour = true;
  ASSERT_TRUE(bx_test::NetnsLab::run_in(
      lab.name(1), [&] { neighbour = service_lab_cases::service_lab_connects(lab.service_link(2), port); }));
  EXPECT_FALSE(neighbour);

  // Both carriers are on both their links; screen 2 hears each datagram of
  // screen 1 once, over the venue network.
  Inbox heard;
  std::unique_ptr<lan::Lan> a, b;
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lab.name(1), [&] {
    a = std::make_unique<lan::Lan>("w", "a", lan::lan_port, nullptr);
    a->start();
  }));
  ASSERT_TRUE(bx_test::NetnsLab::run_in(lab.name(2), [&] {
    b = std::make_unique<lan::Lan>("w", "b", lan::lan_port, heard.handler());
    b->start();
  }));
  EXPECT_EQ(a->joined(), (std::set<std::string>{lab.address(1), lab.service_link(1)}));
  a->send(msg("first", "a"));
  ASSERT_TRUE(heard.wait_for("first"));
  a->send(msg("then", "a"));
  ASSERT_TRUE(heard.wait_for("then"));
  EXPECT_EQ(service_lab_count(heard, "first"), 1u);
  a->stop();
  b->stop();
}

}  // namespace service_lab_isolation_cases
