// The status snapshot: its gate, its objects and their null and omitted rules.
#include "bx_player/link/status.hpp"

#include <gtest/gtest.h>

namespace bx_player::status {
namespace {

// The smallest sources that open the gate: a good link and a stage document with an id. Nothing is
// playing or staged, so a test sets just the fields it is about.
StatusSources base() {
  StatusSources s;
  s.link_state = "online";
  s.device_id = "dev-1";
  s.stage_doc = Json{{"stage_id", "st-doc"}};
  s.host_info.platform = "linux";
  s.host_info.app_version = "0.4.18";
  s.host_info.user_agent = "BrastellineDesktop/0.4.18";
  s.host_info.arch = "x86_64";
  s.degraded = Json{{"mode", "online"}};
  return s;
}

TEST(HealthReport, Gate) {
  struct Case {
    const char* name;
    std::function<void(StatusSources&)> change;
    // Without a value no report is expected. An empty text is different: a report is expected, and
    // its stage_id is empty.
    std::optional<std::string> stage_id;
  };
  // The manifest's stage id comes before the document's, but an empty one counts as missing there:
  // "" in the manifest gives "st-doc". An empty id in the document itself is taken as it is. A bad
  // link closes the gate whatever the ids are.
  const std::vector<Case> cases = {
      {"stage document", [](StatusSources&) {}, "st-doc"},
      {"bad link", [](StatusSources& s) { s.link_state = "bad_link"; }, std::nullopt},
      {"no stage document", [](StatusSources& s) { s.stage_doc.reset(); }, std::nullopt},
      {"document not an object", [](StatusSources& s) { s.stage_doc = Json::array(); }, std::nullopt},
      {"stage_id not a text", [](StatusSources& s) { s.stage_doc = Json{{"stage_id", 4}}; }, std::nullopt},
      {"empty stage_id in the document", [](StatusSources& s) { s.stage_doc = Json{{"stage_id", ""}}; }, ""},
      {"manifest stage id first",
       [](StatusSources& s) { s.playing_manifest = Json{{"stage", {{"_id", "st-m"}}}}; }, "st-m"},
      {"empty manifest stage id falls back to the document",
       [](StatusSources& s) { s.playing_manifest = Json{{"stage", {{"_id", ""}}}}; }, "st-doc"},
      {"bad link beats a manifest",
       [](StatusSources& s) {
         s.playing_manifest = Json{{"stage", {{"_id", "st-m"}}}};
         s.link_state = "bad_link";
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    StatusSources s = base();
    c.change(s);
    auto r = health_report(s);
    // Once this holds, the report and the expected id are either both there or both missing, so
    // the line below can dereference the id when r has a value.
    ASSERT_EQ(r.has_value(), c.stage_id.has_value()) << c.name;
    if (r) EXPECT_EQ((*r)["stage_id"], *c.stage_id) << c.name;
  }
}

TEST(HealthReport, KeysInByteOrder) {
  StatusSources s = base();
  s.bundle_flag = true;
  s.booth_camera = Json{{"ok", true}};
  // The zones key needs both this count and the arrangement name; with the count alone it is left
  // out, as OmittedKeys checks.
  s.zones_ok = 2;
  s.zone_arrangement = "duo";
  s.health = Json{{"fan", "ok"}};
  Json r = *health_report(s);
  // The top level alone: every value replaced by 0, so that nested keys do not count.
  Json top = Json::object();
  for (auto it = r.begin(); it != r.end(); ++it) top[it.key()] = 0;
  std::string text = core_wasm::to_compact(top);
  // Nested objects keep byte order too.
  EXPECT_TRUE(core_wasm::to_compact(r["perf"]).starts_with(R"({"frame_host":"inline","frames":0,"heap_limit_bytes")"));
  // The quotes and the colon are part of the search, so "zones" does not match inside "zones_ok".
  auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\":"); };
  EXPECT_LT(at("booth_camera"), at("booth_ok"));
  // The underscore is 0x5F and the letter d is 0x64, so stage_id comes before staged in byte
  // order.
  EXPECT_LT(at("stage_id"), at("staged"));
  EXPECT_LT(at("staged"), at("state"));
  EXPECT_LT(at("zones"), at("zones_ok"));
  EXPECT_LT(at("actions"), at("app_version"));
  // A key that is not found gives npos, the largest position, which would satisfy the less-than
  // above. Its presence is therefore checked by itself.
  EXPECT_NE(at("zones_ok"), std::string::npos);
}

// The label comes from the selection unless the programme is the idle card or blank, which bring
// their own. The layer comes from the selection in either case.
TEST(HealthReport, PlayingObject) {
  struct Case {
    const char* name;
    std::function<void(StatusSources&)> change;
    Json playing;
  };
  const Json selection = {{"playback", {{"label", "Lobby"}, {"layer", "main"}}}};
  const std::vector<Case> cases = {
      {"no manifest, no selection", [](StatusSources&) {},
       Json{{"label", ""}, {"layer", "fallback"}, {"manifest_version", nullptr}, {"since", nullptr}}},
      {"playing since",
       [&](StatusSources& s) {
         s.selection = selection;
         s.playing_manifest = Json{{"manifest_version", "m1"}};
         s.programme = ProgrammeState::playing;
         // The start time is reported because the programme is playing. The idle card case below
         // sets the same 1700 and still expects null.
         s.playing_since = 1700;
       },
       Json{{"label", "Lobby"}, {"layer", "main"}, {"manifest_version", "m1"}, {"since", 1700}}},
      {"idle card beats the selection label",
       [&](StatusSources& s) {
         s.selection = selection;
         s.programme = ProgrammeState::idle_card;
         s.playing_since = 1700;
       },
       Json{{"label", "Idle card"}, {"layer", "main"}, {"manifest_version", nullptr}, {"since", nullptr}}},
      {"blank, empty layer, manifest without a version",
       [](StatusSources& s) {
         // A layer that is present but empty stays empty; "fallback" is for the case with no
         // selection at all.
         s.selection = Json{{"playback", {{"layer", ""}}}};
         s.programme = ProgrammeState::blank;
         // A version that is not a text becomes an empty text, while having no manifest gives
         // null.
         s.playing_manifest = Json{{"manifest_version", 3}};
       },
       Json{{"label", "Blank"}, {"layer", ""}, {"manifest_version", ""}, {"since", nullptr}}},
  };
  for (const auto& c : cases) {
    StatusSources s = base();
    c.change(s);
    EXPECT_EQ((*health_report(s))["playing"], c.playing) << c.name;
  }
}

// With nothing staged the staged key stays in the report as null, and data counts as ready.
TEST(HealthReport, NoStagedManifest) {
  StatusSources s = base();
  Json r = *health_report(s);
  EXPECT_EQ(r["staged"], nullptr);
  EXPECT_EQ(r["data"], (Json{{"fetched_at", nullptr}, {"images", nullptr}, {"playing", nullptr}, {"ready", true},
                             {"staged", nullptr}, {"staged_at", nullptr}}));
  s.offline_no_data = true;
  // Asks with contains because operator[] on a mutable JSON object would insert the missing key as
  // null.
  EXPECT_FALSE(health_report(s)->contains("data"));
}

// Data is the same when both versions are missing or both are equal byte for byte, so "d1" and
// "D1" differ. No playing manifest is treated like playing data without a version.
TEST(HealthReport, SameDataTable) {
  struct Case {
    const char* name;
    std::optional<Json> playing_manifest, playing_data, staged_data;
    bool same;
  };
  const Json m = Json{{"manifest_version", "m"}};
  const std::vector<Case> cases = {
      {"both without a version", m, Json::object(), Json::object(), true},
      {"one with, one without", m, Json::object(), Json{{"data_version", "d1"}}, false},
      {"equal versions", m, Json{{"data_version", "d1"}}, Json{{"data_version", "d1"}}, true},
      {"versions differ in case", m, Json{{"data_version", "d1"}}, Json{{"data_version", "D1"}}, false},
      {"no playing manifest, staged without", std::nullopt, std::nullopt, Json::object(), true},
      {"no playing manifest, staged with", std::nullopt, std::nullopt, Json{{"data_version", "d"}}, false},
  };
  for (const auto& c : cases) {
    StatusSources s = base();
    s.playing_manifest = c.playing_manifest;
    s.playing_data = c.playing_data;
    // The staged manifest's version differs from the playing one in all cases, so the result rests
    // on the data versions alone.
    s.staged_manifest = Json{{"manifest_version", "m2"}};
    s.staged_data = c.staged_data;
    EXPECT_EQ(same_data(s), c.same) << c.name;
  }
}

TEST(HealthReport, StagedDataDiffers) {
  StatusSources s = base();
  s.playing_manifest = Json{{"manifest_version", "m1"}};
  s.playing_data = Json{{"data_version", "d1"}, {"fetched_at", 123}};
  // The extra braces make assets an array holding one object; with one pair fewer it would be a
  // plain object.
  s.staged_manifest = Json{{"manifest_version", "m2"}, {"assets", {{{"key", "a"}}}}};
  s.staged_data = Json{{"data_version", "d2"}, {"assets", {{{"key", "b"}}, {{"key", "c"}}}}};
  s.staged_at = 555;
  // The ready entry is the staged manifest version and the staged data version joined by a plus
  // sign.
  s.ready_versions = {"m2+d2"};
  std::vector<std::string> asked;
  // Records the keys in the order they are asked for. The expected list shows the manifest's
  // assets first, then the data's, in one sequence without repeats. The number returned here
  // reappears as missing_bytes.
  s.cache_missing = [&](const std::vector<AssetRef>& assets) {
    for (const auto& a : assets) asked.push_back(a.key);
    return std::uint64_t{4096};
  };
  // Of the staged data's two images, b and c, the cache holds just c, so images reads 1 ready of
  // 2. The manifest's own asset a is not counted there.
  s.cache_holds = [](const std::string& key) { return key == "c"; };
  Json r = *health_report(s);
  EXPECT_EQ(r["staged"], (Json{{"manifest_version", "m2"}, {"missing_bytes", 4096}, {"ready", true}}));
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r["data"], (Json{{"fetched_at", 123}, {"images", {{"ready", 1}, {"total", 2}}}, {"playing", "d1"},
                             {"ready", true}, {"staged", "d2"}, {"staged_at", 555}}));
  // Without the entry the data is no longer ready, though the cache answers as before.
  s.ready_versions.clear();
  EXPECT_EQ((*health_report(s))["data"]["ready"], false);
}

TEST(HealthReport, WindowsAndNames) {
  StatusSources s = base();
  // Eleven errors numbered 0 to 10 go in and the last ten stay, so the first one reported is
  // number 1.
  for (int i = 0; i < 11; ++i) s.errors.push_back(Json{{"at", i}, {"code", "e"}, {"message", "m"}});
  // Names are trimmed, and blank or repeated ones dropped: 16 entries lose the second cam0, the
  // blank one and the second cam1, which leaves 13. The list is cut at 12, so cam12 falls off and
  // index 11 is cam11.
  s.cameras = {"cam0", " cam1 ", "cam0", "  ", "cam2", "cam1", "cam3", "cam4", "cam5", "cam6",
               "cam7", "cam8", "cam9", "cam10", "cam11", "cam12"};
  Json r = *health_report(s);
  ASSERT_EQ(r["errors"].size(), 10u);
  EXPECT_EQ(r["errors"][0]["at"], 1);
  ASSERT_EQ(r["cameras"].size(), 12u);
  EXPECT_EQ(r["cameras"][1], "cam1");
  EXPECT_EQ(r["cameras"][11], "cam11");
}

TEST(HealthReport, IntegersAndState) {
  StatusSources s = base();
  s.now_ms = 1000;
  // The start lies after now, a difference of minus 4000 ms, and the uptime stops at 0 instead of
  // going negative.
  s.started_at_ms = 5000;
  // Just whole numbers that fit a signed 64-bit integer pass: 100 stays, while the fraction, the
  // text and the largest unsigned 64-bit value become null.
  s.perf_report = Json{{"heap", 1.5}, {"heap_limit", 100}, {"long_tasks", "3"}, {"longest_task_ms", 18446744073709551615u}};
  s.reload_record = "{\"at\":1,\"reason\":\"daily\"}";
  // A mode that is not a text is reported as the state "expired".
  s.degraded = Json{{"mode", 3}};
  Json r = *health_report(s);
  EXPECT_EQ(r["uptime_s"], 0);
  EXPECT_EQ(r["state"], "expired");
  EXPECT_EQ(r["perf"]["heap_used_bytes"], nullptr);
  EXPECT_EQ(r["perf"]["heap_limit_bytes"], 100);
  EXPECT_EQ(r["perf"]["long_tasks_5m"], nullptr);
  EXPECT_EQ(r["perf"]["longest_task_ms"], nullptr);
  EXPECT_EQ(r["perf"]["last_reload"], (Json{{"at", 1}, {"reason", "daily"}}));
  s.reload_record = "not json";
  // The uptime is now 1000 + 1999 = 2999 ms, cut down to 2 whole seconds, not rounded to 3.
  s.started_at_ms = -1999;
  r = *health_report(s);
  EXPECT_EQ(r["perf"]["last_reload"], nullptr);
  EXPECT_EQ(r["uptime_s"], 2);
}

TEST(HealthReport, OmittedKeys) {
  StatusSources s = base();
  // A refusal leaves interaction_active out even though the state is interactive. Once it is reset
  // below, the key is back, and false for "attract".
  s.interaction_refusal = "off";
  s.interaction_state = "interactive";
  s.zones_ok = 2;  // no arrangement name: no zones
  Json r = *health_report(s);
  for (const char* key : {"interaction_active", "booth_ok", "booth_camera", "zones", "settings", "rotation",
                          "health", "firmware", "bluetooth", "cast_media", "camera", "environment"})
    EXPECT_FALSE(r.contains(key)) << key;
  EXPECT_EQ(r["zones_ok"], 2);
  // These two keys stay in the report when there is nothing to list, unlike the ones above.
  EXPECT_EQ(r["actions"], Json::array());
  EXPECT_EQ(r["lan"], (Json{{"addresses", Json::array()}, {"sensor_port", nullptr}}));
  s.interaction_refusal.reset();
  s.interaction_state = "attract";
  EXPECT_EQ((*health_report(s))["interaction_active"], false);
}

TEST(HealthReport, RemoteInputObject) {
  // The two clocks lie far further apart than the 15 s limit, so a frame measured against the
  // wrong one would change the result. Local frames are aged by now, cloud frames by server_now.
  const std::int64_t now = 1'000'000, server_now = 2'000'000;
  struct Case {
    const char* name;
    std::function<void(RemoteInputStatus&)> change;
    const char* status;
    const char* transport;
    Json lag;
  };
  const std::vector<Case> cases = {
      {"no frame yet", [](RemoteInputStatus&) {}, "lost", "lan", nullptr},
      {"a local stream entry", [](RemoteInputStatus& r) { r.local_stream_lag = 12; }, "on", "lan", 12},
      {"a local frame 14999 ms old",
       [&](RemoteInputStatus& r) {
         r.latest_frame_at = now - 14999;
         r.latest_frame_lag = 30;
       },
       "on", "lan", 30},
      {"a local frame exactly 15000 ms old",
       [&](RemoteInputStatus& r) {
         // A local frame must be younger than 15000 ms, so this one is too old. With no live path
         // the lag is null and the transport is the latest path, or "lan" if there is none.
         r.latest_frame_at = now - 15000;
         r.latest_frame_lag = 30;
         r.latest_path = "cloud";
       },
       "lost", "cloud", nullptr},
      {"a cloud frame exactly 15000 ms old",
       [&](RemoteInputStatus& r) {
         r.latest_frame_at = now - 15000;
         // The cloud limit includes its edge: exactly 15000 ms is still on, and 15001 ms is lost.
         // The local frame of the same age no longer counts, so the cloud path and its lag are
         // reported.
         r.cloud_frame_at = server_now - 15000;
         r.cloud_lag = 80;
       },
       "on", "cloud", 80},
      {"a cloud frame without a lag", [&](RemoteInputStatus& r) { r.cloud_frame_at = server_now; }, "on", "cloud",
       nullptr},
      {"a cloud frame 15001 ms old",
       [&](RemoteInputStatus& r) {
         r.cloud_frame_at = server_now - 15001;
         r.cloud_lag = 80;
       },
       "lost", "lan", nullptr},
      {"both ways: the local path wins",
       [&](RemoteInputStatus& r) {
         r.local_stream_lag = 5;
         r.cloud_frame_at = server_now;
         r.cloud_lag = 80;
       },
       "on", "lan", 5},
  };
  for (const auto& c : cases) {
    RemoteInputStatus remote;
    remote.sensor_id = "cam-1";
    c.change(remote);
    Json o = remote_object(remote, Json{{"zone", "a"}}, now, server_now);
    // Only the lag, the status and the transport vary between the cases; the near value is passed
    // through unchanged.
    EXPECT_EQ(o, (Json{{"detail", nullptr}, {"fps", nullptr}, {"lag_ms", c.lag}, {"near", {{"zone", "a"}}},
                       {"sensor_id", "cam-1"}, {"source", "remote"}, {"status", c.status},
                       {"transport", c.transport}}))
        << c.name;
  }
}

TEST(HealthReport, CameraWithNearAndRemote) {
  StatusSources s = base();
  s.remote_input = RemoteInputStatus{};
  s.remote_input->sensor_id = "cam-1";
  // No local camera status: the camera is the remote object.
  Json r = *health_report(s);
  EXPECT_EQ(r["camera"]["source"], "remote");
  // No near value has been set yet, so the key is present and null.
  EXPECT_EQ(r["camera"]["near"], nullptr);
  // A camera status gets "near" set and the remote object under "remote".
  s.camera_status = Json{{"state", "on"}, {"near", "stale"}};
  s.near = Json{{"count", 2}};
  r = *health_report(s);
  EXPECT_EQ(r["camera"]["state"], "on");
  EXPECT_EQ(r["camera"]["near"], (Json{{"count", 2}}));
  EXPECT_EQ(r["camera"]["remote"]["near"], (Json{{"count", 2}}));
  EXPECT_EQ(r["camera"]["remote"]["status"], "lost");
  // Neither: no camera key.
  s.camera_status.reset();
  s.remote_input.reset();
  EXPECT_FALSE(health_report(s)->contains("camera"));
}

// The printers key needs both a print station and a printers value; sensing needs just its value
// and is passed on as it is.
TEST(HealthReport, PrintersAndSensing) {
  StatusSources s = base();
  s.printers = Json{{"queue", 0}};
  s.sensing = Json{{"key", "k1"}};
  Json r = *health_report(s);
  EXPECT_FALSE(r.contains("printers"));  // no print station
  EXPECT_EQ(r["sensing"], (Json{{"key", "k1"}}));
  s.print_station = true;
  EXPECT_EQ((*health_report(s))["printers"], (Json{{"queue", 0}}));
  s.printers.reset();
  s.sensing.reset();
  r = *health_report(s);
  EXPECT_FALSE(r.contains("printers"));
  EXPECT_FALSE(r.contains("sensing"));
}

TEST(HealthReport, RunOrderReport) {
  StatusSources s = base();
  // Without a non-empty run_order array there is no run.
  for (Json order : {Json(nullptr), Json::array(), Json::object()}) {
    // Null, an empty array and an object in place of an array all count as no run order, for the
    // input and for the report.
    s.playing_manifest = Json{{"run_order", order}};
    EXPECT_FALSE(run_report_input(s)) << order.dump();
    EXPECT_FALSE(health_report(s)->contains("run")) << order.dump();
  }
  // Assets come from the manifest first and then from the playing data, so the expected ids run a,
  // b, c.
  s.playing_manifest = Json{{"run_order", {{{"order", {{"id", "o1"}}}}, {{"order", {{"id", "o2"}}}}}},
                            {"assets", {{{"key", "ka"}, {"asset_id", "a"}}, {{"key", "kb"}, {"asset_id", "b"}}}}};
  s.playing_data = Json{{"assets", {{{"key", "kc"}, {"asset_id", "c"}}}}};
  s.run_saved = Json{{"order_id", "o1"}};
  // The cache is asked by key but the input lists asset ids: ka is held, so a is local; kc failed,
  // so c is failed; b is in neither list.
  s.cache_holds = [](const std::string& key) { return key == "ka"; };
  s.cache_failed = [](const std::string& key) { return key == "kc"; };
  Json input = *run_report_input(s);
  // The run is the entry of o1 alone, the order that is first in the list and also named by the
  // saved record.
  EXPECT_EQ(input, (Json{{"assets", {{{"asset_id", "a"}}, {{"asset_id", "b"}}, {{"asset_id", "c"}}}},
                         {"failed", {"c"}},
                         {"local", {"a"}},
                         {"run", {{"order", {{"id", "o1"}}}}},
                         {"saved", {{"order_id", "o1"}}}}));
  Json r = *health_report(s);
  ASSERT_TRUE(r.contains("run"));
  EXPECT_EQ(r["run"]["id"], "o1");
  // The asset list of the playback part wins over the documents' arrays.
  s.playing_assets = std::vector<AssetRef>{{"kz", "z", std::nullopt, false}};
  EXPECT_EQ((*run_report_input(s))["assets"], (Json{{{"asset_id", "z"}}}));
}

}  // namespace
}  // namespace bx_player::status
