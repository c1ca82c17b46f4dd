/*
 * Gathers what the player's parts hold into one report. health_report fills a HeartbeatInput from
 * StatusSources, has heartbeat::build_report make the base object, then adds the keys that object
 * doesn't have, such as "lan", "camera" and "run". Since the change key reads several of these, it
 * has to be taken from the finished snapshot. Documents are read defensively: a missing member or
 * a wrong type gives null or a default, not an error. Times and cache lookups come in with the
 * sources, which are only read.
 */
#include "bx_player/link/status.hpp"

#include <algorithm>

#include "bx_player/base/helpers.hpp"
#include "bx_player/link/heartbeat.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/lib.hpp"

namespace bx_player::status {

namespace {

// An empty text counts as present here; callers that treat "" as missing test for it themselves.
std::optional<std::string> text_at(const std::optional<Json>& doc, const char* name) {
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find(name);
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole number that fits a signed 64-bit value; null otherwise.
Json read_integer(const Json& v, const char* name) {
  return core_wasm::optional_json(core_wasm::integer_number(core_wasm::member(v, name)));
}

// The "assets" arrays of a manifest and its data, as the cache reads an asset.
std::vector<AssetRef> document_assets(const std::optional<Json>& manifest, const std::optional<Json>& data) {
  std::vector<AssetRef> assets;
  // Manifest first, then data. Repeats are kept, so an asset listed in both documents appears
  // twice.
  for (const auto* doc : {&manifest, &data}) {
    if (!*doc || !(*doc)->is_object()) continue;
    auto it = (*doc)->find("assets");
    if (it == (*doc)->end() || !it->is_array()) continue;
    for (const auto& a : *it) {
      if (!a.is_object()) continue;
      auto key = a.find("key");
      // The key is what the cache lookups take, so an entry without one is skipped. The other
      // members are optional and keep their defaults.
      if (key == a.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) continue;
      AssetRef ref;
      ref.key = key->get<std::string>();
      if (auto id = a.find("asset_id"); id != a.end() && id->is_string()) ref.asset_id = id->get<std::string>();
      // A negative or fractional size leaves bytes empty, which differs from a size of 0.
      if (auto bytes = a.find("bytes"); bytes != a.end() && bytes->is_number_unsigned())
        ref.bytes = bytes->get<std::uint64_t>();
      if (auto pre = a.find("prefetch"); pre != a.end() && pre->is_boolean()) ref.prefetch = pre->get<bool>();
      assets.push_back(std::move(ref));
    }
  }
  return assets;
}

// The playing manifest wins. The stage document answers when there is no manifest yet or when its
// stage has no usable "_id".
std::optional<std::string> stage_id(const StatusSources& s) {
  if (s.playing_manifest && s.playing_manifest->is_object()) {
    auto stage = s.playing_manifest->find("stage");
    if (stage != s.playing_manifest->end() && stage->is_object()) {
      auto id = stage->find("_id");
      if (id != stage->end() && id->is_string() && !id->get_ref<const std::string&>().empty())
        return id->get<std::string>();
    }
  }
  return text_at(s.stage_doc, "stage_id");
}

// Gives null instead of a default, as the callers fill in different ones: "" for the label,
// "fallback" for the layer.
Json playback_text(const Json& selection, const char* name) {
  if (!selection.is_object()) return nullptr;
  auto pb = selection.find("playback");
  if (pb == selection.end() || !pb->is_object()) return nullptr;
  auto it = pb->find(name);
  return it != pb->end() && it->is_string() ? *it : Json(nullptr);
}

bool staged_ready(const StatusSources& s) {
  if (!s.staged_manifest || s.ready_versions.empty()) return false;
  // Only works while ready_versions is filled with keys of the version_key form. Without staged
  // data the key is the manifest's version alone.
  return s.ready_versions.contains(version_key(*s.staged_manifest, s.staged_data.value_or(nullptr)));
}

}  // namespace

// Manifest "m7" with data "d3" gives "m7+d3", and "m7" alone without data. A manifest without a
// version gives "+d3", so the two parts can't be confused.
std::string version_key(const Json& manifest, const Json& data) {
  std::string key;
  if (manifest.is_object() && manifest.contains("manifest_version") && manifest["manifest_version"].is_string())
    key = manifest["manifest_version"].get<std::string>();
  if (data.is_object() && data.contains("data_version") && data["data_version"].is_string() &&
      !data["data_version"].get_ref<const std::string&>().empty())
    key += "+" + data["data_version"].get<std::string>();
  return key;
}

// Without a staged manifest nothing is waiting, so the answer is true whatever staged_data holds.
// Without a playing manifest it is true only if the staged data has no version. Otherwise the
// optionals are compared: "d3" against "d2" differs, as does "d3" against none, while two missing
// versions are equal.
bool same_data(const StatusSources& s) {
  if (!s.staged_manifest) return true;
  auto staged = text_at(s.staged_data, "data_version");
  if (!s.playing_manifest) return !staged;
  return staged == text_at(s.playing_data, "data_version");
}

// The two gates come first, so no cache lookup or core call is made for a snapshot that can't be
// given.
std::optional<Json> health_report(const StatusSources& s) {
  if (s.link_state == "bad_link") return std::nullopt;
  auto stage = stage_id(s);
  if (!stage) return std::nullopt;

  heartbeat::HeartbeatInput in;
  in.device_id = s.device_id;
  in.stage_id = *stage;
  in.cell = s.cell;
  in.caps = s.host_info;

  // playing
  Json playing = Json::object();
  // The idle card and the blank screen override the label of the selection, which may still be
  // that of an earlier show. The layer below is read from the selection in every state.
  if (s.programme == ProgrammeState::idle_card)
    playing["label"] = "Idle card";
  else if (s.programme == ProgrammeState::blank)
    playing["label"] = "Blank";
  else {
    Json label = playback_text(s.selection, "label");
    playing["label"] = label.is_string() ? label : Json("");
  }
  Json layer = playback_text(s.selection, "layer");
  playing["layer"] = layer.is_string() ? layer : Json("fallback");
  // Null means that no manifest is playing; "" means that one is playing but carries no version.
  playing["manifest_version"] =
      s.playing_manifest ? Json(text_at(s.playing_manifest, "manifest_version").value_or("")) : Json(nullptr);
  playing["since"] = s.programme == ProgrammeState::playing && s.playing_since ? Json(*s.playing_since) : Json(nullptr);
  in.playing = std::move(playing);

  // staged
  const bool ready = staged_ready(s);
  if (s.staged_manifest) {
    // A list given by the caller is used even when empty; only an absent one has the documents
    // read. Without a cache callback the count is 0, so "missing_bytes" of 0 doesn't by itself
    // mean ready: "ready" comes from ready_versions.
    std::uint64_t missing =
        s.cache_missing
            ? s.cache_missing(s.staged_assets ? *s.staged_assets : document_assets(s.staged_manifest, s.staged_data))
            : 0;
    in.staged = Json{{"manifest_version", text_at(s.staged_manifest, "manifest_version").value_or("")},
                     {"missing_bytes", missing},
                     {"ready", ready}};
  }
  in.cache = s.cache_status;

  // data
  const bool same = same_data(s);
  const bool playing_held = s.playing_manifest && s.playing_data;
  // The "data" key is left out only when the last offline refresh found no data and no manifest is
  // playing together with its data.
  if (playing_held || !s.offline_no_data) {
    Json data = Json::object();
    data["fetched_at"] = playing_held ? read_integer(*s.playing_data, "fetched_at") : Json(nullptr);
    data["images"] = nullptr;
    // "images" stays null unless differing data with a non-empty asset list is staged. With four
    // assets of which the cache holds three it becomes ready 3, total 4. An entry without a text
    // key counts in the total but never as held.
    if (!same && s.staged_data && s.staged_data->is_object() && s.staged_data->contains("assets") &&
        (*s.staged_data)["assets"].is_array() && !(*s.staged_data)["assets"].empty()) {
      const Json& assets = (*s.staged_data)["assets"];
      std::uint64_t held = 0;
      for (const auto& a : assets)
        if (a.is_object() && a.contains("key") && a["key"].is_string() && s.cache_holds &&
            s.cache_holds(a["key"].get<std::string>()))
          ++held;
      data["images"] = Json{{"ready", held}, {"total", assets.size()}};
    }
    auto playing_version = playing_held ? text_at(s.playing_data, "data_version") : std::nullopt;
    data["playing"] = playing_version ? Json(*playing_version) : Json(nullptr);
    // When the staged data counts as the playing data there is nothing to wait for, so this is
    // true and the two staged fields below are null.
    data["ready"] = same ? true : ready;
    auto staged_version = same ? std::nullopt : text_at(s.staged_data, "data_version");
    data["staged"] = staged_version ? Json(*staged_version) : Json(nullptr);
    data["staged_at"] = !same && s.staged_at ? Json(*s.staged_at) : Json(nullptr);
    in.data = std::move(data);
  }

  // Always set, if only to an empty object, so "render" and "media" are never missing from the
  // report.
  in.render = s.render.is_object() ? s.render : Json::object();
  in.media = s.media.is_object() ? s.media : Json::object();

  // perf
  Json perf = Json::object();
  perf["frame_host"] = "inline";
  perf["frames"] = 0;
  perf["heap_limit_bytes"] = read_integer(s.perf_report, "heap_limit");
  perf["heap_used_bytes"] = read_integer(s.perf_report, "heap");
  perf["long_tasks_5m"] = read_integer(s.perf_report, "long_tasks");
  perf["longest_task_ms"] = read_integer(s.perf_report, "longest_task_ms");
  perf["memory_pressure"] = nullptr;
  Json last_reload = nullptr;
  // A record that doesn't parse is reported as null, like one that doesn't exist; it doesn't stop
  // the snapshot.
  if (s.reload_record) {
    auto parsed = core_wasm::parse_json(*s.reload_record);
    if (parsed) last_reload = std::move(*parsed);
  }
  perf["last_reload"] = std::move(last_reload);
  in.perf = std::move(perf);

  in.bundle_version = s.bundle_version.value_or("");
  in.core_version = "0.1.0";
  // Without a readable mode the state is reported as "expired".
  in.state = s.degraded.is_object() && s.degraded.contains("mode") && s.degraded["mode"].is_string()
                 ? s.degraded["mode"].get<std::string>()
                 : "expired";
  in.sync = s.sync;
  in.clock_drift_ms = s.clock_drift_ms;
  // Whole seconds, rounded down: 125500 minus 60000 gives 65. Both are wall-clock times, so a
  // clock set back could make the difference negative; it is then held at 0.
  in.uptime_s = std::max<std::int64_t>((s.now_ms - s.started_at_ms) / 1000, 0);
  in.environment = s.environment;
  in.cameras = s.cameras;
  if (s.errors.is_array())
    for (const auto& e : s.errors) in.errors.push_back(e);

  Json r = heartbeat::build_report(in);
  // arch is always written: an unknown one gives an empty text
  if (!r.contains("arch")) r["arch"] = "";
  if (s.settings_view) r["settings"] = *s.settings_view;
  // The rotation goes out only together with the settings.
  if (s.settings_view && s.rotation) r["rotation"] = *s.rotation;
  Json actions = Json::array();
  if (s.actions.is_array()) {
    // The last ten, as with the errors: of 12 actions the first two are skipped.
    std::size_t skip = s.actions.size() > 10 ? s.actions.size() - 10 : 0;
    for (std::size_t i = skip; i < s.actions.size(); ++i) actions.push_back(s.actions[i]);
  }
  r["actions"] = std::move(actions);
  if (s.health) r["health"] = *s.health;
  if (s.firmware) r["firmware"] = *s.firmware;
  if (s.bluetooth) r["bluetooth"] = *s.bluetooth;
  r["lan"] = Json{{"addresses", s.lan_addresses},
                  {"sensor_port", s.sensor_port ? Json(*s.sensor_port) : Json(nullptr)}};
  if (s.cast_media) r["cast_media"] = *s.cast_media;
  if (s.print_station && s.printers) r["printers"] = *s.printers;
  if (s.camera_status) {
    // Copied, because "near" is written into it. A status that is no object goes out unchanged.
    Json camera = *s.camera_status;
    if (camera.is_object()) camera["near"] = s.near.value_or(nullptr);
    r["camera"] = std::move(camera);
  }
  if (s.sensing) r["sensing"] = *s.sensing;
  if (s.remote_input) {
    Json remote = remote_object(*s.remote_input, s.near, s.now_ms, s.server_now_ms);
    // Must come after the camera status is in place. With a local camera object the remote source
    // is nested in it as "remote"; without one it takes the place of "camera" itself. The change
    // key reads a status at both places.
    if (r.contains("camera") && r["camera"].is_object())
      r["camera"]["remote"] = std::move(remote);
    else
      r["camera"] = std::move(remote);
  }
  // With a refusal set the key is left out altogether, which is not the same as false.
  if (!s.interaction_refusal) r["interaction_active"] = s.interaction_state == "interactive";
  if (auto input = run_report_input(s)) {
    auto report = core_wasm::call_op("run_order.report", *input);
    // A failed call is logged and costs only the "run" key; the rest of the report still goes out.
    if (report)
      r["run"] = std::move(*report);
    else
      log::warn("bx_player::runtime::run_show", "run_order.report: " + runtime::log_safe(report.error()));
  }
  if (s.zones_ok) {
    r["zones_ok"] = *s.zones_ok;
    // The arrangement is reported only along with "zones_ok", and the overflow count and shown
    // zones only along with the arrangement.
    if (s.zone_arrangement)
      r["zones"] = Json{{"arrangement", *s.zone_arrangement}, {"over", s.zones_over}, {"show", s.zones_shown}};
  }
  if (s.bundle_flag) {
    r["booth_ok"] = true;
    if (s.booth_camera) r["booth_camera"] = *s.booth_camera;
  }
  return r;
}

// Tries three signs of life in turn: an entry in the local streams, then a latest frame less than
// 15000 ms old by the wall clock, then a cloud frame at most 15000 ms old by the server clock. The
// cloud age needs the server clock because cloud_frame_at is a server time. If none holds, the
// source is "lost" and its lag null.
Json remote_object(const RemoteInputStatus& remote, const std::optional<Json>& near, std::int64_t now_ms,
                   std::int64_t server_now_ms) {
  // Local first: a source reached both ways reports "lan".
  std::string status = "lost";
  // Stands only for a lost source, which thus still names the path of its last frame; the branches
  // below replace it.
  std::string transport = remote.latest_path.empty() ? "lan" : remote.latest_path;
  Json lag = nullptr;
  if (remote.local_stream_lag) {
    status = "on";
    transport = "lan";
    lag = *remote.local_stream_lag;
  } else if (remote.latest_frame_at && now_ms - *remote.latest_frame_at < 15000) {
    status = "on";
    transport = "lan";
    lag = remote.latest_frame_lag;
  } else if (remote.cloud_frame_at && core_wasm::arith::sat_sub(server_now_ms, *remote.cloud_frame_at) < 15001) {
    status = "on";
    transport = "cloud";
    lag = remote.cloud_lag.value_or(nullptr);
  }
  return Json{{"detail", nullptr},
              {"fps", nullptr},
              {"lag_ms", lag},
              {"near", near.value_or(nullptr)},
              {"sensor_id", remote.sensor_id},
              {"source", "remote"},
              {"status", status},
              {"transport", transport}};
}

// Looks assets up in the cache by key but reports them by asset id. With one held, one failed and
// one neither, "assets" lists three, "local" and "failed" one each. Held is tested first, so an
// old failure of an asset that is now there isn't reported.
std::optional<Json> run_report_input(const StatusSources& s) {
  if (!s.playing_manifest || !s.playing_manifest->is_object()) return std::nullopt;
  auto order = s.playing_manifest->find("run_order");
  if (order == s.playing_manifest->end() || !order->is_array() || order->empty()) return std::nullopt;
  std::vector<AssetRef> assets = s.playing_assets ? *s.playing_assets : document_assets(s.playing_manifest, s.playing_data);
  Json listed = Json::array(), local = Json::array(), failed = Json::array();
  for (const auto& a : assets) {
    // An asset without an id is still listed, with an empty text.
    listed.push_back(Json{{"asset_id", a.asset_id}});
    if (s.cache_holds && s.cache_holds(a.key))
      local.push_back(a.asset_id);
    else if (s.cache_failed && s.cache_failed(a.key))
      failed.push_back(a.asset_id);
  }
  // Only the first entry of "run_order" is reported on; the test above for an empty array makes
  // the index valid.
  return Json{{"assets", std::move(listed)},
              {"failed", std::move(failed)},
              {"local", std::move(local)},
              {"run", (*order)[0]},
              {"saved", s.run_saved}};
}

}  // namespace bx_player::status
