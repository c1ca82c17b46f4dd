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

#include "bx_player/runtime/render_caps.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::status {

using core_wasm::Json;

// The stage's programme state.
enum class ProgrammeState { loaded, playing, idle_card, blank };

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

  // ---- cache: its status, missing bytes of a list of asset keys, and lookups
  Json cache_status = nullptr;
  std::function<std::uint64_t(const std::vector<std::string>&)> cache_missing;
  std::function<bool(const std::string&)> cache_holds;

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
  std::int64_t now_ms = 0;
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

}  // namespace bx_player::status
