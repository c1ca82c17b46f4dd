#pragma once
// The status snapshot: one JSON object with everything the player knows about
// itself at one moment, from which the heartbeat report is made. It is built
// afresh for every heartbeat from what the runtime and its parts hold, handed
// in as StatusSources; parts that have nothing to say leave their members
// empty, which gives null or leaves the key out.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bx_player/loop/host.hpp"
#include "bx_player/loop/render_caps.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::status {

using core_wasm::Json;

// The stage's programme state.
enum class ProgrammeState { loaded, playing, idle_card, blank };

// One asset of a manifest as the snapshot counts it.
struct AssetRef {
  std::string key;
  std::string asset_id;
  std::optional<std::uint64_t> bytes;
  bool prefetch = false;
};

// The first remote input source and the paths its frames came by.
struct RemoteInputStatus {
  std::string sensor_id;
  // The lag of the source's entry in the local input streams, when it has one.
  std::optional<Json> local_stream_lag;
  // The latest remote input frame: its wall-clock time, its lag and its path ("lan", "cloud").
  std::optional<std::int64_t> latest_frame_at;
  Json latest_frame_lag = nullptr;
  std::string latest_path = "lan";
  // The cloud input channel of this sensor: its last frame's server time and the lag it holds.
  std::optional<std::int64_t> cloud_frame_at;
  std::optional<Json> cloud_lag;
};

struct StatusSources {
  // ---- gate
  std::string link_state;
  // The "stage" document of the docs folder, when it exists.
  std::optional<Json> stage_doc;

  // ---- who and what
  std::string device_id;
  std::optional<std::string> cell;
  runtime::RenderCaps host_info;
  std::optional<std::string> environment;

  // ---- playback
  std::optional<Json> playing_manifest;
  std::optional<Json> playing_data;
  std::optional<Json> staged_manifest;
  std::optional<Json> staged_data;
  Json selection = nullptr;  // the last show selection answer
  ProgrammeState programme = ProgrammeState::loaded;
  std::optional<std::int64_t> playing_since;
  std::set<std::string> ready_versions;
  std::optional<std::int64_t> staged_at;
  bool offline_no_data = false;  // the last offline data refresh found no data

  // The assets of the staged and of the playing manifest and data; when none
  // are given, the "assets" arrays of those documents are read.
  std::optional<std::vector<AssetRef>> staged_assets;
  std::optional<std::vector<AssetRef>> playing_assets;

  // ---- cache: its status, the missing bytes of assets, and lookups
  Json cache_status = nullptr;
  std::function<std::uint64_t(const std::vector<AssetRef>&)> cache_missing;
  std::function<bool(const std::string&)> cache_holds;
  // Whether the download bookkeeping lists the key as failed.
  std::function<bool(const std::string&)> cache_failed;

  // ---- renderer, media, perf
  Json render = nullptr;
  Json media = nullptr;
  Json perf_report = nullptr;                // the renderer page's last performance report
  std::optional<std::string> reload_record;  // "bx.player.reload.last"
  std::optional<std::string> bundle_version;

  // ---- connectivity and the rest
  Json degraded = nullptr;
  std::optional<Json> sync;
  std::int64_t clock_drift_ms = 0;
  std::int64_t now_ms = 0;         // wall clock
  std::int64_t server_now_ms = 0;  // server clock
  std::int64_t started_at_ms = 0;
  std::vector<std::string> cameras;
  Json errors = Json::array();
  Json actions = Json::array();
  std::optional<Json> settings_view;
  std::optional<std::int64_t> rotation;
  std::optional<Json> health, firmware, bluetooth, cast_media;
  std::vector<std::string> lan_addresses;
  std::optional<std::uint16_t> sensor_port;
  std::optional<Json> camera_status;
  std::optional<Json> near;  // "near" of the presence state
  std::optional<RemoteInputStatus> remote_input;
  // The print station: the host's scan (asked only while a station runs) and its health value.
  bool print_station = false;
  std::optional<runtime::PrinterScan> printer_scan;
  std::optional<Json> printers;
  std::optional<Json> sensing;
  // The show runner's saved run state ("saved" of run_order.step).
  Json run_saved = nullptr;
  std::optional<std::string> interaction_refusal;
  std::string interaction_state;
  std::optional<std::int64_t> zones_ok;
  std::optional<std::string> zone_arrangement;
  std::int64_t zones_over = 0;
  std::vector<std::string> zones_shown;
  bool bundle_flag = false;
  std::optional<Json> booth_camera;
};

// The version key of a manifest and its data: the manifest's version, then
// "+" and the data's version when it has a non-empty one.
std::string version_key(const Json& manifest, const Json& data);
// Whether the staged data counts as the playing data.
bool same_data(const StatusSources& s);
// The snapshot, or none when the link is bad or no stage id is known.
std::optional<Json> health_report(const StatusSources& s);
// The remote object of the first remote input source.
Json remote_object(const RemoteInputStatus& remote, const std::optional<Json>& near, std::int64_t now_ms,
                   std::int64_t server_now_ms);
// The input of "run_order.report" for the playing manifest; none when it has no non-empty "run_order".
std::optional<Json> run_report_input(const StatusSources& s);

}  // namespace bx_player::status
