// The sensing side of the hello: checking a screen's hello for a target,
// falling back to the service's listed URLs, and the LAN peer table.

#include <gtest/gtest.h>

#include "bx_player/wire/hello.hpp"
#include "bx_player/wire/signatures.hpp"

namespace hello_sensing_test {
namespace {

namespace is = bx_player::input_stream;
namespace ls = bx_player::local_sensors;
using is::Json;

const std::string secret = "c2Vuc29yLXNlY3JldC0x";
const std::string group_secret = "Z3JvdXAtc2VjcmV0";
constexpr std::int64_t now = 1700000000000;

ls::Address addr(const char* text) { return *ls::parse_address(text); }

const is::HelloTarget solo{{{"dev-a", "cam.1", secret, "lobby", {"ws://[FD00::1]:47772/bx/v1/input", "wss://192.168.1.20/bx/v1/input"}}},
                           std::nullopt};
const is::HelloTarget grouped{{{"dev-a", "cam.1", secret, "lobby", {}}}, is::GroupKey{"wall", "w.1", group_secret}};

Json signed_hello(std::int64_t seq = 41, std::int64_t sent_at = now, std::string group = "",
                  const is::InputKey& key = {"cam.1", secret}) {
  Json h = is::hello_json("dev-a", seq, sent_at, 47772);
  h["group"] = group;
  is::write_hello(h, {key});
  return h;
}

std::string code(const Json& h, const is::HelloTarget& t, const char* from = "192.168.1.30", std::int64_t at = now) {
  return is::verify_hello(h, addr(from), t, at).code;
}

TEST(HelloSensing, CheckTable) {
  auto c = is::verify_hello(signed_hello(), addr("192.168.1.30"), solo, now);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.code, "signed");
  EXPECT_EQ(c.url, "ws://192.168.1.30:47772/bx/v1/input");

  Json h = signed_hello();
  h["v"] = 1.0;
  EXPECT_EQ(code(h, solo), "not_hello");
  h = signed_hello();
  h.erase("group");
  EXPECT_EQ(code(h, solo), "not_hello");
  EXPECT_EQ(code(signed_hello(), solo, "127.0.0.1"), "not_lan");
  EXPECT_EQ(code(signed_hello(), solo, "fe80::1"), "not_lan");
  EXPECT_EQ(code(signed_hello(), solo, "fc00::5"), "signed");
  h = signed_hello();
  h["caps"] = {"input:0", "input:123456"};
  EXPECT_EQ(code(h, solo), "no_input");
  h = signed_hello();
  h["caps"] = {"input:0", "input:123456", "input:47772"};
  EXPECT_EQ(code(h, solo), "signed");
  h = signed_hello();
  h["device"] = "dev-z";
  EXPECT_EQ(code(h, solo), "unknown_device");
  EXPECT_EQ(code(signed_hello(41, now, "wall"), solo), "wrong_group");
  EXPECT_EQ(code(signed_hello(41, now, "", {"w.1", group_secret}), grouped), "wrong_group");
  EXPECT_EQ(code(signed_hello(41, now, "wall", {"w.1", group_secret}), grouped), "signed");
  EXPECT_EQ(code(signed_hello(41, now, "", {"cam.9", secret}), solo), "unsigned");
  h = signed_hello();
  std::string mac = h["input_macs"][0]["mac"];
  for (char& ch : mac) ch = static_cast<char>(std::toupper(ch));
  h["input_macs"][0]["mac"] = mac;
  EXPECT_EQ(code(h, solo), "bad_mac");
  h = signed_hello();
  h["seq"] = 41.0;
  EXPECT_EQ(code(h, solo), "signed");
  h["seq"] = 41.5;
  EXPECT_EQ(code(h, solo), "bad_mac");
  EXPECT_EQ(code(signed_hello(41, now - 30000), solo), "signed");
  EXPECT_EQ(code(signed_hello(41, now - 30001), solo), "stale");
}

TEST(HelloSensing, EmptyKeySignsNothing) {
  // A receiver whose secret is empty: a MAC under the empty key, which anyone
  // can make, is not taken as a signature.
  is::HelloTarget open_key = solo;
  open_key.receivers[0].secret = "";
  open_key.receivers[0].urls.clear();
  Json h = is::hello_json("dev-a", 41, now, 47772);
  h["input_macs"] = Json::array({Json{{"kid", "cam.1"},
                                      {"mac", ls::hmac_hex("", is::hello_text("", "dev-a", 41, now, "input:47772"))}}});
  EXPECT_EQ(code(h, open_key), "bad_mac");
}

TEST(HelloSensing, ListedUrlFallback) {
  // A stale hello from an address the service lists for the screen.
  auto c = is::verify_hello(signed_hello(41, now - 30001), addr("fd00::1"), solo, now);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.code, "server_url");
  EXPECT_EQ(c.url, "ws://[FD00::1]:47772/bx/v1/input");
  c = is::verify_hello(signed_hello(41, now, "wall"), addr("192.168.1.20"), solo, now);
  EXPECT_EQ(c.code, "server_url");
  EXPECT_EQ(c.url, "wss://192.168.1.20/bx/v1/input");
  // Failures before the key checks never fall back.
  Json h = signed_hello();
  h["caps"] = Json::array();
  EXPECT_EQ(is::verify_hello(h, addr("192.168.1.20"), solo, now).code, "no_input");
}

TEST(HelloSensing, PeerTable) {
  is::LanPeers peers;
  const std::vector<is::HelloTarget> targets{grouped, solo};
  is::read_lan_frame(peers, signed_hello(41), addr("192.168.1.30"), targets, now, 500);
  ASSERT_TRUE(peers.contains("dev-a"));
  EXPECT_EQ(peers["dev-a"].seq, 41);
  EXPECT_EQ(peers["dev-a"].url, "ws://192.168.1.30:47772/bx/v1/input");
  EXPECT_EQ(peers["dev-a"].seen_ms, 500);
  // The same seq again is ignored, even signed.
  is::read_lan_frame(peers, signed_hello(41), addr("192.168.1.31"), targets, now, 600);
  EXPECT_EQ(peers["dev-a"].seen_ms, 500);
  // Another record from the same address refreshes; from another address it does not.
  const Json state{{"t", "state"}, {"v", 1}, {"device", "dev-a"}};
  is::read_lan_frame(peers, state, addr("192.168.1.31"), targets, now, 700);
  EXPECT_EQ(peers["dev-a"].seen_ms, 500);
  is::read_lan_frame(peers, state, addr("192.168.1.30"), targets, now, 800);
  EXPECT_EQ(peers["dev-a"].seen_ms, 800);
  // A restart's hello (seq from the current time) replaces the entry.
  is::read_lan_frame(peers, signed_hello(now), addr("192.168.1.32"), targets, now, 900);
  EXPECT_EQ(peers["dev-a"].url, "ws://192.168.1.32:47772/bx/v1/input");
  // A hello no target trusts leaves the table alone; seq 42.0 stores no seq.
  is::read_lan_frame(peers, signed_hello(now + 1, now, "", {"cam.1", "b3RoZXI="}), addr("192.168.1.33"), targets, now,
                     1000);
  EXPECT_EQ(peers["dev-a"].seen_ms, 900);
  Json h = signed_hello(now + 2);
  h["seq"] = static_cast<double>(now + 2);
  is::read_lan_frame(peers, h, addr("192.168.1.33"), targets, now, 1100);
  EXPECT_EQ(peers["dev-a"].seen_ms, 1100);
  EXPECT_FALSE(peers["dev-a"].seq);
}

TEST(HelloSensing, CollectCaps) {
  using V = std::vector<std::string>;
  EXPECT_EQ(is::collect_caps(""), V{});
  EXPECT_EQ(is::collect_caps(" , ,\t"), V{});
  EXPECT_EQ(is::collect_caps(" BOOTH ,, Booth"), (V{"booth", "booth"}));
  EXPECT_EQ(is::collect_caps("\u00c9t\u00e9,X"), (V{"\u00c9t\u00e9", "x"}));
}

}  // namespace
}  // namespace hello_sensing_test
