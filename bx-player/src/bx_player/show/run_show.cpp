/*
 * Decides what the stage shows, from the manifest, the venue clock, sensor readings and the
 * running order. Each pass goes through select, which computes the selection, serves booth, theme
 * and zones, and then gives the view to the first taker: zones on the stage, then the running
 * order, then the selection's own play. A view is applied when its key or versions differ from
 * those in the stage record, so repeated passes leave a running view alone. The running order's
 * state is written to the store when its text changes and read back by load_run_order.
 */
#include "bx_player/show/run_show.hpp"

#include <algorithm>
#include <chrono>
#include <queue>
#include <utility>

#include "bx_player/base/log.hpp"
#include "bx_player/base/time.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/sensors/local_sensors/source_table.hpp"
#include "bx_player/link/degraded.hpp"
#include "bx_player/show/zone_deck.hpp"
#include "bx_player/show/zone_play.hpp"
#include "bx_player/store/store.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"
#include "core_wasm/lib.hpp"
#include "core_wasm/selection/rules.hpp"

namespace bx_player::runtime::run_show {
namespace {

constexpr std::string_view target = "bx.show";

using core_wasm::copy_or_null;
using core_wasm::member;
using core_wasm::text_member;
using core_wasm::text_or_empty;

std::optional<std::string> text_opt(const Json& object, std::string_view key) {
  const std::string* t = text_member(object, key);
  return t != nullptr ? std::optional<std::string>(*t) : std::nullopt;
}

// None covers both a missing member and a value that integer_number does not accept, so callers
// need one check only.
std::optional<std::int64_t> i64_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr ? core_wasm::integer_number(*v) : std::nullopt;
}

// 7 gives "07" and 12 gives "12"; a number of three digits would pass through uncut.
std::string two_digits(unsigned n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The manifest's "run_order" when it is a non-empty array.
const Json* run_order_of(const Json& manifest) {
  // An empty array counts as no running order, which lets run_order_step take front() without a
  // check of its own.
  const Json* run = member(manifest, "run_order");
  return run != nullptr && run->is_array() && !run->empty() ? run : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- run state

std::string run_state_text(const RunState& state) {
  // This text is also what save_run_state compares to detect a change, so the same state must give
  // the same text each time.
  Json record = Json::object();
  record["push"] = state.push;
  record["saved"] = state.saved;
  return record.dump();
}

RunState load_run_state(const store::KvStore& store) {
  RunState state;
  // The raw text is kept even when it does not parse as an object, so the next save compares
  // against what the store really holds. "saved" and "push" then stay at their defaults.
  state.stored_text = store.kv_get(run_state_key).value_or(std::string());
  if (auto doc = core_wasm::parse_json(state.stored_text); doc && doc->is_object()) {
    state.saved = copy_or_null(member(*doc, "saved"));
    state.push = copy_or_null(member(*doc, "push"));
  }
  return state;
}

// ---------------------------------------------------------------- venue clock

Json today(std::int64_t now, const std::optional<std::string>& zone) {
  // Gives the venue's date, weekday and minute of the day. The date is text of fixed width because
  // play_step splits it again and uses it in view keys.
  std::optional<time::LocalTime> local = time::local_time(now, zone);
  if (!local) {
    // An instant the calendar cannot show: read it in UTC, held within years 1..9999.
    constexpr std::int64_t first = -62135596800000;  // 0001-01-01T00:00:00Z
    constexpr std::int64_t last = 253402300799999;   // 9999-12-31T23:59:59.999Z
    local = time::local_time_in_zone(std::clamp(now, first, last), "UTC");
  }
  // Last resort when even the UTC reading fails: 1970-01-01 was a Thursday, which is 4 when Sunday
  // is 0.
  if (!local) return Json{{"date", "1970-01-01"}, {"day", 4}, {"min", 0}};
  std::string year = std::to_string(local->year);
  // Pads to four digits, so year 987 becomes "0987"; a negative year keeps its sign and is not
  // padded.
  if (local->year >= 0 && year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return Json{{"date", year + "-" + two_digits(local->month) + "-" + two_digits(local->day)},
              {"day", local->weekday},
              {"min", local->minute_of_day()}};
}

// ---------------------------------------------------------------- data collections

Json collect_row_values(const std::vector<local_sensors::LiveRow>& rows) {
  Json values = Json::array();
  values.get_ref<Json::array_t&>().reserve(rows.size());
  for (const auto& r : rows) values.push_back(r.row);
  return values;
}

// A live row without a text "ref" adds the empty string, so it can only displace a published row
// whose "ref" is an empty text.
void collect_source_refs(const std::vector<local_sensors::LiveRow>& rows, std::unordered_set<std::string>& refs) {
  for (const auto& r : rows) {
    const std::string* ref = text_member(r.row, "ref");
    refs.insert(ref != nullptr ? *ref : std::string());
  }
}

// Lays live sensor rows over the published collections. Live rows come first and replace published
// rows with the same "ref": live a, b over published b, c gives a, b, c. The published document is
// copied, never altered.
std::optional<Json> data_sources(const local_sensors::SourceTable& table, const Json* data) {
  // With no live row in the whole table there is nothing to overlay, and the selection gets no
  // collections of its own.
  if (std::none_of(table.begin(), table.end(), [](const auto& c) { return !c.second.empty(); })) return std::nullopt;
  Json record = Json::object();
  if (const Json* sources = member(data, "sources"); sources != nullptr && sources->is_array())
    for (const Json& source : *sources) {
      const std::string* ref = text_member(source, "ref");
      const std::string* kind = text_member(source, "kind");
      const Json* rows = member(source, "rows");
      if (ref == nullptr || kind == nullptr || (*kind != "feed" && *kind != "records")) continue;
      // The first usable source wins when two share a "ref"; later ones are ignored.
      if (record.contains(*ref) || rows == nullptr || !rows->is_array()) continue;
      record[*ref] = *rows;
    }
  for (const auto& [id, rows] : table) {
    Json values = collect_row_values(rows);
    std::unordered_set<std::string> refs;
    collect_source_refs(rows, refs);
    if (auto published = record.find(id); published != record.end() && published->is_array())
      for (Json& row : *published) {
        const std::string* ref = text_member(row, "ref");
        // Published rows without a text "ref" cannot be matched with a live row, so they are kept.
        if (ref != nullptr && refs.contains(*ref)) continue;
        values.push_back(std::move(row));
      }
    // Replaces the published array, whose kept rows have been moved out by now. An id with no live
    // rows keeps its published rows, or gets an empty array when nothing was published under it.
    record[id] = std::move(values);
  }
  return record;
}

// The id sits one level down, in the "session" object inside the session record.
std::optional<std::string> session_id(const Json& session) {
  const Json* inner = member(session, "session");
  return inner != nullptr ? text_opt(*inner, "_id") : std::nullopt;
}

// ---------------------------------------------------------------- the part

void ShowNeighbours::notify_shell(Runtime& rt, const Json& message) {
  // Only page messages reach the page (an object with a text "type").
  if (!text_member(message, "type")) return;
  rt.host->emit_render(zone_deck::with_programme_aliases(message));
}

ShowRunner::ShowRunner(std::shared_ptr<ShowNeighbours> n) : neighbours(std::move(n)) {}

std::vector<zones::Zone> ShowRunner::zone_rects(Runtime&) {
  const zone_deck::ZoneDeck* deck = neighbours->deck();
  return deck ? zone_list(*deck) : std::vector<zones::Zone>{};
}

// Without a store the run state stays in memory only.
void ShowRunner::load_run_order(Runtime& rt) {
  if (rt.store) run = load_run_state(*rt.store);
}

void ShowRunner::accept_programme_keys(Runtime&, Json& manifest) {
  manifest = zone_deck::accept_programmes_list(std::move(manifest));
}

// Clearing the mark once the timer is due matters for a change further off than timer_max_ms: the
// timer then ends before the change, and arm_timer would take the same next_change as already
// armed and start no new one.
void ShowRunner::select_show(Runtime& rt) {
  // The one-second pass, heartbeat answers, readings and hand input select
  // too: before the armed timer is due it still stands for its change.
  if (rt.time->monotonic_ms() >= armed_due_) run.armed_next_change.reset();
  select(rt, false);
}

// Parses the manifest once per document and answers from the cache afterwards. Documents are told
// apart by pointer, so a manifest must be replaced by a new object to be noticed, not edited in
// place.
const core_wasm::manifest::HeldManifest* ShowRunner::held_manifest(Runtime& rt) {
  const auto& doc = rt.stage.manifest;
  if (!doc) {
    held_doc_.reset();
    held_.reset();
    venue_zone_.reset();
    return nullptr;
  }
  if (doc != held_doc_) {
    // Holding the pointer keeps the old document alive, so a new one cannot reuse its address and
    // pass for it. A failed read is remembered too: it is not tried again until another document
    // arrives.
    held_doc_ = doc;
    venue_zone_ = text_opt(*doc, "time_zone");
    auto read = core_wasm::manifest::HeldManifest::read(*doc);
    if (read) {
      held_.emplace(std::move(read).value());
      held_error_.clear();
    } else {
      held_.reset();
      held_error_ = read.error();
    }
  }
  return held_ ? &*held_ : nullptr;
}

// With force, the running order and the selection's play apply their view even when it is the one
// already showing.
void ShowRunner::select(Runtime& rt, bool force) {
  StageRecord& stage = rt.stage;
  PlaybackPart& playback = *rt.parts.playback;
  // 1. No manifest: the idle card while the link runs.
  if (!stage.manifest) {
    // Called for its side effect: it drops the parsed manifest and the venue zone of the document
    // that is gone.
    held_manifest(rt);
    stage.selection = nullptr;
    if (stage.playing.kind != Playing::Kind::idle_card && rt.link_state == "running")
      playback.play_or_unload(rt, Playing::idle_card());
    return;
  }
  const std::shared_ptr<const Json> manifest = stage.manifest;  // held through the calls below
  const std::shared_ptr<const Json> data = stage.data;
  // Must come before the clock is read, since it sets venue_zone_ for a new manifest.
  held_manifest(rt);

  // 2. The clock.
  const std::int64_t now = rt.server_now();
  const Json clock = today(now, venue_zone_);

  // 3. The choice, through the held manifest.
  if (!held_) {
    // The pass ends here, leaving the previous selection and whatever is playing untouched.
    rt.record_error("select", "manifest.select: invalid input: " + held_error_);
    return;
  }
  core_wasm::manifest::SelectFacts facts;
  facts.clock = core_wasm::resolve::VenueClock{clock["date"].get<std::string>(), clock["day"].get<std::int64_t>(),
                                               clock["min"].get<std::int64_t>()};
  facts.now = now;
  facts.online = rt.degraded->http_ok();
  facts.vars = stage.vars;
  facts.presence = stage.presence;
  facts.facts = stage.facts;
  // A separately delivered data document takes precedence over the manifest's own "data".
  facts.collections = data_sources(*stage.sources, data ? data.get() : member(*manifest, "data"));
  stage.selection = core_wasm::manifest::select_held(*held_, facts);
  const Json& selection = stage.selection;

  // 4. The booth, when the host offers it.
  if (rt.host->booth_ok()) neighbours->place_booth(rt, *manifest, selection);

  // 5. The stage's channel and theme variables, when they changed.
  if (const Json* vars = member(member(selection, "playback"), "vars"); vars != nullptr && !vars->is_null()) {
    // Comparing the dumped text keeps the page from getting the same variables on every pass. The
    // text is remembered even when read_channel_theme yields no message, so that reading is not
    // repeated either.
    std::string text = vars->dump();
    if (text != stage.vars_text) {
      stage.vars_text = std::move(text);
      if (auto message = playback.read_channel_theme(rt, *vars))
        rt.host->emit_render(zone_deck::with_programme_aliases(std::move(*message)));
    }
  }

  // 6. The zones.
  neighbours->zone_layout(rt, selection, *manifest, now);
  neighbours->zone_playback(rt, selection, clock);

  // 7. Zones on the stage: the renderer page unloads.
  if (neighbours->zones_on_stage(rt)) {
    if (stage.playing.kind == Playing::Kind::blank && stage.view_key == "zones") return;
    // This key differs from those of programmes, sessions and fetches, so when the zones leave,
    // such a view counts as new and is applied again.
    stage.view_key = "zones";
    stage.play_epoch.reset();
    playback.play_or_unload(rt, Playing::blank());
    return;
  }

  // 8. The running order.
  if (run_order_of(*manifest) != nullptr) {
    // False means that the running order leaves the view alone or failed, and the selection's own
    // play decides below.
    if (run_order_step(rt, force, now)) return;
  } else {
    // Without a running order no change is awaited; one that comes back later arms its timer
    // afresh.
    run.armed_next_change.reset();
  }

  // 9. The selection's own play.
  play_step(rt, force, clock);
}

// Turns the selection's "play" into a view key and acts only when that key is new, the pass is
// forced, or a programme's versions moved.
void ShowRunner::play_step(Runtime& rt, bool force, const Json& clock) {
  StageRecord& stage = rt.stage;
  PlaybackPart& playback = *rt.parts.playback;
  const Json play = copy_or_null(member(stage.selection, "play"));
  const std::string kind = text_opt(play, "kind").value_or("idle_card");

  std::optional<std::int64_t> epoch;
  bool epoch_changed = false;
  if (kind == "program") epoch = i64_member(play, "epoch");
  if (epoch) epoch_changed = !stage.play_epoch || *stage.play_epoch != *epoch;
  // Stored before the "keep" return, so any play without an epoch, "keep" included, clears it. The
  // next programme with an epoch then counts as changed.
  stage.play_epoch = epoch;

  if (kind == "keep") return;

  const std::string date = text_or_empty(clock, "date");
  std::string key;
  if (kind == "program") {
    key = "p:" + text_or_empty(play, "key");
  } else if (kind == "session") {
    key = "s:" + text_or_empty(play, "session_id");
  } else if (kind == "fetch") {
    // The date is part of the key, so the same story is fetched anew when the venue's day changes;
    // a different layout also makes a different view.
    key = "f:" + text_or_empty(play, "story_id") + ":" + date;
    if (const std::string* layout = text_member(play, "layout")) key += ":" + *layout;
  } else {
    key = kind;
  }
  const std::string versions = read_versions(*stage.manifest, stage.data.get());

  bool forced = force;
  if (kind == "fetch" && stage.changes_at) {
    std::int64_t days = 0;
    if (auto d = core_wasm::rules::split_date(date))
      days = core_wasm::rules::days_from_civil(d->year, d->month, d->day).value_or(0);
    const std::int64_t min = i64_member(clock, "min").value_or(0);
    // Minutes since the epoch in venue time, the unit in which changes_at is compared: day 2 at
    // minute 90 is 2 * 1440 + 90 = 2970. The saturating sums keep extreme dates from overflowing.
    const std::int64_t venue_minute = core_wasm::arith::sat_add(core_wasm::arith::sat_mul(days, 1440), min);
    // Holds on every pass from that minute on. Only the caller's force gets past a pending fetch
    // below, not this one, so passes made meanwhile do not start the fetch again.
    if (venue_minute >= *stage.changes_at) forced = true;
  }

  // Versions count for programmes only; sessions and fetched stories are not reapplied because the
  // manifest or data changed.
  if (key == stage.view_key && !forced && !(kind == "program" && versions != stage.view_versions)) {
    // The same programme with a new epoch needs only its shots played, not a new load.
    if (epoch && epoch_changed) playback.play_shots(rt, *epoch);
    return;
  }
  // A pending fetch answers first; the next selection applies the view.
  if (!force && stage.program_fetch_pending) return;
  // Recorded before the view is applied, so the next pass sees it as current and does not start it
  // a second time.
  stage.view_key = key;
  stage.view_versions = versions;
  if (kind == "blank") {
    playback.play_or_unload(rt, Playing::blank());
  } else if (kind == "idle_card") {
    playback.play_or_unload(rt, Playing::idle_card());
  } else if (kind == "program") {
    // Own references keep both documents alive through the call, even if the stage record is given
    // new ones meanwhile.
    const std::shared_ptr<const Json> manifest = stage.manifest;
    const std::shared_ptr<const Json> data = stage.data;
    playback.program_urls(rt, *manifest, data.get(), text_or_empty(play, "key"), text_opt(play, "story_id"));
  } else if (kind == "fetch") {
    playback.fetch_story_program(rt, text_or_empty(play, "story_id"), clock, text_opt(play, "layout"));
  } else if (kind == "session") {
    playback.fetch_session_program(rt, text_or_empty(play, "session_id"));
  }
}

// ---------------------------------------------------------------- the running order

void ShowRunner::arm_timer(Runtime& rt, std::int64_t next_change, std::int64_t now) {
  // The same change still ahead is already armed; starting over on every pass would be needless
  // work.
  if (run.armed_next_change == next_change && next_change > now) return;
  run.armed_next_change = next_change;
  // A change already past gives a negative difference, which is raised to timer_min_ms; a distant
  // one is cut to timer_max_ms and armed again when that time is up.
  const std::int64_t delay = std::clamp(core_wasm::arith::sat_sub(next_change, now), timer_min_ms, timer_max_ms);
  if (!timers_) timers_ = std::make_unique<StageTimers>(rt.time);
  // Kept on the monotonic clock, so a correction of the server time does not move the moment at
  // which select_show clears the mark.
  armed_due_ = core_wasm::arith::sat_add(rt.time->monotonic_ms(), delay);
  timers_->stage_task(rt.events, delay);
  log::debug(target, "running order: next change in " + std::to_string(delay) + " ms");
}

// Answers true when the running order owns the view, even if nothing had to change, and false to
// let play_step decide. The saved state and the timer are kept up in both cases, unless the step
// itself fails.
bool ShowRunner::run_order_step(Runtime& rt, bool force, std::int64_t now) {
  StageRecord& stage = rt.stage;
  PlaybackPart& playback = *rt.parts.playback;
  const std::shared_ptr<const Json> manifest = stage.manifest;
  const std::shared_ptr<const Json> data = stage.data;
  // The hosted run: the first entry of the manifest's running orders.
  const Json& run_order = run_order_of(*manifest)->front();
  std::string stage_id;
  if (const Json* s = member(*manifest, "stage")) stage_id = text_or_empty(*s, "_id");

  // 1. Step to now.
  Json input = Json::object();
  input["run"] = run_order;
  input["saved"] = run.saved;
  input["push"] = run.push;
  input["generated_at"] = i64_member(*manifest, "generated_at").value_or(0);
  input["now"] = now;
  input["stage_id"] = stage_id;
  input["takes"] = copy_or_null(member(member(*manifest, "schedule"), "takes"));
  input["play_kind"] = copy_or_null(member(member(stage.selection, "play"), "kind"));
  auto stepped = core_wasm::call_op("run_order.step", std::move(input));
  // A failed step leaves the saved state and the armed change as they were.
  if (!stepped) {
    rt.record_error("run_order", stepped.error());
    return false;
  }
  const Json& step = *stepped;

  // 2. Keep the core's state, in the store too.
  run.saved = copy_or_null(member(step, "saved"));
  // Done before the view is decided, so progress is kept even when the running order shows
  // nothing. Unchanged state costs no write.
  save_run_state(rt);

  // 3. The timer of the next change.
  if (auto next = i64_member(step, "next_change_at"))
    arm_timer(rt, *next, now);
  else
    run.armed_next_change.reset();

  // 4. Does the running order decide the view?
  const std::string* view_key = text_member(step, "view_key");
  const Json* show = member(step, "show");
  if (view_key == nullptr || show == nullptr || !show->is_boolean() || !show->get<bool>()) return false;

  // 5. The same view under the same manifest.
  const std::string versions = read_versions(*manifest, data.get());
  // Must answer true, not false: otherwise play_step would replace the running order's view with
  // the selection's own.
  if (!force && *view_key == stage.view_key && versions == stage.view_versions) return true;

  // 6. What the screen shows.
  AssetUrls urls = playback.widget_requests(rt, *manifest, data.get());
  Json url_map = Json::object();
  for (const auto& [k, url] : urls.urls) url_map[k] = url;
  Json local = Json::array();
  for (auto& id : playback.cached_asset_ids(rt, *manifest, data.get())) local.push_back(std::move(id));
  Json screen_input = Json::object();
  screen_input["run"] = run_order;
  screen_input["stage_id"] = stage_id;
  screen_input["saved"] = run.saved;
  screen_input["out"] = copy_or_null(member(step, "out"));
  screen_input["urls"] = std::move(url_map);
  screen_input["local"] = std::move(local);
  auto screened = core_wasm::call_op("run_order.screen", std::move(screen_input));
  if (!screened) {
    rt.record_error("run_order", screened.error());
    return false;
  }
  const Json& screen = *screened;
  // Up to here the stage's view fields are unchanged, so giving up lets play_step compare against
  // the view that is really showing.
  if (screen.is_null()) return false;

  // 7. Apply it.
  stage.view_key = *view_key;
  stage.view_versions = versions;
  stage.cached_asset_list = std::move(urls.cached_keys);
  // Forgets the selection's epoch, so a programme play_step applies later starts from a clean
  // comparison.
  stage.play_epoch.reset();
  // The running order has taken the screen; a flag left set would make play_step hold back once
  // the selection gets its turn again.
  stage.program_fetch_pending = false;
  if (screen.is_string() && screen.get_ref<const std::string&>() == "blank") {
    playback.play_or_unload(rt, Playing::blank());
    return true;
  }
  Playing next;
  next.kind = Playing::Kind::programme;
  next.epoch = i64_member(screen, "epoch");
  next.key = text_or_empty(screen, "id");
  next.story_id = text_opt(screen, "story_id");
  next.program = copy_or_null(member(screen, "program"));
  if (const Json* s = member(screen, "session"); s != nullptr && s->is_object()) next.session = *s;
  // Read here because next is moved into play_or_unload below.
  const std::optional<std::string> session = next.session ? session_id(*next.session) : std::nullopt;
  const Playing& current = stage.playing;
  // Worked out before the call because current refers to stage.playing, which the call may
  // replace. Key "a" going from epoch 5 to 6 is true; going from "a" to "b" is false, whatever the
  // epochs.
  const bool same_new_epoch = current.is_programme() && current.key == next.key && current.epoch != next.epoch;
  const std::optional<std::int64_t> epoch = next.epoch;
  playback.play_or_unload(rt, std::move(next));
  if (same_new_epoch && epoch) playback.play_shots(rt, *epoch);
  if (session)
    playback.maybe_fetch_session_media(rt, *session, false);
  else
    playback.shot_list_duration(rt);
  rt.arm_early_heartbeat();
  return true;
}

// Writes only when the text differs from the last one. The text is remembered without a store too,
// so the early heartbeat is armed once per change and not on every pass.
void ShowRunner::save_run_state(Runtime& rt) {
  std::string text = run_state_text(run);
  if (text == run.stored_text) return;
  if (rt.store) (void)rt.store->kv_set(run_state_key, text);  // a failed write is the store's to log
  run.stored_text = std::move(text);
  rt.arm_early_heartbeat();
}

Json ShowRunner::with_programme_aliases(Runtime&, Json message) {
  return zone_deck::with_programme_aliases(std::move(message));
}

// Merges a pushed running order into the held one through the core, which is told the ids the
// manifest already lists. All entries count here, although only the first one is run.
void ShowRunner::take_run_order(Runtime& rt, Json& pushed) {
  Json known = Json::array();
  if (rt.stage.manifest)
    if (const Json* list = member(*rt.stage.manifest, "run_order"); list != nullptr && list->is_array())
      for (const Json& element : *list)
        if (const Json* order = member(element, "order"))
          if (const std::string* id = text_member(*order, "id")) known.push_back(*id);
  Json input = Json::object();
  input["held"] = run.push;
  input["push"] = pushed;
  input["known"] = std::move(known);
  auto taken = core_wasm::call_op("run_order.take", std::move(input));
  // On an error, or when the core reports no change, the held push stays and no selection follows.
  if (!taken) {
    rt.record_error("run_order", taken.error());
    return;
  }
  const Json* changed = member(*taken, "changed");
  if (changed == nullptr || !changed->is_boolean() || !changed->get<bool>()) return;
  run.push = copy_or_null(member(*taken, "push"));
  // Saved before the selection below, which steps the running order with the new push straight
  // away.
  save_run_state(rt);
  // The core may ask for a newer manifest; the selection that follows does not depend on it and
  // uses the one the stage holds.
  if (const Json* refresh = member(*taken, "refresh"); refresh != nullptr && refresh->is_boolean() && refresh->get<bool>())
    rt.parts.link->maybe_fetch_manifest(rt);
  select(rt, false);
}

}  // namespace bx_player::runtime::run_show
