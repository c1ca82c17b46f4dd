// The heartbeat report's base, its change key and the tidying of camera names.
#include "bx_player/link/heartbeat.hpp"

#include <gtest/gtest.h>

namespace bx_player::heartbeat {
namespace {

HeartbeatInput sample() {
  HeartbeatInput in;
  in.device_id = "dev-1";
  in.stage_id = "stage-9";
  in.caps.platform = "linux";
  in.caps.app_version = "0.4.18";
  in.caps.user_agent = "BrastellineDesktop/0.4.18";
  in.caps.screen_w = 1920;
  in.caps.screen_h = 1080;
  in.bundle_version = "r12";
  in.core_version = "0.1.0";
  in.state = "online";
  in.playing = Json{{"manifest_version", "m1"}, {"layer", "main"}, {"label", "Lobby"}};
  in.staged = Json{{"manifest_version", "m2"}, {"ready", false}};
  in.cache = Json{{"used_bytes", 10}, {"verdict", "ok"}, {"extra", 1}};
  in.clock_drift_ms = -42;
  in.uptime_s = 77;
  return in;
}

TEST(BuildReport, AlwaysPresentMembers) {
  Json r = build_report(sample());
  EXPECT_EQ(r["device_id"], "dev-1");
  EXPECT_EQ(r["cell"], nullptr);
  EXPECT_EQ(r["screen"], (Json{{"w", 1920}, {"h", 1080}}));
  EXPECT_TRUE(r["screen"]["w"].is_number_unsigned());
  EXPECT_EQ(r["clock_drift_ms"], -42);
  EXPECT_EQ(r["uptime_s"], 77);
  EXPECT_EQ(r["sync"], nullptr);
  EXPECT_EQ(core_wasm::to_compact(r["cache"]),
            R"({"assets":null,"free_bytes":null,"last_error":null,"total_bytes":null,"used_bytes":10,"verdict":"ok"})");
  EXPECT_EQ(r["errors"], Json::array());
  for (const char* absent :
       {"model", "os", "arch", "environment", "cameras", "reboot_required", "perf", "data", "render", "media"})
    EXPECT_FALSE(r.contains(absent)) << absent;
  EXPECT_EQ(r.size(), 17u);
}

TEST(BuildReport, OptionalMembersEdgeValues) {
  struct Case {
    const char* name;
    void (*change)(HeartbeatInput&);
    const char* member;
    Json want;
  };
  const Case cases[] = {
      {"cache not an object", [](HeartbeatInput& in) { in.cache = "broken"; }, "cache",
       Json{{"used_bytes", nullptr}, {"free_bytes", nullptr}, {"total_bytes", nullptr},
            {"assets", nullptr}, {"verdict", nullptr}, {"last_error", nullptr}}},
      {"negative uptime", [](HeartbeatInput& in) { in.uptime_s = -5; }, "uptime_s", 0},
      {"cell", [](HeartbeatInput& in) { in.cell = "eu-1"; }, "cell", "eu-1"},
      {"sync", [](HeartbeatInput& in) { in.sync = Json{{"role", "leader"}}; }, "sync", Json{{"role", "leader"}}},
      {"model", [](HeartbeatInput& in) { in.caps.model = "NUC"; }, "model", "NUC"},
      {"reboot", [](HeartbeatInput& in) { in.caps.reboot_required = false; }, "reboot_required", false},
      {"environment", [](HeartbeatInput& in) { in.environment = "dev"; }, "environment", "dev"},
      {"media null", [](HeartbeatInput& in) { in.media = Json(nullptr); }, "media", nullptr},
      {"cameras", [](HeartbeatInput& in) { in.cameras = std::vector<std::string>{" Cam ", "Cam", ""}; }, "cameras",
       Json::array({"Cam"})},
  };
  for (const auto& c : cases) {
    HeartbeatInput in = sample();
    c.change(in);
    Json r = build_report(in);
    ASSERT_TRUE(r.contains(c.member)) << c.name;
    EXPECT_TRUE(core_wasm::strict_equal(r[c.member], c.want)) << c.name << ": " << r[c.member].dump();
  }
}

TEST(BuildReport, KeepsTheTenNewestErrors) {
  HeartbeatInput in = sample();
  for (int i = 0; i < 12; ++i) in.errors.push_back(Json{{"code", "e" + std::to_string(i)}, {"at", i}});
  Json r = build_report(in);
  ASSERT_EQ(r["errors"].size(), 10u);
  EXPECT_EQ(r["errors"].front()["code"], "e2");
  EXPECT_EQ(r["errors"].back()["code"], "e11");
}

TEST(ClipAll, TrimCutDeduplicateAndLimit) {
  std::string hundred(95, 'x');
  hundred.insert(77, "   ");  // characters 78-80 are spaces: cut, then trimmed away
  auto out = clip_all({"  Front cam ", "Front cam", "", "   ", "Back", hundred});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "Front cam");
  EXPECT_EQ(out[1], "Back");
  EXPECT_EQ(out[2], std::string(77, 'x'));

  std::string wide;
  for (int i = 0; i < 90; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(clip_all({wide})[0].size(), 160u);  // 80 characters, never half of one

  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("cam" + std::to_string(i));
  auto twelve = clip_all(twenty);
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve.back(), "cam11");
}

TEST(ReportKey, ReadsOnlyTheChangeMembers) {
  Json base = build_report(sample());
  base["run"] = Json{{"step", 1}};
  base["errors"] = Json::array({Json{{"code", "offline"}, {"at", 1}}});
  const std::string key = report_key(base);
  EXPECT_EQ(key.rfind("[\"online\",", 0), 0u);
  EXPECT_NE(key.find("\"offline\"]"), std::string::npos);

  struct Case {
    const char* what;
    void (*change)(Json&);
    bool changes;
  };
  const Case cases[] = {
      {"uptime", [](Json& r) { r["uptime_s"] = 9999; }, false},
      {"drift", [](Json& r) { r["clock_drift_ms"] = 5; }, false},
      {"screen", [](Json& r) { r["screen"]["w"] = 1; }, false},
      {"state", [](Json& r) { r["state"] = "degraded"; }, true},
      {"inside run", [](Json& r) { r["run"]["step"] = 2; }, true},
      {"bluetooth", [](Json& r) { r["bluetooth"] = Json::array({1}); }, true},
      {"printers", [](Json& r) { r["printers"] = Json{{"p", "idle"}}; }, true},
      {"media channel", [](Json& r) { r["media"] = Json{{"channel", {{"state", "live"}}}}; }, true},
      {"media without channel", [](Json& r) { r["media"] = Json{{"x", 1}}; }, false},
      {"last error", [](Json& r) { r["errors"].push_back(Json{{"code", "dns"}}); }, true},
  };
  for (const auto& c : cases) {
    Json r = base;
    c.change(r);
    EXPECT_EQ(report_key(r) != key, c.changes) << c.what;
  }

  Json empty_errors = base;
  empty_errors["errors"] = Json::array();
  auto k = Json::parse(report_key(empty_errors));
  ASSERT_EQ(k.size(), 26u);
  EXPECT_EQ(k.back(), nullptr);
  EXPECT_EQ(k[21], (Json{{"step", 1}}));

  Json all_null = Json::array();
  for (int i = 0; i < 26; ++i) all_null.push_back(nullptr);
  EXPECT_EQ(report_key(Json("not an object")), core_wasm::to_compact(all_null));
}

}  // namespace
}  // namespace bx_player::heartbeat
