// Area checks, the mapping of hands into an area, the readings address of a
// receiving screen and the order in which its receivers are tried.
#include <gtest/gtest.h>

#include "bx_player/audience/sensing/areas.hpp"

namespace bx_player::sensing {
namespace {

using core_wasm::Json;

Json corner(Json x, Json y) { return Json{{"x", std::move(x)}, {"y", std::move(y)}}; }
Json square() { return Json::array({corner(0.1, 0.1), corner(0.9, 0.1), corner(0.9, 0.9), corner(0.1, 0.9)}); }

std::string refusal(const std::variant<Json, AreaRefusal>& r) {
  auto* f = std::get_if<AreaRefusal>(&r);
  return f ? f->message : "";
}

TEST(CheckArea, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    Json corners;
    std::string want;
  };
  Json five = square();
  five.push_back(corner(0.5, 0.5));
  Json text_x = square();
  text_x[2]["x"] = "0.9";
  Json not_object = square();
  not_object[1] = Json::array({0.9, 0.1});
  Json too_far = square();
  too_far[3]["y"] = 1.01;
  Json first_wins = square();
  first_wins[1]["x"] = 1.5;  // outside, and a later corner has no place
  first_wins[2] = Json::object();
  Json line013 = Json::array({corner(0.1, 0.1), corner(0.5, 0.5), corner(0.2, 0.9), corner(0.9, 0.9)});
  Json line012 = Json::array({corner(0.1, 0.1), corner(0.5, 0.5), corner(0.9, 0.9), corner(0.1, 0.9)});
  Json rounded_away = Json::array({corner(0.1, 0.1), corner(0.10004, 0.1), corner(0.5, 0.5), corner(0.1, 0.10004)});
  const std::vector<Case> cases = {
      {"five corners", five, "An area has four corners."},
      {"not an array", Json::object(), "An area has four corners."},
      {"x as a text", text_x, "A corner has no place."},
      {"corner not an object", not_object, "A corner has no place."},
      {"1.01", too_far, "Every corner stays inside the picture."},
      {"the first failing corner decides", first_wins, "Every corner stays inside the picture."},
      {"corners 0, 1 and 3 on one line", line013, "The four corners make no area."},
      {"a tiny area", rounded_away, "The four corners make no area."},
      {"corners 0, 1 and 2 on one line", line012, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(check_area("sn", "st", c.corners)), c.want);
  }
}

TEST(CheckArea, ClampsRoundsAndBuildsTheRecord) {
  Json corners = Json::array({corner(-0.001, 0.12345), corner(1.001, 0), corner(1, 1), corner(0, 1)});
  auto r = check_area("sn-1", "st-1", corners);
  ASSERT_TRUE(std::holds_alternative<Json>(r));
  EXPECT_EQ(std::get<Json>(r).dump(),
            R"({"area":{"corners":[{"x":0.0,"y":0.1235},{"x":1.0,"y":0.0},{"x":1.0,"y":1.0},{"x":0.0,"y":1.0}]},)"
            R"("sensor_id":"sn-1","target":"st-1"})");
}

TEST(AreaMapping, UnitSquareParallelogramAndTrapezoid) {
  auto unit = corners_json(Json{{"corners", Json::array({corner(0, 0), corner(1, 0), corner(1, 1), corner(0, 1)})}});
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->p, (std::array<double, 8>{0, 0, 1, 0, 1, 1, 0, 1}));
  auto uv = area_point(*unit, 0.25, 0.75);
  ASSERT_TRUE(uv);
  EXPECT_DOUBLE_EQ(uv->first, 0.25);
  EXPECT_DOUBLE_EQ(uv->second, 0.75);
  // A parallelogram: the linear case, inside and outside.
  Quad para{{0.2, 0.2, 0.6, 0.3, 0.7, 0.7, 0.3, 0.6}};
  for (auto [u, v] : {std::pair{0.5, 0.5}, std::pair{-0.7, 1.8}, std::pair{2.0, -1.0}}) {
    const double x = 0.2 + u * 0.4 + v * 0.1, y = 0.2 + u * 0.1 + v * 0.4;
    auto got = area_point(para, x, y);
    ASSERT_TRUE(got);
    EXPECT_NEAR(got->first, u, 1e-9);
    EXPECT_NEAR(got->second, v, 1e-9);
  }
  // A trapezoid: the quadratic case gives back the bilinear point.
  Quad trap{{0.1, 0.1, 0.9, 0.2, 0.7, 0.8, 0.2, 0.9}};
  const double u = 0.3, v = 0.6;
  const auto& p = trap.p;
  const double x = p[0] + u * (p[2] - p[0]) + v * (p[6] - p[0]) + u * v * (p[0] - p[2] + p[4] - p[6]);
  const double y = p[1] + u * (p[3] - p[1]) + v * (p[7] - p[1]) + u * v * (p[1] - p[3] + p[5] - p[7]);
  auto got = area_point(trap, x, y);
  ASSERT_TRUE(got);
  EXPECT_NEAR(got->first, u, 1e-9);
  EXPECT_NEAR(got->second, v, 1e-9);
  // No area, no quad.
  EXPECT_FALSE(corners_json(nullptr));
  EXPECT_FALSE(corners_json(Json{{"corners", Json::array({corner(0, 0), corner(1, 0), corner(1, 1)})}}));
}

TEST(AreaMapping, HandsKeepTheirOtherMembersAndTheWristDecides) {
  Quad unit{{0, 0, 1, 0, 1, 1, 0, 1}};
  Json hand{{"handedness", "Left"},
            {"landmarks", Json::array({Json::array({0.1234567, 0.5, -0.02}), Json::array({2.0, 3.0, 0.1})})},
            {"score", 0.9}};
  auto mapped = landmarks_json(hand, unit);
  ASSERT_TRUE(mapped);
  EXPECT_EQ((*mapped)["handedness"], "Left");
  EXPECT_EQ((*mapped)["score"], 0.9);
  EXPECT_DOUBLE_EQ((*mapped)["landmarks"][0][0].get<double>(), 0.123457);
  EXPECT_EQ((*mapped)["landmarks"][0][2], -0.02);
  EXPECT_DOUBLE_EQ((*mapped)["landmarks"][1][0].get<double>(), 2.0);  // only the wrist must be near
  // The wrist at u 1.15 passes, at 1.16 it does not; the same for a bare array.
  struct Case {
    double wrist_x;
    bool passes;
  };
  for (const auto& c : {Case{1.15, true}, Case{1.16, false}, Case{-0.15, true}, Case{-0.16, false}}) {
    SCOPED_TRACE(c.wrist_x);
    Json bare = Json::array({Json::array({c.wrist_x, 0.5, 0})});
    EXPECT_EQ(landmarks_json(bare, unit).has_value(), c.passes);
  }
  EXPECT_FALSE(landmarks_json(Json::array({Json::array({"0.5", 0.5})}), unit));
  EXPECT_FALSE(landmarks_json(Json{{"landmarks", 5}}, unit));
  EXPECT_FALSE(landmarks_json(Json::array(), unit));
}

TEST(ReadingsUrl, OnlyPlainWebSocketAddresses) {
  EXPECT_EQ(readings_url("ws://192.168.1.20:47772/bx/v1/input"), "http://192.168.1.20:47772/bx/v1/sensors/readings");
  EXPECT_EQ(readings_url("ws://screen-4"), "http://screen-4/bx/v1/sensors/readings");
  EXPECT_FALSE(readings_url("wss://192.168.1.20:47772/bx/v1/input"));
  EXPECT_FALSE(readings_url("WS://screen-4"));
}

TEST(SortTargets, AnnouncedFirstWhileFreshThenByDeviceId) {
  using input_stream::Receiver;
  const std::vector<Receiver> receivers = {
      {"dev-z", "k1", "s1", "st", {"ws://10.0.0.9:47772/bx/v1/input"}},
      {"dev-a", "k2", "s2", "st", {"wss://secure", "http://10.0.0.3/", "ws://10.0.0.2:47772/bx/v1/input"}},
      {"dev-m", "", "s3", "st", {"ws://10.0.0.5/bx/v1/input"}},  // no key id: skipped
      {"dev-n", "k4", "s4", "st", {}},                           // no address: skipped
  };
  SeenPeers peers{{"dev-z", {"ws://192.168.0.9:47772/bx/v1/input", 1000}}};
  auto ids = [](const std::vector<ReceiverLink>& links) {
    std::vector<std::string> out;
    for (const auto& l : links) out.push_back(l.receiver.device_id + " " + l.url + (l.fresh ? " fresh" : ""));
    return out;
  };
  EXPECT_EQ(ids(sort_targets(receivers, peers, 1000 + 9999, std::nullopt)),
            (std::vector<std::string>{"dev-z ws://192.168.0.9:47772/bx/v1/input fresh",
                                      "dev-a ws://10.0.0.2:47772/bx/v1/input"}));
  EXPECT_EQ(ids(sort_targets(receivers, peers, 1000 + 10000, std::nullopt)),
            (std::vector<std::string>{"dev-a ws://10.0.0.2:47772/bx/v1/input",
                                      "dev-z ws://10.0.0.9:47772/bx/v1/input"}));
  // A hello stamped after now still counts; a preferred url goes first.
  EXPECT_EQ(ids(sort_targets(receivers, peers, 500, std::string("ws://10.0.0.2:47772/bx/v1/input"))),
            (std::vector<std::string>{"dev-a ws://10.0.0.2:47772/bx/v1/input",
                                      "dev-z ws://192.168.0.9:47772/bx/v1/input fresh"}));
  // An announced receiver without an address falls back to its configuration.
  SeenPeers no_address{{"dev-z", {std::nullopt, 1000}}};
  EXPECT_FALSE(sort_targets(receivers, no_address, 1000, std::nullopt)[1].fresh);
}

}  // namespace
}  // namespace bx_player::sensing
