#pragma once
// The runtime's request tasks. Each sends its request once through a copy of
// the API client (never retrying: retry timing belongs to the step that
// started it) and reports the outcome, answer or ApiError as it came, as one
// event to the main loop, or hands it to the renderer page directly. Start a
// task with spawn() on the request pool; it blocks its worker thread while the
// exchange runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bx_player/api/client.hpp"

namespace bx_player::runtime {

using api::ApiClient;
using api::ApiResult;
using core_wasm::Json;

// ---------------------------------------------------------------- events

struct HeartbeatAnswer {
  ApiResult<Json> result;
  std::int64_t started_at = 0;
};
struct DueAnswer {
  ApiResult<Json> result;
};
// What the combined sync request asked for besides the heartbeat.
struct SyncWants {
  bool manifest = false;
  bool data = false;
  bool due = false;
  bool operator==(const SyncWants&) const = default;
};
struct SyncAnswer {
  ApiResult<Json> result;
  std::optional<Json> heartbeat;  // the report that went into the request
  SyncWants wants;
  std::int64_t started_at = 0;
};
struct ClockSample {
  std::int64_t sent_at = 0;      // local Unix ms just before the request
  std::int64_t server_now = 0;   // the service's time from the answer
  std::int64_t received_at = 0;  // local Unix ms after the answer
  bool operator==(const ClockSample&) const = default;
};
struct ClockSamples {
  std::vector<ClockSample> samples;  // 0 to 3, in the order taken
};
struct ManifestAnswer {
  ApiResult<Json> result;
  std::int64_t started_at = 0;
};
struct DataAnswer {
  ApiResult<std::optional<Json>> result;  // a good result may be no document
};
struct ProgramAnswer {
  std::string key;
  ApiResult<Json> result;
  std::optional<std::string> story_id;
  std::optional<std::string> session_id;
  std::int64_t started_at = 0;
};
struct SessionMediaAnswer {
  std::string session_id;
  ApiResult<Json> result;
};
struct PlayedAnswer {
  std::optional<std::string> session_key;
};
struct CommandsDone {};
struct SensorKeysAnswer {
  ApiResult<Json> result;
};
struct ReadingsAnswer {
  std::vector<std::string> ids;
  ApiResult<Json> result;
};

using RequestEvent = std::variant<HeartbeatAnswer, DueAnswer, SyncAnswer, ClockSamples, ManifestAnswer, DataAnswer,
                                  ProgramAnswer, SessionMediaAnswer, PlayedAnswer, CommandsDone, SensorKeysAnswer,
                                  ReadingsAnswer>;

// Where request tasks report: a sending end of the runtime's event channel.
// A send never blocks; once the main loop has ended, the event is dropped.
using EventSink = std::function<void(RequestEvent)>;

// What tasks and report sinks ask of the program hosting the player (the
// host interface implements these among its operations). Callable from any
// thread; never calls back into the runtime.
class TaskHost {
 public:
  virtual ~TaskHost() = default;
  // Delivers a message to the renderer page, in order.
  virtual void emit_render(const Json& message) = 0;
  virtual void end_channel_test(const std::string& test_id) = 0;
  virtual void end_monitor(const std::string& monitor_id) = 0;
};

// ---------------------------------------------------------------- tasks

void post_heartbeat(ApiClient api, EventSink events, Json report);
void post_due(ApiClient api, EventSink events);
void post_sync(ApiClient api, EventSink events, Json request, std::optional<Json> heartbeat, SyncWants wants);
// Three time requests in a row; the samples of those that answered.
void fetch_time(ApiClient api, EventSink events);
void fetch_manifest(ApiClient api, EventSink events, std::optional<std::string> cell);
void fetch_data(ApiClient api, EventSink events, std::optional<std::string> version);
// The programme of a story schedule (the query pairs of the schedule).
void fetch_schedule(ApiClient api, EventSink events, std::vector<std::pair<std::string, std::string>> pairs,
                    std::string key, std::string story_id);
// The programme of a session: kind=session, id=<session id>; the key "s:<id>".
void fetch_by_kind(ApiClient api, EventSink events, std::string session_id);
// The media of a session: the media token URL when the show gave one, else
// "/api/player/session-media?session_id=<id>".
void fetch_session_media(ApiClient api, EventSink events, std::string session_id,
                         std::optional<std::string> media_url);
void post_played(ApiClient api, EventSink events, Json report, std::optional<std::string> session_key);
// Runs one device-level command held back until its batch was acknowledged.
using CommandRunner = std::function<void(Json command)>;
// Acknowledges the ids; only when that was taken, hands each held command, in
// order, to the runner. Reports CommandsDone either way.
void run_commands_task(ApiClient api, EventSink events, std::vector<std::string> ids, std::vector<Json> held,
                       CommandRunner runner);
void ack_commands_task(ApiClient api, EventSink events, std::vector<std::string> ids);
void fetch_sensor_keys(ApiClient api, EventSink events);
void post_sensor_readings(ApiClient api, EventSink events, Json readings, std::vector<std::string> ids);

// The engagement result for the renderer, from the engagement's key and the
// outcome of its request (the answer, or the error's message).
using EngagementResult = std::function<Json(const std::string& key, const std::variant<Json, std::string>& outcome)>;
void fetch_engagement(ApiClient api, std::shared_ptr<TaskHost> host, std::string key, std::string path,
                      EngagementResult make_result);

// The page fetch proxy: performs the page's fetch request against the server
// base, attaching the bearer token only to the server's own origin, and gives
// the "fetch_result" message.
using FetchProxy = std::function<Json(const Json& request, const std::optional<std::string>& base,
                                      const std::optional<std::string>& token)>;
void proxy_api_get(ApiClient api, Json request, std::optional<std::string> base, FetchProxy proxy,
                   std::shared_ptr<TaskHost> host);

// Stores the runtime's clock offset for every copy of the client.
void session_update_task(ApiClient api, std::int64_t offset_ms);

// What the presence announcement says about this screen.
struct PresenceInfo {
  std::string platform;
  std::string app_version;
  std::string role;
  std::optional<std::string> panel;
  std::optional<std::string> leader;
  std::string user_id;
};
// Sends the presence join on a channel of the realtime channel.
using PresenceJoin = std::function<void(const std::string& channel, const std::string& user_id, const Json& metadata,
                                        const std::string& token)>;
// Announces presence on the session's stage channel; nothing without a session or a grant.
void presence_join_task(ApiClient api, PresenceInfo info, PresenceJoin join);

}  // namespace bx_player::runtime
