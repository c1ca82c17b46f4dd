// The stage's booth events and placement, the engagement watch and the
// engagement requests of the pages, the zone list, and the adapters that
// plug `StageInput` into stage playback and the zone deck.

#include "bx_player/stage/stage_input.hpp"

#include <algorithm>
#include <cmath>

#include "bx_player/audience/engage.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/loop/log_target.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/sensor_readings.hpp"
#include "bx_player/wall/wall.hpp"
#include "bx_player/settings/settings.hpp"
#include "bx_player/link/status.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {

zone_deck::ZoneDeck* zone_deck_si(Runtime& rt) { return rt.parts.show->zone_deck(rt); }

// The system clock held at 0 or above, so the booth calls in this file that take this time never
// get a negative one: a reading of -5 becomes 0.
std::int64_t wall_now_si(Runtime& rt) { return std::max<std::int64_t>(rt.system_now(), 0); }

// The booth mode of an answer: "playback"."facets"."booth"."mode" when a text.
std::optional<std::string> facet_mode_si(const Json* answer) {
  // Each level is looked up only when the one above it was found, so a null answer, a missing
  // level or a mode that is not a text all end in nullopt. An empty mode text is not filtered out
  // here.
  const Json* playback = answer ? core_wasm::object_member(*answer, "playback") : nullptr;
  const Json* facets = playback ? core_wasm::object_member(*playback, "facets") : nullptr;
  const Json* booth = facets ? core_wasm::object_member(*facets, "booth") : nullptr;
  const std::string* mode = booth ? core_wasm::text_member(*booth, "mode") : nullptr;
  return mode ? std::optional(*mode) : std::nullopt;
}

// The realtime channel handle of the wall part, as the engagement watch uses it.
class HandleChannel : public EngageChannel {
 public:
  // The wrapper shares ownership of the handle, so the handle lives at least as long as the
  // wrapper.
  explicit HandleChannel(std::shared_ptr<realtime::Handle> handle) : handle_(std::move(handle)) {}
  std::uint64_t subscribe(std::string channel, realtime::MessageCallback on_message) override {
    return handle_->subscribe(std::move(channel), std::nullopt, std::move(on_message));
  }
  // The id is passed straight to the handle. Since stage_channel_si builds a new wrapper on each
  // call, an id kept from one wrapper is given back through another, which works because the
  // wrapper keeps no subscriptions of its own.
  void unsubscribe(std::uint64_t id) override { handle_->unsubscribe(id); }

 private:
  std::shared_ptr<realtime::Handle> handle_;
};

// A channel supplied by the hook wins over the wall part's handle. The result can be null, either
// from the hook or because the wall has no realtime handle, so the caller has to test it.
std::shared_ptr<EngageChannel> stage_channel_si(StageInput& in, Runtime& rt) {
  if (in.hooks.engage_channel) return in.hooks.engage_channel(rt);
  auto handle = rt.parts.wall->realtime_handle(rt);
  if (!handle) return nullptr;
  return std::make_shared<HandleChannel>(std::move(handle));
}

// Sent as the answer to an engagement request when page_task grants no place for it, so the page
// gets a reply instead of silence.
constexpr std::string_view engage_busy = "Too many fetches at once; try again.";

// Runs the engagement request on the service and hands its answer to `deliver`.
void engage_fetch_task_si(api::ApiClient api, engage::Request request, std::function<void(const Json&)> deliver) {
  // Runs inside a Pool::pages job and touches no Runtime. Success and failure both end in one call
  // of deliver under the request's id; a failure passes the error's message in place of the
  // fetched body.
  auto result = api.get(request.path);
  if (result) deliver(engage::update(request.id, *result));
  else deliver(engage::update(request.id, result.error().message));
}

}  // namespace

// ---------------------------------------------------------------- zones

std::vector<std::string> zone_engagement_ids(const zone_deck::ZoneDeck& deck) {
  // Gathers the ids of every zone, then sorts them, because std::unique only drops equal
  // neighbours. Zones holding {b, a} and {b} give {a, b}. The sorted order also fixes which zone
  // ids are cut first when spawn_engage_thread shortens its list.
  std::vector<std::string> ids;
  for (const auto& [zone, state] : deck.zone_states) ids.insert(ids.end(), state.engagement_ids.begin(), state.engagement_ids.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Puts the deck back to one full arrangement with no pending change, no zone states and no layout
// versions. The current arrangement is set first because the scheduled layout key is computed from
// it.
void initial_zone_state(zone_deck::ZoneDeck& deck, unsigned zones_env) {
  deck.current = zones::full_arrangement();
  deck.scheduled_layout_key = zones::layout_key(deck.current);
  deck.pending.reset();
  deck.zone_states.clear();
  // A fresh ZonePerf drops earlier measurements; the highest and the accepted zone count both
  // start at zones_env.
  deck.perf_state = zone_deck::ZonePerf{};
  deck.perf_state->zones_max = zones_env;
  deck.perf_state->zones_ok = zones_env;
  deck.perf_state->bad_streak = 0;
  deck.arrangement_id.reset();
  deck.zones_left_out = 0;
  deck.layout_versions.clear();
  deck.zones_active = false;
}

// ---------------------------------------------------------------- booth

void StageInput::booth_host_event(Runtime& rt, const BoothEvent& event) { booth().booth_event(rt, event, wall_now_si(rt)); }

// Works in a fixed order: the core chooses between the stage's booth and a zone's, the placement
// is filled from that choice, the booth takes the settings, and only then is its engagement key
// compared. It reads rt.stage.data for the version but takes the manifest and selection from its
// arguments.
void StageInput::place_booth(Runtime& rt, const Json& manifest, const Json& selection) {
  const Json* stage = core_wasm::object_member(manifest, "stage");
  zone_deck::ZoneDeck* deck = zone_deck_si(rt);
  // Which booth plays: the stage's or one zone's, as the core decides.
  Json zones_in = Json::array();
  // Without a deck the zone list stays empty, so the core is asked about the stage alone. Zones
  // for which zone_booth_entry returns nothing are left out of the question.
  if (deck)
    for (const auto& z : deck->current.zones)
      if (auto entry = zone_booth_entry(z, manifest, selection)) zones_in.push_back(std::move(*entry));
  Json which_in{{"stage",
                 {{"booth", stage ? core_wasm::member_or_null(*stage, "booth") : Json(nullptr)},
                  {"facet_mode", core_wasm::optional_json(facet_mode_si(&selection))}}},
                {"zones", std::move(zones_in)}};
  // Stays empty when the core call fails or its answer has no booth_id text; both cases lead to
  // the stage's own booth below.
  std::optional<std::string> booth_zone;
  if (auto answer = hooks.core("booth.which", std::move(which_in)); answer.ok())
    if (const std::string* id = core_wasm::text_member(*answer, "booth_id")) booth_zone = *id;
  // The stage's interaction settings and whether it wants presence.
  const interaction::InputConfig stage_cfg =
      interaction::read_input_config(stage ? core_wasm::member_or_null(*stage, "interaction") : Json(nullptr));
  // Only an object counts as a wish for presence; a bare true does not.
  const Json* presence = stage ? core_wasm::member(*stage, "presence") : nullptr;
  const bool presence_wanted = presence && presence->is_object();
  // Where the booth sits: its zone's rectangle as a share of the stage, and its settings.
  BoothPlacement p;
  std::optional<interaction::InputConfig> zone_cfg;
  if (booth_zone) {
    const Json* entry = zone_deck::zones_of_stage(manifest, *booth_zone);
    const Json* zstage = entry ? core_wasm::object_member(*entry, "stage") : nullptr;
    // A width or height that is not a number above 0 counts as 1920 or 1080, each by itself.
    const auto [w, h] = stage_canvas(&manifest);
    // Pixels become shares of the canvas. On a 1920 by 1080 canvas, a zone at x 960, y 0 that is
    // 960 wide and 540 high gives {0.5, 0, 0.5, 0.5}. If there is no deck or no size for this
    // zone, zone_rect keeps its initial value.
    if (deck)
      for (const auto& size : deck->stage_size(rt))
        if (size.zone == *booth_zone) {
          p.zone_rect = std::array<double, 4>{size.x / w, size.y / h, size.w / w, size.h / h};
          break;
        }
    // Set even when the zone has no interaction settings, in which case it is read from null. A
    // booth in a zone is therefore judged by the zone's settings below and does not fall back to
    // the stage's.
    zone_cfg = interaction::read_input_config(zstage ? core_wasm::member_or_null(*zstage, "interaction") : Json(nullptr));
    p.config = zstage ? core_wasm::member_or_null(*zstage, "booth") : Json(nullptr);
    const Json* zones_answer = core_wasm::object_member(selection, "zones");
    // The mode comes from this zone's own entry in the selection; if that is missing the mode is
    // empty and the stage's mode is not used instead.
    p.facet_mode = facet_mode_si(zones_answer ? core_wasm::object_member(*zones_answer, *booth_zone) : nullptr);
  } else {
    p.config = stage ? core_wasm::member_or_null(*stage, "booth") : Json(nullptr);
    p.facet_mode = facet_mode_si(&selection);
  }
  p.zone = booth_zone;
  // The key is the stage's _id even when the booth sits in a zone; the zone is told apart by
  // p.zone.
  if (const std::string* id = stage ? core_wasm::text_member(*stage, "_id") : nullptr) p.booth_key = *id;
  p.device_id = rt.config.device_id;
  p.clock_offset_ms = rt.clock.offset_ms();
  // Whether the booth has a camera and whether visitors can choose on screen.
  const interaction::InputConfig& in_force = zone_cfg ? *zone_cfg : stage_cfg;
  // Any one of three wishes is enough: presence, hand input on the stage, or hand input in the
  // booth's zone. The stage's wishes count even when the booth is in a zone, unlike can_choose,
  // which looks at the settings in force only.
  const bool camera_wanted = presence_wanted || (stage_cfg.enabled && stage_cfg.hand) ||
                             (zone_cfg && zone_cfg->enabled && zone_cfg->hand);
  // A screen with config.cell set reports no camera, whatever its settings want.
  p.has_camera = camera_wanted && !rt.config.cell;
  p.can_choose = in_force.enabled && (in_force.hand || in_force.touch);
  // Kept apart from has_camera: that one says a camera is wanted here, this one says it can be
  // used now, which a widget holding the camera prevents.
  p.camera_usable = camera_allowed(*rt.host) && !state.widget_has_camera;
  // A new manifest or data version is a change of settings.
  const std::string versions = read_versions(manifest, rt.stage.data.get());
  // Compared before the stored versions are overwritten; the other way round, no change would ever
  // be seen.
  const bool changed = versions != state.booth_versions;
  state.booth_versions = versions;
  booth().apply_settings(rt, p, changed, wall_now_si(rt));
  // A new engagement restarts the engagement watches.
  const std::optional<std::string> key = booth().engagement_key();
  // The key is read after apply_settings, so one brought by the new settings counts in this same
  // call. It is stored before spawn_engage_thread runs because that method reads it from state. An
  // engagement that ends changes the key to empty and so also updates the watches.
  if (key != state.engage_key) {
    state.engage_key = key;
    spawn_engage_thread(rt);
  }
}

// Passes on only booth_shot steps and drops any other reason. InputPlayback::story_step calls it
// for synced steps.
void StageInput::booth_reason(Runtime& rt, const Json& message) {
  const std::string* reason = core_wasm::text_member(message, "reason");
  if (reason && *reason == "booth_shot") booth().booth_shot_step(rt, message, wall_now_si(rt));
}

// ---------------------------------------------------------------- engagements

void StageInput::spawn_engage_thread(Runtime& rt) {
  // Watches need the stage's realtime channel.
  auto channel = stage_channel_si(*this, rt);
  // With no channel the method leaves everything as it is, including the watches already recorded.
  if (!channel) return;
  // At most the settings' engage_watch_max (1 to 500) engagements.
  std::size_t limit = 100;
  // The clamp turns a setting of 0 into 1 and 900 into 500; the 100 above stands only when the
  // host has no settings.
  if (auto settings = rt.host->settings())
    limit = std::clamp<std::size_t>(settings->effective().engage_watch_max, 1, 500);
  // The renderer's, the booth's and the zones' engagements, each once.
  std::vector<std::string> list;
  // Keeps the first occurrence, so the order of the calls below is also the order of priority.
  auto add = [&](const std::string& id) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  };
  for (const auto& id : state.renderer_watch) add(id);
  if (state.engage_key) add(*state.engage_key);
  if (const zone_deck::ZoneDeck* deck = zone_deck_si(rt))
    for (const auto& id : zone_engagement_ids(*deck)) add(id);
  // Cuts from the end: the renderer's ids are kept first, then the booth's, then the zones'. With
  // a limit of 2, renderer ids a and b push out the booth's c.
  if (list.size() > limit) list.resize(limit);
  // Watches no longer wanted end.
  for (auto it = state.engage_watches.begin(); it != state.engage_watches.end();) {
    if (std::find(list.begin(), list.end(), it->first) == list.end()) {
      // Unsubscribes before the erase, since the subscription id is held in the map entry. The
      // erase returns the next entry, which is why the iterator is advanced only in the other
      // branch.
      channel->unsubscribe(it->second);
      it = state.engage_watches.erase(it);
    } else {
      ++it;
    }
  }
  // New ones start.
  for (const auto& id : list) {
    // A running watch keeps its subscription, so calling this method again with the same list
    // subscribes to nothing twice.
    if (state.engage_watches.contains(id)) continue;
    // The handler owns copies of the id, the event sender and the host, and captures neither the
    // Runtime nor this object. Loop state is reached only by sending an event.
    auto handler = [id, events = rt.events, host = rt.host](const Json& message) {
      // Any object with a text type raises a notice for the booth, whatever that type is. The
      // check below is separate, so one message can both raise the notice and reach the pages.
      if (const std::string* type = message.is_object() ? core_wasm::text_member(message, "type") : nullptr)
        events.send(BoothEvent{Json{{"kind", "engagement_notice"}, {"engagement_id", id}}, nullptr});
      // The live answer goes to the zones without naming one, and to the main renderer as well,
      // because either may show this engagement.
      if (auto live = engage::read_target(id, message)) {
        host->zones_message(std::nullopt, *live);
        host->emit_render(*live);
      }
    };
    state.engage_watches[id] = channel->subscribe("bx-engage-" + id, std::move(handler));
  }
}

// A watch message replaces the renderer's whole list rather than adding to it; one whose ids
// cannot be read leaves the old list and the watches alone.
void StageInput::renderer_engagement(Runtime& rt, const std::string& type, const Json& message) {
  if (type == "engage_watch") {
    if (auto ids = engage::engagement_ids(message)) {
      state.renderer_watch = std::move(*ids);
      spawn_engage_thread(rt);
    }
    return;
  }
  // The reading has an immediate answer, a request to fetch, or neither, and in the last case
  // nothing is sent back.
  auto read = engage::read_engagement(message);
  if (auto* now = std::get_if<engage::Immediate>(&read)) {
    rt.host->emit_render(now->answer);
  } else if (auto* request = std::get_if<engage::Request>(&read)) {
    // Claims a place among the renderer's reads, within page_tasks. The claim is moved into the
    // job below, so it lives as long as the job does.
    auto task = page_task(state.renderer_engage_reads, page_tasks);
    if (!task) {
      rt.host->emit_render(engage::update(request->id, std::string(engage_busy)));
      return;
    }
    // The lambda is mutable because it moves its captured client and request onward. The host is
    // captured by copy so that the answer can be sent without the Runtime.
    rt.spawn(Pool::pages, [api = rt.api, request = std::move(*request), host = rt.host, task = std::move(*task)]() mutable {
      engage_fetch_task_si(std::move(api), std::move(request), [host](const Json& answer) { host->emit_render(answer); });
    });
  }
}

void StageInput::zone_engagement(Runtime& rt, const std::string& zone, const std::string& type, const Json& message) {
  zone_deck::ZoneDeck* deck = zone_deck_si(rt);
  if (type == "engage_watch") {
    auto ids = engage::engagement_ids(message);
    if (!ids || !deck) return;
    // Looked up with find, so a message from a zone the deck does not know is dropped and creates
    // no state for it.
    auto it = deck->zone_states.find(zone);
    if (it == deck->zone_states.end()) return;
    it->second.engagement_ids = std::move(*ids);
    spawn_engage_thread(rt);
    return;
  }
  auto read = engage::read_engagement(message);
  if (auto* now = std::get_if<engage::Immediate>(&read)) {
    rt.host->zones_message(zone, now->answer);
  } else if (auto* request = std::get_if<engage::Request>(&read)) {
    // Zones share one counter of their own, apart from the renderer's, so busy zones do not use up
    // the renderer's places.
    auto task = page_task(state.zone_engage_reads, page_tasks);
    if (!task) {
      rt.host->zones_message(zone, engage::update(request->id, std::string(engage_busy)));
      return;
    }
    // Works as in renderer_engagement, but the zone's name is copied into the job so that the
    // answer returns to the zone that asked.
    rt.spawn(Pool::pages, [api = rt.api, request = std::move(*request), host = rt.host, zone,
                           task = std::move(*task)]() mutable {
      engage_fetch_task_si(std::move(api), std::move(request),
                           [host, zone](const Json& answer) { host->zones_message(zone, answer); });
    });
  }
}

// ---------------------------------------------------------------- stage playback's hooks

InputPlayback::InputPlayback(std::shared_ptr<StageInput> in, std::shared_ptr<StageNeighbours> n)
    : StagePlayback(n ? std::move(n) : std::make_shared<InputNeighbours>(in)), input(std::move(in)) {}

// Takes interaction messages, engagement messages and the listed booth steps for itself, and gives
// everything else to StagePlayback. What that call changed is then found by comparing counts taken
// before and after it.
void InputPlayback::renderer_message(Runtime& rt, Json& message) {
  BX_ASSERT_ON_LOOP(rt);
  // Every message is a sign of life, those handled here before playback too.
  rt.renderer_beat_at = std::max<std::int64_t>(0, rt.system_now());
  const std::string type = message_type(message);
  if (type == "interaction") {
    // Only a JSON true counts as activity. Any other value is ignored, yet the message still ends
    // here. The last known source is reused because none is read from the message.
    if (const Json* active = core_wasm::member(message, "active"); active && active->is_boolean() && active->get<bool>())
      input->visitor_activity(rt, input->state.interaction.last_source);
    return;
  }
  if (type == "engage_watch" || type == "engage_fetch") {
    input->renderer_engagement(rt, type, message);
    return;
  }
  if (type.starts_with("booth_")) {
    static constexpr std::string_view steps[] = {"booth_start", "booth_shoot", "booth_retry",
                                                 "booth_keep",  "booth_cancel", "booth_rect"};
    // A type that begins with booth_ but is not in the list falls through to StagePlayback. A
    // listed one ends here even when booth_ok is false, and then has no effect.
    if (std::find(std::begin(steps), std::end(steps), type) != std::end(steps)) {
      if (rt.host->booth_ok()) input->booth().page_message(rt, std::nullopt, message, wall_now_si(rt));
      return;
    }
  }
  // Both counts have to be taken before the base call, which may mount extensions or accept a
  // hello.
  const std::size_t mounted = rt.mounted_extensions.mounted.size();
  const std::uint64_t hellos = state.hellos;
  StagePlayback::renderer_message(rt, message);
  if (state.hellos != hellos) {
    // Every accepted hello, a repeated one too: the page kept nothing, so an
    // interactive screen tells it again to look, and it shows the stage's
    // booth view (no zone) when it can.
    input->renderer_became_ready(rt);
    if (rt.host->booth_ok()) input->booth().view_shown(rt, std::nullopt, capability("booth"), wall_now_si(rt));
  }
  // A changed number of mounted extensions means the camera's claims have to be worked out again.
  if (mounted != rt.mounted_extensions.mounted.size()) input->camera_claims(rt);
}

// The base class handles the load first. The ids asked for by the earlier page are then forgotten;
// the next spawn_engage_thread ends those watches that neither the booth nor a zone still wants.
void InputPlayback::renderer_loaded(Runtime& rt, const RendererLoaded& loaded) {
  BX_ASSERT_ON_LOOP(rt);
  StagePlayback::renderer_loaded(rt, loaded);
  input->state.renderer_watch.clear();
  input->camera_claims(rt);
}

// Only a synced booth_shot step is diverted to the booth. An unsynced one, or a message that is
// not an object, goes the usual way through StagePlayback.
void InputPlayback::story_step(Runtime& rt, Json& message, bool synced) {
  BX_ASSERT_ON_LOOP(rt);
  const std::string* reason = message.is_object() ? core_wasm::text_member(message, "reason") : nullptr;
  if (synced && reason && *reason == "booth_shot") {
    input->booth_reason(rt, message);
    return;
  }
  StagePlayback::story_step(rt, message, synced);
}

void InputPlayback::booth_pointer(Runtime& rt, BoothPointer& e) {
  BX_ASSERT_ON_LOOP(rt);
  input->stage_touch(rt, e.message);
}
void InputPlayback::booth_status(Runtime& rt, BoothStatus& e) {
  BX_ASSERT_ON_LOOP(rt);
  input->apply_camera_status(rt, std::move(e.status));
}
// The base class fills its share first, then the input side adds the camera, interaction and booth
// facts.
void InputPlayback::status(Runtime& rt, status::StatusSources& s) {
  BX_ASSERT_ON_LOOP(rt);
  StagePlayback::status(rt, s);
  s.camera_status = input->state.camera_status;
  // Cleared first, so without presence, or with presence that has no near value, the snapshot
  // reports none rather than an earlier one.
  s.near.reset();
  if (rt.stage.presence)
    if (const Json* near = core_wasm::member(*rt.stage.presence, "near")) s.near = *near;
  s.interaction_state = input->state.interaction.state;
  s.interaction_refusal = input->state.interaction.refusal;
  s.booth_camera = input->booth().remote_camera_health(rt.system_now());
}

// Ends in the same apply_camera_status as booth_status; the status is moved out, so the event must
// not be read afterwards.
void InputPlayback::camera_status(Runtime& rt, CameraStatus& e) {
  BX_ASSERT_ON_LOOP(rt);
  input->apply_camera_status(rt, std::move(e.status));
}
void InputPlayback::presence_step(Runtime& rt, Presence& e) {
  BX_ASSERT_ON_LOOP(rt);
  input->presence_step(rt, e.face, e.detect_ms);
}
void InputPlayback::hand_pointer(Runtime& rt, HandFrame& e) { BX_ASSERT_ON_LOOP(rt); input->hand_pointer(rt, e); }
void InputPlayback::booth_host_event(Runtime& rt, BoothEvent& e) {
  BX_ASSERT_ON_LOOP(rt);
  input->booth_host_event(rt, e);
}
// One event carries two stages of the booth page: painting set means it is painting, otherwise it
// has only attached.
void InputPlayback::booth_attach(Runtime& rt, const BoothAttach& e) {
  BX_ASSERT_ON_LOOP(rt);
  if (e.painting)
    input->booth().page_painting(rt);
  else
    input->booth().page_attached(rt);
}
void InputPlayback::interaction_tick(Runtime& rt) { BX_ASSERT_ON_LOOP(rt); input->interaction_tick(rt); }
void InputPlayback::start_camera_threads(Runtime& rt) { BX_ASSERT_ON_LOOP(rt); input->start_camera_threads(rt); }
void InputPlayback::apply_stage_presence(Runtime& rt) { BX_ASSERT_ON_LOOP(rt); input->apply_stage_presence(rt); }
void InputPlayback::spawn_engage_thread(Runtime& rt) { BX_ASSERT_ON_LOOP(rt); input->spawn_engage_thread(rt); }

void InputNeighbours::manifest_settings(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  // The venue sensors first: the manifest's sensor keys version decides whether they are fetched.
  StageNeighbours::manifest_settings(rt);
  // Presence is applied before the camera claims are worked out, after the base class has dealt
  // with the manifest's settings.
  input->apply_stage_presence(rt);
  input->camera_claims(rt);
}

// ---------------------------------------------------------------- the zone deck's hooks

void InputNeighbours::update_data_sources(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  feed_data_sources(rt, rt.system_now());
}

void InputNeighbours::test_flash(Runtime& rt, double kelvin, double strength) {
  BX_ASSERT_ON_LOOP(rt);
  input->booth().test_flash(rt, kelvin, strength, wall_now_si(rt));
}

void InputZoneDeck::place_booth(Runtime& rt, const Json& manifest, const Json& selection) {
  BX_ASSERT_ON_LOOP(rt);
  input->place_booth(rt, manifest, selection);
}
void InputZoneDeck::camera_claims(Runtime& rt) { BX_ASSERT_ON_LOOP(rt); input->camera_claims(rt); }
void InputZoneDeck::apply_interaction_config(Runtime& rt) {
  BX_ASSERT_ON_LOOP(rt);
  input->apply_interaction_config(rt);
}
void InputZoneDeck::zones_changed(Runtime& rt, const zones::Arrangement& arrangement) {
  BX_ASSERT_ON_LOOP(rt);
  input->zones_changed(rt, arrangement);
}
// The number passed by the deck is not used; the activity is credited to the last interaction
// source, as for the renderer's own interaction messages.
void InputZoneDeck::visitor_activity(Runtime& rt, double) {
  BX_ASSERT_ON_LOOP(rt);
  input->visitor_activity(rt, input->state.interaction.last_source);
}
void InputZoneDeck::engagement(Runtime& rt, const std::string& zone, const std::string& type, const Json& msg) {
  BX_ASSERT_ON_LOOP(rt);
  input->zone_engagement(rt, zone, type, msg);
}
// The zone's name tells the booth which page spoke; messages from the main renderer reach the same
// page_message with no zone.
void InputZoneDeck::booth_message(Runtime& rt, const std::string& zone, const Json& message) {
  BX_ASSERT_ON_LOOP(rt);
  input->booth().page_message(rt, zone, message, wall_now_si(rt));
}
// The flag says whether the zone's page can show the booth view, the same fact that
// renderer_message takes from capability("booth") for the stage.
void InputZoneDeck::booth_view(Runtime& rt, const std::string& zone, bool booth) {
  BX_ASSERT_ON_LOOP(rt);
  input->booth().view_shown(rt, zone, booth, wall_now_si(rt));
}

}  // namespace bx_player::runtime
