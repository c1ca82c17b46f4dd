// The one-second supervision of the link, content, reporting and reload; the
// renderer watchdog and the presenter check; the end of the boot screen.
#include <cmath>
#include "bx_player/loop/log_target.hpp"

#include "bx_player/base/log.hpp"
#include "bx_player/sensors/calib_loop.hpp"
#include "bx_player/link/degraded.hpp"
#include "bx_player/link/heartbeat.hpp"
#include "bx_player/service/link.hpp"
#include "bx_player/link/requests.hpp"
#include "bx_player/stage/watchdog.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {

constexpr std::int64_t clock_jump_ms = 1001;
constexpr std::int64_t hold_clock_every_ms = 60000;
constexpr std::int64_t manifest_poll_ms = 900000;
constexpr std::int64_t manifest_expiry_lead_ms = 300000;
constexpr std::int64_t manifest_min_gap_ms = 30000;
constexpr std::int64_t urls_renew_ms = 599999;
constexpr std::int64_t heartbeat_every_ms = 30000;
constexpr std::int64_t no_daily_reload_after_boot_ms = 1'800'000;
constexpr std::int64_t reload_defer_window_ms = 5000;
constexpr std::int64_t reload_defer_most_ms = 7'200'000;
constexpr std::int64_t boot_screen_after_start_ms = 15000;
constexpr std::int64_t boot_screen_after_hello_ms = 15000;
constexpr std::int64_t wall_start_wait_ms = 20000;
constexpr const char* reload_record_key = "bx.player.reload.last";

bool is_running_order_key(const std::string& key) {
  if (key.starts_with("run:")) return true;
  return key.starts_with("session:") &&
         (key.find(":run:") != std::string::npos || key.find(":run-outro:") != std::string::npos);
}

}  // namespace

bool Runtime::Gate::pass(std::int64_t t) {
  if (last && t - *last < interval) {
    if (!pending) pending = *last + interval;
    return false;
  }
  last = t;
  pending.reset();
  return true;
}

void Runtime::emit_render(const Json& message) { host->emit_render(parts.show->with_programme_aliases(*this, message)); }

std::optional<Json> Runtime::status_snapshot() { return parts.commands->status_snapshot(*this); }

std::optional<std::string> Runtime::session_key_of() {
  if (!parts.playback->playing_run_key(*this)) return std::nullopt;
  const Json* content = parts.playback->playing_content(*this);
  if (!content || !content->is_object()) return std::nullopt;
  auto session = content->find("session");
  if (session == content->end()) return std::nullopt;
  return json_string_field(*session, "_id");
}

void Runtime::check_clock_jump() {
  const std::int64_t d = clock.now() - clock.monotonic();
  if (!clock_gap) {
    clock_gap = d;
    return;
  }
  const __int128 moved = static_cast<__int128>(d) - *clock_gap;
  if (moved < clock_jump_ms && moved > -clock_jump_ms) return;  // slow drift is measured against the stored value
  clock_gap = d;
  const bool held_samples = !clock.samples().empty();
  clock.clear_samples();
  if (held_samples && link_state == "running" && !time_request_pending) {
    time_request_pending = true;
    spawn(Pool::requests, [client = api, tx = events] { fetch_time(client, tx); });
  }
}

void Runtime::supervise() {
  BX_ASSERT_ON_LOOP(*this);
  if (stopping) return;
  check_clock_jump();
  if (core_wasm::arith::sat_sub(server_now(), held_clock_saved_at) >= hold_clock_every_ms) hold_clock();
  degraded->on_tick(server_now());
  parts.link->set_marker(*this);
  parts.link->supervise(*this);
  check_preview(*this);
}

void PlayerLink::supervise(Runtime& rt) {
  if (rt.stopping) return;
  const std::int64_t now = rt.server_now();
  auto& p = rt.parts;
  p.playback->interaction_tick(rt);
  p.playback->start_camera_threads(rt);
  p.remote_input->supervise(rt);
  p.wall->supervise(rt);
  p.sensor_mode->supervise(rt);
  poll_link(rt, now);
  playing_upkeep(rt, now);
  p.sensors->supervise(rt);
  p.playback->apply_stage_data_doc(rt);
  p.show->select_show(rt);
  p.cache->retry_downloads(rt);
  // Overlay timers.
  if (rt.identify_until > 0 && rt.identify_until <= now) rt.identify_until = 0;
  if (rt.cell_label_until > 0 && rt.cell_label_until <= now) rt.cell_label_until = 0;
  p.playback->push_status(rt);
  p.playback->send_clock(rt);
  // The early heartbeat: only when the report says something new.
  if (rt.report_due_at && rt.system_now() >= *rt.report_due_at) {
    rt.report_due_at.reset();
    if (auto snapshot = rt.status_snapshot()) {
      const std::string key = heartbeat::report_key(*snapshot);
      if (!rt.last_report_key || *rt.last_report_key != key) send_heartbeat(rt, std::move(*snapshot));
    }
  }
  // The periodic heartbeat; also when the server clock went back by a period
  // or more, which would otherwise hold the reports back until it caught up.
  const __int128 since_heartbeat = static_cast<__int128>(now) - rt.last_heartbeat_at;
  if (since_heartbeat >= heartbeat_every_ms || since_heartbeat <= -heartbeat_every_ms) {
    p.wall->announce_presence(rt);
    if (auto snapshot = rt.status_snapshot()) send_heartbeat(rt, std::move(*snapshot));
  }
  if (rt.due_poll_at && rt.system_now() >= *rt.due_poll_at) send_due(rt);
  watch_renderer(rt);
  check_presenters(rt);
  daily_reload(rt, now);
  end_boot_screen(rt, now);
}

void PlayerLink::poll_link(Runtime& rt, std::int64_t now) {
  const auto& answer = rt.degraded->record();
  const bool http_up = answer && answer->state.http;
  const bool retry = answer && answer->retry;
  if (rt.link_state == "running" && rt.logged_in) {
    if (http_up) {
      const __int128 since = static_cast<__int128>(now) - rt.manifest_confirmed_at;
      const Json* manifest = rt.parts.playback->programmes_manifest(rt);
      auto expires_at = core_wasm::integer_number(core_wasm::member(manifest, "expires_at"));
      if (since >= manifest_poll_ms || (answer->poll_ms && since >= *answer->poll_ms))
        maybe_fetch_manifest(rt);
      else if (expires_at && since >= manifest_min_gap_ms &&
               static_cast<__int128>(now) >= static_cast<__int128>(*expires_at) - manifest_expiry_lead_ms)
        maybe_fetch_manifest(rt);
      if (now >= rt.data_check_at && !rt.data_request_pending) maybe_fetch_data(rt);
    } else if (retry) {
      maybe_fetch_manifest(rt);
    }
    return;
  }
  retry_session(rt);
}

void PlayerLink::playing_upkeep(Runtime& rt, std::int64_t now) {
  auto& playback = *rt.parts.playback;
  playback.refresh_manifest_assets(rt);
  std::optional<std::string> media_session = rt.session_key_of();
  if (!media_session) {
    rt.trigger_gate.pending.reset();
    media_session = playback.session_id(rt);
    if (!media_session) return;
  } else {
    if (!rt.degraded->http_ok()) return;
    auto run_key = playback.playing_run_key(rt);
    if (!(run_key && is_running_order_key(*run_key))) {
      if (rt.trigger_gate.pending && now >= *rt.trigger_gate.pending) {
        rt.trigger_gate.last = now;
        rt.trigger_gate.pending.reset();
        fetch_triggers(rt);
        return;
      }
      auto expires = playback.content_urls_expire_at(rt);
      if (expires && static_cast<__int128>(*expires) - now <= urls_renew_ms && rt.renewal_gate.pass(now) &&
          rt.trigger_gate.pass(now)) {
        fetch_triggers(rt);
        return;
      }
    }
  }
  playback.media_retry(rt, *media_session);
}

void PlayerLink::fetch_triggers(Runtime& rt) {
  auto run_key = rt.parts.playback->playing_run_key(rt);
  if (run_key && is_running_order_key(*run_key)) return;  // a running order drives the screen
  auto id = rt.session_key_of();
  if (!id) return;
  rt.parts.playback->maybe_fetch_kind(rt, *id);
}

void PlayerLink::watch_renderer(Runtime& rt) {
  if (rt.renderer_loaded_at == 0) return;
  const std::int64_t now = rt.system_now();
  const bool due = rt.renderer_ready ? now - rt.renderer_beat_at > renderer_silent_ms
                                     : now - rt.renderer_loaded_at >= renderer_hello_ms;
  if (!due) return;
  const std::string reason = rt.renderer_beat_at == 0 ? "never said ready" : "stopped answering";
  rt.renderer_restarts += 1;
  rt.renderer_ready = false;
  rt.renderer_loaded_at = now;
  rt.record_error("renderer", "The renderer " + reason + "; restarting it.");
  if (rt.custom_renderer && rt.renderer_restarts >= 2) {
    rt.stock_fallback = true;
    rt.fallback_reason = "custom renderer " + reason;
    rt.host->renderer_failed("The workspace's renderer " + reason + ".");
  } else {
    rt.host->reload_renderer(reason);
  }
}

void PlayerLink::check_presenters(Runtime& rt) {
  const std::int64_t now = rt.system_now();
  bool live = false;
  if (rt.renderer_ready && rt.parts.playback->playing_run_key(rt)) {
    if (const Json* content = rt.parts.playback->playing_content(rt); content && content->is_object()) {
      auto session = content->find("session");
      live = session != content->end() && session->is_object() &&
             session->value("status", Json(nullptr)) == Json("live");
    }
  }
  PresenterVerdict verdict = check_presenter(*rt.presenter_watch, live, now);
  switch (verdict.kind) {
    case PresenterVerdict::Kind::none:
      return;
    case PresenterVerdict::Kind::heal:
      rt.record_error("presenter_heal", verdict.text);
      rt.host->reload_renderer(verdict.text);
      return;
    case PresenterVerdict::Kind::resend:
      log::warn(log_target, "presenter: the renderer holds a stale session; sending it again");
      rt.presenter_text.clear();
      if (auto id = rt.parts.playback->session_id(rt)) rt.parts.playback->maybe_fetch_session_media(rt, *id, false);
      return;
  }
}

void PlayerLink::daily_reload(Runtime& rt, std::int64_t now) {
  if (!rt.daily_restart_at || now < *rt.daily_restart_at) return;
  const std::int64_t system_now = rt.system_now();
  if (system_now - rt.booted_at < no_daily_reload_after_boot_ms) return;
  const __int128 overdue = static_cast<__int128>(now) - *rt.daily_restart_at;
  auto near = [now](std::int64_t at) {
    const std::int64_t gap = core_wasm::arith::sat_sub(at, now);
    return gap > -reload_defer_window_ms && gap < reload_defer_window_ms;
  };
  bool deferred = false;
  if (auto at = rt.parts.wall->staged_switch_at(rt); at && (*at > now || near(*at))) deferred = true;
  if (auto at = rt.parts.playback->assets_refreshed_at(rt); at && near(*at)) deferred = true;
  if (deferred && overdue < reload_defer_most_ms) return;
  rt.daily_restart_at = rt.next_daily_restart_at(now);
  if (!rt.store->kv_set(reload_record_key, Json{{"at", system_now}, {"reason", "daily"}}.dump()))
    log::warn(log_target, "reload: the daily reload is not recorded; reloading all the same");
  rt.host->reload_renderer("daily");
}

void PlayerLink::end_boot_screen(Runtime& rt, std::int64_t now) {
  rt.parts.playback->asset_tally(rt);
  if (rt.boot_progress && !rt.boot_progress->finished) {
    BootProgress& bp = *rt.boot_progress;
    if (bp.at) {
      if (now > core_wasm::arith::sat_add(*bp.at, boot_screen_after_start_ms)) bp.finished = true;
    } else if (bp.hello_at) {
      if (!bp.shared_start) {
        if (now > core_wasm::arith::sat_add(*bp.hello_at, boot_screen_after_hello_ms)) bp.finished = true;
      } else if (core_wasm::arith::sat_sub(now, *bp.hello_at) >= wall_start_wait_ms) {
        // No start time came from the wall: choose one.
        bp.at = snap_boot_start(now);
        push_boot_progress(rt);
        return;
      }
    }
  }
  if (rt.parts.playback->current_assets(rt)) push_boot_progress(rt);
}

}  // namespace bx_player::runtime
