#pragma once
// The stage's input: who gets the camera (the camera plan and the camera
// threads), audience presence, the hand pointer, stage touch, booth events
// and placement, the engagement watch, and the visitor-interaction glue with
// its routing to the renderer page or to the zones under the visitor's input.
//
// `StageInput` holds the state and the operations; it is plugged into the
// runtime by `InputPlayback` (stage playback with the input hooks filled)
// and `InputZoneDeck` (the zone deck with its input hooks filled), which
// share one `StageInput`. Everything runs on the main loop with the runtime.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bx_player/audience/camera/shared.hpp"
#include "bx_player/audience/glue.hpp"
#include "bx_player/api/realtime_channel.hpp"
#include "bx_player/stage/playback.hpp"
#include "bx_player/booth/stage_booth.hpp"
#include "bx_player/audience/stage_camera.hpp"
#include "bx_player/show/zone_play.hpp"
#include "bx_player/show/zone_pointer.hpp"

namespace bx_player::runtime {

// The stage's realtime channel as the engagement watch uses it.
class EngageChannel {
 public:
  virtual ~EngageChannel() = default;
  virtual std::uint64_t subscribe(std::string channel, realtime::MessageCallback on_message) = 0;
  virtual void unsubscribe(std::uint64_t id) = 0;
};

// What the stage's input needs of parts built elsewhere beyond the runtime's
// parts. Every hook has a default.
struct StageInputHooks {
  // The core's entry (tests script it).
  interaction::CoreCall core = interaction::default_core_call();
  // The camera threads: their bodies and how one is started.
  CameraBodies bodies = CameraBodies::standard();
  CameraSpawn spawn = standard_camera_spawn();
  std::function<bool()> raspberry_pi;  // the board check; empty: the camera module's
  // The stage's realtime channel; by default the wall part's, when it has one.
  std::function<std::shared_ptr<EngageChannel>(Runtime&)> engage_channel;
  // The booth host and its loop; never null.
  std::shared_ptr<BoothDriver> booth;
};

struct StageInputState {
  // ---- camera
  std::shared_ptr<camera::Shared> camera_shared;
  std::optional<Json> camera_status;
  bool widget_has_camera = false;
  std::optional<bool> max_hands_known;  // none: not asked yet
  // ---- presence (the presence document itself is `Runtime::stage.presence`)
  std::optional<Json> presence_settings;
  std::optional<Json> presence_state;
  bool presence_hands = false;
  std::int64_t presence_at = 0;
  // ---- hand pointer
  std::optional<Json> hand_state;
  // ---- interaction and its routing
  interaction::Interaction interaction;
  std::optional<Json> enter_message;
  std::set<std::string> entered_zones;
  zone_deck::PointerZones pointer_zones;
  // ---- engagements
  std::vector<std::string> renderer_watch;
  std::map<std::string, std::uint64_t> engage_watches;
  // The engagement reads the renderer page and the zone views started that
  // still run (at most page_tasks each).
  std::shared_ptr<std::atomic<int>> renderer_engage_reads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> zone_engage_reads = std::make_shared<std::atomic<int>>(0);
  // ---- booth placement
  std::string booth_versions;
  std::optional<std::string> engage_key;
};

// One hand report as the hands thread gives it (the runtime event's record).
using HandReport = HandFrame;

class StageInput : public BoothStage {
 public:
  explicit StageInput(StageInputHooks hooks = {});

  StageInputHooks hooks;
  StageInputState state;

  // ---- camera (stage_input_camera.cpp)
  void start_camera_threads(Runtime& rt) override;
  // Releases the camera and waits (at most 5 s) until its threads have ended.
  void stop_camera_threads();
  void camera_claims(Runtime& rt);
  void apply_camera_status(Runtime& rt, Json status);
  bool hands_wanted(Runtime& rt);
  bool tuning_has_max_hands();
  void refresh_booth_camera(Runtime& rt);
  // The plan the camera threads should have now (no side effect but the tuning question).
  camera::CameraSource camera_plan(Runtime& rt, bool& hands_on);
  // ---- presence and hands (stage_input_visitor.cpp)
  void apply_stage_presence(Runtime& rt);
  void presence_step(Runtime& rt, std::optional<double> face, std::optional<double> detect_ms);
  void hand_pointer(Runtime& rt, const HandReport& report);
  // The "hand.step" input for a report (none when the report is dropped by the gate).
  Json hand_step_input(Runtime& rt, const HandReport& report);
  // ---- touch, interaction settings and routing
  void apply_interaction_config(Runtime& rt);
  void stage_touch(Runtime& rt, const Json& message);
  void interaction_tick(Runtime& rt);
  void visitor_activity(Runtime& rt, std::string_view source);
  void renderer_became_ready(Runtime& rt);
  void route_interaction(Runtime& rt, interaction::Effects effects);
  // One interaction event from `source` at that service time: the machine steps, its effects are routed.
  void visitor_event(Runtime& rt, const Json& event, std::string_view source, std::int64_t at);
  // A new arrangement: the pointers' zone memory emptied, the entered zones kept to those still shown.
  void zones_changed(Runtime& rt, const zones::Arrangement& arrangement);
  interaction::RendererFlags renderer_flags(Runtime& rt);
  // ---- booth (stage_input.cpp)
  void booth_host_event(Runtime& rt, const BoothEvent& event);
  void place_booth(Runtime& rt, const Json& manifest, const Json& selection);
  void booth_reason(Runtime& rt, const Json& message);
  // ---- engagements
  void spawn_engage_thread(Runtime& rt);
  void renderer_engagement(Runtime& rt, const std::string& type, const Json& message);
  void zone_engagement(Runtime& rt, const std::string& zone, const std::string& type, const Json& message);

  BoothDriver& booth() { return *hooks.booth; }
  // ---- what the booth loop asks
  std::shared_ptr<camera::Shared> booth_camera() override { return state.camera_shared; }
  void booth_activity(Runtime& rt) override { visitor_activity(rt, state.interaction.last_source); }

 private:
  void clear_presence(Runtime& rt);
};

// The stage canvas of the held manifest: "stage"."width" and "height" when
// each is a number greater than 0, else 1920 and 1080, each by itself.
std::pair<double, double> stage_canvas(const Json* manifest);
// Every zone's watched engagement ids, byte-wise sorted, each once.
std::vector<std::string> zone_engagement_ids(const zone_deck::ZoneDeck& deck);
// The zone state of a new runtime: arrangement "full", no zones, the host's zone count.
void initial_zone_state(zone_deck::ZoneDeck& deck, unsigned zones_env);

// Stage playback with the input hooks filled.
class InputPlayback : public StagePlayback {
 public:
  explicit InputPlayback(std::shared_ptr<StageInput> input, std::shared_ptr<StageNeighbours> neighbours = {});
  std::shared_ptr<StageInput> input;

  void renderer_message(Runtime& rt, Json& message) override;
  void renderer_loaded(Runtime& rt, const RendererLoaded& loaded) override;
  void story_step(Runtime& rt, Json& message, bool synced) override;
  void booth_pointer(Runtime& rt, BoothPointer& e) override;
  void booth_status(Runtime& rt, BoothStatus& e) override;
  void camera_status(Runtime& rt, CameraStatus& e) override;
  std::optional<Json> last_camera_status(Runtime&) override { return input->state.camera_status; }
  void visitor_event(Runtime& rt, const Json& event, std::string_view source, std::int64_t at) override {
    input->visitor_event(rt, event, source, at);
  }
  bool interactive(Runtime&) override { return input->state.interaction.state == "interactive"; }
  std::shared_ptr<camera::Shared> camera_shared(Runtime&) override { return input->state.camera_shared; }
  // Stage playback's share of the status snapshot, and the stage input's:
  // the camera status, the presence's "near" and the visitor interaction.
  void status(Runtime& rt, status::StatusSources& s) override;
  void presence_step(Runtime& rt, Presence& e) override;
  void hand_pointer(Runtime& rt, HandFrame& e) override;
  void booth_host_event(Runtime& rt, BoothEvent& e) override;
  void booth_attach(Runtime& rt, const BoothAttach& e) override;
  void interaction_tick(Runtime& rt) override;
  void start_camera_threads(Runtime& rt) override;
  void apply_stage_presence(Runtime& rt) override;
  void spawn_engage_thread(Runtime& rt) override;
};

// Stage neighbours whose manifest settings apply the presence settings and the camera claims.
class InputNeighbours : public StageNeighbours {
 public:
  explicit InputNeighbours(std::shared_ptr<StageInput> input) : input(std::move(input)) {}
  std::shared_ptr<StageInput> input;
  void manifest_settings(Runtime& rt) override;
  // The current data document handed to the data-sources table; a change is
  // sent as the local records and selects the show.
  void update_data_sources(Runtime& rt) override;
  // The booth host's test flash at the local wall-clock time.
  void test_flash(Runtime& rt, double kelvin, double strength) override;
};

// The zone deck with its input hooks filled.
class InputZoneDeck : public zone_deck::ZoneDeck {
 public:
  explicit InputZoneDeck(std::shared_ptr<StageInput> input) : input(std::move(input)) {}
  std::shared_ptr<StageInput> input;
  void place_booth(Runtime& rt, const Json& manifest, const Json& selection) override;
  void camera_claims(Runtime& rt) override;
  void apply_interaction_config(Runtime& rt) override;
  void zones_changed(Runtime& rt, const zones::Arrangement& arrangement) override;
  void visitor_activity(Runtime& rt, double at) override;
  void engagement(Runtime& rt, const std::string& zone, const std::string& type, const Json& msg) override;
  void booth_message(Runtime& rt, const std::string& zone, const Json& message) override;
  void booth_view(Runtime& rt, const std::string& zone, bool booth) override;
};

}  // namespace bx_player::runtime
