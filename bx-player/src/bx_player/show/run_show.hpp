#pragma once
// The show runner: what the stage shows now, chosen by the core from the held
// manifest and the facts of the moment ("manifest.select"), and the running
// order on the screen ("run_order.step", "run_order.screen"), whose state and
// pushed running order survive restarts under "bx.player.run". Runs on the
// main loop with the runtime record; nothing here blocks.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bx_player/sensors/local_sensors/source_table.hpp"
#include "bx_player/loop/channel.hpp"
#include "bx_player/loop/parts.hpp"
#include "bx_player/loop/stage.hpp"
#include "bx_player/loop/time_source.hpp"
#include "bx_player/loop/timers.hpp"
#include "core_wasm/selection/manifest.hpp"

namespace bx_player::store {
class KvStore;
}

namespace bx_player::runtime::run_show {

inline constexpr std::string_view run_state_key = "bx.player.run";
// The running order's re-selection timer: at least 20 ms, at most a minute.
inline constexpr std::int64_t timer_min_ms = 20;
inline constexpr std::int64_t timer_max_ms = 60000;

// The running order's state kept across restarts.
struct RunState {
  std::optional<std::int64_t> armed_next_change;  // a timer runs for that change (epoch ms)
  std::string stored_text;  // the text last written under "bx.player.run", or read there at start
  Json saved;               // the core's running-order state; null when none
  Json push;                // the pushed running order held; null when none
};

// The state read from the store under "bx.player.run": a text that is not a
// JSON object, or no text, gives nothing saved and nothing held.
RunState load_run_state(const store::KvStore& store);
// The stored form: {"push":…,"saved":…}, compact, keys in byte order.
std::string run_state_text(const RunState& state);

// The venue clock record {"date": "YYYY-MM-DD", "day": 0 (Sunday) to 6,
// "min": 0 to 1439} of `now` in the venue's zone, or in the computer's zone
// when the venue names none or a zone the database does not know.
Json today(std::int64_t now, const std::optional<std::string>& zone);

// ---- data collections
// The live rows' values, in order.
Json collect_row_values(const std::vector<local_sensors::LiveRow>& rows);
// Adds each row's text "ref" to the set (the empty text for a row without one).
void collect_source_refs(const std::vector<local_sensors::LiveRow>& rows, std::unordered_set<std::string>& refs);
// The collections record: the published "feed" and "records" rows of the
// data document's sources, with each live collection's rows first and the
// published rows they replace (same "ref") left out. None while the table
// holds no live row.
std::optional<Json> data_sources(const local_sensors::SourceTable& table, const Json* data);

// The session id of a session record ("session"."_id" when a text).
std::optional<std::string> session_id(const Json& session);

// The timers of the running order's next change. Each armed timer sends the
// select-show event once when its delay has passed; none is cancelled. The
// runtime's timer thread waits for all of them on the runtime's clock.
class StageTimers {
 public:
  explicit StageTimers(std::shared_ptr<TimeSource> time) : timers_(std::move(time)) {}
  // Arms one timer: after `delay_ms`, SelectShow goes to `events`.
  void stage_task(EventSender events, std::int64_t delay_ms) { timers_.after(std::move(events), delay_ms, SelectShow{}); }
  // The timers armed and not fired yet.
  std::size_t pending() const { return timers_.pending(); }

 private:
  EventTimers timers_;
};

// What the selection drives beyond the stage's own view, built elsewhere: the
// photo booth's placement and the zones.
class ShowNeighbours {
 public:
  virtual ~ShowNeighbours() = default;
  // The booth placement with the manifest and the selection (the host offers the booth).
  virtual void place_booth(Runtime&, const Json& manifest, const Json& selection) = 0;
  // Records the arrangement of the selection, schedules a changed one and makes a due one current.
  virtual void zone_layout(Runtime&, const Json& selection, const Json& manifest, std::int64_t now) = 0;
  // Each zone of the current arrangement gets its own answer.
  virtual void zone_playback(Runtime&, const Json& selection, const Json& clock) = 0;
  // Whether the stage shows the zones page: the current arrangement has zones
  // and no pending one, or the pending one has zones.
  virtual bool zones_on_stage(Runtime&) = 0;
  // ---- the zones page and the zone views' answers (forwarded by the show runner)
  virtual void zone_message(Runtime&, ZoneMessage&) = 0;
  virtual void zones_loaded(Runtime&) = 0;
  virtual void zone_fetch_answer(Runtime&, ZoneFetchAnswer&) = 0;
  virtual void zone_media_answer(Runtime&, ZoneMediaAnswer&) = 0;
  // A page message for the renderer page and, while zones are active, every zone view.
  virtual void notify_shell(Runtime& rt, const Json& message);
  // The playing position again: every zone's play message brought to now;
  // false when the screen shows no zones (the stage's own position is sent instead).
  virtual bool refresh_zone_plays(Runtime&) = 0;
  // The zones' share of the status snapshot.
  virtual void status(Runtime&, status::StatusSources&) = 0;
  // The zone deck these neighbours are; none when the show has no zones.
  virtual zone_deck::ZoneDeck* deck() { return nullptr; }
};

// The runtime's part for the show runner; its neighbours are never null.
class ShowRunner : public ShowPart {
 public:
  explicit ShowRunner(std::shared_ptr<ShowNeighbours> neighbours);

  RunState run;
  std::shared_ptr<ShowNeighbours> neighbours;

  // ---- the part's operations
  void load_run_order(Runtime& rt) override;
  // The select-show event: clears the armed change once its timer is due
  // (so that a selection asked for by anything else arms no second timer for
  // the same change), then selects unforced.
  void select_show(Runtime& rt) override;
  void select(Runtime& rt, bool force) override;
  void take_run_order(Runtime& rt, Json& pushed) override;
  Json with_programme_aliases(Runtime& rt, Json message) override;
  void accept_programme_keys(Runtime& rt, Json& manifest) override;
  // ---- the zones, handed to the neighbours
  void zone_message(Runtime& rt, ZoneMessage& message) override { neighbours->zone_message(rt, message); }
  void zones_loaded(Runtime& rt) override { neighbours->zones_loaded(rt); }
  void zone_fetch_answer(Runtime& rt, ZoneFetchAnswer& a) override { neighbours->zone_fetch_answer(rt, a); }
  void zone_media_answer(Runtime& rt, ZoneMediaAnswer& a) override { neighbours->zone_media_answer(rt, a); }
  void notify_shell(Runtime& rt, const Json& message) override { neighbours->notify_shell(rt, message); }
  std::vector<zones::Zone> zone_rects(Runtime& rt) override;
  zone_deck::ZoneDeck* zone_deck(Runtime&) override { return neighbours->deck(); }

  // ---- the running order
  // Steps the running order to now; true when it decided the stage's view.
  bool run_order_step(Runtime& rt, bool force, std::int64_t now);
  // Writes the run state when its text changed.
  void save_run_state(Runtime& rt);

  // The read form of the held manifest: read again only when the held document changes.
  const core_wasm::manifest::HeldManifest* held_manifest(Runtime& rt);

  // The stage's own play from the selection's "play", under the venue clock record.
  void play_step(Runtime& rt, bool force, const Json& clock);
  // The timers armed by the running order (none before the first).
  const StageTimers* timers() const { return timers_.get(); }

  // ---- the status snapshot (run_show_status.cpp)
  // The last selection answer and the saved run state, from which the
  // snapshot's "run" report is made.
  void status(Runtime& rt, status::StatusSources& sources) override;

 private:
  void arm_timer(Runtime& rt, std::int64_t next_change, std::int64_t now);

  std::int64_t armed_due_ = 0;  // monotonic ms at which the timer of the armed change fires

  std::shared_ptr<const Json> held_doc_;  // the document the read form was made from
  std::optional<core_wasm::manifest::HeldManifest> held_;
  std::string held_error_;              // why the held document did not read
  std::optional<std::string> venue_zone_;  // its "time_zone"
  std::unique_ptr<StageTimers> timers_;
};

}  // namespace bx_player::runtime::run_show
