/*
 * Performs the player's requests to the server on a worker thread and passes each outcome on, as
 * an event for the main loop or as a message for the renderer. Arguments are taken by value, so a
 * task owns its texts and JSON however long the exchange lasts. Failures are mostly not judged
 * here: the result travels inside the event, and the receiver decides what follows. The clock
 * offset and presence tasks at the end report nothing back.
 */
#include "bx_player/link/requests.hpp"
#include "bx_player/loop/log_target.hpp"

#include "bx_player/api/urls.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {


// A send after the main loop has ended is refused; the answer is dropped.
void send(const EventSender& events, RuntimeEvent event) { events.send(std::move(event)); }

}  // namespace

// The start time is read before the request and travels with the answer, so the receiver can tell
// when the exchange began, not just when its event arrived.
void post_heartbeat(ApiClient api, EventSender events, Json report) {
  std::int64_t started_at = api.wall_ms();
  auto result = api.heartbeat(report);
  send(events, HeartbeatAnswer{std::move(result), started_at});
}

void post_due(ApiClient api, EventSender events) { send(events, DueAnswer{api.due()}); }

// Only the request is sent. The heartbeat and the wants pass through untouched, so that the
// receiver of the answer knows what this sync stood for.
void post_sync(ApiClient api, EventSender events, Json request, std::optional<Json> heartbeat, SyncWants wants) {
  std::int64_t started_at = api.wall_ms();
  auto result = api.sync(request);
  send(events, SyncAnswer{std::move(result), std::move(heartbeat), wants, started_at});
}

// Each sample holds the local time before the request, the server's time and the local time after
// it. With a request sent at 1000 and answered at 1080, the server's reading falls within those 80
// ms. The event goes out even when all three attempts failed, then with no samples.
void fetch_time(ApiClient api, EventSender events) {
  ClockSamples out;
  for (int i = 0; i < 3; ++i) {
    std::int64_t sent_at = api.wall_ms();
    auto answer = api.time();
    if (!answer) continue;
    const Json& v = *answer;
    // "server_now" must be a whole number in the signed 64-bit range; anything else
    // counts as a bad answer, which is dropped like any failure.
    if (!v.is_object() || !v.contains("server_now")) continue;
    const Json& now = v["server_now"];
    const auto server_now = core_wasm::integer_number(now);
    if (!server_now) continue;
    out.samples.push_back({sent_at, *server_now, api.wall_ms()});
  }
  send(events, std::move(out));
}

void fetch_manifest(ApiClient api, EventSender events, std::optional<std::string> cell) {
  std::int64_t started_at = api.wall_ms();
  auto result = api.manifest(cell);
  send(events, ManifestAnswer{std::move(result), started_at});
}

void fetch_data(ApiClient api, EventSender events, std::optional<std::string> version) {
  send(events, DataAnswer{api.data(version)});
}

void fetch_schedule(ApiClient api, EventSender events, std::vector<std::pair<std::string, std::string>> pairs,
                    std::string key, std::string story_id) {
  std::int64_t started_at = api.wall_ms();
  auto result = api.program(pairs);
  // A story fills the story id and leaves the last id empty; fetch_by_kind does the reverse, which
  // tells the two kinds of answer apart.
  send(events, ProgramAnswer{std::move(key), std::move(result), std::move(story_id), std::nullopt, started_at});
}

void fetch_by_kind(ApiClient api, EventSender events, std::string session_id) {
  std::int64_t started_at = api.wall_ms();
  auto result = api.program({{"kind", "session"}, {"id", session_id}});
  // The key gets the prefix "s:", so session "abc" is answered under "s:abc".
  send(events, ProgramAnswer{"s:" + session_id, std::move(result), std::nullopt, session_id, started_at});
}

void fetch_session_media(ApiClient api, EventSender events, std::string session_id,
                         std::optional<std::string> media_url) {
  // A given URL is used as it stands. Only the built path encodes the id, so that a character such
  // as "&" in it can't end the query value early.
  std::string path = media_url ? *media_url : "/api/player/session-media?session_id=" + api::percent_encode(session_id);
  auto result = api.get(path);
  send(events, SessionMediaAnswer{std::move(session_id), std::move(result)});
}

// A failure is only logged. The event carries nothing but the session key, so it says that the
// attempt is over, not that it was accepted.
void post_played(ApiClient api, EventSender events, Json report, std::optional<std::string> session_key) {
  auto result = api.played(report);
  if (!result) log::warn(log_target, "played: " + log_safe(result.error().text()));
  send(events, PlayedAnswer{std::move(session_key)});
}

void run_commands_task(ApiClient api, EventSender events, std::vector<std::string> ids, std::vector<Json> held,
                       CommandRunner runner) {
  auto acked = api.ack_commands(ids);
  CommandsDone done;
  // The acknowledgement has to be settled before the first command runs. An empty runner counts
  // like a refused acknowledgement: the held commands go back as not run.
  if (acked && runner) {
    for (auto& command : held) runner(std::move(command));
  } else {
    if (!acked) log::warn(log_target, "ack before an action: " + log_safe(acked.error().text()));
    // Not run: the runtime forgets them, so that the service's resend runs them.
    for (const auto& command : held) {
      // A command without a text "id" can't be named to the runtime and is passed over.
      if (const std::string* id = core_wasm::text_member(command, "id")) done.not_run.push_back(*id);
    }
  }
  send(events, std::move(done));
}

// Sends an empty CommandsDone even when the acknowledgement failed, as no commands were held back
// here.
void ack_commands_task(ApiClient api, EventSender events, std::vector<std::string> ids) {
  auto acked = api.ack_commands(ids);
  if (!acked) log::warn(log_target, "ack: " + log_safe(acked.error().text()));
  send(events, CommandsDone{});
}

void fetch_sensor_keys(ApiClient api, EventSender events) { send(events, SensorKeysAnswer{api.sensor_keys()}); }

// The readings are moved into the request, so the ids go along separately to tell the receiver
// which readings the result is about.
void post_sensor_readings(ApiClient api, EventSender events, Json readings, std::vector<std::string> ids) {
  auto result = api.sensor_readings(std::move(readings));
  send(events, ReadingsAnswer{std::move(ids), std::move(result)});
}

void fetch_engagement(ApiClient api, std::shared_ptr<PlayerHost> host, std::string key, std::string path,
                      EngagementResult make_result) {
  auto answer = api.get(path);
  // Holds the answer on success and the bare error message otherwise, so make_result gets a value
  // in both cases.
  std::variant<Json, std::string> outcome =
      answer ? std::variant<Json, std::string>(std::move(answer.value())) : answer.error().message;
  // Tested after the request: without a host or a maker the exchange still takes place and its
  // outcome is dropped.
  if (!make_result || !host) return;
  host->emit_render(make_result(key, outcome));
}

// The URL test only settles whether a session is asked for. A request with no text "url", or with
// another path, still goes to the proxy, just without a token.
void proxy_api_get(ApiClient api, Json request, std::optional<std::string> base, FetchProxy proxy,
                   std::shared_ptr<PlayerHost> host) {
  std::optional<std::string> token;
  const std::string* url = core_wasm::text_member(request, "url");
  if (url && url->find("/api/player/") != std::string::npos) {
    // A failed session only means the page's request goes without a token.
    if (auto session = api.valid_session()) token = session->access_token;
  }
  if (!proxy) return;
  Json message = proxy(request, base, token);
  // Without a host the fetch has still been performed; only its message is dropped.
  if (host) host->emit_render(message);
}

void session_update_task(ApiClient api, std::int64_t offset_ms) { api.set_clock_offset(offset_ms); }

// The six metadata keys are always present, with null for an unknown panel or leader. The channel
// token is handed to join as its own argument and stays out of the metadata.
void presence_join_task(ApiClient api, PresenceInfo info, PresenceJoin join) {
  auto session = api.current_session();
  if (!session || !session->stage_channel) return;
  Json metadata = Json::object();
  metadata["stage_id"] = session->stage_id;
  metadata["panel"] = info.panel ? Json(*info.panel) : Json(nullptr);
  metadata["platform"] = info.platform;
  metadata["app_version"] = info.app_version;
  metadata["role"] = info.role;
  metadata["leader"] = info.leader ? Json(*info.leader) : Json(nullptr);
  if (join) join(session->stage_channel->channel, info.user_id, metadata, session->stage_channel->token);
}

}  // namespace bx_player::runtime
