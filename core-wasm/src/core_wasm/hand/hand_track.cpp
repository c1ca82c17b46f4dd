/*
 * Follows hands from frame to frame and turns them into pointer events. Each step measures the
 * hands, pairs them with the existing tracks at least cost, updates or confirms the paired tracks,
 * ages out the missing ones, opens tracks for leftover hands and then builds events and summaries.
 * The state lives in the HandStepper; its track list is moved out during the step and rebuilt in
 * order, so later tracks can look at those already handled. Measured positions and sizes share one
 * aspect-corrected unit, and distances between hands and tracks are judged in palm sizes.
 */
#include "core_wasm/hand/hand_track.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "core_wasm/hand/pointer.hpp"

namespace core_wasm::hand {
namespace {

// Marks a pairing that is not allowed.
constexpr double inf = std::numeric_limits<double>::infinity();
// Also bounds the bit masks of used observations: four observations give 16 masks.
constexpr std::size_t max_seen = 4;

double dist(double ax, double ay, double bx, double by) { return std::hypot(ax - bx, ay - by); }

// +1 for "Right", −1 for "Left", both reversed with label_swap; 0 without a label.
double label_sign(const SeenHand& h, const HandTuning& tuning) {
  if (!h.handedness) return 0;
  double s = *h.handedness == "Right" ? 1 : -1;
  return tuning.hands.label_swap ? -s : s;
}

// Between -0.3 and 0.3 the earlier choice stays, so a vote hovering near zero does not flip the
// hand.
void decide_hand(Track& t) {
  if (t.vote > 0.3)
    t.hand = Hand::right;
  else if (t.vote < -0.3)
    t.hand = Hand::left;
}

struct StepContext {
  HandStepper& stepper;
  double now;
  const HandSettings& settings;
  const Canvas& canvas;
  const HandTuning& tuning;
  double aspect;
  std::vector<HandEvent>& events;
};

// Cost, in palm sizes, of giving this hand to this track: distance from the predicted position
// plus penalties for side and size, or inf when above the limit.
double pair_cost(const Track& t, const Observation& o, double now, const HandTuning& tuning) {
  double grace = tuning.lost_grace_ms;
  // The limit widens from 1.5 to 3.5 over the grace time: with a grace of 400 ms, a track last
  // seen 200 ms ago allows 2.5.
  double g = grace > 0 ? 1.5 + 2 * clamp(now - t.seen_at, 0, grace) / grace : 1.5;
  double ts = clamp(now - t.last_t, 4, 250) / 1000;
  double second = t.dtbar / 1000 + 0.066;
  // Prediction reaches at most the usual frame interval plus 66 ms ahead, so an old velocity
  // cannot throw the position far.
  double h = std::isnan(second) ? ts : std::min(ts, second);
  double px = t.ab.p.x + h * t.ab.v.x;
  double py = t.ab.p.y + h * t.ab.v.y;
  double d = dist(o.m.x, o.m.y, px, py) / t.sbar;
  if (t.held) {
    // Second guess: `ab.p` mirrored through the held point, so 0.5 held at 0.6 gives 0.7. The
    // nearer guess counts.
    double alt = dist(o.m.x, o.m.y, 2 * t.held->x - t.ab.p.x, 2 * t.held->y - t.ab.p.y) / t.sbar;
    d = std::min(d, alt);
  }
  if (t.hand && o.hand->handedness && o.hand->score >= 0.8) {
    Hand side = label_sign(*o.hand, tuning) > 0 ? Hand::right : Hand::left;
    // A confident label for the other side costs one palm but does not forbid the pair: at
    // distance 0.2 and equal size, 1.2 still passes.
    if (side != *t.hand) d += 1;
  }
  double smaller = std::isnan(t.sbar) ? o.m.palm : std::min(o.m.palm, t.sbar);
  // Palms of 0.2 and 0.15 differ by a third of the smaller one, which adds 0.5.
  double cost = d + 1.5 * std::abs(o.m.palm - t.sbar) / smaller;
  if (std::isnan(cost) || cost > g) return inf;
  return cost;
}

struct Assignment {
  std::size_t pairs = 0;
  double cost = 0;
};

// More pairs win over lower cost: two pairs at 2.9 beat one at 0.1. A tie is not better, which
// keeps the first choice found.
bool better(const Assignment& a, const Assignment& b) {
  return a.pairs > b.pairs || (a.pairs == b.pairs && a.cost < b.cost);
}

// Every partial pairing, tracks in list order, each trying every free
// observation in input order and then none; the first best one stays.
void search(const std::vector<std::array<double, max_seen>>& costs, std::span<const std::size_t> rows,
            std::size_t n_obs, std::size_t i, unsigned used, Assignment cur, std::vector<int>& choice,
            Assignment& best, std::vector<int>& best_choice) {
  if (i == rows.size()) {
    if (better(cur, best)) {
      best = cur;
      best_choice = choice;
    }
    return;
  }
  const auto& row = costs[rows[i]];
  for (std::size_t j = 0; j < n_obs; ++j) {
    if (used & (1u << j) || row[j] == inf) continue;
    choice[i] = static_cast<int>(j);
    search(costs, rows, n_obs, i + 1, used | (1u << j), {cur.pairs + 1, cur.cost + row[j]}, choice, best,
           best_choice);
  }
  // The loop may have left an observation in this place, so the empty choice must be written
  // explicitly.
  choice[i] = -1;
  search(costs, rows, n_obs, i + 1, used, cur, choice, best, best_choice);
}

// The same choice for a long track list (only a caller's state can hold one):
// best pairings of every suffix per set of used observations, then the first
// best choice track by track.
std::vector<int> table_search(const std::vector<std::array<double, max_seen>>& costs,
                              std::span<const std::size_t> rows, std::size_t n_obs) {
  const std::size_t n = rows.size();
  const unsigned masks = 1u << n_obs;
  // Entry i * masks + mask is the best result for rows i onward when the observations in mask are
  // used; the zeroed last row stands for the end of the list.
  std::vector<Assignment> best((n + 1) * masks);
  std::vector<int> pick(n * masks, -1);
  for (std::size_t i = n; i-- > 0;) {
    for (unsigned mask = 0; mask < masks; ++mask) {
      Assignment b{};
      // -2 means nothing tried yet, -1 means the track stays unpaired.
      int c = -2;
      for (std::size_t j = 0; j < n_obs; ++j) {
        double cost = costs[rows[i]][j];
        if (mask & (1u << j) || cost == inf) continue;
        const Assignment& rest = best[(i + 1) * masks + (mask | (1u << j))];
        Assignment cand{rest.pairs + 1, cost + rest.cost};
        if (c == -2 || better(cand, b)) {
          b = cand;
          c = static_cast<int>(j);
        }
      }
      // Tried last and taken over a pairing only when strictly better, so ties fall as they do in
      // search().
      const Assignment& none = best[(i + 1) * masks + mask];
      if (c == -2 || better(none, b)) {
        b = none;
        c = -1;
      }
      best[i * masks + mask] = b;
      pick[i * masks + mask] = c;
    }
  }
  std::vector<int> out(n, -1);
  unsigned mask = 0;
  // Walks forward from the empty mask, marking each picked observation as used so the next row is
  // read from the matching entry.
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = pick[i * masks + mask];
    if (out[i] >= 0) mask |= 1u << out[i];
  }
  return out;
}

// Gives for each track the index of its observation, or nothing.
std::vector<std::optional<std::size_t>> assign_hands(const std::vector<Track>& tracks,
                                                     const std::vector<Observation>& obs, double now,
                                                     const HandTuning& tuning) {
  std::vector<std::optional<std::size_t>> out(tracks.size());
  if (obs.empty()) return out;
  std::vector<std::array<double, max_seen>> costs(tracks.size());
  std::vector<std::size_t> rows;  // tracks with at least one allowed pairing
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    bool any = false;
    for (std::size_t j = 0; j < max_seen; ++j) {
      costs[i][j] = j < obs.size() ? pair_cost(tracks[i], obs[j], now, tuning) : inf;
      any = any || costs[i][j] != inf;
    }
    if (any) rows.push_back(i);
  }
  std::vector<int> chosen;
  // Eight tracks and four observations give at most 3393 pairings to try; the table's work grows
  // only linearly with the tracks.
  if (rows.size() <= 8) {
    std::vector<int> choice(rows.size(), -1);
    Assignment best{};
    chosen.assign(rows.size(), -1);
    search(costs, rows, obs.size(), 0, 0, {}, choice, best, chosen);
  } else {
    chosen = table_search(costs, rows, obs.size());
  }
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (chosen[r] >= 0) out[rows[r]] = static_cast<std::size_t>(chosen[r]);
  return out;
}

void update_track(StepContext& cx, Track& t, const Observation& o, double dt, double gap,
                  std::vector<Track>& earlier);

// Starts pointing afresh: clears smoothing, gesture and pinch state, keeps the track's identity,
// position and size, then places the cursor.
void activate(StepContext& cx, Track& t, const Observation& o) {
  t.active = true;
  t.smoother.fx = {};
  t.smoother.fy = {};
  reset(t.dwell);
  reset(t.swipes);
  reset(t.pinch);
  reset(t.pinch2);
  if (t.relative) {
    t.relative->last.reset();
    t.relative->rest.reset();
    t.relative->calm_since.reset();
  }
  t.locked = false;
  t.rebase = true;
  t.calm_since.reset();
  t.fast = 0;
  t.held.reset();
  t.closing = 0;
  t.tilt_neutral.reset();

  // Cursor start: a remembered cursor of this hand in relative pointing, else
  // the box mapping of the palm centre.
  auto& memory = cx.stepper.memory;
  std::optional<std::size_t> use;
  if (cx.settings.pointing == Pointing::relative) {
    auto usable = [&](const Remembered& r) { return cx.now - r.at <= cx.tuning.hands.remember_ms; };
    // A known hand prefers its own entry, then the newest one without a hand; an unknown hand
    // takes the newest of any. New entries go to the back, hence the backward loops.
    if (t.hand) {
      for (std::size_t i = 0; i < memory.size() && !use; ++i)
        if (usable(memory[i]) && memory[i].hand == t.hand) use = i;
      for (std::size_t i = memory.size(); i-- > 0 && !use;)
        if (usable(memory[i]) && !memory[i].hand) use = i;
    } else {
      for (std::size_t i = memory.size(); i-- > 0 && !use;)
        if (usable(memory[i])) use = i;
    }
  }
  if (use) {
    t.cursor = {memory[*use].x, memory[*use].y};
    // Used up, so the other hand cannot start from the same cursor.
    memory.erase(memory.begin() + static_cast<std::ptrdiff_t>(*use));
  } else {
    // measure_hand scaled x by the aspect; the division undoes that for the box mapping.
    t.cursor = box_to_canvas({o.m.x / cx.aspect, o.m.y}, cx.settings.box, cx.canvas.width, cx.canvas.height);
  }
  t.moved = t.cursor;
  if (t.relative) t.relative->cursor = fit_canvas(t.cursor, t.relative->canvas.width, t.relative->canvas.height);
}

// Moves an active track, or decides whether an inactive one may start. A negative dt skips
// plain_update; confirm_track passes -1 because its track already holds this frame's position.
void update_track(StepContext& cx, Track& t, const Observation& o, double dt, double gap,
                  std::vector<Track>& earlier) {
  if (!t.active) {
    // While an earlier track is pointing, a further hand must first pinch or move `activate_palms`
    // from its origin, so a resting second hand stays quiet. A leader that is missing but within
    // its grace time still counts.
    const Track* leader = nullptr;
    for (const auto& e : earlier)
      if (e.confirmed && !e.dropped && e.active) {
        leader = &e;
        break;
      }
    bool activate_now = true;
    if (leader) {
      if (cx.tuning.pinch.close > o.m.gap / t.sbar) {
        activate_now = true;
      } else if (cx.tuning.hands.activate_palms > 0 &&
                 dist(o.m.x, o.m.y, t.origin.x, t.origin.y) / t.sbar < cx.tuning.hands.activate_palms) {
        activate_now = false;
      }
    }
    if (!activate_now) {
      // Position and size keep following the hand while it waits.
      if (dt >= 0) plain_update(t, o.m, cx.now, dt, cx.tuning);
      return;
    }
    activate(cx, t, o);
  }
  if (cx.tuning.algorithm == Algorithm::v2) {
    pointer_update_v2(t, o, cx.now, at_least(dt, 0), cx.settings, cx.canvas, cx.tuning, cx.events, gap);
  } else {
    if (dt >= 0) plain_update(t, o.m, cx.now, dt, cx.tuning);
    pointer_update(t, o.hand->landmarks, cx.now, cx.settings, cx.canvas, cx.events, gap);
  }
}

// Gives a track its id, either as the continuation of a nearby missing track or as a new one. Runs
// before the track joins `earlier`, so it cannot find itself there.
void confirm_track(StepContext& cx, Track& t, const Observation& o, std::vector<Track>& earlier) {
  t.confirmed = true;
  t.born = cx.now;
  t.origin = {o.m.x, o.m.y};
  Track* taken = nullptr;
  double best = 0;
  for (auto& c : earlier) {
    if (!c.confirmed || c.dropped || !c.missing) continue;
    if (t.hand && c.hand && c.hand != t.hand) continue;
    double d = dist(o.m.x, o.m.y, c.z.x, c.z.y) / c.sbar;
    // Reach is 3.5 palms plus 10 per second missing: after 200 ms, 5.5 palms. The negated test
    // also rejects a NaN distance.
    if (!(d <= 3.5 + 10 * at_least(cx.now - c.seen_at, 0) / 1000)) continue;
    if (!taken || d < best) {
      taken = &c;
      best = d;
    }
  }
  if (taken) {
    // Marked, not erased; step_tracks removes it in its clean-up. No cancel goes out for it, as
    // its id lives on in the new track.
    taken->dropped = true;
    t.id = taken->id;
    t.born = taken->born;
    t.cursor = taken->cursor;
    t.active = taken->active;
    if (!t.hand) t.hand = taken->hand;
  } else {
    // The smallest positive id that no earlier track holds.
    std::vector<std::uint32_t> used;
    for (const auto& e : earlier)
      if (e.confirmed && !e.dropped && e.id > 0) used.push_back(e.id);
    std::sort(used.begin(), used.end());
    // Ids 1 and 3 in use give 2; missing tracks still hold theirs.
    std::uint32_t id = 1;
    for (std::uint32_t u : used) {
      if (u > id) break;
      if (u == id) ++id;
    }
    t.id = id;
  }
  // Must sit between the two copies: it starts the relative pointer from `cursor`, and it resets
  // the pinch and dwell state that the taken track supplies next.
  retune_track(t, cx.tuning, cx.canvas, cx.settings.gain);
  if (taken) {
    t.pinch = taken->pinch;
    t.pinch2 = taken->pinch2;
    t.dwell = taken->dwell;
    t.vc = taken->vc;
    t.closing = taken->closing;
  }
  update_track(cx, t, o, -1, 0, earlier);
}

}  // namespace

// Needs 18 landmarks because index 17 is the highest one read.
std::optional<HandMeasure> measure_hand(const std::vector<Landmark>& lm, double aspect, bool mirror,
                                        double width_k) {
  if (lm.size() < 18) return std::nullopt;
  // Mirroring comes before scaling: with aspect 1.5, an x of 0.25 mirrored gives 1.125.
  auto X = [&](int i) { return aspect * (mirror ? 1 - lm[i].x : lm[i].x); };
  auto Y = [&](int i) { return lm[i].y; };
  HandMeasure m;
  m.x = (X(0) + X(5) + 2 * (X(9) + X(13) + X(17))) / 8;
  m.y = (Y(0) + Y(5) + 2 * (Y(9) + Y(13) + Y(17))) / 8;
  double along = std::hypot(X(9) - X(0), Y(9) - Y(0));
  double across = width_k * std::hypot(X(17) - X(5), Y(17) - Y(5));
  // The larger of length and scaled width, so the size holds better when tilting shortens one of
  // them.
  m.palm = std::isnan(across) ? along : std::max(along, across);
  // Also catches NaN, and keeps the `facing` division away from zero.
  if (!(m.palm > 0)) return std::nullopt;
  m.gap = std::hypot(X(4) - X(8), Y(4) - Y(8));
  // Twice the area of the triangle 0, 5, 17 over the squared palm; it falls towards 0 as the three
  // points line up.
  m.facing = std::abs((X(5) - X(0)) * (Y(17) - Y(0)) - (X(17) - X(0)) * (Y(5) - Y(0))) / (m.palm * m.palm);
  // A hand whose measure is not finite is no hand: it would poison the track.
  for (double v : {m.x, m.y, m.palm, m.gap, m.facing})
    if (!std::isfinite(v)) return std::nullopt;
  return m;
}

void retune_track(Track& t, const HandTuning& tuning, const Canvas& canvas, double gain) {
  // Read before the resets, so a pinch in progress survives, carried to the tracker of the
  // algorithm now chosen.
  bool was_pinched = t.pinch.pinched || t.pinch2.pinched;
  t.smoother.fx = {};
  t.smoother.fy = {};
  t.smoother.options = tuning.smoothing;
  reset(t.dwell);
  t.dwell.options = tuning.dwell;
  reset(t.swipes);
  t.swipes.options = tuning.swipe;
  reset(t.pinch);
  t.pinch.options = tuning.pinch;
  reset(t.pinch2);
  t.pinch2.options = tuning.pinch;
  RelativePointer r;
  r.canvas = canvas;
  r.options = tuning.relative;
  // Scales this track's copy, not the tuning record, so repeated retuning does not compound the
  // gain.
  r.options.px_per_palm *= gain;
  r.cursor = t.cursor;
  r.span = 0;
  t.relative = r;
  t.rebase = true;
  if (was_pinched) {
    if (tuning.algorithm == Algorithm::v2)
      t.pinch2.pinched = true;
    else
      t.pinch.pinched = true;
  }
}

TrackStepResult step_tracks(HandStepper& stepper, const std::vector<SeenHand>& hands, double now,
                            const HandSettings& settings, const Canvas& canvas, const HandTuning& tuning) {
  // 1. Limits.
  const double max_hands = clamp(std::floor(tuning.max_hands + 0.5), 1, 2);
  const double aspect = step_aspect(settings);
  std::vector<HandEvent> events;
  StepContext cx{stepper, now, settings, canvas, tuning, aspect, events};

  // 2. Tuning check.
  if (!stepper.built || !(stepper.built->tuning == tuning) || !(stepper.built->canvas == canvas) ||
      !(stepper.built->gain == settings.gain)) {
    // Remembers what the tracks were tuned with, so calls with unchanged values keep their gesture
    // state. Unconfirmed tracks are passed over because confirm_track tunes them.
    stepper.built = Built{tuning, canvas, settings.gain};
    for (auto& t : stepper.tracks)
      if (t.confirmed) retune_track(t, tuning, canvas, settings.gain);
  }

  // 3. Measuring.
  std::vector<Observation> obs;
  // Observations point into `hands`, which must stay unchanged for the whole step.
  for (std::size_t i = 0; i < hands.size() && i < max_seen; ++i) {
    if (auto m = measure_hand(hands[i].landmarks, aspect, settings.mirror, tuning.measure.width_k))
      obs.push_back({&hands[i], *m});
  }

  // 4. Assignment.
  auto paired = assign_hands(stepper.tracks, obs, now, tuning);
  std::vector<bool> taken(obs.size(), false);
  for (const auto& p : paired)
    if (p) taken[*p] = true;

  // 5. Existing tracks.
  std::vector<Track> old = std::move(stepper.tracks);
  stepper.tracks.clear();
  std::vector<Track> out;
  out.reserve(old.size() + obs.size());
  std::vector<HandEvent> cancels;
  for (std::size_t i = 0; i < old.size(); ++i) {
    Track t = std::move(old[i]);
    if (t.dropped) continue;
    if (paired[i]) {
      const Observation& o = obs[*paired[i]];
      double dt = now - t.last_t;
      // Usual frame interval, smoothed: at 30 ms, a frame of 300 ms is first limited to 90 and
      // moves it to 36. The interval spanning an absence is left out.
      if (t.dtbar <= 0)
        t.dtbar = at_least(dt, 1);
      else if (!t.missing)
        t.dtbar = t.dtbar + 0.1 * (clamp(dt, t.dtbar / 2, 3 * t.dtbar) - t.dtbar);
      if (double s = label_sign(*o.hand, tuning); s != 0) {
        double d = at_least(dt, 0);
        // The weight follows elapsed time: 300 ms moves the vote halfway to the new label, 33 ms
        // about a tenth.
        double w = d / (d + 300);
        t.vote = t.vote + w * (s * o.hand->score - t.vote);
        decide_hand(t);
      }
      // Must come before `missing` is cleared and `seen_at` overwritten.
      double gap = t.missing ? now - t.seen_at : 0;
      t.missing = false;
      t.seen_at = now;
      if (t.confirmed) {
        update_track(cx, t, o, dt, gap, out);
      } else {
        plain_update(t, o.m, now, dt, tuning);
        if (t.hits < UINT32_MAX) ++t.hits;
        if (t.hits >= tuning.hands.confirm_frames) confirm_track(cx, t, o, out);
      }
      out.push_back(std::move(t));
      continue;
    }
    // An unconfirmed track ends on its first missed frame, without a cancel.
    if (!t.confirmed) continue;
    t.missing = true;
    if (now - t.seen_at < tuning.lost_grace_ms) {
      out.push_back(std::move(t));
      continue;
    }
    if (t.active) {
      cancels.push_back(PointerEvent{t.id, t.hand, 0, 0, "cancel"});
      auto& mem = stepper.memory;
      // Keeps one cursor per hand; tracks without a hand share one entry.
      std::erase_if(mem, [&](const Remembered& r) { return r.hand == t.hand; });
      mem.push_back({t.hand, now, t.cursor.x, t.cursor.y});
    }
  }

  // 6. New tracks.
  for (std::size_t j = 0; j < obs.size(); ++j) {
    if (taken[j]) continue;
    double present = static_cast<double>(
        std::count_if(out.begin(), out.end(), [](const Track& t) { return !t.missing && !t.dropped; }));
    // Missing tracks do not count, so a hand can return as a new track during the grace time.
    // `max_hands` was rounded and held to 1 or 2: 1.5 and 7 both give 2.
    if (present >= max_hands) continue;
    const Observation& o = obs[j];
    Track t;
    t.seen_at = now;
    t.last_t = now;
    t.hits = 1;
    t.sbar = o.m.palm;
    t.z = {o.m.x, o.m.y};
    t.ab.p = t.z;
    t.rebase = true;
    if (double s = label_sign(*o.hand, tuning); s != 0) {
      t.vote = s * o.hand->score;
      decide_hand(t);
    }
    if (tuning.hands.confirm_frames <= 1) confirm_track(cx, t, o, out);
    out.push_back(std::move(t));
  }

  // 7. Clean-up.
  std::erase_if(out, [](const Track& t) { return t.dropped; });
  stepper.tracks = std::move(out);

  // 8. Events.
  std::uint64_t count = static_cast<std::uint64_t>(
      std::count_if(stepper.tracks.begin(), stepper.tracks.end(), [](const Track& t) { return t.confirmed; }));
  TrackStepResult res;
  // Presence goes on before this step's pointer events and off after them; cancels come last. A
  // confirmed track within its grace time still counts as present.
  if (count > 0 && !stepper.seeing) {
    stepper.seeing = true;
    res.events.push_back(PresenceEvent{true, count});
  }
  for (auto& e : events) res.events.push_back(std::move(e));
  if (count == 0 && stepper.seeing) {
    stepper.seeing = false;
    res.events.push_back(PresenceEvent{false, 0});
  }
  for (auto& e : cancels) res.events.push_back(std::move(e));

  // 9. Pointer hand.
  const Track* lead = nullptr;
  for (const auto& t : stepper.tracks) {
    if (!t.confirmed) continue;
    // The track born first leads, the smaller id on a tie; a track that continued a missing one
    // kept its `born` and so its rank.
    if (!lead || t.born < lead->born || (t.born == lead->born && t.id < lead->id)) lead = &t;
  }
  bool pinched = false;
  if (lead) {
    // Without an active lead the pointer keeps its last place.
    if (lead->active) stepper.pointer = lead->cursor;
    stepper.closing = lead->closing;
    pinched = lead->pinch.pinched || lead->pinch2.pinched;
  } else {
    stepper.closing = 0;
  }

  // 10. Summaries.
  for (const auto& t : stepper.tracks) {
    if (!t.confirmed) continue;
    res.pointers.push_back(HandSummary{t.cursor.x, t.cursor.y, t.closing, t.id, t.hand,
                                       t.pinch.pinched || t.pinch2.pinched, t.active});
  }
  // Summaries come out by ascending id, whatever the order of the track list.
  std::stable_sort(res.pointers.begin(), res.pointers.end(),
                   [](const HandSummary& a, const HandSummary& b) { return a.id < b.id; });

  // 11. The stepper's own pointer, closing and seeing flags, and the pinch.
  res.pointer = stepper.pointer;
  res.closing = stepper.closing;
  res.seeing = stepper.seeing;
  res.pinched = pinched;
  return res;
}

}  // namespace core_wasm::hand
