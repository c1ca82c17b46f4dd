#pragma once
// The player link: the tie of this screen to its stage at the service, made
// with the player key. Its first step runs when the main loop starts; a
// session start task runs at most once at a time; failed cloud requests
// change the link state and its texts (Runtime::on_api_error); the
// one-second supervision tries the session again on a schedule that depends
// on the state. The link phase record reaches the shell's setup window
// through the host's pairing_phase.

#include <cstdint>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "bx_player/loop/parts.hpp"
#include "bx_player/link/requests.hpp"
#include "bx_player/loop/runtime.hpp"

namespace bx_player::runtime {

// The sentences people see about the link (exact texts).
inline constexpr std::string_view link_text_no_key =
    "This screen has no player link yet. Pair it with its code, or paste the link from the stage card on Stages.";
inline constexpr std::string_view link_text_unusable =
    "This is not a player link. Copy the link again from the stage card on Stages.";
inline constexpr std::string_view link_text_refused =
    "This player link does not work any more. Copy it again from the stage card on Stages.";
inline constexpr std::string_view link_text_device_limit =
    "Already in use on too many devices \u2014 regenerate the link on the stage card.";
inline constexpr std::string_view link_text_revoked = "This link was revoked. Ask your workspace owner.";

// Session retry delays by state (ms of the system clock).
inline constexpr std::int64_t device_limit_retry_ms = 60000;
inline constexpr std::int64_t dead_link_retry_ms = 600000;
// A player unreachable this long without a session "cannot connect".
inline constexpr std::int64_t cannot_connect_ms = 60000;

// Starts the service session and posts SessionStarted.
void start_session_task(ApiClient api, EventSender events);
// Empties the client's held session, so that the next request starts a new one.
void forget_session_task(ApiClient api);

// The link phase record, read at system now `now`.
Json link_phase(const Runtime& rt, std::int64_t now);

// The server base the content cache fetches assets from: the session's
// "api_base" when it is on the server's host (its trailing "/" dropped),
// else the server base; without a server base, the "api_base" as given.
std::string asset_base_for(const std::optional<std::string>& server_url, const api::Session& session);

// The "id" texts of a list of values, in order; values without one are skipped.
std::vector<std::string> collect_ids(const Json& values);
// The parts of a comma-separated header value that equal one of the names,
// ASCII letters compared without regard to case; parts are not trimmed.
std::vector<std::string> caps_filter(std::string_view header, const std::vector<std::string>& names);
// The "key" texts of a list of values that the cache does not hold yet
// (`holds`) and that are in `wanted` (an empty set lets every key through).
std::vector<std::string> collect_keys_in_set(const Json& values, const std::function<bool(const std::string&)>& holds,
                                             const std::set<std::string, std::less<>>& wanted);
// An interface's address unless it is a loopback one (IPv4 127.x.x.x or ::1).
std::optional<std::string> non_loopback_address(std::string_view address);
// One member of a "collections" object: the id and an array of the records;
// none for an empty list.
std::optional<std::pair<std::string, Json>> collection_entry(const std::string& id, const std::vector<Json>& records);
// Whether the two documents' "manifest_version" texts differ (not a text: the empty text).
bool manifest_version_differs(const Json& a, const Json& b);

// Due polls: at least 1 s and at most 5 min apart when the service names the
// next time; 1 min after a failure, 5 min when the service has no desk for us.
inline constexpr std::int64_t due_min_ms = 1000;
inline constexpr std::int64_t due_max_ms = 300000;
inline constexpr std::int64_t due_retry_ms = 60000;
inline constexpr std::int64_t due_no_desk_ms = 300000;
// The delay until the next due poll, without the jitter.
std::int64_t due_delay(const api::ApiResult<Json>& result);

// The live line: a change already due is looked at again after this floor
// (never a timer of 0 ms); one far away at most this far ahead.
inline constexpr std::int64_t live_line_floor_ms = 1000;
inline constexpr std::int64_t live_line_most_ms = 600000;
// The realtime channel's client id: the device id ("player" when empty), "-"
// and `draw` (below 0xFFFFFF) as six lower-case hexadecimal digits.
std::string realtime_client_id(const std::string& device_id, std::uint32_t draw);

// The manifest version the combined request offers for confirmation: the
// current manifest's "manifest_version" (the empty text when it has none) while
// no next manifest is held, no version is wanted, no resync was asked and the
// manifest expires more than 6 minutes after `now`; otherwise none, which makes
// the service send the whole manifest.
std::optional<std::string> manifest_version_to_confirm(const Json* current, bool next_held, bool version_wanted,
                                                       bool resync_asked, std::int64_t now);

// The combined request's body: "due", "have" (manifest and data questions) and "heartbeat".
Json sync_body(const Runtime::PendingSync& pending, const std::optional<std::string>& manifest_version,
               const std::optional<Json>& data_doc);

// The link's part of the runtime.
class PlayerLink : public LinkPart {
 public:
  void start_link(Runtime& rt) override;
  // The one-second supervision after the clock and the degraded state:
  // content polling and the session retry, playing content upkeep, the
  // neighbours' steps, overlay timers, heartbeats, the due poll, the renderer
  // watchdog, the presenter check, the daily reload and the boot screen's end.
  void supervise(Runtime& rt) override;
  // The session retry on the schedule of the link state.
  void retry_session(Runtime& rt);
  // Asks for the programme of the session now playing, unless a running order drives the screen.
  void fetch_triggers(Runtime& rt) override;
  void restart_session(Runtime& rt) override;
  void set_marker(Runtime& rt) override;
  // The session answer: the link runs, the cache learns its server, the
  // clock and the stage's content are asked for, the due poll is planned.
  void start_stage(Runtime& rt, SessionStarted& answer) override;
  // Ask whether a newer manifest or data document exists: in the next
  // combined request while the service offers it, else with a request of its own.
  void maybe_fetch_manifest(Runtime& rt) override;
  void maybe_fetch_data(Runtime& rt) override;
  // Plans the next due poll from the answer (or the failure) of the last one.
  void due_answer(Runtime& rt, DueAnswer& answer) override;
  // Sends what the turn gathered as one combined request.
  void start_due_requests(Runtime& rt) override;
  // The heartbeat: into the next combined request, or alone.
  void send_heartbeat(Runtime& rt, Json report) override;
  // The due poll: into the next combined request, or alone.
  void send_due(Runtime& rt);
  // The combined answer; a 404 turns to the separate requests and sends again what it carried.
  void sync_answer(Runtime& rt, SyncAnswer& answer) override;
  // The heartbeat's answer, member by member.
  void heartbeat_answer(Runtime& rt, HeartbeatAnswer& answer) override;
  void apply_channel_theme(Runtime& rt, const Json& value) override;
  void apply_facts(Runtime& rt, std::optional<Json> facts);
  void cast_media(Runtime& rt, Json report) override;
  // The boot screen's panel placement and its message to the renderer.
  void push_boot_progress(Runtime& rt) override;
  // The live media line of a host that plays it itself.
  void refresh_live_line(Runtime& rt) override;
  // The presenter message of a session's media, never the same twice in a row.
  void presenters(Runtime& rt, const std::string& session_id, const Json& media) override;

 protected:
  // Starts the live line's timer on the runtime's timers (tests record it instead).
  virtual void start_live_line_timer(Runtime& rt, std::int64_t delay_ms, std::uint64_t timer);

 private:
  void poll_link(Runtime& rt, std::int64_t now);
  void playing_upkeep(Runtime& rt, std::int64_t now);
  void watch_renderer(Runtime& rt);
  void check_presenters(Runtime& rt);
  void daily_reload(Runtime& rt, std::int64_t now);
  void end_boot_screen(Runtime& rt, std::int64_t now);
  void apply_warm_session(Runtime& rt, const Json& warm);
};

}  // namespace bx_player::runtime
