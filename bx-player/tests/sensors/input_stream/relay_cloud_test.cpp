// Relayed frames (wall and cloud), the screen's check of cloud records, and
// the sending side's queue.

#include <gtest/gtest.h>

#include "bx_player/sensors/input_cloud/cloud.hpp"
#include "bx_player/sensors/input_stream/relay.hpp"
#include "bx_player/wire/signatures.hpp"

namespace relay_cloud_test {
namespace {

namespace is = bx_player::input_stream;
namespace ic = bx_player::input_cloud;
using is::Json;

const std::string secret = "c2Rgd31dPBWsW9PqkS5y";
constexpr std::int64_t now = 1700000000000;
const std::string click = R"({"at":1700000000000,"ev":{"kind":"swipe","dir":"up","source":"hand"},"seq":4,"t":"in"})";

// Moves and the swipes of click_at differ only in the event, which is what the lateness and queue
// rules turn on: a move may be dropped or replaced by a newer one, a swipe is kept longer.
std::string move_at(std::int64_t seq, std::int64_t at) {
  return R"({"t":"in","seq":)" + std::to_string(seq) + R"(,"at":)" + std::to_string(at) +
         R"(,"ev":{"kind":"pointer","phase":"move","x":0.5,"y":0.5,"source":"touch"}})";
}
std::string click_at(std::int64_t seq, std::int64_t at) {
  return R"({"t":"in","seq":)" + std::to_string(seq) + R"(,"at":)" + std::to_string(at) +
         R"(,"ev":{"kind":"swipe","dir":"up","source":"hand"}})";
}

// The second sender's secret is not Base64, so no record can be verified against it.
const std::vector<is::RelaySender> senders{{"cam", "cam.1", secret, {"lobby"}}, {"bad", "bad.1", "!!", {"lobby"}}};

// A record that passes each check by default. Tests change one field at a time without signing
// again, so the code returned also shows which check comes first.
Json wall_record(std::int64_t seq = 10, std::int64_t at = now, std::string device = "dev-b") {
  return *is::signed_frame_json("wall", device, "cam", "lobby", seq, at, click, "cam.1", secret);
}

TEST(Relay, BuildLimits) {
  std::string frame = R"({"t":"ping","at":5,"p":")";
  // The 2 leaves room for the closing quote and brace, which brings the frame to exactly 1024
  // bytes. That size is still accepted, and one more space is refused.
  frame += std::string(1024 - frame.size() - 2, 'x') + "\"}";
  ASSERT_EQ(frame.size(), 1024u);
  EXPECT_TRUE(is::signed_frame_json("wall", "d", "cam", "lobby", 1, now, frame, "cam.1", secret));
  EXPECT_FALSE(is::signed_frame_json("wall", "d", "cam", "lobby", 1, now, frame + " ", "cam.1", secret));
  // An empty group or an empty secret gives no record at all, so callers must check the result
  // before using it.
  EXPECT_FALSE(is::signed_frame_json("", "d", "cam", "lobby", 1, now, click, "cam.1", secret));
  EXPECT_FALSE(is::signed_frame_json("wall", "d", "cam", "lobby", 1, now, click, "cam.1", ""));
  Json r = wall_record();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // Byte order: "sensor" comes before "seq".
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "device", "frame", "group", "kid", "mac", "sensor", "seq", "t",
                                            "target", "v"}));
}

TEST(Relay, WallCheckTable) {
  // The record is taken by value and the seqs start empty, so no call affects the next.
  auto check = [](Json r, std::string_view group = "wall", is::RelaySeqs seqs = {}, std::int64_t t = now) {
    return is::verify_cloud_frame(r, group, senders, t, seqs);
  };
  EXPECT_EQ(check(wall_record()), "");
  Json r = wall_record();
  // A seq of 10.0 counts as the integer 10 and the MAC still matches, but 10.5 is refused. The
  // version is stricter: 1.0 is not accepted for 1.
  r["seq"] = 10.0;
  EXPECT_EQ(check(r), "");
  r["seq"] = 10.5;
  EXPECT_EQ(check(r), "not_input");
  r = wall_record();
  r["v"] = 1.0;
  EXPECT_EQ(check(r), "not_input");
  r = wall_record();
  r["t"] = "hello";
  EXPECT_EQ(check(r), "not_input");
  r = wall_record();
  r["frame"] = 5;
  EXPECT_EQ(check(r), "not_input");
  EXPECT_EQ(check(wall_record(), "other"), "wrong_group");
  // A screen with no group accepts no wall record; an empty group is not a wildcard.
  EXPECT_EQ(check(wall_record(), ""), "wrong_group");
  r = wall_record();
  // The sensor and target are part of the signed text, so these changes break the MAC too. Getting
  // not_allowed and not_target shows that both are judged before the MAC.
  r["sensor"] = "nobody";
  EXPECT_EQ(check(r), "not_allowed");
  r = wall_record();
  r["target"] = "hall";
  EXPECT_EQ(check(r), "not_target");
  r = wall_record();
  r["kid"] = "cam.0";
  EXPECT_EQ(check(r), "unknown_kid");
  // The record is signed with a good secret, but the sender's listed one does not decode. That is
  // reported as bad_mac, not as a code of its own.
  r = *is::signed_frame_json("wall", "dev-b", "bad", "lobby", 1, now, click, "bad.1", secret);
  EXPECT_EQ(check(r), "bad_mac");
  // The MAC in capitals passes; a changed frame does not.
  r = wall_record();
  std::string mac = r["mac"];
  for (char& c : mac) c = static_cast<char>(std::toupper(c));
  r["mac"] = mac;
  EXPECT_EQ(check(r), "");
  r = wall_record();
  r["frame"] = click + " ";
  EXPECT_EQ(check(r), "bad_mac");
  // Time window; the MAC is judged first.
  EXPECT_EQ(check(wall_record(10, now + 30000)), "");
  EXPECT_EQ(check(wall_record(10, now + 30001)), "stale");
  r = wall_record(10, now + 30001);
  r["mac"] = std::string(64, '0');
  EXPECT_EQ(check(r), "bad_mac");
  // Replay per device, sensor and target.
  const is::RelaySeqs seqs{{is::relay_replay_key("dev-b", "cam", "lobby"), 10}};
  // A seq equal to the stored one is already a replay: with 10 stored, 10 fails and 11 passes.
  // Device dev-c has no entry under its own key, so its 10 is still new.
  EXPECT_EQ(check(wall_record(10), "wall", seqs), "replay");
  EXPECT_EQ(check(wall_record(11), "wall", seqs), "");
  EXPECT_EQ(check(wall_record(10, now, "dev-c"), "wall", seqs), "");
}

TEST(Relay, CloudRecordReader) {
  Json r = *is::relay_frame_json("cam", "lobby", click, "g.1", secret);
  auto h = is::read_frame_header(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sensor, "cam");
  EXPECT_EQ(h->kid, "g.1");
  EXPECT_EQ(h->mac, r["mac"]);
  // Unlike the wall check, this reader takes 1.0 as version 1.
  r["v"] = 1.0;
  EXPECT_TRUE(is::read_frame_header(r));
  r["v"] = 2;
  EXPECT_FALSE(is::read_frame_header(r));
  // relay_frame_json does not enforce the name limits; the reader does. It accepts a sensor of 64
  // characters and refuses 65, and it refuses an empty target.
  r = *is::relay_frame_json(std::string(65, 's'), "lobby", click, "g.1", secret);
  EXPECT_FALSE(is::read_frame_header(r));
  r = *is::relay_frame_json(std::string(64, 's'), "lobby", click, "g.1", secret);
  EXPECT_TRUE(is::read_frame_header(r));
  r = *is::relay_frame_json("cam", "", click, "g.1", secret);
  EXPECT_FALSE(is::read_frame_header(r));
  r = *is::relay_frame_json("cam", "lobby", click, "g.1", secret);
  // A missing kid is read as an empty one and does not make the record unreadable.
  r.erase("kid");
  h = is::read_frame_header(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kid, "");
  r["frame"] = "{}";
  EXPECT_FALSE(is::read_frame_header(r));
  EXPECT_FALSE(is::relay_frame_json("cam", "lobby", click, "g.1", "*"));
}

TEST(Relay, ReadingSettled) {
  const is::PendingReading plain{"r-1", Json::object(), now - 1000};
  const is::PendingReading with_ref{"r-2", Json{{"ref", "a"}}, now - 1000};
  // A pending reading is given up once it is more than 24 hours old: 86400001 ms settles it,
  // exactly 86400000 ms does not.
  EXPECT_TRUE(is::reading_settled(now, Json::array(), is::PendingReading{"r", Json::object(), now - 86400001}));
  EXPECT_FALSE(is::reading_settled(now, Json::array(), is::PendingReading{"r", Json::object(), now - 86400000}));
  EXPECT_FALSE(is::reading_settled(now, Json::array(), plain));
  // A reading without a ref matches an entry whose ref is empty. An empty list settles nothing by
  // itself, as the line above shows.
  EXPECT_TRUE(is::reading_settled(now, Json::array({Json{{"ref", ""}}}), plain));
  EXPECT_FALSE(is::reading_settled(now, Json::array({Json{{"ref", "b"}}}), with_ref));
  EXPECT_TRUE(is::reading_settled(now, Json::array({Json{{"ref", "b"}}, Json{{"ref", "a"}}}), with_ref));
  // An entry can also match by the reading's own id under values, even when it has no ref.
  EXPECT_TRUE(is::reading_settled(now, Json::array({Json{{"values", {{"reading_id", "r-2"}}}}}), with_ref));
}

TEST(CloudInput, Grants) {
  const Json g{{"sensor_id", "cam"}, {"target", "lobby"}, {"channel", "private-bx-input-lobby"},
               {"token", "tok"},     {"kid", "g.1"},       {"key", secret}};
  EXPECT_TRUE(ic::read_grant(g));
  Json other = g;
  // The channel must be the one for the grant's target, so a grant for lobby that names the hall
  // channel is refused.
  other["channel"] = "private-bx-input-hall";
  EXPECT_FALSE(ic::read_grant(other));
  other = g;
  other["kid"] = "";
  EXPECT_FALSE(ic::read_grant(other));
  other = g;
  other["key"] = "!!";
  EXPECT_TRUE(ic::read_grant(other));  // decoded only when used
  EXPECT_FALSE(ic::read_grant_with_expiry(other));
  // 3600 seconds stands in for a lifetime that is missing, zero or not an integer; even 120.0
  // below falls back to it.
  EXPECT_EQ(ic::read_grant_with_expiry(g)->expires_in_s, 3600);
  other = g;
  other["expires_in"] = 0;
  EXPECT_EQ(ic::read_grant_with_expiry(other)->expires_in_s, 3600);
  other["expires_in"] = 120;
  EXPECT_EQ(ic::read_grant_with_expiry(other)->expires_in_s, 120);
  // As read off the wire: "0" is an unsigned number, and still no lifetime.
  other["expires_in"] = Json::parse("0");
  ASSERT_TRUE(other["expires_in"].is_number_unsigned());
  EXPECT_EQ(ic::read_grant_with_expiry(other)->expires_in_s, 3600);
  other["expires_in"] = 120.0;
  EXPECT_EQ(ic::read_grant_with_expiry(other)->expires_in_s, 3600);
}

// Holds one granted pair, cam and lobby, and the state that verify_frame reads and updates. That
// state carries over between calls, so the order of checks within a test matters.
struct CloudFixture {
  ic::GrantTable table;
  ic::SensorTargets sensors{{"cam", {"lobby"}}};
  std::set<ic::Pair> streams;
  std::map<ic::Pair, std::int64_t> lan_seqs;
  CloudFixture() { table.grants[{"cam", "lobby"}] = {"g.1", secret}; }

  std::string check(const Json& record, std::int64_t t = now, std::string_view channel = "lobby") {
    auto out = ic::verify_frame(table, record, channel, sensors, streams, lan_seqs, t);
    // The string alternative carries the code of a record that was not taken; the other two are a
    // ping and an accepted frame.
    if (auto* code = std::get_if<std::string>(&out)) return *code;
    if (std::holds_alternative<ic::PingFrom>(out)) return "ping";
    return "accepted";
  }
  // The lookup creates an empty entry when there is none, so do not call it before asserting that
  // the table has no pairs.
  ic::CloudPair& pair() { return table.pairs[{"cam", "lobby"}]; }
};

Json cloud(const std::string& frame, std::string_view sensor = "cam", std::string_view target = "lobby") {
  return *is::relay_frame_json(sensor, target, frame, "g.1", secret);
}

TEST(CloudInput, CheckTable) {
  CloudFixture f;
  EXPECT_EQ(f.check(Json{{"v", 1}}), "unreadable");
  EXPECT_EQ(f.check(cloud(click), now, "hall"), "wrong_channel");
  // This sensor is missing from the wanted sensors as well, so no_key shows that the grant is
  // looked up first.
  EXPECT_EQ(f.check(cloud(click, "other")), "no_key");
  Json r = cloud(click);
  r["kid"] = "g.0";
  EXPECT_EQ(f.check(r), "unknown_kid");
  r = cloud(click);
  std::string mac = r["mac"];
  for (char& c : mac) c = static_cast<char>(std::toupper(c));
  r["mac"] = mac;
  // Capital digits are refused here, although the wall check accepts them.
  EXPECT_EQ(f.check(r), "bad_mac");
  // This change stays in the fixture, so it has to come after the checks that need lobby to be
  // wanted.
  f.sensors = {{"cam", {"hall"}}};
  EXPECT_EQ(f.check(cloud(click)), "not_wanted");
  // None of the refused records left an entry behind, so a record that fails these checks cannot
  // move the stored seq.
  EXPECT_TRUE(f.table.pairs.empty());
}

TEST(CloudInput, SeqLatenessAndLan) {
  CloudFixture f;
  // A ping with nothing stored leaves seq empty.
  EXPECT_EQ(f.check(cloud(R"({"t":"ping","at":5})")), "ping");
  EXPECT_FALSE(f.pair().seq);
  EXPECT_EQ(f.pair().arrived_at, now);
  // Being 1000 ms late is still allowed for a move; 1001 ms is not. The dropped move still raises
  // the stored seq to 3 but leaves late_ms at 1000, so seq 2 is refused afterwards.
  EXPECT_EQ(f.check(cloud(move_at(1, now - 1000))), "accepted");
  EXPECT_EQ(f.pair().late_ms, 1000);
  EXPECT_EQ(f.check(cloud(move_at(3, now - 1001))), "drop_late");
  EXPECT_EQ(f.pair().seq, 3);
  EXPECT_EQ(f.pair().late_ms, 1000);
  EXPECT_EQ(f.check(cloud(click_at(2, now))), "drop_seq");
  // The limit for moves does not apply to a swipe, which is accepted 5000 ms late.
  EXPECT_EQ(f.check(cloud(click_at(4, now - 5000))), "accepted");
  EXPECT_EQ(f.pair().late_ms, 5000);
  EXPECT_EQ(f.check(cloud(click_at(5, now + 5000))), "accepted");
  // A time ahead of the clock counts as 0 ms late, not as -5000.
  EXPECT_EQ(f.pair().late_ms, 0);
  // With a LAN stream open every record is only accounted for.
  f.streams.insert({"cam", "lobby"});
  f.lan_seqs[{"cam", "lobby"}] = 20;
  // The stored seq becomes the highest of the stored, LAN and record values: 5, 20 and 9 give 20,
  // and then 20, 20 and 25 give 25.
  EXPECT_EQ(f.check(cloud(click_at(9, now))), "lan");
  EXPECT_EQ(f.pair().seq, 20);
  EXPECT_EQ(f.check(cloud(click_at(25, now))), "lan");
  EXPECT_EQ(f.pair().seq, 25);
  // Closed again: a frame not above the LAN seq is dropped.
  f.streams.clear();
  f.lan_seqs[{"cam", "lobby"}] = 30;
  // The stored seq is only 25, so it is the LAN's 30 that refuses this frame. Without that
  // comparison, an event already received over the LAN could be taken again from the cloud.
  EXPECT_EQ(f.check(cloud(click_at(30, now))), "drop_seq");
  EXPECT_EQ(f.pair().seq, 30);
  EXPECT_EQ(f.check(cloud(R"({"t":"ping","at":5})")), "ping");
  EXPECT_EQ(f.check(cloud(click_at(31, now))), "accepted");
}

TEST(CloudInput, Queue) {
  ic::CloudQueue q(1000);
  for (int i = 0; i < 61; ++i) ic::queue_push(q, click_at(i, 1), false);
  // The queue holds 60 items. Item 0, the oldest, was dropped to make room for the 61st.
  ASSERT_EQ(q.items().size(), 60u);
  EXPECT_EQ(q.items().front().text, click_at(1, 1));
  // Moves in a row keep only the newest one.
  ic::CloudQueue m(1000);
  for (int i = 0; i < 5; ++i) ic::queue_push(m, move_at(i, 1), true);
  ASSERT_EQ(m.items().size(), 1u);
  EXPECT_EQ(m.items().front().text, move_at(4, 1));
  // A full queue loses its oldest replaceable item first.
  ic::CloudQueue full(1000);
  ic::queue_push(full, click_at(0, 1), false);
  ic::queue_push(full, move_at(1, 1), true);
  // Item 1 is the only replaceable one, so it goes when the 61st item arrives, although the swipe
  // at the front is older.
  for (int i = 2; i < 61; ++i) ic::queue_push(full, click_at(i, 1), false);
  ASSERT_EQ(full.items().size(), 60u);
  EXPECT_EQ(full.items()[0].text, click_at(0, 1));
  EXPECT_EQ(full.items()[1].text, click_at(2, 1));

  // A burst of 30, then at most 10 after 500 ms.
  EXPECT_EQ(ic::queue_take(q, 1000).size(), 30u);
  EXPECT_EQ(ic::queue_take(q, 1500).size(), 10u);
  // 20 items are still waiting, so the empty result comes from the used-up allowance and not from
  // an empty queue. More can be taken only as time passes.
  EXPECT_EQ(ic::queue_take(q, 1500).size(), 0u);
}

TEST(CloudInput, HoldAndRequeue) {
  ic::CloudQueue q(0);
  ic::queue_push(q, click_at(1, 1), false);
  ic::queue_push(q, move_at(2, 1), true);
  // Holding also discards replaceable items, so the move is gone and the swipe stays. A wait of 0
  // still holds the queue for 1000 ms.
  ic::queue_hold(q, 0, 0);
  ASSERT_EQ(q.items().size(), 1u);
  EXPECT_TRUE(ic::queue_take(q, 999).empty());
  EXPECT_EQ(ic::queue_take(q, 1000).size(), 1u);

  ic::CloudQueue h(0);
  ic::queue_push(h, click_at(1, 1), false);
  // The wait has an upper limit as well: 120 ends at 60000 ms.
  ic::queue_hold(h, 0, 120);
  EXPECT_TRUE(ic::queue_take(h, 59999).empty());
  EXPECT_EQ(ic::queue_take(h, 60000).size(), 1u);

  ic::CloudQueue r(0);
  ic::queue_push(r, click_at(9, 1), false);
  // Only the two swipes come back, ahead of what is already queued and in their own order. The
  // move, the ping and the text that is not JSON are dropped.
  ic::queue_requeue(r, {click_at(1, 1), move_at(2, 1), R"({"t":"ping","at":5})", click_at(3, 1), "not json"});
  ASSERT_EQ(r.items().size(), 3u);
  EXPECT_EQ(r.items()[0].text, click_at(1, 1));
  EXPECT_EQ(r.items()[1].text, click_at(3, 1));
  EXPECT_EQ(r.items()[2].text, click_at(9, 1));

  // Each frame is written as a JSON string and not as a nested object, so its text stays exactly
  // as it was queued.
  EXPECT_EQ(ic::frames_body("cam", "lobby", {"a", "b"}).dump(),
            R"({"frames":["a","b"],"sensor_id":"cam","target":"lobby"})");
}

}  // namespace
}  // namespace relay_cloud_test
