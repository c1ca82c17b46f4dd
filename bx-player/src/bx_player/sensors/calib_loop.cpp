#include "bx_player/sensors/calib_loop.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bx_player/sensors/calib_preview/admission.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/clock.hpp"
#include "bx_player/loop/runtime.hpp"

namespace bx_player::runtime {

using calib_preview::PreviewSession;

namespace {

// The loop task's own state: its timer and the picture it handled last
// (the preview slot's JPEG object, held so that its identity stays unique).
struct CalibLoopState {
  std::shared_ptr<PreviewShared> shared;
  boost::asio::steady_timer timer;
  std::shared_ptr<const std::string> last;
  CalibLoopState(std::shared_ptr<PreviewShared> s, const Executor& ex) : shared(std::move(s)), timer(ex) {}
};

void calib_loop_turn(const std::shared_ptr<CalibLoopState>& st);

// End: the running flag cleared, then one more look for a session that came in meanwhile.
void calib_loop_end(const std::shared_ptr<CalibLoopState>& st) {
  auto& shared = *st->shared;
  st->last.reset();
  shared.running.store(false);
  std::unique_lock lock(shared.session_mutex);
  if (shared.session && !shared.running.exchange(true)) {
    lock.unlock();
    calib_loop_turn(st);
  }
}

void calib_loop_after_sleep(const std::shared_ptr<CalibLoopState>& st) {
  auto& shared = *st->shared;
  const std::int64_t now = shared.uptime();
  bool lapsed = false;
  {
    std::lock_guard lock(shared.session_mutex);
    lapsed = shared.session && now >= shared.session->deadline;
  }
  if (lapsed) {
    publish_state(shared, std::nullopt, "lapsed");
    return calib_loop_end(st);
  }
  std::uint64_t max_bytes = 0;
  std::uint32_t long_px = 0;
  {
    std::unique_lock lock(shared.session_mutex);
    if (!shared.session) {
      lock.unlock();
      return calib_loop_end(st);
    }
    max_bytes = shared.session->max_bytes;
    long_px = shared.session->long_px;
  }
  std::optional<std::string> picture;
  if (auto frame = shared.take_frame(); frame && frame->jpeg && frame->jpeg != st->last) {
    st->last = frame->jpeg;
    if (std::max(frame->width, frame->height) > long_px || frame->jpeg->size() > max_bytes)
      picture = calib_preview::encode_frame(frame->rgb, frame->width, frame->height, long_px, max_bytes);
    else
      picture = *frame->jpeg;
  }
  Json message;
  std::string channel;
  std::string token;
  {
    std::unique_lock lock(shared.session_mutex);
    if (!shared.session) {
      lock.unlock();
      return calib_loop_end(st);
    }
    auto& s = *shared.session;
    if (picture) {
      message = calib_preview::frame_message(s, *picture);
    } else if (s.sent == 0 && !s.no_camera_sent && now - s.started > preview_no_camera_ms) {
      s.no_camera_sent = true;
      message = calib_preview::state_message(s.session, "no_camera");
    }
    channel = s.channel;
    token = s.token;
  }
  if (!message.is_null()) publish_preview(shared, channel, token, std::move(message));
  calib_loop_turn(st);
}

void calib_loop_turn(const std::shared_ptr<CalibLoopState>& st) {
  auto& shared = *st->shared;
  std::uint32_t fps = 0;
  {
    std::unique_lock lock(shared.session_mutex);
    if (!shared.session) {
      lock.unlock();
      return calib_loop_end(st);
    }
    fps = shared.session->fps;
  }
  const std::int64_t sleep_ms = fps <= 1 ? 1000 : 1000 / fps;
  if (shared.on_pace) shared.on_pace(sleep_ms);
  st->timer.expires_after(std::chrono::milliseconds(sleep_ms));
  st->timer.async_wait([st](const boost::system::error_code&) { calib_loop_after_sleep(st); });
}

void calib_launch(const std::shared_ptr<PreviewShared>& shared, const PreviewContext& ctx) {
  if (shared->executor) {
    auto ex = *shared->executor;
    boost::asio::post(ex, [shared, ex] { run_preview(shared, ex); });
    return;
  }
  if (!ctx.spawn) {
    shared->running.store(false);
    log::warn(calib_log_target, "calibration preview: no task runtime to run on");
    return;
  }
  ctx.spawn([shared] {
    if (auto ex = current_executor()) {
      run_preview(shared, *ex);
    } else {
      shared->running.store(false);
      log::warn(calib_log_target, "calibration preview: no task runtime to run on");
    }
  });
}

bool calib_is_target(const PreviewContext& ctx, const std::string& target) {
  return std::find(ctx.targets.begin(), ctx.targets.end(), target) != ctx.targets.end();
}

}  // namespace

PreviewShared::PreviewShared()
    : uptime([] { return static_cast<std::int64_t>(runtime::uptime_ms()); }),
      take_frame([] { return sensing::take_preview_jpeg(); }) {}

void run_preview(std::shared_ptr<PreviewShared> shared, Executor executor) {
  calib_loop_turn(std::make_shared<CalibLoopState>(std::move(shared), executor));
}

void start_preview(const std::shared_ptr<PreviewShared>& shared_ptr, const PreviewContext& ctx, const Json& args) {
  auto parsed = calib_preview::parse_session_command(args);
  if (auto* failure = std::get_if<std::string>(&parsed)) {
    log::warn(calib_log_target, "calibration preview: a start was refused (" + log_safe(*failure) + ")");
    return;
  }
  const auto& a = std::get<calib_preview::SessionArgs>(parsed);
  auto& shared = *shared_ptr;
  const std::int64_t now_wall = ctx.now_wall;
  const std::int64_t now_up = shared.uptime();
  const std::int64_t remaining = std::clamp<std::int64_t>(a.until - now_wall, 0, preview_max_remaining_ms);
  const std::int64_t deadline = now_up + remaining;

  std::unique_lock lock(shared.session_mutex);
  std::optional<api::PreviewRequest> current;
  if (const auto& held = shared.session)
    current = api::PreviewRequest{held->sensor_id, held->target, held->session, held->epk, held->until, held->channel};
  const api::PreviewAdmission admission = api::input_refusal_text(
      current, api::PreviewRequest{a.sensor_id, a.target, a.session, a.epk, a.until, a.channel}, ctx.sensor_id,
      ctx.targets, now_wall);
  if (admission.kind == api::PreviewAdmission::Kind::Same) {
    shared.session->deadline = deadline;
    shared.session->token = a.token;
    shared.session->until = a.until;
    return;
  }
  if (admission.kind == api::PreviewAdmission::Kind::Refused) {
    lock.unlock();
    log::info(calib_log_target,
              "calibration preview: not started for " + log_safe(a.target) + " (" + log_safe(admission.text) + ")");
    return;
  }
  if (shared.session) {
    auto old = std::exchange(shared.session, std::nullopt);
    lock.unlock();
    publish_preview(shared, old->channel, old->token, calib_preview::state_message(old->session, "replaced"));
    log::info(calib_log_target, "calibration preview: another console tab took over");
    old.reset();
    lock.lock();
  }
  auto session = PreviewSession::open(a, deadline, now_up);
  if (!session) return;
  log::info(calib_log_target,
            "calibration preview: sharing the camera picture with a console tab, for " + log_safe(a.target));
  if (ctx.realtime) {
    std::weak_ptr<PreviewShared> weak = shared_ptr;
    realtime::watch_channel(*ctx.realtime, session->channel, [weak, id = session->session](const std::string& text) {
      if (auto s = weak.lock()) on_refused(*s, id, text);
    });
  }
  shared.session = std::move(session);
  lock.unlock();
  if (!shared.running.exchange(true)) calib_launch(shared_ptr, ctx);
  if (ctx.areas) ctx.areas();
}

void stop_preview(PreviewShared& shared, const PreviewContext& ctx, const Json& args) {
  if (!args.is_object()) return;
  auto session = args.find("session");
  if (session == args.end() || !session->is_string()) return;
  auto sensor = args.find("sensor_id");
  const bool has_sensor = sensor != args.end() && sensor->is_string();
  if (!ctx.sensor_id) {
    if (has_sensor) return;
  } else if (has_sensor && sensor->get_ref<const std::string&>() != *ctx.sensor_id) {
    return;
  }
  publish_state(shared, session->get<std::string>(), "stopped");
  if (ctx.areas) ctx.areas();
}

void check_preview(PreviewShared& shared, const PreviewContext& ctx) {
  std::optional<std::pair<std::string, std::string>> held;  // sensor id, target
  {
    std::lock_guard lock(shared.session_mutex);
    if (!shared.session) return;
    held.emplace(shared.session->sensor_id, shared.session->target);
  }
  {
    std::lock_guard lock(shared.channel_mutex);
    shared.channel = ctx.realtime;
  }
  if (!ctx.sensor_id || *ctx.sensor_id != held->first || !calib_is_target(ctx, held->second))
    publish_state(shared, std::nullopt, "not_target");
}

Json preview_status(PreviewShared& shared, std::int64_t now_wall) {
  const std::int64_t now_up = shared.uptime();
  std::lock_guard lock(shared.session_mutex);
  if (!shared.session) return nullptr;
  return Json{{"target", shared.session->target},
              {"until", now_wall + std::max<std::int64_t>(0, shared.session->deadline - now_up)}};
}

void publish_preview(PreviewShared& shared, const std::string& channel, const std::string& token, Json message) {
  std::lock_guard lock(shared.channel_mutex);
  if (auto handle = shared.channel.lock())
    (void)realtime::publish_direct(*handle, channel, std::move(message), token);
}

bool publish_state(PreviewShared& shared, const std::optional<std::string>& match, std::string_view reason) {
  std::lock_guard lock(shared.session_mutex);
  if (!shared.session || (match && *match != shared.session->session)) return false;
  auto s = std::exchange(shared.session, std::nullopt);
  publish_preview(shared, s->channel, s->token, calib_preview::state_message(s->session, reason));
  log::info(calib_log_target, "calibration preview: stopped (" + std::string(reason) + ") after " +
                                  std::to_string(s->sent) + " picture(s) to the console");
  return true;
}

void on_refused(PreviewShared& shared, const std::string& session, const std::string& text) {
  std::optional<PreviewSession> taken;
  {
    std::lock_guard lock(shared.session_mutex);
    if (shared.session && shared.session->session == session) taken = std::exchange(shared.session, std::nullopt);
  }
  if (taken) log::info(calib_log_target, "calibration preview: the channel refused it (" + log_safe(text) + ")");
}

// ---------------------------------------------------------------- the runtime's side

PreviewContext preview_context(Runtime& rt) {
  PreviewContext ctx;
  ctx.now_wall = rt.server_now();
  ctx.sensor_id = rt.parts.sensor_mode->sensing_id(rt);
  ctx.targets = rt.parts.sensor_mode->sensing_targets(rt);
  ctx.realtime = rt.parts.wall->realtime_handle(rt);
  ctx.areas = [&rt] { rt.parts.sensor_mode->areas(rt); };
  ctx.spawn = [&rt](std::function<void()> task) { rt.spawn(Pool::requests, std::move(task)); };
  return ctx;
}

void start_preview(Runtime& rt, const Json& args) { start_preview(rt.preview, preview_context(rt), args); }

void stop_preview(Runtime& rt, const Json& args) { stop_preview(*rt.preview, preview_context(rt), args); }

void check_preview(Runtime& rt) {
  {
    std::lock_guard lock(rt.preview->session_mutex);
    if (!rt.preview->session) return;
  }
  check_preview(*rt.preview, preview_context(rt));
}

namespace {
constexpr std::string_view calib_sensing_log_target = "bx_player::runtime::sensor_mode";
}  // namespace

void calibrate_input(Runtime& rt, const Json& args) {
  auto request = sensing::target_canvas(args);
  if (!request) {
    log::warn(calib_sensing_log_target, "calibrate_input without a target");
    return;
  }
  const auto& wanted = (*request)["sensor_id"];
  auto own = rt.parts.sensor_mode->sensing_id(rt);
  if (wanted.is_string() && own && wanted.get_ref<const std::string&>() != *own) {
    log::warn(calib_sensing_log_target, "calibrate_input for another input device; this one senses as " +
                                          log_safe(rt.parts.sensor_mode->sensing_key(rt).value_or("")));
    return;
  }
  // The keys are read again at once: they carry the service's copy of the area.
  if (rt.parts.sensors->takes_local_readings(rt)) rt.parts.sensors->fetch_keys_now(rt);
  sensing::request_calibration(std::move(request));
  if (!rt.host->calibrate(args))
    log::info(calib_sensing_log_target, "calibrate_input: this player has no settings window to calibrate in");
}

}  // namespace bx_player::runtime
