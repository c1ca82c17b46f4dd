// The peer table of a wall is bounded: a crowd of strangers on the LAN (each
// message naming a new device) cannot grow it past 256 peers; the peer heard
// least recently makes room.
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"

namespace core_wasm::sync_test {
namespace {

Json hello(const std::string& device, int seq) {
  return {{"t", "hello"}, {"v", 1}, {"group", "g"}, {"device", device}, {"seq", seq}, {"sent_at", 0},
          {"playing", nullptr}, {"ready", Json::array()}};
}

Json hello_received(const std::string& device, std::int64_t at) {
  return {{"type", "recv"}, {"msg", hello(device, 1)}, {"transport", "lan"}, {"received_at", at}};
}

std::string name(int i) { return "p" + std::to_string(1000 + i); }

TEST(SyncPeerTable, HoldsAtMost256PeersAndForgetsTheOneHeardLeastRecently) {
  // 256 peers, each heard once; p1005 was heard last of all, over a second transport.
  Json peers = Json::object();
  for (int i = 0; i < 256; ++i) peers[name(i)] = {{"heard", {{"lan", 9000 + i}}}};
  peers[name(0)]["heard"]["realtime"] = 9999;  // heard lately on another transport: kept
  Json state = screen({{"peers", peers}});

  Json answer = step(state, hello_received("stranger", 10000));
  const Json& table = answer["state"]["peers"];
  EXPECT_EQ(table.size(), 256u);
  EXPECT_TRUE(table.contains("stranger"));
  EXPECT_TRUE(table.contains(name(0)));
  EXPECT_FALSE(table.contains(name(1)));  // heard at 9001, the oldest
  Json logs = test::effects_of(answer, "log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "warn");
  EXPECT_NE(logs[0]["message"].get<std::string>().find(name(1)), std::string::npos);

  // A known peer's message makes no room and logs nothing.
  Json again = step(answer["state"], hello_received(name(2), 10001));
  EXPECT_EQ(again["state"]["peers"].size(), 256u);
  EXPECT_TRUE(test::effects_of(again, "log").empty());
}

TEST(SyncPeerTable, ACrowdOfStrangersKeepsTheNewest256) {
  // 250 peers known, then ten strangers one after the other: the table fills
  // up, then each newcomer pushes out the peer heard least recently.
  Json peers = Json::object();
  for (int i = 0; i < 250; ++i) peers[name(i)] = {{"heard", {{"lan", 9000 + i}}}};
  Json state = screen({{"peers", peers}});
  for (int i = 250; i < 260; ++i) state = step(state, hello_received(name(i), 10000 + i))["state"];
  const Json& table = state["peers"];
  ASSERT_EQ(table.size(), 256u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(table.contains(name(i))) << name(i);
  for (int i = 4; i < 260; ++i) EXPECT_TRUE(table.contains(name(i))) << name(i);
}

TEST(SyncPeerTable, APeerNeverHeardGoesFirst) {
  Json peers = Json::object();
  for (int i = 0; i < 256; ++i) peers[name(i)] = {{"heard", {{"lan", 9000 + i}}}};
  peers[name(7)] = Json::object();
  Json answer = step(screen({{"peers", peers}}), hello_received("stranger", 10000));
  EXPECT_FALSE(answer["state"]["peers"].contains(name(7)));
  EXPECT_TRUE(answer["state"]["peers"].contains(name(0)));
}

}  // namespace
}  // namespace core_wasm::sync_test
