// Frames of an input stream: reading, gate, pacing, writing, screen messages.

#include <gtest/gtest.h>

#include "bx_player/wire/frames.hpp"

namespace frames_test {
namespace {

namespace is = bx_player::input_stream;
using is::Json;

// The frame's JSON, or its error code.
std::string read(std::string_view body) {
  // Writing the parsed frame back as JSON makes clamped values, filled defaults and dropped fields
  // visible to the tables.
  auto r = is::parse_frame(body);
  if (auto* e = std::get_if<is::BodyError>(&r)) return std::string(is::body_error_code(*e));
  return is::frame_json(std::get<is::StreamFrame>(r));
}

// For bodies that must parse. The check is not fatal, since gtest allows fatal ones only in void
// functions; on a bad body std::get then throws and ends the test.
is::StreamFrame frame(std::string_view body) {
  auto r = is::parse_frame(body);
  EXPECT_TRUE(std::holds_alternative<is::StreamFrame>(r)) << body;
  return std::get<is::StreamFrame>(r);
}

// Numbers just outside a drawing range are clamped: x -0.2 becomes 0, y 1.7 becomes 1, progress 2
// becomes 1. Optional hints that do not fit, such as pointer_id 9 or hand "both", are dropped and
// the event is kept. A wrong type or an unknown phase or kind refuses the whole frame. A time of
// 5.0 counts as the integer 5, 5.5 does not, and 2^53 is already too large.
TEST(Frames, ReadTable) {
  // Measures are stricter: aspect 0 and face 1.5 are refused, not clamped. A facing of 2000000
  // falls back to 0, while the same value for palm refuses the frame. Flat x and y stand in for
  // tilt only when tilt is absent; an empty tilt beside them is invalid.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"t":"ping","at":5})", R"({"at":5,"t":"ping"})"},
      {R"({"t":"ping","at":0})", "invalid"},
      {R"({"t":"ping","at":5.5})", "invalid"},
      {R"({"t":"ping","at":5.0})", R"({"at":5,"t":"ping"})"},
      {R"({"t":"ping","at":9007199254740992})", "invalid"},
      {R"({"t":"in","seq":-1,"at":5,"ev":{"kind":"swipe","dir":"up","source":"hand"}})", "invalid"},
      {R"({"t":"in","at":5,"ev":{"kind":"swipe","dir":"up","source":"hand"}})", "invalid"},
      {R"({"t":"in","seq":1,"at":5,"ev":{"kind":"pointer","phase":"down","x":-0.2,"y":1.7,"source":"touch"}})",
       R"({"at":5,"ev":{"kind":"pointer","phase":"down","source":"touch","x":0,"y":1},"seq":1,"t":"in"})"},
      {R"({"t":"in","seq":1,"at":5,"ev":{"kind":"pointer","phase":"move","x":0.5,"y":0.25,"source":"mouse","pointer_id":9,"hand":"both"}})",
       R"({"at":5,"ev":{"kind":"pointer","phase":"move","source":"mouse","x":0.5,"y":0.25},"seq":1,"t":"in"})"},
      {R"({"t":"in","seq":1,"at":5,"ev":{"kind":"pointer","phase":"up","x":0,"y":0,"source":"hand","pointer_id":0,"hand":null}})",
       R"({"at":5,"ev":{"hand":null,"kind":"pointer","phase":"up","source":"hand","x":0,"y":0},"seq":1,"t":"in"})"},
      {R"({"t":"in","seq":1,"at":5,"ev":{"kind":"pointer","phase":"up","x":0,"y":0,"source":"hand","pointer_id":8,"hand":"left"}})",
       R"({"at":5,"ev":{"hand":"left","kind":"pointer","phase":"up","pointer_id":8,"source":"hand","x":0,"y":0},"seq":1,"t":"in"})"},
      {R"({"t":"in","seq":1,"at":5,"ev":{"kind":"pointer","phase":"hover","x":0,"y":0,"source":"hand"}})", "invalid"},
      {R"({"t":"in","seq":1,"at":5,"ev":{"kind":"pointer","phase":"up","x":"0","y":0,"source":"hand"}})", "invalid"},
      {R"({"t":"in","seq":1,"at":5,"ev":{"kind":"dwell","progress":2,"x":0.1,"y":0.2}})",
       R"({"at":5,"ev":{"kind":"dwell","progress":1,"x":0.1,"y":0.2},"seq":1,"t":"in"})"},
      {R"({"t":"in","seq":1,"at":5,"ev":{"kind":"pinch","progress":0.5,"closed":true}})",
       R"({"at":5,"ev":{"closed":true,"kind":"pinch","progress":0.5},"seq":1,"t":"in"})"},
      {R"({"t":"in","seq":1,"at":5,"ev":{"kind":"pinch","progress":0.5,"closed":1}})", "invalid"},
      {R"({"t":"in","seq":1,"at":5,"ev":{"kind":"wave"}})", "invalid"},
      {R"({"t":"facts","seq":2,"at":5,"presence":{"state":"near","count":101}})", "invalid"},
      {R"({"t":"facts","seq":2,"at":5,"presence":null})", R"({"at":5,"presence":null,"seq":2,"t":"facts"})"},
      {R"({"t":"facts","seq":2,"at":5})", R"({"at":5,"seq":2,"t":"facts"})"},
      {R"({"t":"facts","seq":2,"at":5,"presence":{"state":"engaged","count":3},"sign":"thumbs_up"})",
       R"({"at":5,"presence":{"count":3,"state":"engaged"},"seq":2,"sign":"thumbs_up","t":"facts"})"},
      {R"({"t":"facts","seq":2,"at":5,"sign":"Thumbs"})", "invalid"},
      {R"({"t":"facts","seq":2,"at":5,"sign":7})", "invalid"},
      {R"({"t":"fact","seq":2,"at":5})", "invalid"},
      {R"({"t":"measure","seq":3,"at":5,"aspect":0})", "invalid"},
      {R"({"t":"measure","seq":3,"at":5,"aspect":1,"face":1.5})", "invalid"},
      {R"({"t":"measure","seq":3,"at":5,"aspect":10,"m":null})", R"({"aspect":10.0,"at":5,"face":null,"m":null,"seq":3,"t":"measure"})"},
      {R"({"t":"measure","seq":3,"at":5,"aspect":1.5,"face":0.5,"m":{"x":1,"y":2,"palm":3,"gap":4}})",
       R"({"aspect":1.5,"at":5,"face":0.5,"m":{"facing":0.0,"gap":4.0,"palm":3.0,"tilt":{"x":1.0,"y":2.0}},"seq":3,"t":"measure"})"},
      {R"({"t":"measure","seq":3,"at":5,"aspect":1,"m":{"tilt":{"x":1,"y":2},"palm":3,"gap":4,"facing":2000000}})",
       R"({"aspect":1.0,"at":5,"face":null,"m":{"facing":0.0,"gap":4.0,"palm":3.0,"tilt":{"x":1.0,"y":2.0}},"seq":3,"t":"measure"})"},
      {R"({"t":"measure","seq":3,"at":5,"aspect":1,"m":{"tilt":{"x":1,"y":2},"palm":2000000,"gap":4}})", "invalid"},
      {R"({"t":"measure","seq":3,"at":5,"aspect":1,"m":{"tilt":{},"x":1,"y":2,"palm":3,"gap":4}})", "invalid"},
      {R"({"t":"measure","seq":3,"at":5,"aspect":1,"m":[1]})", "invalid"},
      {"not json", "invalid"},
      {"[1]", "invalid"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(read(body), want) << body;
  // Well-formed JSON, but the wrapper around the 1024 fill characters takes it over the limit.
  EXPECT_EQ(read(R"({"t":"ping","at":5,"pad":")" + std::string(1024, 'x') + "\"}"), "too_large");
  std::string exact = R"({"t":"ping","at":5,"pad":")";
  // The 2 leaves room for the closing quote and brace: 26 opening characters, 996 of fill and 2
  // closing make 1024, the largest size accepted. The unknown "pad" key is ignored.
  exact += std::string(1024 - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1024u);
  EXPECT_EQ(read(exact), R"({"at":5,"t":"ping"})");
}

TEST(Frames, GateTable) {
  const auto move = frame(R"({"t":"in","seq":6,"at":1000,"ev":{"kind":"pointer","phase":"move","x":0,"y":0,"source":"touch"}})");
  const auto up = frame(R"({"t":"in","seq":7,"at":1000,"ev":{"kind":"pointer","phase":"up","x":0,"y":0,"source":"touch"}})");
  const auto ping = frame(R"({"t":"ping","at":1000})");
  // A lost move is made good by the next one, but a lost up would leave the pointer pressed.
  EXPECT_TRUE(is::is_droppable(move));
  EXPECT_FALSE(is::is_droppable(up));
  EXPECT_FALSE(is::is_droppable(ping));

  // The lag is the screen's time minus the frame's: 1150 - 1000 = 150 ms, the last value still
  // taken for a move.
  auto g = is::frame_gate(move, 1150, 5);
  EXPECT_EQ(is::gate_name(g.gate), "take");
  EXPECT_EQ(g.lag_ms, 150);
  g = is::frame_gate(move, 1151, 5);
  EXPECT_EQ(is::gate_name(g.gate), "late");
  // A late frame still advances the sequence, here from 5 to 6, so that number cannot be taken
  // afterwards.
  EXPECT_EQ(g.last_seq, 6);
  // After a late-dropped 6, a 6 is old.
  EXPECT_EQ(is::gate_name(is::frame_gate(move, 1000, g.last_seq).gate), "old");
  // The lag is 0 here, so the sequence alone decides, and an equal number counts as old.
  EXPECT_EQ(is::gate_name(is::frame_gate(move, 1000, 6).gate), "old");
  // Ten seconds late and still taken, because an up is not droppable.
  g = is::frame_gate(up, 11000, 6);
  EXPECT_EQ(is::gate_name(g.gate), "take");
  EXPECT_EQ(g.lag_ms, 10000);
  // The frame is stamped 100 ms ahead of the screen's clock; the lag stops at 0 instead of going
  // negative. nullopt stands for no earlier sequence.
  EXPECT_EQ(is::frame_gate(up, 900, std::nullopt).lag_ms, 0);
  g = is::frame_gate(ping, 1000, 3);
  EXPECT_EQ(is::gate_name(g.gate), "ping");
  // A ping has no sequence number, so the last one is handed back unchanged.
  EXPECT_EQ(g.last_seq, 3);
}

TEST(Frames, PointerBudget) {
  is::PointerBuckets buckets;
  const auto p1 = frame(R"({"t":"in","seq":1,"at":5,"ev":{"kind":"swipe","dir":"up","source":"hand","pointer_id":1}})");
  const auto p0 = frame(R"({"t":"in","seq":1,"at":5,"ev":{"kind":"swipe","dir":"up","source":"hand"}})");
  const auto ping = frame(R"({"t":"ping","at":5})");
  // i / 20 spreads the calls over 1000, 1001 and 1002 ms, 20 in each. All 60 pass, and the few
  // milliseconds up to 1003 do not bring back a whole one.
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(buckets.allow(p1, 1000 + i / 20)) << i;
  EXPECT_FALSE(buckets.allow(p1, 1003));
  EXPECT_TRUE(buckets.allow(p0, 1003));  // another pointer has its own bucket
  // A ping belongs to no pointer, so the spent budget does not hold it back.
  EXPECT_TRUE(buckets.allow(ping, 1003));
  // One second after the refusal the full 60 are back, and again the next one is refused.
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(buckets.allow(p1, 2003)) << i;
  EXPECT_FALSE(buckets.allow(p1, 2003));
}

TEST(Frames, SenderThrottle) {
  is::ThrottleMap last;
  const auto move = frame(R"({"t":"in","seq":1,"at":5,"ev":{"kind":"pointer","phase":"move","x":0,"y":0,"source":"touch"}})");
  const auto move2 = frame(R"({"t":"in","seq":1,"at":5,"ev":{"kind":"pointer","phase":"move","x":0,"y":0,"source":"touch","pointer_id":2}})");
  const auto down = frame(R"({"t":"in","seq":1,"at":5,"ev":{"kind":"pointer","phase":"down","x":0,"y":0,"source":"touch"}})");
  const auto measure = frame(R"({"t":"measure","seq":3,"at":5,"aspect":1})");
  EXPECT_TRUE(is::pointer_throttle(last, move, 100));
  // Only 15 ms after the move at 100, so it is held back.
  EXPECT_FALSE(is::pointer_throttle(last, move, 115));
  // Another pointer id is timed on its own, so its first move passes at once.
  EXPECT_TRUE(is::pointer_throttle(last, move2, 115));
  EXPECT_TRUE(is::pointer_throttle(last, down, 115));
  EXPECT_TRUE(is::pointer_throttle(last, measure, 115));
  // 16 ms after the move at 100 is enough. It passes only because neither the refused move nor the
  // down at 115 restarted the interval.
  EXPECT_TRUE(is::pointer_throttle(last, move, 116));
}

TEST(Frames, ScreenMessages) {
  auto read_msg = [](std::string_view body) -> std::string {
    // ack_json writes session messages too, so one helper serves both kinds.
    auto r = is::parse_stream_message(body);
    if (auto* e = std::get_if<is::BodyError>(&r)) return std::string(is::body_error_code(*e));
    return is::ack_json(std::get<is::StreamMessage>(r));
  };
  // Halves round upwards, not away from zero: 12.5 gives 13 and -2.5 gives -2.
  EXPECT_EQ(read_msg(R"({"t":"ack","seq":4,"lag_ms":12.5})"), R"({"lag_ms":13,"seq":4,"t":"ack"})");
  EXPECT_EQ(read_msg(R"({"t":"ack","seq":4,"lag_ms":-2.5})"), R"({"lag_ms":-2,"seq":4,"t":"ack"})");
  // Held at the largest 64-bit integer, since converting a double beyond that range is undefined
  // in C++.
  EXPECT_EQ(read_msg(R"({"t":"ack","seq":4,"lag_ms":1e300})"), R"({"lag_ms":9223372036854775807,"seq":4,"t":"ack"})");
  EXPECT_EQ(read_msg(R"({"t":"ack","seq":4,"lag_ms":"12"})"), "invalid");
  // A negative lag is accepted above, a negative sequence number is not.
  EXPECT_EQ(read_msg(R"({"t":"ack","seq":-1,"lag_ms":1})"), "invalid");
  EXPECT_EQ(read_msg(R"({"t":"session","open":true})"), R"({"open":true,"t":"session"})");
  EXPECT_EQ(read_msg(R"({"t":"session","open":1})"), "invalid");
  EXPECT_EQ(read_msg(R"({"t":"hello"})"), "invalid");
  // Spaces alone are not JSON either, so too_large shows that the size is checked before parsing.
  EXPECT_EQ(read_msg(std::string(1025, ' ')), "too_large");
}

}  // namespace
}  // namespace frames_test
