#include "bx_player/service/health.hpp"

#include "bx_player/audience/camera/capture.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/link/degraded.hpp"
#include "bx_player/settings/settings.hpp"

namespace bx_player::runtime {

namespace {

// The daily reload record the renderer watch stores.
constexpr std::string_view reload_store_key = "bx.player.reload.last";

}  // namespace

status::StatusSources status_sources(Runtime& rt) {
  status::StatusSources s;
  s.link_state = rt.link_state;
  if (!rt.docs_dir.empty()) s.stage_doc = rt.docs().read_doc("stage");
  s.device_id = rt.config.device_id;
  s.cell = rt.config.cell;

  // The host, in its order.
  s.host_info = rt.host->render_caps();
  s.environment = rt.host->server_environment();
  if (auto settings = rt.host->settings()) {
    s.settings_view = settings->view();
    s.rotation = settings->effective().rotation;
  }
  s.health = rt.host->health();
  s.firmware = rt.host->firmware();
  s.print_station = rt.print_station;
  if (rt.print_station) s.printer_scan = rt.host->printer_scan();
  s.bluetooth = rt.host->bluetooth();
  s.cast_media = rt.host->cast_media();
  if (!s.cast_media) s.cast_media = rt.held_cast_report;
  s.bundle_flag = rt.host->booth_ok();

  // The runtime's own state.
  if (rt.store) s.reload_record = rt.store->kv_get(reload_store_key);
  s.bundle_version = rt.renderer_bundle;
  s.render = Json{{"bundle", rt.renderer_bundle ? Json(*rt.renderer_bundle) : Json(nullptr)},
                  {"custom", rt.custom_renderer},
                  {"error", nullptr},
                  {"fallback", rt.stock_fallback},
                  {"ready", rt.renderer_ready},
                  {"sha256", rt.renderer_sha256 ? Json(*rt.renderer_sha256) : Json(nullptr)},
                  {"tier", "full"}};
  s.media = Json{{"channel", nullptr},
                 {"decoder_errors", 0},
                 {"native_audio", rt.config.native_audio},
                 {"native_video", false},
                 {"planes", {{"video", 0}, {"web", 1}}}};
  s.degraded = rt.degraded->answer().value_or(nullptr);
  s.clock_drift_ms = rt.clock.drift_ms();
  s.now_ms = rt.system_now();
  s.server_now_ms = rt.server_now();
  s.started_at_ms = rt.booted_at;
  // The camera names of the last background listing (none before the first one ends).
  s.cameras = camera::list_cameras().value_or(std::vector<std::string>{});
  s.errors = rt.errors;
  s.actions = rt.command_results;

  // Each part's share.
  rt.parts.playback->status(rt, s);
  rt.parts.show->status(rt, s);
  s.sync = rt.parts.wall->status(rt);
  rt.parts.cache->status(rt, s);
  rt.parts.print->status(rt, s);
  rt.parts.sensors->status(rt, s);
  rt.parts.remote_input->status(rt, s);
  rt.parts.sensor_mode->status(rt, s);
  return s;
}

std::optional<Json> health_report(Runtime& rt) { return status::health_report(status_sources(rt)); }

}  // namespace bx_player::runtime
