#pragma once
// Stage playback and the renderer link: the renderer's hello under render
// protocol 1 and its other messages, audio actions, the stage's load, play and
// unload messages with the asset URLs, the page clock and position, the status
// overlay, stage messages with variables and facts, session media, the live
// media line, story and session programmes fetched from the service, and the
// manifest and data documents. Everything runs on the main loop with the
// runtime record; the documents and what plays sit in `Runtime::stage`, the
// rest in the part.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bx_player/content/cache/assets.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/content/render/page.hpp"
#include "bx_player/loop/parts.hpp"
#include "bx_player/loop/spawner.hpp"
#include "bx_player/loop/stage.hpp"

namespace bx_player::runtime {

struct Runtime;

// The render protocol this player speaks.
inline constexpr std::uint64_t render_protocol = 1;

// ---- manifest readings (pure)
using cache::find_asset;
using cache::read_assets;
// The text "manifest_version"; empty when absent or not a text.
std::string manifest_version_of(const Json& document);
// {"type": "monitor", "on": on}, without "v".
Json monitor_message(bool on);
// True when every list of the collections object is empty.
bool collections_all_empty(const Json& collections);
using render::booth_facets;
// The type of a page message: its text "type", else (without "type") its text
// "t"; empty for anything else.
std::string message_type(const Json& message);

class StagePlayback;

// What stage playback needs of parts that are built elsewhere (page clock and
// position, status overlay, stage variables, session media, wall sync, camera,
// presence and sensors).
class StageNeighbours {
 public:
  virtual ~StageNeighbours() = default;
  // By default each of these is stage playback's own (the page clock and
  // position, the status overlay, the hello's replay).
  virtual void send_clock(Runtime&, bool force);
  virtual void send_position(Runtime&);
  virtual void push_status_overlay(Runtime&, bool force);
  // The rest of a hello's replay: variables, facts, collections, cast, monitor,
  // presenter, session media, interaction and booth views.
  virtual void replay_to_renderer(Runtime&);
  // What hangs on the manifest: presence settings, camera claims, local sensors.
  virtual void manifest_settings(Runtime&);
  // The data-sources table takes the current data document.
  virtual void update_data_sources(Runtime&) = 0;
  // Wall sync: these versions are staged; this screen holds all their assets;
  // the playing position. By default each goes to the runtime's wall part.
  virtual void wall_staged(Runtime&, const std::string& versions);
  virtual void wall_local_ready(Runtime&, const std::string& versions);
  virtual void wall_playing(Runtime&, const std::string& versions, std::int64_t epoch, std::int64_t position,
                            bool loops, std::int64_t loop_ms);
  // The wall leader's local server ("http://host:port"); none when there is none.
  virtual std::optional<std::string> leader_base(Runtime&);
  // Whether this screen plays its wall's audio (true without a wall layout).
  virtual bool plays_wall_audio(Runtime&, const Json& wall);
  // "solo", "leader" or "follower".
  virtual std::string wall_role(Runtime&);
  // The renderer page asks for part `part` of the cached deck file of `key`;
  // the answer is a "fetch_result" page message carrying `id`. The deck reader
  // belongs to the show runner; without it the page is told it cannot be read.
  virtual void read_deck_part(Runtime&, const std::string& key, std::uint64_t part, const Json& id);
  // The renderer page's deck-part reads that still run (at most page_tasks).
  std::shared_ptr<std::atomic<int>> deck_reads_running = std::make_shared<std::atomic<int>>(0);
  // By default stage playback's own session media.
  virtual void maybe_fetch_session_media(Runtime&, const std::string& session_id, bool force);
  // The session media answer is held for the current session: hand it to the presenters.
  virtual void presenters(Runtime&);
  // A session programme gave way to one without a session: the warm session's
  // media, when one is announced. By default its media fetch, unforced.
  virtual void session_left(Runtime&);
  // The session media retry of the supervision for the current session; by
  // default stage playback's own retry of a failed fetch.
  virtual void media_retry(Runtime&, const std::string& session_id);
  // The service's "test_flash": the booth host's test flash and its shot step.
  virtual void test_flash(Runtime&, double kelvin, double strength) = 0;

 private:
  // The stage playback these neighbours were given to: its constructor sets
  // it, and the defaults above that are playback's own act on it.
  friend class StagePlayback;
  StagePlayback* playback_ = nullptr;
  StagePlayback& own();
};

// ---- renderer messages and audio actions (playback_messages.cpp)
// Bounds of what a page can make the runtime hold.
inline constexpr std::size_t page_error_code_chars = 64;
inline constexpr std::size_t page_error_message_chars = 500;
inline constexpr std::size_t page_text_chars = 200;        // one text of a report
inline constexpr std::size_t page_list_items = 64;         // members of a report's list
inline constexpr std::size_t page_message_bytes = 16384;   // a message kept whole ("perf")
inline constexpr std::size_t page_sound_ids = 64;          // sounds playing at once
inline constexpr std::size_t page_played_sounds = 256;     // played sounds remembered past their places
// The keys of the sounds' timers begin with this.
inline constexpr std::string_view sound_timer_prefix = "audio:";

// The renderer's last live-media report.
struct MediaReport {
  std::vector<std::string> on_camera;
  std::optional<std::string> state;
  std::optional<std::string> status;
  std::optional<std::vector<std::string>> publishing;
};
// What the renderer page reported of itself.
struct RendererReports {
  std::optional<Json> perf;
  std::uint32_t decoder_errors = 0;
  std::optional<Json> channel;
  std::optional<Json> cast;  // the renderer's cast media record
  MediaReport media;
};
// A sound started by an audio action (its play and stop sequence numbers sit
// in `Runtime::planned_sounds` as "<play>/<stop>").
struct SoundEntry {
  std::optional<std::int64_t> end;
  std::int64_t shot_at = 0;
};
// The cast media record of a "cast_media" message.
Json cast_media_record(const Json& msg);

// ---- page clock, overlay, stage messages and the live line (pure)
// The "vars" page message of the selection's variables: {"channel", "theme"}.
Json channel_theme_message(const Json& vars);
// The "facts" page message.
Json facts_message(const std::optional<Json>& facts);
// "at_min" of a next programme as "hh:mm" of the day (modulo 1440 minutes).
std::string clock_of_minutes(const Json& at_min);
// The live media line of a stage's cast state for this screen: the line, the
// live and audio identities, a handover and the identities kept warm. The
// empty line is an empty object.
struct LiveMediaLine {
  Json record = Json::object();
  std::optional<std::int64_t> handover_at;  // a pending handover that is not due yet
};
LiveMediaLine live_media_line(const Json* cast, bool plays_audio, std::int64_t now, unsigned warm_max);

// The part's own state (beyond `Runtime::stage`).
struct PlaybackState {
  // ---- renderer messages and audio actions
  RendererReports reports;
  std::map<std::string, SoundEntry, std::less<>> sounds;
  // The sounds that played out and gave their places in `sounds` up to
  // others, by id and shot, the latest last: the same shot does not sound
  // again. An id is here only while `sounds` holds none of it.
  std::deque<std::pair<std::string, std::int64_t>> played_sounds;
  std::uint64_t sound_seq = 0;
  bool native_audio = false;  // the shell plays sounds natively
  bool native_video = false;  // the shell plays channels natively
  // The tasks pages started (fetches, played reports) that still run.
  std::shared_ptr<std::atomic<int>> page_tasks_running = std::make_shared<std::atomic<int>>(0);

  // ---- page clock and overlay
  struct ClockSent {
    std::int64_t offset = 0;
    std::optional<std::string> zone;
  };
  std::optional<ClockSent> last_clock;  // none: never sent
  std::string last_overlay_text;
  std::string collections_text;
  // ---- renderer planes, as the host judged the last "planes" message
  std::uint32_t web_planes = 1;
  std::uint32_t video_planes = 0;
  std::vector<std::string> plane_warnings;
  // ---- session media
  std::optional<Json> session_media;  // {"url", "token"}
  std::optional<std::string> session_media_id;
  std::int64_t media_token_expiry = 0;      // service ms
  std::int64_t session_media_retry_at = 0;  // service ms; 0 none
  bool session_fetch_in_flight = false;

  // ---- renderer
  bool renderer_failed = false;
  std::uint64_t hellos = 0;  // hellos accepted
  std::optional<std::int64_t> first_ready_at;
  std::optional<std::string> renderer_error;
  std::string renderer_tier = "full";
  Json renderer_capabilities = nullptr;
  // ---- load, play
  std::optional<Json> last_load;
  std::optional<Json> last_play;
  std::optional<std::string> url_signature;
  std::optional<std::int64_t> token_expiry;
  std::optional<std::string> pending_switch_version;
  std::optional<std::int64_t> pending_switch_at;
  std::optional<std::int64_t> manifest_switch_at;
  std::optional<std::string> ext_origin;
  // ---- documents
  std::optional<Json> staged_manifest;  // the staged pair: a manifest ...
  std::optional<Json> staged_data;      // ... and its data document
  // A newer pair that came while the staged one waits for the wall's switch
  // to it: it waits beside it, and is staged once that switch is taken (or
  // the wall names another).
  std::optional<Json> beside_manifest;
  std::optional<Json> beside_data;
  std::optional<std::string> cleared_versions;
  bool take_at_once = false;
  std::optional<Json> pending_data;
  std::optional<std::int64_t> staged_since;
  std::set<std::string, std::less<>> ready_versions;
  std::optional<std::string> venue_zone;
  std::int64_t last_manifest_answer = 0;
  std::int64_t next_data_fetch = 0;
  bool no_data = false;
  std::optional<std::string> last_data_version;
  // ---- the asset list of the pair in force, as last handed to the cache, and when it last changed (service ms)
  std::optional<std::string> assets_text;
  std::optional<std::int64_t> assets_refreshed_at;
};

// The runtime's part for stage playback.
class StagePlayback : public PlaybackPart {
 public:
  // `neighbours` is never null.
  explicit StagePlayback(std::shared_ptr<StageNeighbours> neighbours);
  ~StagePlayback() override;
  StagePlayback(const StagePlayback&) = delete;
  StagePlayback& operator=(const StagePlayback&) = delete;

  PlaybackState state;
  // Hands playback other neighbours (never null); their defaults act on this playback.
  void set_neighbours(std::shared_ptr<StageNeighbours> next);

  // ---- renderer link
  void renderer_message(Runtime& rt, Json& message) override;
  void renderer_loaded(Runtime& rt, const RendererLoaded& loaded) override;
  // Offers input: the capability flag "input" of the renderer's hello.
  bool offers_input() const;
  // The capability flag of a name in the held capabilities.
  bool capability(std::string_view name) const;
  RendererFacts renderer_facts(Runtime& rt) override;
  void configure_renderer(bool native_audio, const std::string& tier) override;
  std::optional<std::int64_t> manifest_switch_at(Runtime&) override { return state.manifest_switch_at; }

  // ---- documents
  void manifest_answer(Runtime& rt, ManifestAnswer& answer) override;
  void refresh_sensor_view(Runtime& rt) override { collections_text(rt); }
  void data_answer(Runtime& rt, DataAnswer& answer) override;
  std::optional<std::string> manifest_in_force_version(Runtime& rt) override;
  void apply_programmes(Runtime& rt, Json& manifest) override;
  void staged_ready(Runtime& rt) override;
  void stage_data(Runtime& rt, Json& manifest, std::optional<Json>& data) override;
  void forget_stage(Runtime& rt) override;
  std::optional<Json> current_data_doc(Runtime& rt) override;
  std::optional<std::string> manifest_version_to_confirm(Runtime& rt) override;

  void apply_manifest(Runtime& rt, Json manifest);
  void switch_manifest(Runtime& rt, Json manifest, std::optional<Json> data);
  void stage_manifest(Runtime& rt, Json manifest, std::optional<Json> data);
  void install_manifest(Runtime& rt, Json manifest, std::optional<Json> data);
  void publish_manifest(Runtime& rt);
  void apply_data(Runtime& rt);
  // Whether a pair that arrives now is taken at once as cleared by the wall:
  // its versions are the cleared ones, and no switch of the wall to it is
  // still ahead.
  bool cleared_now(Runtime& rt, const Json& manifest, const Json* data) const;
  // Whether the wall's pending switch names that pair (by its versions text,
  // or by its bare manifest version).
  bool switch_names(const Json& manifest, const Json* data) const;
  // Whether the staged pair is the one the wall's pending switch names, for an
  // instant no further ahead than a healthy leader commits: it stays staged,
  // data and all, until that switch is taken, and newer pairs wait beside it.
  bool staged_for_wall(Runtime& rt) const;
  // The pair that waited beside the staged one is placed as it would have
  // been when it came: taken at once when cleared and due, else staged.
  void stage_beside(Runtime& rt);
  // The wall's switch to the manifest of that version at that instant (service ms).
  void set_pending_switch(std::string version, std::int64_t at);
  // The pending manifest switch, once its instant has come.
  void refresh_manifest_assets(Runtime& rt) override;

  // ---- load, play and unload
  Json stage_playback(Runtime& rt, const std::string& key, const Json& program);
  void play_or_unload(Runtime& rt, Playing next) override;
  void play_shots(Runtime& rt, std::int64_t epoch) override;
  void shot_list_duration(Runtime& rt) override;
  void run_keys(Runtime& rt) override;
  bool asset_tally(Runtime& rt) override;
  // What plays follows the cache through `staged_ready` and `run_keys`, which
  // every event that calls this calls right after it: nothing of its own.
  void refresh_playing(Runtime&) override {}
  // The shell built its views again: the extensions again, then the stage's load.
  void views_ready(Runtime& rt) override { widget_media(rt); }
  // The shell's page extensions changed (widgets may now use the camera and
  // microphone): the extensions again with the host's new origin, then the load.
  void extensions_changed(Runtime& rt) override { widget_media(rt); }
  // A played report's answer: without a session the view is applied afresh at
  // the next selection; with one, whether it is the session now playing.
  void forget_run_key(Runtime& rt) override;
  bool is_current_session_key(Runtime& rt, const std::string& key) override;
  // The stage's presenter message: the deck and its media from the cache where held.
  Json media_deck_assets(Runtime& rt, const Json& session) override;
  void widget_media(Runtime& rt) override;
  void apply_extensions(Runtime& rt);
  // The renderer's messages other than its hello, and its audio actions.
  void page_report(Runtime& rt, const std::string& type, const Json& msg);
  void audio_actions(Runtime& rt, const Json& msg);
  // "ended": the played report of the programme's passes.
  void played_report(Runtime& rt, const Json& msg);
  // "fetch": a part of a cached deck, or the page fetch proxy.
  void page_fetch(Runtime& rt, const Json& msg);
  // Sends a page message to the renderer page, programme-name aliases added.
  void emit_page(Runtime& rt, Json message);

  // ---- asset URLs
  AssetUrls widget_requests(Runtime& rt, const Json& manifest, const Json* data) override;
  std::vector<std::string> cached_asset_ids(Runtime& rt, const Json& manifest, const Json* data) override;

  // ---- programmes
  void fetch_story_program(Runtime& rt, const std::string& story_id, const Json& clock,
                           const std::optional<std::string>& layout) override;
  void fetch_session_program(Runtime& rt, const std::string& session_id) override;
  void program_answer(Runtime& rt, ProgramAnswer& answer) override;
  void program_urls(Runtime& rt, const Json& manifest, const Json* data, const std::string& key,
                    const std::optional<std::string>& story_id) override;
  void maybe_fetch_session_media(Runtime& rt, const std::string& session_id, bool force) override;

  // ---- page clock, position, overlay and stage messages (playback_page.cpp)
  void send_clock(Runtime& rt, bool force);
  void send_position(Runtime& rt) override;
  Json status_overlay(Runtime& rt);
  void push_status_overlay(Runtime& rt, bool force);
  void replay_to_renderer(Runtime& rt);
  std::optional<Json> read_channel_theme(Runtime& rt, const Json& vars) override;
  Json read_facts(Runtime& rt, const std::optional<Json>& facts) override;
  void send_vars(Runtime& rt) override;
  // Sends the local records message when it changed.
  void collections_text(Runtime& rt);
  void story_step(Runtime& rt, Json& message, bool synced) override;
  void apply_stage_message(Runtime& rt, const Json& message, bool synced);
  bool apply_session_step(Runtime& rt, const Json& step);
  LiveLine live_media_line(Runtime& rt, const Json* cast_state, bool plays_audio, std::int64_t now,
                           int warm_max) override;

  // ---- session media and media tokens (playback_session.cpp)
  // The fetch itself (what the neighbours' default does).
  void request_session_media(Runtime& rt, const std::string& session_id, bool force);
  void session_media_answer(Runtime& rt, SessionMediaAnswer& answer) override;
  void media_token(Runtime& rt, const std::string& session_id, const api::ApiResult<Json>& outcome);
  // The supervision's retry of a failed fetch (what the neighbours' default does).
  void retry_session_media(Runtime& rt, const std::string& session_id);
  // The held media to the presenters when it is the current session's.
  void hand_to_presenters(Runtime& rt);

  // ---- wall sync and the status snapshot (playback_wall.cpp, playback_status.cpp)
  void wall_seek(Runtime& rt, std::int64_t position_ms) override;
  void wall_commit(Runtime& rt, const std::string& manifest_version, std::int64_t at) override;
  std::optional<Json> manifest_in_force(Runtime& rt) override;
  void status(Runtime& rt, status::StatusSources& sources) override;
  std::optional<std::string> versions_in_force(Runtime& rt) override;
  std::optional<std::string> staged_versions(Runtime& rt) override;

  // ---- what the link reads and steps (playback_link.cpp)
  const Json* current_manifest(Runtime& rt) override;
  const Json* next_manifest(Runtime& rt) override;
  const Json* programmes_manifest(Runtime& rt) override;
  // The manifest cached from an earlier run is put in force at link start, so
  // there is never a manifest beside the one in force to fall back on.
  const Json* fallback_manifest(Runtime&) override { return nullptr; }
  std::optional<std::string> playing_run_key(Runtime& rt) override;
  const Json* playing_content(Runtime& rt) override;
  std::optional<std::string> session_id(Runtime& rt) override;
  Json session_doc(Runtime& rt) override;
  std::optional<std::int64_t> content_urls_expire_at(Runtime& rt) override;
  std::optional<std::int64_t> assets_refreshed_at(Runtime& rt) override;
  std::optional<Json> current_assets(Runtime& rt) override;
  std::optional<std::string> venue_tz(Runtime& rt) override;
  void media_retry(Runtime& rt, const std::string& session_id) override;
  void maybe_fetch_kind(Runtime& rt, const std::string& session_id) override;
  void apply_stage_data_doc(Runtime& rt) override;
  void send_clock(Runtime& rt) override;
  void push_status(Runtime& rt) override;
  // ---- the service's commands
  void resync(Runtime& rt) override;
  void cache_cleared(Runtime& rt) override;
  void test_flash(Runtime& rt, double kelvin, double strength) override;


 protected:
  std::shared_ptr<StageNeighbours> neighbours;

 private:
  // The clock sample, degraded bookkeeping, link marker and unreachable mark of a good answer.
  void answer_succeeded(Runtime& rt, const Json& answer, std::int64_t started_at);
  void empty_sounds(Runtime& rt);
  void queue_cache_plan(Runtime& rt);
  void send_load(Runtime& rt, const Playing& programme);
};

}  // namespace bx_player::runtime
