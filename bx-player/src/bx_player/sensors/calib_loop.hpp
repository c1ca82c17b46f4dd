#pragma once
// The calibration preview's running side: a console tab asks this sensing
// computer to share its camera picture; one loop task takes the preview
// slot's picture at the asked rate, fits it, seals it and publishes it on the
// session's private realtime channel until the console stops it, it lapses,
// another tab takes over, the channel is refused or this computer no longer
// senses for the target.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bx_player/sensors/calib_preview/seal.hpp"
#include "bx_player/api/realtime_channel.hpp"
#include "bx_player/base/tasks.hpp"
#include "bx_player/audience/sensing/slots.hpp"

namespace bx_player::runtime {

struct Runtime;
using core_wasm::Json;

inline constexpr std::string_view calib_log_target = "bx_player::runtime::calib_loop";
// The longest a start keeps a preview going without a renewal.
inline constexpr std::int64_t preview_max_remaining_ms = 180000;
// No picture this long after the start: the console hears "no_camera" once.
inline constexpr std::int64_t preview_no_camera_ms = 5000;

// The preview's state, one per runtime, shared by the command handlers, the
// supervision, the loop task and the refusal callback. Lock order: the
// session slot, then the channel slot.
struct PreviewShared {
  std::mutex session_mutex;
  std::optional<calib_preview::PreviewSession> session;
  std::mutex channel_mutex;
  // Not an owner: the stage's connection closes when the stage lets it go.
  std::weak_ptr<realtime::Handle> channel;
  std::atomic<bool> running{false};

  // The uptime clock (ms) of deadlines and the loop's time tests.
  std::function<std::int64_t()> uptime;
  // Where the loop takes its picture: the sensing preview slot.
  std::function<std::optional<sensing::PreviewFrame>()> take_frame;
  // Where the loop runs; none: a task of the runtime's request pool.
  std::optional<Executor> executor;
  // Hears the length of each of the loop's sleeps (ms).
  std::function<void(std::int64_t)> on_pace;

  PreviewShared();
};

// What the handlers read of the runtime, taken at the moment they run.
struct PreviewContext {
  std::int64_t now_wall = 0;  // the server-corrected wall clock
  std::optional<std::string> sensor_id;
  std::vector<std::string> targets;  // the stage ids sensed for
  std::shared_ptr<realtime::Handle> realtime;
  // Sensor mode's refresh of its calibration record.
  std::function<void()> areas;
  // Runs a task on the runtime's request pool (used when the shared state names no executor).
  std::function<void(std::function<void()>)> spawn;
};

// "calibration_preview_start" with the command's args.
void start_preview(const std::shared_ptr<PreviewShared>& shared, const PreviewContext& ctx, const Json& args);
// "calibration_preview_stop": ends the session of that id (when the sensor matches).
void stop_preview(PreviewShared& shared, const PreviewContext& ctx, const Json& args);
// Once a second: the channel slot refreshed; a session this computer no longer senses for ends.
void check_preview(PreviewShared& shared, const PreviewContext& ctx);
// {"target", "until"} while a session is held, else null.
Json preview_status(PreviewShared& shared, std::int64_t now_wall);
// Publishes on the channel slot's realtime handle; dropped without one.
void publish_preview(PreviewShared& shared, const std::string& channel, const std::string& token, Json message);
// Ends the held session (of that id, when given) with a "calib_state"; true when one ended.
bool publish_state(PreviewShared& shared, const std::optional<std::string>& match, std::string_view reason);
// The realtime service refused the channel of that session: it ends without a message.
void on_refused(PreviewShared& shared, const std::string& session, const std::string& text);
// The loop task; at most one runs.
void run_preview(std::shared_ptr<PreviewShared> shared, Executor executor);

// ---- the runtime's side
PreviewContext preview_context(Runtime& rt);
void start_preview(Runtime& rt, const Json& args);
void stop_preview(Runtime& rt, const Json& args);
void check_preview(Runtime& rt);
// "calibrate_input": the request kept for the settings window, which the host opens.
void calibrate_input(Runtime& rt, const Json& args);

}  // namespace bx_player::runtime
