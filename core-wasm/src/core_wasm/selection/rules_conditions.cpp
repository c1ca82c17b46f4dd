// Condition matching and the conditional schedule.
#include "core_wasm/selection/rules_conditions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core_wasm/selection/rules_values.hpp"
#include "core_wasm/base/text.hpp"

namespace core_wasm::rules {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A JSON number as a double; anything else NaN (every comparison false).
double num(const Json* v) { return v != nullptr && v->is_number() ? v->get<double>() : nan; }

// Strict on purpose of type: the number 1 or the text "true" does not count as true.
bool is_true(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

bool text_is(const Json* v, std::string_view s) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == s;
}

// The view points into the JSON value or the fallback, so it must not outlive either.
std::string_view text_or(const Json* v, std::string_view fallback) {
  return v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : fallback;
}

std::span<const Json> list_of(const Json* v) {
  if (v == nullptr || !v->is_array()) return {};
  return v->get_ref<const Json::array_t&>();
}

// A group is told by its shape alone. The text in "all" picks the mode: "any" needs one member to
// hold, other texts need them all.
bool is_group(const Json& c) {
  const Json* all = member(c, "all");
  const Json* when = member(c, "when");
  return all != nullptr && all->is_string() && when != nullptr && when->is_array();
}

// The text of a record's field: a JSON text among its "values", else "".
std::string_view values_field(const Json& record, std::string_view name) {
  return text_or(member(member(record, "values"), name), "");
}

// The text of the rule's own record's member, else "".
std::string_view record_field(const FactsView& view, std::string_view name) {
  return text_or(member(view.record, name), "");
}

// The window in milliseconds: 5 minutes give 300000. Zero is accepted as a window of no width; a
// negative or unreadable number falls back to 15 minutes.
double records_window(const Json& c) {
  double v = value_number(value_member(c, "minutes"));
  return std::isfinite(v) && v >= 0 ? v * 60000 : 900000;
}

// Unlike the records window this one needs at least 1 minute and is capped at a day; anything
// below 1 or unreadable gives 10 minutes.
double media_window(const Json& c) {
  double v = value_number(value_member(c, "minutes"));
  return std::isfinite(v) && v >= 1 ? std::min(v, 1440.0) * 60000 : 600000;
}

// Items a media folder condition needs: the count to the nearest whole
// number, halves away from zero; 1 when not a number of at least 1.
double media_need(const Json& c) {
  double v = value_number(value_member(c, "count"));
  return std::isfinite(v) && v >= 1 ? std::round(v) : 1;
}

// A product too large for the type becomes the largest value, so a huge amount of work is charged
// as huge and does not wrap round to a small charge.
std::size_t saturating_product(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

// The earliest candidate later than now.
void keep_earliest(std::optional<double>& best, double candidate, double now) {
  // A NaN candidate fails the first comparison, so callers may pass instants computed from missing
  // numbers without checking them.
  if (candidate > now && (!best || candidate < *best)) best = candidate;
}

// One evaluation against a facts view. Work and depth are counted in the
// budget; once a bound is reached the evaluation is cut: everything after
// answers false or nothing, and the caller throws the result away.
class Eval {
 public:
  // View and budget are held by reference and must outlive the evaluator. The budget may be shared
  // by several evaluators, while the cut belongs to this one.
  Eval(const FactsView& view, EvalBudget& budget) : view_(view), budget_(budget) {}
  bool cut() const { return cut_; }

  // Answers one condition, a group or a sensor test, for one unit of work. A group sends its
  // members through matches_list one level deeper, which comes back here for each. A value that is
  // no object, or a sensor not named below, does not hold.
  bool matches(const Json& c, const TraitGuard& g, std::size_t depth) {
    if (!spend(1, depth) || !c.is_object()) return false;
    if (is_group(c))
      return matches_list(list_of(member(c, "when")), text_is(member(c, "all"), "any"), g, depth + 1);
    const Json* sensor = member(c, "sensor");
    if (sensor == nullptr || !sensor->is_string()) return false;
    const std::string_view kind = sensor->get_ref<const std::string&>();
    const std::string_view op = text_or(member(c, "op"), "");
    if (kind == "date") return date(c, op);
    if (kind == "clock") return clock(c, op);
    if (kind == "weekday") return weekday(c, op, depth);
    if (kind == "daypart") return daypart(c, op, depth);
    if (kind == "moment") return moment(c, op);
    if (kind == "field") return field(c, op);
    if (kind == "trait") return trait(c, op, g, depth);
    if (kind == "session") return session(c, op);
    if (kind == "presence") return presence(c, op);
    if (kind == "live_camera") return live_camera(c, op);
    if (kind == "media_folder") return media_folder(c, op, depth);
    if (kind == "records") return records(c, op, depth);
    return false;
  }

  bool matches_list(std::span<const Json> list, bool any, const TraitGuard& g, std::size_t depth) {
    // An empty list does not hold, not even when all members are asked for, so a rule or trait
    // without conditions stays off.
    if (list.empty()) return false;
    for (const auto& c : list) {
      bool holds = matches(c, g, depth);
      // The cut is tested before the answer is used, because a negated test can answer true once
      // the budget has run out.
      if (cut_) return false;
      if (any && holds) return true;
      if (!any && !holds) return false;
    }
    return !any;
  }

  // Gives the latest instant among the conditions that hold, since the list as a whole has held no
  // longer than its newest part: one member since 1000 and another since 4000 give 4000. Members
  // that do not hold are passed over, which matters in "any" lists, and those that hold without a
  // known start add nothing.
  std::optional<double> held_since(std::span<const Json> list, const TraitGuard& g, std::size_t depth) {
    std::optional<double> best;
    for (const auto& c : list) {
      if (!matches(c, g, depth)) continue;
      std::optional<double> t = is_group(c) ? held_since(list_of(member(c, "when")), g, depth + 1)
                                            : leaf_since(c, depth);
      if (t && std::isfinite(*t) && (!best || *t > *best)) best = t;
    }
    return best;
  }

  // Gives the earliest instant after now at which time alone may change the answer of one leaf. It
  // is a moment to look again, not a promise that the answer flips. Groups are not opened here:
  // callers flatten them with when_of first.
  std::optional<double> next_change(const Json& c, const TraitGuard& g, std::size_t depth) {
    if (!spend(1, depth) || !c.is_object() || c.empty()) return std::nullopt;
    const Json* sensor = member(c, "sensor");
    if (sensor == nullptr || !sensor->is_string()) return std::nullopt;
    const std::string_view kind = sensor->get_ref<const std::string&>();
    const std::string_view op = text_or(member(c, "op"), "");
    const double now = view_.now;
    const double m = static_cast<double>(view_.venue_clock().min);
    // Instants are in milliseconds but the venue clock counts whole minutes, so minute arithmetic
    // starts from the beginning of the running minute.
    const double minute_start = now - std::fmod(now, 60000);

    // The coming venue midnight: at minute 1430 it lies 10 minutes after the start of the running
    // minute.
    if (kind == "date" || kind == "weekday") return minute_start + (1440 - m) * 60000;
    if (kind == "clock") {
      // Takes off the seconds and then the milliseconds of the running minute: 125500 loses 5000
      // and 500 and gives 120000.
      const double start =
          now - std::fmod(std::floor(now / 1000), 60) * 1000 - std::fmod(now, 1000);
      std::vector<double> minutes;
      auto add = [&](const char* key) {
        const Json* v = value_member(c, key);
        if (v == nullptr || !v->is_string()) return;
        if (auto t = clock_minutes(v->get_ref<const std::string&>())) minutes.push_back(static_cast<double>(*t));
      };
      if (op == "after" || op == "before") {
        add("time");
      } else {
        add("from");
        add("to");
      }
      // A time that is missing or unreadable was left out above; with none left there is no change
      // to announce.
      if (minutes.empty()) return std::nullopt;
      return collect_in_range(minutes, std::nullopt, start, m);
    }
    if (kind == "daypart") {
      std::vector<double> minutes;
      // The visitor answers false so that the walk goes on and the bounds of each listed daypart
      // are collected.
      for_each_daypart(c, depth, [&](const Json& part) {
        minutes.push_back(num(member(part, "start_min")));
        minutes.push_back(num(member(part, "end_min")));
        return false;
      });
      if (minutes.empty()) return std::nullopt;
      return collect_in_range(minutes, std::nullopt, minute_start, m);
    }
    if (kind == "moment") {
      auto x = moment_of(c);
      if (!x) return std::nullopt;
      const double w = as_finite_number(value_member(c, "minutes"), 0) * 60000;
      std::optional<double> best;
      // The operators switch at different points around the moment: "before" at x - w,
      // "within_before" at x - w and x, "after" at x + w. All three are offered whichever operator
      // is set, at worst causing an early look.
      for (double t : {*x - w, *x, *x + w}) keep_earliest(best, t, now);
      return best;
    }
    if (kind == "trait") {
      TraitRef ref = trait_value(c, view_.traits);
      // A trait already being worked out further up is not entered again, so traits that name each
      // other come to an end.
      if (ref.definition == nullptr || g.holds(ref.name)) return std::nullopt;
      const TraitGuard inner = g.with(ref.name);
      std::vector<std::pair<const Json*, std::size_t>> leaves;
      // The trait's leaves stand one level below the condition that names it, and each is asked
      // under the guard that now holds the trait's name.
      if (ref.definition->is_object()) when_of(list_of(member(ref.definition, "when")), leaves, depth + 1);
      std::optional<double> best;
      for (const auto& [leaf, leaf_depth] : leaves) {
        if (auto t = next_change(*leaf, inner, leaf_depth)) keep_earliest(best, *t, now);
        // After a cut the best so far may miss an earlier instant, so it is dropped whole.
        if (cut_) return std::nullopt;
      }
      return best;
    }
    if (kind == "session") {
      const Json* s = view_.session;
      if (s == nullptr) return std::nullopt;
      std::optional<double> best;
      if (op == "starts_within") {
        const double starts = num(member(s, "starts_at"));
        const double w = as_finite_number(value_member(c, "minutes"), 5) * 60000;
        // The test holds from the window's opening up to the start, so both edges count: with 5
        // minutes and a start at 10:00, these are 9:55 and 10:00.
        keep_earliest(best, starts - w, now);
        keep_earliest(best, starts, now);
      } else if (op == "live_for") {
        const Json* went = member(s, "went_live_at");
        if (went != nullptr && went->is_number())
          keep_earliest(best, went->get<double>() + as_finite_number(value_member(c, "seconds"), 20) * 1000, now);
      } else if (op == "overruns") {
        keep_earliest(best, num(member(s, "ends_at")), now);
      }
      return best;
    }
    if (kind == "presence") {
      const Json* p = view_.presence;
      std::optional<double> best;
      // While nobody is near no timer is running, so the next change comes from new facts and not
      // from time.
      if (op == "near_for" && p != nullptr && is_true(member(p, "near")))
        keep_earliest(best, num(member(p, "since")) + as_finite_number(value_member(c, "seconds"), 5) * 1000, now);
      return best;
    }
    if (kind == "live_camera") {
      const Json* cam = view_.live_camera;
      std::optional<double> best;
      if (op == "live_for_at_least" && cam != nullptr && is_true(member(cam, "live"))) {
        double t = num(member(cam, "since")) + as_finite_number(value_member(c, "minutes"), 1) * 60000;
        if (std::isfinite(t)) keep_earliest(best, t, now);
      }
      return best;
    }
    if (kind == "records") {
      // The other operators do not read the time, so their answers wait for the records or the
      // rule to change.
      if (op != "any_within" && op != "any_within_past") return std::nullopt;
      auto passing = passing_records(c, op, depth);
      if (!passing) return std::nullopt;
      const double w = records_window(c);
      const std::string field = time_field_of(c);
      std::optional<double> best;
      for (const Json* record : *passing) {
        auto t = record_time(*record, field, view_.memo);
        if (!t) continue;
        if (op == "any_within") {
          // "any_within" holds from t - w through t inclusive, so it starts at t - w and ends one
          // millisecond after t. With t = 1000000 and w = 300000 these are 700000 and 1000001. The
          // past form is the mirror: it starts at t and ends one millisecond after t + w.
          keep_earliest(best, *t - w, now);
          keep_earliest(best, *t + 1, now);
        } else {
          keep_earliest(best, *t, now);
          keep_earliest(best, *t + w + 1, now);
        }
      }
      return best;
    }
    if (kind == "media_folder") {
      if (op != "new_within") return std::nullopt;
      const double w = media_window(c);
      std::optional<double> best;
      // An item still counts at exactly t + w, so it drops out one millisecond later.
      for (double t : in_window(c, w, depth)) keep_earliest(best, t + w + 1, now);
      return best;
    }
    return std::nullopt;
  }

  // The leaves of a condition list with the depth each stands at.
  void when_of(std::span<const Json> list, std::vector<std::pair<const Json*, std::size_t>>& out,
               std::size_t depth) {
    for (const auto& item : list) {
      if (!item.is_object()) continue;
      if (is_group(item)) {
        // Each nested group is charged here; leaves are not, since next_change charges for them
        // when it is asked about them.
        if (!spend(1, depth + 1)) return;
        when_of(list_of(member(item, "when")), out, depth + 1);
        if (cut_) return;
      } else {
        out.emplace_back(&item, depth);
      }
    }
  }

 private:
  bool spend(std::size_t units, std::size_t depth) {
    // A cut is final for this evaluator: later charges are refused without asking the budget
    // again.
    if (cut_) return false;
    if (!budget_.spend(units, depth)) cut_ = true;
    return !cut_;
  }

  // ---------------------------------------------------------------- kinds

  bool date(const Json& c, std::string_view op) {
    const std::string& today_text = view_.venue_clock().date;
    const std::string_view today = std::string_view(today_text).substr(0, std::min<std::size_t>(today_text.size(), 10));
    auto on = as_iso_date(value_member(c, "date"));
    auto from = as_iso_date(value_member(c, "from"));
    auto to = as_iso_date(value_member(c, "to"));
    // "on" and "from" read "date" first and fall back to "from"; "until" reads "to" first and
    // falls back to "date". "between" insists on its own two keys.
    auto first = on ? on : from;
    auto last = to ? to : on;
    // "on" wants the venue date to be exactly ten characters, while the other operators compare
    // its first ten. The texts are compared byte by byte, with both ends inclusive.
    if (op == "on") return today_text.size() == 10 && first && today == *first;
    if (op == "from") return first && today >= *first;
    if (op == "until") return last && today <= *last;
    if (op == "between") return from && to && today >= *from && today <= *to;
    return false;
  }

  bool clock(const Json& c, std::string_view op) {
    const std::int64_t m = view_.venue_clock().min;
    auto read = [&](const char* key) -> std::optional<std::int64_t> {
      const Json* v = value_member(c, key);
      if (v == nullptr || !v->is_string()) return std::nullopt;
      return clock_minutes(v->get_ref<const std::string&>());
    };
    if (op == "after" || op == "before") {
      auto t = read("time");
      if (!t) return false;
      return op == "after" ? m >= *t : m < *t;
    }
    auto f = read("from");
    auto u = read("to");
    // Equal ends name no span, so both "between" and "not_between" answer false, as they do when
    // an end is unreadable.
    if (!f || !u || *f == *u) return false;
    // A start after the end runs over midnight: from 1320 to 120, minute 1380 is inside and minute
    // 120 is already outside, because the end is exclusive.
    bool inside = *f < *u ? (*f <= m && m < *u) : (m >= *f || m < *u);
    return op == "not_between" ? !inside : inside;
  }

  bool weekday(const Json& c, std::string_view op, std::size_t depth) {
    const auto days = list_of(value_member(c, "days"));
    // The length of the list is charged before it is walked, so an overlong list is refused
    // without being read.
    if (!spend(days.size(), depth)) return false;
    const double today = static_cast<double>(view_.venue_clock().day);
    bool found = false;
    for (const auto& d : days) {
      if (!d.is_number()) continue;
      double v = d.get<double>();
      if (v == std::trunc(v) && v >= 0 && v <= 6 && v == today) {
        found = true;
        break;
      }
    }
    // With no usable day in the list, "not_in" holds and the plain test does not.
    return op == "not_in" ? !found : found;
  }

  // Calls `visit` with each daypart whose "_id" is one of the condition's ids,
  // until it answers true; false when there are no ids.
  template <class Visit>
  bool for_each_daypart(const Json& c, std::size_t depth, Visit&& visit) {
    std::vector<std::string_view> ids = texts_of(value_member(c, "daypart_ids"));
    if (ids.empty()) return false;
    if (!spend(view_.dayparts.size() + ids.size(), depth)) return false;
    // Sorted once, so that each daypart is looked up by binary search and not by a walk over all
    // ids.
    std::sort(ids.begin(), ids.end());
    for (const auto& part : view_.dayparts) {
      const Json* id = member(part, "_id");
      if (id == nullptr || !id->is_string()) continue;
      if (!std::binary_search(ids.begin(), ids.end(), std::string_view(id->get_ref<const std::string&>())))
        continue;
      if (visit(part)) return true;
    }
    return false;
  }

  bool daypart(const Json& c, std::string_view op, std::size_t depth) {
    const double m = static_cast<double>(view_.venue_clock().min);
    bool inside = for_each_daypart(c, depth, [&](const Json& part) {
      const double s = num(member(part, "start_min"));
      const double e = num(member(part, "end_min"));
      // A span that starts after its end runs over midnight. Equal ends cover the whole day,
      // unlike in the clock test: 600 to 600 asks for m >= 600 or m < 600.
      return s < e ? (s <= m && m < e) : (m >= s || m < e);
    });
    // When the budget runs out in the walk, `inside` stays false and "not_in" answers true; the
    // callers' test of the cut discards that answer.
    return op == "not_in" ? !inside : inside;
  }

  // The instant named by the record field of a "moment" condition.
  std::optional<double> moment_of(const Json& c) {
    const std::string name = value_text(value_member(c, "field"));
    const std::string_view text = record_field(view_, name);
    if (text.empty()) return std::nullopt;
    double n = parse_number(text);
    // A number above 1e11 is taken as an instant in milliseconds, as "1700000000000" is; smaller
    // ones such as "2024" are handed to time_value as text.
    if (std::isfinite(n) && n > 1e11) return n;
    return time_value(text);
  }

  bool moment(const Json& c, std::string_view op) {
    auto x = moment_of(c);
    if (!x) return false;
    const double w = as_finite_number(value_member(c, "minutes"), 0) * 60000;
    const double now = view_.now;
    // The minutes push "after" later and "before" earlier. With 30 minutes, "within_before" holds
    // from x - 1800000 up to, but not including, x.
    if (op == "after") return now >= *x + w;
    if (op == "before") return now < *x - w;
    if (op == "within_before") return *x - w <= now && now < *x;
    return false;
  }

  bool field(const Json& c, std::string_view op) {
    const std::string name = value_text(value_member(c, "field"));
    // A missing field or a rule without a record reads as empty text, so "empty" holds, and so
    // does "is_not" against any non-blank value.
    const std::string_view a = text::trim_white_space(record_field(view_, name));
    const std::string b_text = value_text(value_member(c, "value"));
    const std::string_view b = text::trim_white_space(b_text);
    // "exact" decides whether case counts, and for "is" and "is_not" alone; white space at the
    // ends is dropped in either case.
    const bool exact = is_true(value_member(c, "exact"));
    auto equal = [&] { return exact ? a == b : text::to_lower(a) == text::to_lower(b); };
    if (op == "is") return equal();
    if (op == "is_not") return !equal();
    if (op == "gt" || op == "lt") {
      auto x = loose_number(a);
      auto y = loose_number(b);
      // Both sides must read as numbers; if one does not, neither "gt" nor "lt" holds.
      if (!x || !y) return false;
      return op == "gt" ? *x > *y : *x < *y;
    }
    if (op == "has") return !a.empty();
    if (op == "empty") return a.empty();
    // An empty text is found in any other text, so an empty value is refused first.
    if (op == "contains") return !b.empty() && text::to_lower(a).find(text::to_lower(b)) != std::string::npos;
    return false;
  }

  bool trait(const Json& c, std::string_view op, const TraitGuard& g, std::size_t depth) {
    TraitRef ref = trait_value(c, view_.traits);
    // An unknown trait, or one that leads back to itself, answers false for "is_not" as well as
    // for "is".
    if (ref.definition == nullptr || g.holds(ref.name)) return false;
    const TraitGuard inner = g.with(ref.name);
    bool holds = false;
    if (ref.definition->is_object())
      holds = matches_list(list_of(member(ref.definition, "when")),
                           text_is(member(ref.definition, "match"), "any"), inner, depth + 1);
    // A known trait whose conditions are missing or empty does not hold, so "is_not" is true for
    // it.
    return op == "is_not" ? !holds : holds;
  }

  bool session(const Json& c, std::string_view op) {
    const Json* s = view_.session;
    // Without a session no operator holds, "is_not" included. A session that is there but has no
    // status text does satisfy "is_not".
    if (s == nullptr) return false;
    const Json* status = member(s, "status");
    const std::string_view wanted = text_or(value_member(c, "status"), "live");
    const bool is = status != nullptr && status->is_string() && status->get_ref<const std::string&>() == wanted;
    const double now = view_.now;
    if (op == "is") return is;
    if (op == "is_not") return !is;
    if (op == "live_for") {
      const Json* went = member(s, "went_live_at");
      if (went == nullptr || !went->is_number()) return false;
      // With the default of 20 seconds, a session that went live at 100000 passes from 120000 on.
      return now >= went->get<double>() + as_finite_number(value_member(c, "seconds"), 20) * 1000;
    }
    // A missing end reads as NaN, and the comparison then fails, so a session without an end does
    // not overrun.
    if (op == "overruns") return text_is(status, "live") && now > num(member(s, "ends_at"));
    if (op == "starts_within") {
      const double starts = num(member(s, "starts_at"));
      return starts - as_finite_number(value_member(c, "minutes"), 5) * 60000 <= now && now < starts;
    }
    return false;
  }

  bool presence(const Json& c, std::string_view op) {
    const Json* p = view_.presence;
    // Missing presence facts are not the same as nobody being near: "not_near" is false then too.
    if (p == nullptr) return false;
    const bool near = is_true(member(p, "near"));
    if (op == "near") return near;
    if (op == "not_near") return !near;
    if (op == "near_for")
      return near && view_.now >= num(member(p, "since")) + as_finite_number(value_member(c, "seconds"), 5) * 1000;
    return false;
  }

  bool live_camera(const Json& c, std::string_view op) {
    const Json* cam = view_.live_camera;
    // A missing camera counts as not live, so "not_live" holds without any camera facts, in
    // contrast to the presence test.
    const bool live = cam != nullptr && is_true(member(cam, "live"));
    if (op == "is_live") return live;
    if (op == "not_live") return !live;
    if (op == "with_sound") return live && is_true(member(cam, "with_sound"));
    if (op == "waiting_at_least")
      return cam != nullptr &&
             as_finite_number(member(cam, "waiting"), 0) >= as_finite_number(value_member(c, "count"), 1);
    if (op == "live_for_at_least")
      return live && view_.now - num(member(cam, "since")) >= as_finite_number(value_member(c, "minutes"), 1) * 60000;
    return false;
  }

  // The recent instants of the condition's folder within the window, newest first.
  std::vector<double> in_window(const Json& c, double w, std::size_t depth) {
    std::vector<double> out;
    auto folder = folder_count(c, view_.media_folders);
    // A missing folder and a cut both give an empty list; a caller tells them apart by the cut
    // flag.
    if (!folder || !spend(folder->recent.size(), depth)) return out;
    // Both edges of the window are inclusive, and items dated after now are left out.
    for (double t : folder->recent)
      if (t <= view_.now && view_.now - t <= w) out.push_back(t);
    sort_times_desc(out);
    return out;
  }

  bool media_folder(const Json& c, std::string_view op, std::size_t depth) {
    auto folder = folder_count(c, view_.media_folders);
    // A folder that is not there counts as empty, so "is_empty" holds for it.
    const double count = folder ? folder->count : 0;
    if (op == "is_empty") return count == 0;
    if (op == "count_at_least") return count >= media_need(c);
    if (op == "new_within") {
      if (folder && !spend(folder->recent.size(), depth)) return false;
      const double w = media_window(c);
      const double now = view_.now;
      std::size_t n = 0;
      if (folder)
        for (double t : folder->recent)
          if (now - w <= t && t <= now) ++n;
      return static_cast<double>(n) >= media_need(c);
    }
    return false;
  }

  // The records of the condition's collection that pass its where clauses and
  // field test, in list order; none when the collection is not there.
  std::optional<std::vector<const Json*>> passing_records(const Json& c, std::string_view op,
                                                          std::size_t depth) {
    const std::string id = value_text(value_member(c, "collection_id"));
    const Json* list = member(view_.collections, id);
    // No list and an empty list are different answers: the first makes each records operator
    // false, the second lets "none_is" hold.
    if (list == nullptr || !list->is_array()) return std::nullopt;
    // Placeholders are filled in from the rule's own record at once, so the memo key below is
    // built from the finished patterns and not from texts that mean different things for different
    // rules. Clauses whose value is not a text are ignored.
    std::vector<std::pair<std::string_view, std::string>> texts;
    if (const Json* where = value_member(c, "where"); where != nullptr && where->is_object())
      for (auto it = where->begin(); it != where->end(); ++it)
        if (it->is_string())
          texts.emplace_back(it.key(), expand_placeholders(it->get_ref<const std::string&>(), view_.record));
    const std::string f_text = value_text(value_member(c, "field"));
    const std::string_view f = text::trim_white_space(f_text);
    // These operators do not compare the field with a pattern, so for them the field must not
    // narrow the records: "any_at_least" reads it as a number later, and the other two look at
    // times.
    const bool field_test =
        !f.empty() && op != "any_within" && op != "any_within_past" && op != "any_at_least";
    const std::string target =
        field_test ? expand_placeholders(value_text(value_member(c, "value")), view_.record) : std::string();
    // The cost is one unit for each record and each pattern, plus one for each record: 200 records
    // with 2 clauses cost 600.
    const std::size_t units = saturating_product(list->size(), texts.size() + 1);

    // Rules that filter a collection alike share the answer: the filter as
    // one text (collection, clauses, field test), each part with its length.
    EvalMemo* memo = view_.memo;
    std::string key;
    if (memo != nullptr) {
      // The length in front keeps different splits apart: "ab", "c" gives 2:ab1:c and "a", "bc"
      // gives 1:a2:bc. A field test adds the same kind of pair as a clause and asks the same
      // question, so the two may share an entry.
      auto add = [&](std::string_view part) {
        key += std::to_string(part.size());
        key += ':';
        key += part;
      };
      add(id);
      for (const auto& [name, pattern] : texts) add(name), add(pattern);
      if (field_test) add(f), add(target);
      if (auto known = memo->passing.find(key); known != memo->passing.end()) {
        // A known answer costs as much as a fresh one, so whether a rule stays within the budget
        // does not depend on what earlier rules left in the memo.
        if (!spend(units, depth)) return std::nullopt;
        return known->second;
      }
    }

    if (!spend(units, depth)) return std::nullopt;
    std::vector<std::pair<std::string_view, TextPattern>> clauses;
    clauses.reserve(texts.size());
    for (const auto& [name, pattern] : texts) clauses.emplace_back(name, TextPattern(pattern));
    const TextPattern target_pattern(target);
    std::vector<const Json*> passing;
    for (const auto& record : *list) {
      // With no clauses this is true for each record, so the whole collection passes.
      bool pass = std::all_of(clauses.begin(), clauses.end(), [&](const auto& clause) {
        return clause.second.matches(values_field(record, clause.first));
      });
      if (pass && field_test) pass = target_pattern.matches(values_field(record, f));
      if (pass) passing.push_back(&record);
    }
    // Stored after the full walk, so the memo holds no partial answers. The pointers lead into the
    // facts, which must outlive the memo.
    if (memo != nullptr) memo->passing.emplace(std::move(key), passing);
    return passing;
  }

  bool records(const Json& c, std::string_view op, std::size_t depth) {
    auto passing = passing_records(c, op, depth);
    if (!passing) return false;
    const double now = view_.now;
    if (op == "any_is") return !passing->empty();
    if (op == "none_is") return passing->empty();
    if (op == "count_at_least") {
      double need = value_number(value_member(c, "count"));
      // Written as a negation so that NaN also lands on 1. The need is not rounded: 2.5 takes 3
      // records.
      if (!(std::isfinite(need) && need > 1)) need = 1;
      return static_cast<double>(passing->size()) >= need;
    }
    if (op == "any_at_least") {
      const std::string f_text = value_text(value_member(c, "field"));
      const std::string_view f = text::trim_white_space(f_text);
      const double n = value_number(value_member(c, "number"));
      if (f.empty() || !std::isfinite(n)) return false;
      return std::any_of(passing->begin(), passing->end(), [&](const Json* record) {
        std::string_view v = text::trim_white_space(values_field(*record, f));
        // A blank field is passed over before parsing and cannot count as a number.
        if (v.empty()) return false;
        double x = parse_number(v);
        return std::isfinite(x) && x >= n;
      });
    }
    if (op == "any_within" || op == "any_within_past") {
      const double w = records_window(c);
      const std::string field = time_field_of(c);
      return std::any_of(passing->begin(), passing->end(), [&](const Json* record) {
        auto t = record_time(*record, field, view_.memo);
        if (!t) return false;
        // "any_within" looks ahead from now and "any_within_past" looks back; a record timed
        // exactly now satisfies both.
        return op == "any_within" ? (now <= *t && *t <= now + w) : (now - w <= *t && *t <= now);
      });
    }
    return false;
  }

  // ---------------------------------------------------------------- since

  std::optional<double> leaf_since(const Json& c, std::size_t depth) {
    // Covers the tests whose facts carry a start instant; the rest give nothing and leave the
    // answer to their neighbours. held_since asks this after the condition was found to hold.
    const std::string_view kind = text_or(member(c, "sensor"), "");
    const std::string_view op = text_or(member(c, "op"), "");
    const double now = view_.now;
    if (kind == "records" && op == "any_within_past") {
      auto passing = passing_records(c, op, depth);
      if (!passing) return std::nullopt;
      const double w = records_window(c);
      const std::string field = time_field_of(c);
      std::optional<double> latest;
      for (const Json* record : *passing) {
        auto t = record_time(*record, field, view_.memo);
        // The newest record in the window is taken, so a new arrival moves the start forward and
        // counts as a fresh beginning.
        if (t && *t <= now && now - *t <= w && (!latest || *t > *latest)) latest = t;
      }
      return latest;
    }
    if (kind == "presence" && (op == "near" || op == "near_for")) {
      const Json* p = view_.presence;
      if (p == nullptr || !is_true(member(p, "near"))) return std::nullopt;
      // A missing number comes back as NaN here, and held_since drops it.
      return num(member(p, "since"));
    }
    if (kind == "live_camera" && (op == "is_live" || op == "with_sound")) {
      const Json* cam = view_.live_camera;
      if (cam == nullptr || !is_true(member(cam, "live"))) return std::nullopt;
      if (op == "with_sound" && !is_true(member(cam, "with_sound"))) return std::nullopt;
      return num(member(cam, "since"));
    }
    if (kind == "media_folder" && op == "new_within") return run_start(c, depth);
    return std::nullopt;
  }

  // The oldest item of the unbroken run of new items (each within the window
  // of the next) that reaches the newest item in the window.
  std::optional<double> run_start(const Json& c, std::size_t depth) {
    // A start is worked out just for the need of one item; with a higher count no instant is
    // given.
    if (media_need(c) != 1) return std::nullopt;
    const double w = media_window(c);
    std::vector<double> window = in_window(c, w, depth);
    if (window.empty()) return std::nullopt;
    auto folder = folder_count(c, view_.media_folders);
    // The run may reach back beyond the window, so it is traced through all items up to now.
    // `folder` is there for sure, because the window would be empty without it.
    std::vector<double> past;
    for (double t : folder->recent)
      if (t <= view_.now) past.push_back(t);
    sort_times_desc(past);
    double s = window.front();
    for (double x : past) {
      if (x >= s) continue;
      // With a 10 minute window, now at minute 30 and items at 0, 12, 20 and 28, the walk goes
      // from 28 to 20 to 12 and stops, since 0 + 10 is before 12. The start is minute 12.
      if (x + w >= s)
        s = x;
      else
        break;
    }
    return s;
  }

  const FactsView& view_;
  EvalBudget& budget_;
  bool cut_ = false;
};

// Runs `f` on an evaluator with the view's budget, or a budget of its own.
template <class F>
auto with_eval(const FactsView& view, F&& f) {
  // Declared before the evaluator, which keeps a reference to it. A view without a budget thus
  // gets fresh default bounds on each call.
  EvalBudget own;
  Eval eval(view, view.budget != nullptr ? *view.budget : own);
  return f(eval);
}

// Gives the address of the winner's pointer, so that facts can both test whether the category is
// taken and fill it.
const Json** slot_of(ConditionalMatch& out, Category c) {
  switch (c) {
    case Category::playback: return &out.playback;
    case Category::channel: return &out.channel;
    case Category::theme: return &out.theme;
    case Category::arrangement: return &out.arrangement;
    case Category::layout: return &out.layout;
    case Category::booth: return &out.booth;
  }
  return &out.playback;
}

const Json* object_or_null(const Json* v) { return v != nullptr && v->is_object() ? v : nullptr; }

// A member of the facts that falls back to the nested "facts" object when the
// key is missing (a present key of another kind gives none).
const Json* with_fallback(const Json& facts_value, std::string_view key) {
  if (const Json* v = member(facts_value, key)) return object_or_null(v);
  return object_or_null(member(member(facts_value, "facts"), key));
}

}  // namespace

std::optional<FactsView> facts_view(const Json* facts_value, const resolve::VenueClock& clock) {
  if (facts_value == nullptr || !facts_value->is_object()) return std::nullopt;
  const Json* now = member(facts_value, "now");
  // Without a numeric "now" no view is made, as the time tests would have nothing to measure from.
  if (now == nullptr || !now->is_number()) return std::nullopt;
  FactsView view;
  // The view borrows the clock and the parts of the facts, so both must outlive it. Its record,
  // budget and memo are left for the caller to set.
  view.clock = &clock;
  view.now = now->get<double>();
  view.dayparts = list_of(member(facts_value, "dayparts"));
  view.traits = object_or_null(member(facts_value, "traits"));
  view.session = object_or_null(member(facts_value, "session"));
  view.presence = object_or_null(member(facts_value, "presence"));
  view.collections = object_or_null(member(facts_value, "collections"));
  view.live_camera = with_fallback(*facts_value, "live_camera");
  view.media_folders = with_fallback(*facts_value, "media_folders");
  return view;
}

bool matches(const Json& condition, const FactsView& view, const TraitGuard& guard) {
  // The cut is tested after the match, in this order, because the match is what may cause it.
  return with_eval(view, [&](Eval& e) { return e.matches(condition, guard, 0) && !e.cut(); });
}

bool matches_list(std::span<const Json> conditions, bool any, const FactsView& view,
                  const TraitGuard& guard) {
  return with_eval(view, [&](Eval& e) { return e.matches_list(conditions, any, guard, 0) && !e.cut(); });
}

std::optional<double> held_since(std::span<const Json> conditions, const FactsView& view,
                                 const TraitGuard& guard) {
  return with_eval(view, [&](Eval& e) {
    auto t = e.held_since(conditions, guard, 0);
    return e.cut() ? std::nullopt : t;
  });
}

std::optional<double> next_change(const Json& condition, const FactsView& view, const TraitGuard& guard) {
  return with_eval(view, [&](Eval& e) {
    auto t = e.next_change(condition, guard, 0);
    return e.cut() ? std::nullopt : t;
  });
}

bool when_of(const Json& conditions, std::vector<const Json*>& leaves, std::size_t max_depth) {
  // Depth alone is bounded here; the work bound is set to the largest value.
  EvalBudget budget(EvalLimits{max_depth, std::numeric_limits<std::size_t>::max()});
  // Flattening reads no facts, so an empty view is enough.
  FactsView view;
  Eval eval(view, budget);
  std::vector<std::pair<const Json*, std::size_t>> found;
  eval.when_of(list_of(&conditions), found, 0);
  // The leaves found before a cut are handed over too, so a caller that gets false holds an
  // incomplete list.
  for (const auto& [leaf, depth] : found) leaves.push_back(leaf);
  return !eval.cut();
}

// Walks the rules in list order; in each category the first that holds wins. The same walk gathers
// the earliest instant at which time may change a condition. The winners are pointers into
// `rules`, so that list must outlive the result. Without rules or usable facts the result stays
// empty.
ConditionalMatch facts(std::span<const Json> rules, const resolve::VenueClock& clock,
                       const Json* facts_value, EvalLimits limits) {
  ConditionalMatch out;
  if (rules.empty()) return out;
  auto shared = facts_view(facts_value, clock);
  if (!shared) return out;
  // One budget and one memo serve the whole walk, so the limits bound all rules together and not
  // each by itself.
  EvalBudget budget(limits);
  EvalMemo memo;
  FactsView view = *shared;
  view.budget = &budget;
  view.memo = &memo;
  const Json* records = object_or_null(member(facts_value, "records"));
  const TraitGuard guard;

  for (const Json& rule : rules) {
    if (!rule.is_object() || rule.empty()) continue;
    const Json* enabled = member(rule, "enabled");
    // An explicit false switches a rule off; a missing key or a value of another type leaves it
    // on, unlike a booking, which must say true.
    if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) continue;
    const Json* source = member(rule, "source");
    auto category = source != nullptr ? source_category(*source) : std::nullopt;
    if (!category) continue;

    // Cleared for each rule, so that one without a record of its own does not read the fields of
    // the rule before it.
    view.record = nullptr;
    if (const Json* ref = member(rule, "record_ref"); ref != nullptr && ref->is_string() &&
                                                      !ref->get_ref<const std::string&>().empty())
      view.record = object_or_null(member(records, ref->get_ref<const std::string&>()));

    const std::span<const Json> conditions = list_of(member(rule, "when"));
    const bool any = text_is(member(rule, "match"), "any");
    const Json** winner = slot_of(out, *category);
    // A taken category is not evaluated again, which saves work, but the rule still goes on to the
    // search for changes below.
    if (*winner == nullptr && !conditions.empty()) {
      Eval eval(view, budget);
      if (eval.matches_list(conditions, any, guard, 0) && !eval.cut()) {
        *winner = &rule;
        if (*category == Category::playback) {
          // A separate evaluator, so that a cut while looking for the start loses the start and
          // not the winner just set.
          Eval since(view, budget);
          auto t = since.held_since(conditions, guard, 0);
          if (!since.cut()) out.since = t;
        }
      }
    }

    // Losing rules are searched as well: a rule further up that begins to hold would take the
    // category from the present winner.
    Eval leaves_of(view, budget);
    std::vector<std::pair<const Json*, std::size_t>> leaves;
    leaves_of.when_of(conditions, leaves, 0);
    if (leaves_of.cut()) continue;
    for (const auto& [leaf, depth] : leaves) {
      // A new evaluator for each leaf, because a cut sticks: a leaf that goes too deep is dropped
      // without silencing the ones after it.
      Eval change(view, budget);
      auto t = change.next_change(*leaf, guard, depth);
      if (!change.cut() && t) keep_earliest(out.next_change_at, *t, view.now);
    }
  }
  // Tells the caller that a bound was reached on the way, so that winners or changes may be
  // missing from the result.
  out.limited = budget.hit();
  return out;
}

}  // namespace core_wasm::rules
