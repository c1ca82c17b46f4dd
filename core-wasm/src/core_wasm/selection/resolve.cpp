/*
 * Works out what one stage plays at the clock's minute, and which arrangement, layout and booth
 * mode go with it, as JSON. The day's slots and the matches of the conditional rules are gathered
 * first; playback and facets are then both read from them, so the two agree on one moment. Each
 * side runs down a fixed order of precedence, with the operator's cue ahead of a rule, and a rule
 * ahead of the call sheet where bookings have a say. Minutes count from midnight of the clock's
 * date, and 1440 ends the day.
 */
#include "core_wasm/selection/resolve.hpp"

#include <algorithm>
#include <utility>

#include "core_wasm/selection/rules_conditions.hpp"
#include "core_wasm/selection/rules_values.hpp"

namespace core_wasm::resolve {
namespace {


using rules::object_of;
using rules::text_of;

// Whether a take, a rule's label or a rule's start counts: true, a number
// other than zero, a non-empty text, any list or object.
bool is_set(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return true;
    // Null lands here, so a take or label that is present but null counts the same as an absent
    // one.
    default: return false;
  }
}

// ------------------------------------------------------------ playback

using Slots = std::vector<const rules::DaySlot*>;

// The slot that plays at minute m: of the slots covering m, the one that
// started last; on equal starts the first in the list (slots come ordered by
// start, so a later slot wins only with a strictly later start).
const rules::DaySlot* slot_at(const Slots& slots, std::int64_t m) {
  const rules::DaySlot* best = nullptr;
  for (const rules::DaySlot* s : slots) {
    // Relies on the order by start: no slot after this one can have begun by m. On an unordered
    // list this would stop too early.
    if (s->start_min > m) break;
    // The end is exclusive. With slots 540 to 720 and 600 to 660, minute 610 gives the second, and
    // minute 660 gives the first again.
    if (m < s->end_min && (best == nullptr || s->start_min > best->start_min)) best = s;
  }
  return best;
}

// booking id, date and story id: a different key is a change of what plays.
std::string slot_key(const rules::DaySlot* slot) {
  // No slot has the empty key. A real key holds at least its two colons, so going from a booking
  // to a gap, or back, compares as a change.
  if (slot == nullptr) return {};
  return slot->entry->id + ":" + slot->date + ":" + slot->story_id;
}

// The first change of the call sheet after now, or null.
Json next_change(const Slots& slots, const rules::DaySlot* current, const TextMap& titles,
                 std::int64_t now_min) {
  // The change minutes: starts and ends after now and before midnight.
  std::vector<std::int64_t> minutes;
  for (const rules::DaySlot* s : slots)
    for (std::int64_t m : {s->start_min, s->end_min})
      if (now_min < m && m < 1440) minutes.push_back(m);
  // Sorting comes first because unique drops only neighbouring duplicates, and because the loop
  // below must meet the earliest minute first.
  std::sort(minutes.begin(), minutes.end());
  minutes.erase(std::unique(minutes.begin(), minutes.end()), minutes.end());

  const std::string current_key = slot_key(current);
  for (std::int64_t m : minutes) {
    const rules::DaySlot* at = slot_at(slots, m);
    // A start or end need not change what plays, for example when an earlier slot ends underneath
    // one that started later. Such minutes are passed over.
    if (slot_key(at) == current_key) continue;
    if (at == nullptr) return Json{{"at_min", m}, {"label", "Nothing booked"}, {"source", nullptr}};
    return Json{{"at_min", m}, {"label", story_label(titles, at->story_id)},
                {"source", story_source(at->story_id)}};
  }
  // The search ends at midnight, so null means no change for the rest of this day and says nothing
  // about the next.
  return nullptr;
}

// The "kind" text of a rule's source, or empty.
std::string_view source_kind(const Json& rule) {
  const std::string* kind = text_of(member(object_of(member(rule, "source")), "kind"));
  return kind != nullptr ? std::string_view(*kind) : std::string_view();
}

// A story rule is labelled with its story's title even when it carries a label of its own. For
// other kinds the rule's label wins if it is set, and is handed on as it stands, so it may be
// something other than text.
Json rule_label(const ResolveInput& in, const Json& rule) {
  const std::string_view kind = source_kind(rule);
  if (kind == "story") {
    const std::string* id = text_of(member(member(rule, "source"), "story_id"));
    return story_label(in.story_titles, id != nullptr ? std::string_view(*id) : std::string_view());
  }
  if (const Json* label = member(rule, "label"); label != nullptr && is_set(*label)) return *label;
  if (kind == "blank") return "Black";
  return "Session";
}

// Where the timeline of a story started by a rule begins: since when the rule
// holds, less the offset of its "start".
Json rule_epoch(const Json& rule, const std::optional<double>& held_since) {
  const Json* start = member(rule, "start");
  // A start that is absent, false, zero or empty gives no epoch, and neither does a rule without a
  // known moment from which it holds.
  if (source_kind(rule) != "story" || start == nullptr || !is_set(*start) || !held_since)
    return nullptr;
  // A start without a numeric "offset_ms" subtracts nothing. Held since 1000000 with an offset of
  // 5000, the epoch is 995000, so the story counts as already five seconds in.
  double offset = 0;
  if (const Json* o = member(object_of(start), "offset_ms"); o != nullptr && o->is_number())
    offset = o->get<double>();
  return rules::number_value(*held_since - offset);
}

// Fills in the playback from the first layer that applies: the stage's take, the matching rule,
// the slot at this minute, then the fallback. "next" and "vars" do not depend on that layer, so a
// cue or rule on air still reports the coming call sheet change.
Json playback_of(const ResolveInput& in, const Slots& slots, const rules::ConditionalMatch& match) {
  const std::int64_t now_min = in.clock.min;
  const rules::DaySlot* current = slot_at(slots, now_min);

  Json out = Json::object();
  out["next"] = next_change(slots, current, in.story_titles, now_min);
  out["rule_change_at"] =
      match.next_change_at ? rules::number_value(*match.next_change_at) : Json(nullptr);
  out["vars"] = Json{{"channel", resolve_source(in, "channel", "channel_id", match.channel)},
                     {"theme", resolve_source(in, "theme", "theme_id", match.theme)}};
  // These keys start as null so that every layer returns the same set of keys; the branches below
  // overwrite only what they know.
  out["source"] = nullptr;
  out["label"] = nullptr;
  out["until_min"] = nullptr;
  out["take"] = nullptr;
  out["rule"] = nullptr;
  out["epoch"] = nullptr;

  auto take = in.takes.find(in.stage_id);
  // A take that is null, false, zero or empty text does not hold the stage; the choice moves on to
  // the rules.
  if (take != in.takes.end() && is_set(take->second)) {
    out["layer"] = "cue";
    out["source"] = member_or_null(&take->second, "source");
    out["label"] = member_or_null(&take->second, "label");
    out["take"] = take->second;
  } else if (match.playback != nullptr) {
    const Json& rule = *match.playback;
    out["layer"] = "rule";
    out["source"] = member_or_null(&rule, "source");
    out["label"] = rule_label(in, rule);
    out["rule"] = source_ref(rule);
    out["epoch"] = rule_epoch(rule, match.since);
  } else if (current != nullptr) {
    out["layer"] = "call_sheet";
    out["source"] = story_source(current->story_id);
    std::string label = story_label(in.story_titles, current->story_id);
    if (current->overridden) label += " (only today)";
    out["label"] = std::move(label);
    // This is the slot's own end, not the next change: a slot that starts later may take over
    // before it, which "next" shows. A slot that runs to midnight leaves null.
    if (current->end_min < 1440) out["until_min"] = current->end_min;
  } else {
    out["layer"] = "fallback";
    out["label"] = "Nothing booked";
  }
  return out;
}

// The result points into the given vector, which must outlive it and must not be resized
// meanwhile. The order is kept, as slot_at needs it.
Slots playback_slots(const std::vector<rules::DaySlot>& slots) {
  Slots kept;
  kept.reserve(slots.size());
  for (const auto& s : slots)
    if (is_playback_slot(s)) kept.push_back(&s);
  return kept;
}

// ------------------------------------------------------------ layout

// {"by": by, "rule": the rule's reference or null} plus the facet's own keys.
Json decided(Json facet, std::string_view by, const Json* rule) {
  facet["by"] = by;
  facet["rule"] = rule != nullptr ? source_ref(*rule) : Json(nullptr);
  return facet;
}

// Asks the cue, the rule, the bookings and the stage's default in turn, and takes the first that
// names a usable arrangement. A name that is not in the stage's list is passed over, not reported,
// and the next source is asked.
std::optional<Json> arrangement_of(const ResolveInput& in, const Json* cue,
                                   std::span<const rules::DaySlot> slots, const Json* rule) {
  const std::vector<std::string> ids = sorted_layout_items(in.arrangements);
  // Without any named arrangement the stage gets no answer at all, not even "full".
  if (ids.empty()) return std::nullopt;
  auto usable = [&](const std::string* id) {
    // The binary search needs the byte order that sorted_layout_items gives. "full" is accepted
    // separately because that list leaves it out.
    return id != nullptr && (*id == "full" || std::binary_search(ids.begin(), ids.end(), *id));
  };
  auto answer = [](const std::string& id, std::string_view by, const Json* r) {
    return decided(Json{{"id", id}}, by, r);
  };

  if (const std::string* id = text_of(member(cue, "arrangement")); usable(id))
    return answer(*id, "cue", nullptr);
  if (const std::string* id = text_of(member(object_of(member(rule, "source")), "arrangement_id"));
      rule != nullptr && usable(id))
    return answer(*id, "rule", rule);

  const std::string* booked = nullptr;
  std::int64_t booked_start = 0;
  for (const auto& s : slots) {
    if (!(s.start_min <= in.clock.min && in.clock.min < s.end_min)) continue;
    const std::string* id = s.entry != nullptr && s.entry->arrangement ? text_of(&*s.entry->arrangement)
                                                                       : nullptr;
    // Slots without a usable arrangement drop out before the starts are compared. If 540 to 720
    // books "split" and 600 to 660 books none, minute 610 still gives "split", although the later
    // slot is the one that plays.
    if (!usable(id)) continue;
    // The strict comparison keeps the first slot in the list when starts are equal.
    if (booked == nullptr || s.start_min > booked_start) booked = id, booked_start = s.start_min;
  }
  if (booked != nullptr) return answer(*booked, "call_sheet", nullptr);

  const std::string* fallback = in.default_arrangement ? text_of(&*in.default_arrangement) : nullptr;
  if (usable(fallback)) return answer(*fallback, "default", nullptr);
  return answer("full", "default", nullptr);
}

std::optional<Json> layout_of(const Json* cue, const Json* rule) {
  // The cue's layout counts with a "layout_id" that is null or a non-empty
  // text; whatever "kind" it carries is not looked at.
  if (const Json* layout = object_of(member(cue, "layout"))) {
    const Json* id = member(layout, "layout_id");
    const std::string* text = text_of(id);
    // The key must be present: an explicit null is a decision by the cue and hides the rule's
    // layout, while a missing key or empty text leaves the choice to the rule.
    if (id != nullptr && (id->is_null() || (text != nullptr && !text->empty())))
      return decided(Json{{"layout_id", *id}, {"keep", collect_layout_values(member_or_null(layout, "keep"))}},
                     "cue", nullptr);
  }
  if (rule == nullptr) return std::nullopt;
  const Json* source = object_of(member(rule, "source"));
  const Json* keep = member(source, "keep");
  // Unlike the cue's, the rule's "layout_id" is not checked. The rule still decides when it names
  // none, and the answer then carries null.
  return decided(Json{{"layout_id", member_or_null(source, "layout_id")},
                      {"keep", keep != nullptr ? collect_layout_values(*keep) : Json::array()}},
                 "rule", rule);
}

std::optional<Json> booth_of(const Json* cue, const Json* rule) {
  // Only these two modes count from a cue; any other text falls through to the rule, whose mode is
  // passed on unchecked.
  if (const std::string* mode = text_of(member(cue, "booth"));
      mode != nullptr && (*mode == "display" || *mode == "photobooth"))
    return decided(Json{{"mode", *mode}}, "cue", nullptr);
  if (rule == nullptr) return std::nullopt;
  return decided(Json{{"mode", member_or_null(object_of(member(rule, "source")), "mode")}}, "rule", rule);
}

}  // namespace

Result<VenueClock> VenueClock::deserialize(Json value) {
  return reader::read_result([&] { return reader::take<VenueClock>(std::move(value)); });
}

Result<ResolveInput> ResolveInput::deserialize(Json value) {
  return reader::read_result([&] { return reader::take<ResolveInput>(std::move(value)); });
}

// A slot without a story whose entry books an arrangement only shapes the layout and must not
// displace the story playing beneath it. A slot with neither story nor arrangement still counts as
// playback.
bool is_playback_slot(const rules::DaySlot& slot) {
  if (!slot.story_id.empty() || slot.entry == nullptr) return true;
  const auto& arrangement = slot.entry->arrangement;
  return !(arrangement && arrangement->is_string() &&
           !arrangement->get_ref<const std::string&>().empty());
}

// Applies the same test as playback_slots but returns the slots themselves, so the result does not
// depend on the caller's list.
std::vector<rules::DaySlot> drain_values(std::vector<rules::DaySlot> slots) {
  std::erase_if(slots, [](const rules::DaySlot& s) { return !is_playback_slot(s); });
  return slots;
}

// At minute 500, slots 540 to 600 and 600 to 1440 give 540 and 600: the shared minute appears once
// and midnight is left out.
std::vector<std::int64_t> sorted_playback_items(const std::vector<rules::DaySlot>& slots,
                                                std::int64_t now_min) {
  std::vector<std::int64_t> minutes;
  for (const auto& slot : slots)
    for (std::int64_t m : {slot.start_min, slot.end_min})
      if (now_min < m && m < 1440) minutes.push_back(m);
  std::sort(minutes.begin(), minutes.end());
  minutes.erase(std::unique(minutes.begin(), minutes.end()), minutes.end());
  return minutes;
}

std::vector<std::string> sorted_layout_items(const Json& arrangements) {
  std::vector<std::string> ids;
  if (!arrangements.is_array()) return ids;
  for (const auto& item : arrangements) {
    if (!item.is_object()) continue;
    auto it = item.find("id");
    if (it == item.end() || !it->is_string()) continue;
    const auto& id = it->get_ref<const std::string&>();
    // "full" needs no listing to be usable, so a list that names only "full" comes out empty and
    // counts as having no arrangements.
    if (id.empty() || id == "full") continue;
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<std::string> sorted_layout_items(const std::optional<Json>& arrangements) {
  if (!arrangements) return {};
  return sorted_layout_items(*arrangements);
}

// Keeps the texts in their order, duplicates included, and drops other elements. Anything but a
// list gives an empty list.
Json collect_layout_values(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const auto& item : list)
    if (item.is_string()) out.push_back(item);
  return out;
}

// ---------------------------------------------------------------- resolution

Json resolve_source(const ResolveInput& input, std::string_view layer, std::string_view id_key,
                    const Json* rule) {
  const Json* vars = input.vars ? object_of(&*input.vars) : nullptr;
  // The operator's variable wins over a matching rule and is looked up by layer, but answered
  // under the id key: "channel" set to "c1" gives "channel_id" "c1". Empty text counts as no
  // choice.
  if (const std::string* chosen = text_of(member(vars, layer)); chosen != nullptr && !chosen->empty())
    return Json{{id_key, *chosen}, {"by", "operator"}, {"rule", nullptr}};
  if (rule == nullptr) return nullptr;
  return Json{{id_key, member_or_null(object_of(member(rule, "source")), id_key)},
              {"by", "rule"},
              {"rule", source_ref(*rule)}};
}

// "group_id" is always there, null if the rule has none, while "id" and "label" appear only when
// the rule has them.
Json source_ref(const Json& rule) {
  Json ref = Json{{"group_id", member_or_null(&rule, "group_id")}};
  if (const Json* id = member(rule, "id")) ref["id"] = *id;
  if (const Json* label = member(rule, "label")) ref["label"] = *label;
  return ref;
}

std::string story_label(const TextMap& titles, std::string_view story_id) {
  auto it = titles.find(story_id);
  return it != titles.end() ? it->second : "Missing story";
}

Json story_source(std::string_view story_id) { return Json{{"kind", "story"}, {"story_id", story_id}}; }

Json resolve_playback(const ResolveInput& input) {
  const auto slots = rules::slots_for_day(input.call_sheet, input.overrides, input.stage_id, input.clock.date);
  const auto match = rules::facts(input.conditional, input.clock, input.sensors);
  return playback_of(input, playback_slots(slots), match);
}

std::optional<Json> resolve_layout(const ResolveInput& input, std::span<const rules::DaySlot> slots,
                                   const rules::ConditionalMatch& match) {
  const Json* facets = input.facets ? object_of(&*input.facets) : nullptr;
  // This cue is the stage's entry in the facets, separate from the take that playback_of reads, so
  // a stage may have either without the other.
  const Json* cue = object_of(member(facets, input.stage_id));

  Json answer = Json::object();
  // Each facet is decided alone, with its own matching rule, so the arrangement may come from the
  // cue while the layout comes from a rule.
  if (auto a = arrangement_of(input, cue, slots, match.arrangement)) answer["arrangement"] = std::move(*a);
  if (auto l = layout_of(cue, match.layout)) answer["layout"] = std::move(*l);
  if (auto b = booth_of(cue, match.booth)) answer["booth"] = std::move(*b);
  // An empty answer becomes none, so that resolve leaves the "facets" key out instead of writing
  // an empty object.
  if (answer.empty()) return std::nullopt;
  return answer;
}

Json resolve(const ResolveInput& input) {
  // The slots and the rules' answer serve both sides; the playback sees only
  // the slots that may play, the layout all of them.
  const auto slots = rules::slots_for_day(input.call_sheet, input.overrides, input.stage_id, input.clock.date);
  const auto match = rules::facts(input.conditional, input.clock, input.sensors);
  Json playback = playback_of(input, playback_slots(slots), match);
  if (auto facets = resolve_layout(input, slots, match)) playback["facets"] = std::move(*facets);
  return playback;
}

}  // namespace core_wasm::resolve
