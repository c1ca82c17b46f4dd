#pragma once
// The runtime's request tasks. Each sends its request once through a copy of
// the API client (never retrying: retry timing belongs to the step that
// started it) and reports the outcome, answer or ApiError as it came, as one
// event to the main loop through a sending end of the event channel, or hands
// it to the renderer page directly. Start a task on the request pool; it
// blocks its worker thread while the exchange runs. Local times are read from
// the client's wall clock (ApiClient::set_wall_clock), so an injected clock
// reaches them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bx_player/api/client.hpp"
#include "bx_player/loop/channel.hpp"
#include "bx_player/loop/events.hpp"
#include "bx_player/loop/host.hpp"

namespace bx_player::runtime {

using api::ApiClient;
using api::ApiResult;
using core_wasm::Json;

// ---------------------------------------------------------------- tasks

void post_heartbeat(ApiClient api, EventSender events, Json report);
void post_due(ApiClient api, EventSender events);
void post_sync(ApiClient api, EventSender events, Json request, std::optional<Json> heartbeat, SyncWants wants);
// Three time requests in a row; the samples of those that answered.
void fetch_time(ApiClient api, EventSender events);
void fetch_manifest(ApiClient api, EventSender events, std::optional<std::string> cell);
void fetch_data(ApiClient api, EventSender events, std::optional<std::string> version);
// The programme of a story schedule (the query pairs of the schedule).
void fetch_schedule(ApiClient api, EventSender events, std::vector<std::pair<std::string, std::string>> pairs,
                    std::string key, std::string story_id);
// The programme of a session: kind=session, id=<session id>; the key "s:<id>".
void fetch_by_kind(ApiClient api, EventSender events, std::string session_id);
// The media of a session: the media token URL when the show gave one, else
// "/api/player/session-media?session_id=<id>".
void fetch_session_media(ApiClient api, EventSender events, std::string session_id,
                         std::optional<std::string> media_url);
void post_played(ApiClient api, EventSender events, Json report, std::optional<std::string> session_key);
// Runs one device-level command held back until its batch was acknowledged.
using CommandRunner = std::function<void(Json command)>;
// Acknowledges the ids; only when that was taken, hands each held command, in
// order, to the runner. Reports CommandsDone either way.
void run_commands_task(ApiClient api, EventSender events, std::vector<std::string> ids, std::vector<Json> held,
                       CommandRunner runner);
void ack_commands_task(ApiClient api, EventSender events, std::vector<std::string> ids);
void fetch_sensor_keys(ApiClient api, EventSender events);
void post_sensor_readings(ApiClient api, EventSender events, Json readings, std::vector<std::string> ids);

// The engagement result for the renderer, from the engagement's key and the
// outcome of its request (the answer, or the error's message).
using EngagementResult = std::function<Json(const std::string& key, const std::variant<Json, std::string>& outcome)>;
void fetch_engagement(ApiClient api, std::shared_ptr<PlayerHost> host, std::string key, std::string path,
                      EngagementResult make_result);

// The page fetch proxy: performs the page's fetch request against the server
// base, attaching the bearer token only to the server's own origin, and gives
// the "fetch_result" message.
using FetchProxy = std::function<Json(const Json& request, const std::optional<std::string>& base,
                                      const std::optional<std::string>& token)>;
void proxy_api_get(ApiClient api, Json request, std::optional<std::string> base, FetchProxy proxy,
                   std::shared_ptr<PlayerHost> host);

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
