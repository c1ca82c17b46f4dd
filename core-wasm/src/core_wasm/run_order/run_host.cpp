/*
 * Carries a hosted run from pushed commands to a screen item and keeps nothing between calls: the
 * caller passes the saved progress in and gets it back. take decides whether a push replaces the
 * held one. step replays the push's new commands on a run_order Machine and answers the new
 * progress together with the view. screen reads such a view, or computes a preview of the
 * following one, and turns the matching programme into an item. Talk programmes hold placeholder
 * times, which screen moves onto the start of the phase.
 */
#include "core_wasm/run_order/run_host.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "core_wasm/base/arith.hpp"
#include "core_wasm/run_order/run_order.hpp"

namespace core_wasm::run_host {

using run_order::Machine;

// ---------------------------------------------------------------- look-ups

std::string decimal_text(std::int64_t n) { return std::to_string(n); }

namespace {

std::optional<double> number_at(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The id text of the run entry's order; empty when there is none.
std::string order_id_of(const Json& run) {
  const Json* order = member(run, "order");
  const std::string* id = order ? text_member(*order, "id") : nullptr;
  return id ? *id : std::string();
}

bool contains(const std::vector<std::string>& texts, std::string_view t) {
  return std::find(texts.begin(), texts.end(), t) != texts.end();
}

}  // namespace

// ---------------------------------------------------------------- take

namespace {

// A pushed order's mark: the larger of its last command's seq and its late_at.
std::int64_t mark_of(const Json& v) {
  std::int64_t commands = 0;
  // Only the last command is looked at, so the list is expected in rising seq order. An empty list
  // or a last entry that is no object counts as 0.
  if (const Json* list = array_member(v, "commands"); list && !list->empty() && list->back().is_object())
    commands = whole_number(member(list->back(), "seq")).value_or(0);
  std::int64_t late = whole_number(member(v, "late_at")).value_or(0);
  return std::max(commands, late);
}

}  // namespace

// The answer's push is what the caller should hold from now on: the new one when changed is true,
// else the held one as it was.
Json take(const TakeInput& in) {
  auto not_taken = [&] { return Json{{"changed", false}, {"push", in.held}, {"refresh", false}}; };
  const std::string* id = text_member(in.push, "id");
  // A push without an id text or a commands array is ignored, whatever else it carries.
  if (!id || !array_member(in.push, "commands")) return not_taken();
  const Json* held_id = in.held.is_object() ? member(in.held, "id") : nullptr;
  bool same = held_id && held_id->is_string() && held_id->get_ref<const std::string&>() == *id;
  // For the same order only a higher mark counts, so a push that arrives twice or late changes
  // nothing. Held mark 7 refuses a push of mark 7 and takes one of mark 8. A push for another
  // order skips this test.
  if (same && mark_of(in.push) <= mark_of(in.held)) return not_taken();
  // refresh is true when the pushed order is not among the known ids.
  return Json{{"changed", true}, {"push", in.push}, {"refresh", !contains(in.known, *id)}};
}

// ---------------------------------------------------------------- step

namespace {

// The working state as the run machine reads it, or the reader's text when
// the saved JSON does not read.
Result<std::optional<run_order::State>> read_state(Json&& state) {
  return reader::read_result([&] { return reader::optional(reader::record<run_order::State>())(state); });
}

}  // namespace

// Brings the saved run up to now: settles the lateness, applies the commands not yet done,
// advances the clock, then decides whether this screen shows the result. An unreadable order or
// state is an error; unreadable saved progress only means a fresh start.
Result<Json> step(StepInput in) {
  const std::string order_id = order_id_of(in.run);

  // The saved progress counts only for this running order.
  Saved w;
  auto saved = reader::read_result([&] { return reader::take<Saved>(std::move(in.saved)); });
  // Progress that belongs to another order is dropped whole, its done and lateness included, since
  // its command numbers mean nothing here.
  if (saved.ok() && saved->id == order_id) {
    w = std::move(saved).value();
  } else {
    w.id = order_id;
  }

  // A push for another running order brings nothing.
  const std::string* push_id = text_member(in.push, "id");
  const bool push_counts = push_id && *push_id == order_id;

  if (push_counts) {
    auto late_at = whole_number(member(in.push, "late_at"));
    // Only a strictly later late_at replaces the kept one, so an older push cannot bring back old
    // lateness. The two fields change together, and late_min becomes empty if the push has no
    // number there.
    if (late_at && *late_at > w.late_at.value_or(0)) {
      w.late_at = late_at;
      w.late_min = number_at(in.push, "late_min");
    }
  }

  // Pushed lateness holds until a manifest made at or after it arrives.
  double late_min = 0;
  // With late_at 5000 a manifest generated at 4000 still yields to the pushed value, while one
  // generated at 5000 brings its own late_min back into force.
  if (w.late_at && *w.late_at > in.generated_at) {
    late_min = w.late_min.value_or(0);
  } else {
    late_min = number_at(in.run, "late_min").value_or(0);
  }

  auto order_rec = reader::read_result(
      [&] { return reader::take<run_order::RunOrder>(copy_or_null(member(in.run, "order"))); });
  auto state = read_state(std::move(w.state));

  if (const Json* commands = push_counts ? array_member(in.push, "commands") : nullptr) {
    std::vector<std::pair<std::int64_t, const Json*>> sorted;
    sorted.reserve(commands->size());
    for (const auto& c : *commands) {
      const Json* seq = c.is_object() ? member(c, "seq") : nullptr;
      // A seq that is no number sorts as 0 here and is skipped in the loop below.
      sorted.emplace_back(seq && seq->is_number() ? whole_number(seq).value_or(0) : 0, &c);
    }
    // The loop moves done upwards, so a command out of order would be lost as already done; hence
    // the sort. It is stable, so of two commands with the same seq the earlier in the list wins
    // and the second is skipped.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, c] : sorted) {
      const Json* seq = member(*c, "seq");
      if (!seq || !seq->is_number()) continue;
      const std::int64_t s = key;
      if (s <= w.done) continue;
      // Each command is read on its own, so one that does not read cannot stop those after it.
      auto cmd = reader::read_result([&c = c] { return reader::read<run_order::Command>(*c); });
      if (order_rec.ok() && state.ok() && cmd.ok()) {
        // A new Machine is made for each command and its state is moved back out afterwards, ready
        // for the next round.
        Machine m(*order_rec, std::move(*state), late_min);
        run_order::apply_command(m, *cmd);
        state = std::optional<run_order::State>(std::move(m.state()));
      }
      // done moves on even when the command did not read or had no effect, so it is not tried
      // again at the next step.
      w.done = s;
    }
  }

  // Errors of the order are answered before errors of the state. Both are checked before the state
  // is dereferenced below.
  if (!order_rec.ok()) return Error{"run_order.view: invalid input: " + order_rec.error()};
  if (!state.ok()) return Error{"run_order.view: invalid input: " + state.error()};
  Machine m(*order_rec, std::move(*state), late_min);
  m.advance_to(in.now);
  Json out = m.into_view();
  // The state to save is taken after advance_to, so the changes made by the clock are kept as well
  // as those made by commands.
  w.state = out["state"];

  // What the view gives this screen.
  const std::string* program = nullptr;
  if (const Json* programs = object_member(out, "programs")) program = text_member(*programs, in.stage_id);
  const auto since = whole_number(member(out, "since"));

  // An idle run has a null since and therefore shows nothing.
  bool show = since.has_value() && program != nullptr;
  if (show) {
    const Json* list = array_member(in.run, "programs");
    // The view only names a programme by key; without an entry of that key in the run there would
    // be nothing to put on the screen.
    show = list && std::any_of(list->begin(), list->end(), [&](const Json& p) {
             const std::string* key = text_member(p, "key");
             return key && *key == *program;
           });
  }
  if (show && in.takes.is_object()) {
    // An operator's take of this screen for another show holds it, unless the
    // take is older than the current phase.
    if (const Json* take = object_member(in.takes, in.stage_id)) {
      Json take_show = copy_or_null(member(*take, "show_id"));
      Json run_show = copy_or_null(member(in.run, "show_id"));
      if (!strict_equal(take_show, run_show)) {
        std::int64_t at = whole_number(member(*take, "at")).value_or(0);
        // A take without a time counts as 0 and so does not hold the screen once since is 0 or
        // more. With since 5000, a take at 5001 holds it and one at 5000 does not.
        if (at > *since) show = false;
      }
    }
  }
  if (show && in.play_kind == "blank") show = false;

  Json view_key = nullptr;
  if (show) {
    auto field = [&](std::string_view key) {
      auto n = whole_number(member(out, key));
      return n ? decimal_text(*n) : std::string();
    };
    // The key changes whenever the screen has to be built anew: other order, programme, phase
    // start, hold or part. Order o1, programme main, since 5000, no hold and part 2 give
    // "r:o1:main:5000::2"; the empty place keeps held_at and part apart.
    view_key = "r:" + order_id + ":" + *program + ":" + decimal_text(*since) + ":" +
               field("held_at") + ":" + field("part");
  }

  Json answer = Json::object();
  // Copied before out is moved into the answer below.
  answer["next_change_at"] = out["next_change_at"];
  answer["saved"] = reader::write(w);
  answer["show"] = show;
  answer["view_key"] = std::move(view_key);
  answer["out"] = std::move(out);
  return answer;
}

// ---------------------------------------------------------------- talk times

bool in_placeholder_window(std::int64_t v) {
  constexpr std::int64_t low = 3999827200001;
  // The window is the placeholder time plus or minus 172799999 ms. Testing v >= low first also
  // keeps the subtraction from overflowing for very negative values.
  return v >= low && v - low < 345599999;
}

// Time since anchor_real is stretched by speed and counted from anchor_sim. With anchor_real 500,
// anchor_sim 1000 and speed 2, t 800 becomes 1000 + 300 * 2 = 1600.
std::int64_t test_run_time(const Json* clock, std::int64_t t) {
  if (!clock || !clock->is_object()) return t;
  auto sim = whole_number(member(*clock, "anchor_sim"));
  auto real = whole_number(member(*clock, "anchor_real"));
  auto speed = number_at(*clock, "speed");
  if (!sim || !real || !speed || !std::isfinite(*speed) || *speed < 1.0) return t;
  double scaled = std::round(static_cast<double>(arith::wrap_sub(t, *real)) * *speed);
  return arith::wrap_add(*sim, arith::saturate_trunc(scaled));
}

namespace {

// Keeps the distance to the placeholder time: 5000 ms after it becomes start + 5000. Callers check
// the window first, so the difference is small; the sum saturates because start can be any value.
std::int64_t moved(std::int64_t v, std::int64_t start) {
  return arith::sat_add(start, v - placeholder_epoch);
}

// Rewrites placeholder times written inside a text, such as one within a longer sentence or
// address, and copies everything else unchanged.
std::string rebase_text(const std::string& s, std::int64_t start) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      out += s[i++];
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // Only a run of exactly 13 digits can be a time in the window. The whole run is measured
    // first, so 13 digits inside a longer number are left alone, and 13 digits cannot overflow the
    // sum.
    if (j - i == 13) {
      std::int64_t v = 0;
      for (std::size_t k = i; k < j; ++k) v = v * 10 + (s[k] - '0');
      if (in_placeholder_window(v)) {
        out += decimal_text(moved(v, start));
        i = j;
        continue;
      }
    }
    out.append(s, i, j - i);
    i = j;
  }
  return out;
}

}  // namespace

// Walks the value recursively and builds a new one. Object keys stay as they are; only values are
// moved.
Json rebase_program(const Json& value, std::int64_t start, std::optional<std::int64_t> hold) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      auto v = whole_number(&value);
      if (v && std::isfinite(value.get<double>()) && in_placeholder_window(*v))
        return moved(*v, start);
      return value;
    }
    case Json::value_t::string: return rebase_text(value.get_ref<const std::string&>(), start);
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : value) out.push_back(rebase_program(e, start, hold));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it)
        out[it.key()] = rebase_program(*it, start, hold);
      // Looked up in the original value, because target_at in out has already been moved and would
      // usually fail the window test.
      auto target = whole_number(member(value, "target_at"));
      if (target && hold && in_placeholder_window(*target)) out["paused_at"] = *hold;
      return out;
    }
    default: return value;
  }
}

// ---------------------------------------------------------------- screen

namespace {

// The view of the run right after its next change, a day from now at the latest.
std::optional<Json> next_view(const ScreenInput& in) {
  // Starts from the saved state rather than from in.out, so the preview is computed afresh by the
  // run machine. Input that does not read gives no view.
  Json vi = Json::object();
  vi["run_order"] = copy_or_null(member(in.run, "order"));
  vi["state"] = copy_or_null(member(in.saved, "state"));
  auto late = number_at(in.saved, "late_min");
  vi["late_min"] = late ? Json(*late) : Json(nullptr);
  vi["now"] = in.now;
  auto input = reader::read_result([&] { return reader::take<run_order::ViewInput>(std::move(vi)); });
  if (!input.ok()) return std::nullopt;
  // The change is stamped one day after now, so since in this view lies in the future and the
  // times and ids built from it do too.
  return run_order::view_for_screen(std::move(input).value(), arith::sat_add(in.now, 86400000));
}

// The asset addresses of a programme: its own keys, filled from the screen's.
void fill_urls(Json& content, const ScreenInput& in) {
  if (!content.is_object()) return;
  Json urls = Json::object();
  if (const Json* own = object_member(content, "urls")) {
    for (auto it = own->begin(); it != own->end(); ++it) {
      auto found = in.urls.find(it.key());
      // The screen's address wins over the programme's own. A key known only to the screen is not
      // added, and one the screen lacks keeps its own value.
      urls[it.key()] = found != in.urls.end() ? found->second : *it;
    }
  }
  content["urls"] = std::move(urls);
}

}  // namespace

// Answers null when there is nothing to show, the text "blank" for a blank programme, and
// otherwise an item. An item without a session record carries an epoch; one with a record carries
// the session and its status instead.
Json screen(const ScreenInput& in) {
  std::optional<Json> computed;
  const Json* view = &in.out;
  if (in.next) {
    computed = next_view(in);
    if (!computed) return nullptr;
    view = &*computed;
  }
  if (!view->is_object()) return nullptr;

  const std::string* key = nullptr;
  if (const Json* programs = object_member(*view, "programs")) key = text_member(*programs, in.stage_id);
  const Json* program = nullptr;
  if (const Json* list = key ? array_member(in.run, "programs") : nullptr) {
    for (const auto& p : *list) {
      const std::string* k = text_member(p, "key");
      if (k && *k == *key) {
        program = &p;
        break;
      }
    }
  }
  const auto since = whole_number(member(*view, "since"));
  if (!since || !program) return nullptr;

  const std::string* kind = text_member(*program, "kind");
  if (kind && *kind == "blank") return "blank";

  const Json* content = member(*program, "program");
  const Json* clock = content && content->is_object() ? member(*content, "test_run") : nullptr;
  // Phase times go through the programme's test-run clock before they are used as start and hold.
  // The ids and the epoch below keep the unmapped times.
  const std::int64_t start = test_run_time(clock, *since);
  std::optional<std::int64_t> hold;
  if (auto h = whole_number(member(*view, "held_at"))) hold = test_run_time(clock, *h);

  // Only a talk is rebased; in other kinds a number that happens to fall in the window must stay
  // as it is.
  Json x = kind && *kind == "talk" ? rebase_program(copy_or_null(content), start, hold)
                                   : copy_or_null(content);
  fill_urls(x, in);
  Json story_id = copy_or_null(member(*program, "story_id"));
  const std::string order_id = order_id_of(in.run);

  const std::string* session_id = text_member(*program, "session_id");
  const Json* record = nullptr;
  if (session_id && !session_id->empty()) {
    if (const Json* sessions = object_member(in.run, "sessions")) record = object_member(*sessions, *session_id);
  }
  if (!record) {
    Json item = Json::object();
    // The key is present here, since the programme was found by comparing it.
    item["id"] = "run:" + order_id + ":" + *text_member(*program, "key") + ":" + decimal_text(*since);
    item["program"] = std::move(x);
    item["epoch"] = *since;
    item["story_id"] = std::move(story_id);
    item["session"] = nullptr;
    return item;
  }

  // A talk session: its live status rides along with the item.
  Json view_step = copy_or_null(member(*view, "step_id"));
  // live is the time the talk was entered, taken from the talk record of the view's step. Without
  // such a record the phase's own start serves.
  std::int64_t live = *since;
  const Json* state = member(in.saved, "state");
  if (const Json* talks = state ? array_member(*state, "talks") : nullptr) {
    for (const auto& talk : *talks) {
      if (strict_equal(copy_or_null(member(talk, "step_id")), view_step)) {
        live = whole_number(member(talk, "live_at")).value_or(*since);
        break;
      }
    }
  }
  const std::int64_t went_live = test_run_time(clock, live);
  const std::string* phase = text_member(*view, "phase");
  const bool outro = phase && *phase == "outro";
  const std::int64_t intro_ms = whole_number(member(*record, "intro_ms")).value_or(0);

  const Json* own_status = object_member(*record, "session");
  Json status = own_status ? *own_status : Json::object();
  // The deck is copied out so it can be extended without touching the run, and is put back into
  // status at the end.
  std::optional<Json> deck;
  if (const Json* d = object_member(status, "deck")) deck = *d;
  status["status"] = outro ? "finished" : "live";
  status["went_live_at"] = went_live;
  // An intro of 0 ms counts as no intro, so intro_at is null.
  status["intro_at"] = intro_ms != 0 ? Json(went_live) : Json(nullptr);
  status["intro_ms"] = intro_ms;
  status["outro_at"] = outro ? Json(start) : Json(nullptr);
  status["finished_at"] = outro ? Json(start) : Json(nullptr);
  status["parts_advance"] = copy_or_null(member(*record, "parts_advance"));
  if (phase && *phase == "part") {
    status["part_run"] = Json{{"index", whole_number(member(*view, "part")).value_or(0)},
                              {"since", start},
                              {"paused_at", hold ? Json(*hold) : Json(nullptr)}};
  } else {
    status["part_run"] = nullptr;
  }
  if (deck) {
    const std::string* sha = text_member(*deck, "sha256");
    const std::string deck_key = "deck:" + (sha ? *sha : std::string());
    Json media = Json::object();
    if (const Json* assets = object_member(*deck, "media_assets")) {
      for (auto it = assets->begin(); it != assets->end(); ++it) {
        if (!it->is_string()) continue;
        // The asset's text is the key into urls. Assets without an address are left out, and
        // media_urls is set only if at least one was found.
        auto found = in.urls.find(it->get_ref<const std::string&>());
        if (found != in.urls.end()) media[it.key()] = found->second;
      }
    }
    if (!media.empty()) (*deck)["media_urls"] = std::move(media);
    // local_url needs both: the deck listed as local and an address for it.
    if (contains(in.local, deck_key)) {
      if (auto found = in.urls.find(deck_key); found != in.urls.end())
        (*deck)["local_url"] = found->second;
    }
    status["deck"] = std::move(*deck);
  }

  Json session = *record;
  // These two have been copied into the status above and are taken off the record.
  session.erase("intro_ms");
  session.erase("parts_advance");
  session["session"] = std::move(status);

  std::string shots;
  if (const Json* list = x.is_object() ? array_member(x, "shots") : nullptr) {
    bool first = true;
    for (const auto& shot : *list) {
      // The comma depends on the position, not on the id, so a shot without an id leaves an empty
      // place: "a,,c".
      if (!first) shots += ",";
      first = false;
      if (const std::string* id = text_member(shot, "id")) shots += *id;
    }
  }

  Json item = Json::object();
  // Within a talk the id is built on live, not since, so going from intro to part or from part to
  // part keeps the id as long as the shots are the same. The outro uses since and so gets an id of
  // its own.
  item["id"] = outro ? "session:" + *session_id + ":run-outro:" + decimal_text(*since)
                     : "session:" + *session_id + ":run:" + decimal_text(live) + ":" + shots;
  item["program"] = std::move(x);
  item["epoch"] = nullptr;
  item["story_id"] = std::move(story_id);
  item["session"] = std::move(session);
  return item;
}

// ---------------------------------------------------------------- report

Json report(const ReportInput& in) {
  // Reads the run without advancing it, so phase and times are those of the last saved step. Saved
  // progress that is unreadable or of another order reports as idle with seq 0.
  const std::string order_id = order_id_of(in.run);

  std::int64_t seq = 0;
  Json state = nullptr;
  auto saved = reader::read_result([&] { return reader::read<Saved>(in.saved); });
  if (saved.ok() && saved->id == order_id) {
    seq = saved->done;
    state = std::move(saved->state);
  }
  const std::string* phase_text = text_member(state, "phase");
  const std::string phase = phase_text ? *phase_text : "idle";

  std::set<std::string, std::less<>> asset_ids;
  for (const auto& a : in.assets)
    if (const std::string* id = text_member(a, "asset_id")) asset_ids.insert(*id);
  const std::set<std::string, std::less<>> local(in.local.begin(), in.local.end());
  const std::set<std::string, std::less<>> failed(in.failed.begin(), in.failed.end());

  std::set<std::string, std::less<>> needed;
  if (const Json* programs = array_member(in.run, "programs")) {
    for (const auto& entry : *programs) {
      const Json* program = object_member(entry, "program");
      const Json* urls = program ? object_member(*program, "urls") : nullptr;
      if (!urls) continue;
      // A programme's url key counts only if it is a listed asset. Decks and their media below
      // count without that check.
      for (auto it = urls->begin(); it != urls->end(); ++it)
        if (asset_ids.contains(it.key())) needed.insert(it.key());
    }
  }
  if (const Json* sessions = object_member(in.run, "sessions")) {
    for (const auto& entry : *sessions) {
      const Json* session = object_member(entry, "session");
      const Json* deck = session ? object_member(*session, "deck") : nullptr;
      if (!deck) continue;
      // A deck is left out only by an explicit false; a missing "on" counts as switched on.
      if (const Json* on = member(*deck, "on"); on && on->is_boolean() && !on->get<bool>()) continue;
      if (const std::string* sha = text_member(*deck, "sha256"); sha && !sha->empty())
        needed.insert("deck:" + *sha);
      if (const Json* media = object_member(*deck, "media_assets"))
        for (const auto& m : *media)
          if (m.is_string()) needed.insert(m.get<std::string>());
    }
  }

  constexpr std::size_t max_missing = 20;
  Json missing = Json::array();
  bool ready = true;
  // needed is a sorted set, so each key is checked once and the list comes out in the same order
  // every time. With 25 keys missing the first 20 are listed, and the loop stops at the next one;
  // ready is false from the first.
  for (const auto& key : needed) {
    if (local.contains(key)) continue;
    ready = false;
    if (missing.size() == max_missing) break;
    missing.push_back(Json{{"asset_id", key}, {"failed", failed.contains(key)}});
  }

  const Json* talks = array_member(state, "talks");
  Json answer = Json::object();
  answer["held_at"] = copy_or_null(member(state, "held_at"));
  answer["id"] = order_id;
  answer["missing"] = std::move(missing);
  answer["part"] = phase == "part" ? copy_or_null(member(state, "part")) : Json(nullptr);
  answer["phase"] = phase;
  answer["ready"] = ready;
  answer["seq"] = seq;
  // The saved since may hold a time even when idle, so it is masked here.
  answer["since"] = phase == "idle" ? Json(nullptr) : copy_or_null(member(state, "since"));
  answer["step_id"] = copy_or_null(member(state, "step_id"));
  answer["talks"] = talks ? *talks : Json::array();
  return answer;
}

}  // namespace core_wasm::run_host
