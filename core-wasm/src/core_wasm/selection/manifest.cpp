/*
 * Reads manifests and selection inputs from JSON and decides what a screen and its zones play at a
 * given time. A manifest is first prepared: its schedule is moved into the resolver's input, which
 * then serves many choices. Each choice fills in clock, facts and variables, resolves the
 * playback, and turns the playback's source into a row to play with a reason. With a held manifest
 * the screen's choice comes first, because it names the arrangement that decides which zones are
 * read and chosen next. Collection rows are moved into a choice's facts, not copied, and must be
 * back home before the next choice starts.
 */
#include "core_wasm/selection/manifest.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "core_wasm/selection/rules_conditions.hpp"
#include "core_wasm/selection/rules_values.hpp"
#include "core_wasm/selection/zones.hpp"

namespace core_wasm::manifest {
namespace {

template <class T>
Result<T> read_record(Json& value) {
  return reader::read_result([&] { return reader::take<T>(std::move(value)); });
}

}  // namespace

Result<Idle> Idle::deserialize(Json value) { return read_record<Idle>(value); }
Result<Stage> Stage::deserialize(Json value) { return read_record<Stage>(value); }
Result<Schedule> Schedule::deserialize(Json value) { return read_record<Schedule>(value); }
Result<ProgramEntry> ProgramEntry::deserialize(Json value) { return read_record<ProgramEntry>(value); }
Result<Manifest> Manifest::deserialize(Json value) { return read_record<Manifest>(value); }
Result<SelectInput> SelectInput::from_value(Json value) { return read_record<SelectInput>(value); }

Result<std::vector<ProgramEntry>> deserialize_vec_program_entry(Json value) {
  return reader::read_result([&] { return reader::list(reader::record<ProgramEntry>())(value); });
}

}  // namespace core_wasm::manifest

// ------------------------------------------------------------------ selection

namespace core_wasm::manifest {
namespace {


using rules::object_of;
using rules::text_of;

// The pointer refers to the optional's own value, so the optional must outlive every use of it.
const Json* present(const std::optional<Json>& value) { return value ? &*value : nullptr; }

// What the choice reads of a selection input; a zone gets its own vars,
// presence and facts. The collections are lent to the facts of one choice
// and taken back after it (see Loans), so they are not copied for each zone.
struct Live {
  // All pointers here are borrowed; the clock is dereferenced without a check, while the others
  // may be null when the input lacks that member.
  const resolve::VenueClock* clock = nullptr;
  std::int64_t now = 0;
  bool online = false;
  const Json* vars = nullptr;
  const Json* presence = nullptr;
  // Not const like its neighbours, because the rows are moved out of it and later moved back in.
  Json* collections = nullptr;
  const Json* facts = nullptr;
};


// Rows moved from the player's collections or the data sources into the
// facts of one choice, to be moved back once the rules have read them.
class Loans {
 public:
  // Remembers the address of `home`, so the object holding it must neither move nor grow until
  // give_back; in between `home` holds only a moved-from value.
  Json lend(Json& home, const std::string& id) {
    homes_.emplace_back(&home, id);
    return std::move(home);
  }
  // Gives the rows back from the collections object of the facts.
  void give_back(Json& collections) {
    // Each id must have been lent at most once: a second loan of the same id would be paid back
    // with a value that was already moved out. collections_map keeps to this.
    for (auto& [home, id] : homes_) *home = std::move(collections[id]);
    homes_.clear();
  }

 private:
  std::vector<std::pair<Json*, std::string>> homes_;
};

// The range is half open: with valid_from 1000 and valid_to 2000, time 1000 is valid and 2000 is
// not, so back-to-back entries do not overlap.
bool valid_at(const ProgramEntry& e, std::int64_t now) { return e.valid_from <= now && now < e.valid_to; }

// `programmes` is read only when `programs` is empty; the two lists are not merged.
const std::vector<ProgramEntry>& programme_list(const Manifest& m) {
  return m.programs.empty() ? m.programmes : m.programs;
}

// The valid entry of a story with the latest `valid_from` (the first on ties).
const ProgramEntry* by_story(std::span<const ProgramEntry> entries, std::string_view story_id,
                             std::int64_t now) {
  const ProgramEntry* best = nullptr;
  for (const auto& e : entries)
    if (e.story_id && *e.story_id == story_id && valid_at(e, now) &&
        (best == nullptr || e.valid_from > best->valid_from))
      best = &e;
  return best;
}

// The leaf conditions of the schedule's rules and of its sensors' traits.
std::vector<std::string> needed_collections(const Schedule& schedule) {
  // These pointers lead into the schedule's own JSON, so the schedule must stay unchanged until
  // the ids have been collected from them.
  std::vector<const Json*> leaves;
  for (const Json& rule : schedule.conditional)
    if (const Json* when = member(rule, "when"); when != nullptr && when->is_array())
      rules::when_of(*when, leaves);
  const Json* traits = schedule.sensors ? object_of(member(*schedule.sensors, "traits")) : nullptr;
  if (traits != nullptr)
    for (const auto& [name, trait] : traits->items())
      if (const Json* when = member(trait, "when"); when != nullptr && when->is_array())
        rules::when_of(*when, leaves);
  return sorted_strings(leaves);
}

// A member of an object that may be changed, or null.
Json* mutable_member(Json* object, const std::string& key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// The rows of each needed collection: from the player's collections when it
// sends an object, else from the manifest's feed and records sources.
Json collections_map(const std::vector<std::string>& needed, const Live& live, std::optional<Json>& data,
                     Loans& loans) {
  Json map = Json::object();
  if (live.collections != nullptr && live.collections->is_object()) {
    for (const auto& id : needed)
      if (Json* rows = mutable_member(live.collections, id); rows != nullptr && rows->is_array())
        map[id] = loans.lend(*rows, id);
    // A collections object from the player settles the matter: a needed id that it lacks stays
    // missing, even if a source of the manifest has rows for it.
    return map;
  }
  Json* sources = mutable_member(data ? &*data : nullptr, "sources");
  if (sources == nullptr || !sources->is_array()) return map;
  for (Json& source : *sources) {
    const std::string* kind = text_of(member(source, "kind"));
    const std::string* ref = text_of(member(source, "ref"));
    Json* rows = mutable_member(&source, "rows");
    if (kind == nullptr || (*kind != "feed" && *kind != "records") || ref == nullptr || rows == nullptr ||
        !rows->is_array())
      continue;
    // The binary search relies on `needed` being sorted. When two sources carry the same ref, the
    // first one with an array of rows wins and the later one is left alone.
    if (!std::binary_search(needed.begin(), needed.end(), *ref) || map.contains(*ref)) continue;
    map[*ref] = loans.lend(*rows, *ref);
  }
  return map;
}

// The facts the conditions see: the schedule's sensors with the player's
// facts, the current time, the presence and the needed collections.
std::optional<Json> facts_value(const Live& live, std::optional<Json> sensors,
                                const std::vector<std::string>& needed, std::optional<Json>& data, Loans& loans) {
  // `sensors` arrives as a copy, so the merging below leaves the prepared manifest's sensors as
  // they were for the next choice.
  const Json* facts = object_of(live.facts);
  const Json* presence = object_of(live.presence);
  // With nothing to tell, the resolver gets no sensors at all, not even the current time.
  if (facts == nullptr && presence == nullptr && needed.empty() && !sensors) return std::nullopt;
  Json base = sensors ? std::move(*sensors) : Json::object();
  // Sensors that are not an object cannot take further keys and are passed on as they are; this
  // happens before anything is lent.
  if (!base.is_object()) return base;
  if (facts != nullptr) {
    // Player facts under these names are dropped, so a fact called "now" or "traits" cannot
    // replace the clock or the schedule's traits. Any other fact overrides a sensor member of the
    // same name.
    static constexpr std::string_view reserved[] = {"now",      "traits",   "records", "session",
                                                    "dayparts", "presence", "facts",   "collections"};
    for (const auto& [key, value] : facts->items())
      if (std::find(std::begin(reserved), std::end(reserved), key) == std::end(reserved)) base[key] = value;
  }
  base["now"] = live.now;
  if (presence != nullptr) base["presence"] = *presence;
  if (!needed.empty()) base["collections"] = collections_map(needed, live, data, loans);
  return base;
}

}  // namespace

// Consumes the manifest: what the resolver needs moves into `resolution`, while the rest, such as
// programmes, expiry and data, stays in `p.manifest` for the choice.
Prepared prepare(Manifest m, Json layouts) {
  Prepared p;
  Schedule& schedule = m.schedule;
  resolve::ResolveInput& in = p.resolution;
  in.stage_id = m.stage.id;

  in.takes = std::move(schedule.takes);
  // Only the first running order counts; its show's takes are removed, and takes of other shows
  // stay.
  if (!m.run_order.empty())
    if (const std::string* show = text_of(member(m.run_order.front(), "show_id")))
      remove_show_takes(in.takes, *show);

  in.call_sheet = std::move(schedule.call_sheet);
  // Rows of the arrangement sheet go behind those of the call sheet, so both keep their own order
  // in the joined list.
  in.call_sheet.reserve(in.call_sheet.size() + schedule.arrangement_sheet.size());
  std::move(schedule.arrangement_sheet.begin(), schedule.arrangement_sheet.end(),
            std::back_inserter(in.call_sheet));
  schedule.arrangement_sheet.clear();
  in.overrides = std::move(schedule.overrides);
  in.story_titles = std::move(schedule.story_titles);

  // Must run before the next two moves, since it reads the rules and the sensors' traits that they
  // take out of the schedule.
  p.needed = needed_collections(schedule);
  in.conditional = std::move(schedule.conditional);
  p.sensors = std::move(schedule.sensors);
  // A moved-from optional still counts as holding a value, so it is reset to be truly empty; the
  // same goes for the facets and the default arrangement below.
  schedule.sensors.reset();

  in.facets = std::move(schedule.facets);
  schedule.facets.reset();
  // Copied rather than moved, because the layouts are also kept in `p.layouts` for splitting the
  // screen into zones.
  if (layouts.is_array() && !layouts.empty()) in.arrangements = layouts;
  in.default_arrangement = std::move(m.stage.default_arrangement);
  m.stage.default_arrangement.reset();
  p.layouts = std::move(layouts);
  p.manifest = std::move(m);
  return p;
}

namespace {

struct Choice {
  Json play;
  // A view without an owner: it is set from string literals only, which live as long as the
  // program.
  std::string_view reason;
};

// Online the session is played, with a null session_id if the source has none. Offline the
// fallback is looked up by programme key or story id, and the idle card is the last resort.
Choice session_choice(const Live& live, const Manifest& m, const Json& source) {
  if (live.online) {
    const Json* id = member(source, "session_id");
    return {Json{{"kind", "session"}, {"session_id", id != nullptr ? *id : Json()}}, "session_live"};
  }
  if (m.during_session_fallback)
    if (const ProgramEntry* e = find_programme(m, live.now, *m.during_session_fallback))
      return {programme_row(*e), "session_fallback"};
  return {Json{{"kind", "idle_card"}}, "session_offline"};
}

Choice story_choice(const Live& live, const Manifest& m, const Json& source, const Json& playback) {
  const std::string* text = text_of(member(source, "story_id"));
  const std::string_view story = text != nullptr ? std::string_view(*text) : std::string_view();
  // An online player whose playback has a layout always gets a row here, if need be one of kind
  // "fetch". That row is returned as "not_in_manifest" without trying the plain programme list;
  // offline, a miss falls through to that list.
  if (auto row = row_for_layout(m.layout_programs, story, playback, live.now, live.online)) {
    if (const std::string* kind = text_of(member(*row, "kind")); kind != nullptr && *kind == "program")
      return {epoch_of(std::move(*row), playback), "scheduled"};
    return {std::move(*row), "not_in_manifest"};
  }
  if (const ProgramEntry* e = by_story(programme_list(m), story, live.now))
    return {epoch_of(programme_row(*e), playback), "scheduled"};
  // Nothing valid is at hand: an online player is told to fetch the story, an offline one to keep
  // what it has.
  return {Json{{"kind", live.online ? "fetch" : "keep"}, {"story_id", story}}, "not_in_manifest"};
}

// Unlike story_choice, this adds no epoch, reports "idle_story" even for a fetch row, and ends
// offline with the idle card instead of "keep".
Choice idle_choice(const Live& live, const Manifest& m, const Json& playback) {
  const auto& idle = m.stage.idle;
  if (idle && idle->mode == "story" && idle->story_id && !idle->story_id->empty()) {
    const std::string& story = *idle->story_id;
    if (auto row = row_for_layout(m.layout_programs, story, playback, live.now, live.online))
      return {std::move(*row), "idle_story"};
    if (const ProgramEntry* e = by_story(programme_list(m), story, live.now))
      return {programme_row(*e), "idle_story"};
    if (live.online) return {Json{{"kind", "fetch"}, {"story_id", story}}, "idle_story"};
  }
  return {Json{{"kind", "idle_card"}}, "nothing_scheduled"};
}

// The choice for one prepared manifest. `data` are the data sources (a zone
// shares its screen's). Only the clock, the facts and the variables of the
// resolution's input are set here; they are cleared again after the choice.
Json choose(const Live& live, Prepared& p, std::optional<Json>& data) {
  const Manifest& m = p.manifest;
  resolve::ResolveInput& in = p.resolution;
  Loans loans;
  in.clock = *live.clock;
  in.sensors = facts_value(live, p.sensors, p.needed, data, loans);
  if (live.vars != nullptr) in.vars = *live.vars;
  Json playback = resolve::resolve(in);
  // The rows must go home before the sensors are reset, or they would be destroyed with them and
  // the next zone would find its collections empty. If the "collections" came from the schedule's
  // own sensors, nothing was lent and this does nothing.
  if (in.sensors && in.sensors->is_object() && in.sensors->contains("collections"))
    loans.give_back((*in.sensors)["collections"]);
  in.sensors.reset();
  in.vars.reset();

  // `source` and `kind` point into `playback`, so the choice has to be finished before `playback`
  // is moved into the answer.
  const Json* source = object_of(member(playback, "source"));
  const std::string* kind = text_of(member(source, "kind"));
  Choice choice;
  if (kind != nullptr && *kind == "session")
    choice = session_choice(live, m, *source);
  else if (kind != nullptr && *kind == "story")
    choice = story_choice(live, m, *source, playback);
  else if (kind != nullptr && *kind == "blank")
    choice = {Json{{"kind", "blank"}}, "blank"};
  else
    choice = idle_choice(live, m, playback);

  Json answer = Json::object();
  // The expiry moment itself already counts as expired, and without an expiry this is false. It is
  // only reported: the choice above is made either way.
  answer["expired"] = m.expires_at.has_value() && live.now >= *m.expires_at;
  answer["manifest_version"] = m.manifest_version ? Json(*m.manifest_version) : Json();
  answer["play"] = std::move(choice.play);
  answer["playback"] = std::move(playback);
  answer["reason"] = choice.reason;
  return answer;
}

// The stage id of a zone item, read loosely.
const std::string* zone_key(const Json& item) {
  return text_of(member(object_of(member(item, "stage")), "_id"));
}

// The stage id of a zone item as reading it as a Manifest would take it (the
// object or the array form of the manifest and of its stage); an item without
// one does not read.
const std::string* read_stage_id(const Json& item) {
  // In the array form the stage is the third element, hence the size check, and the stage's id is
  // the first element of its own array.
  const Json* stage = nullptr;
  if (item.is_object()) stage = member(item, "stage");
  else if (item.is_array() && item.size() > 2) stage = &item[2];
  if (stage == nullptr) return nullptr;
  if (stage->is_object()) return text_of(member(*stage, "_id"));
  if (stage->is_array() && !stage->empty()) return text_of(&(*stage)[0]);
  return nullptr;
}


}  // namespace

// A missing story id is written as null, whereas a missing layout leaves the key out altogether.
Json programme_row(const ProgramEntry& entry) {
  Json row{{"kind", "program"},
           {"key", entry.key},
           {"story_id", entry.story_id ? Json(*entry.story_id) : Json()},
           {"valid_to", entry.valid_to}};
  if (entry.layout) row["layout"] = *entry.layout;
  return row;
}

// Three outcomes: a program row when an entry matches story, layout and time; a fetch row when
// none does and the player is online; nothing when it is offline or the playback has no layout
// facet.
std::optional<Json> row_for_layout(std::span<const ProgramEntry> layout_programs, std::string_view story_id,
                                   const Json& playback, std::int64_t now, bool online) {
  const Json* layout = member(object_of(member(playback, "facets")), "layout");
  if (layout == nullptr) return std::nullopt;
  const std::string key = zones::layout_id_of(*layout);
  const ProgramEntry* best = nullptr;
  for (const auto& e : layout_programs)
    if (e.story_id && *e.story_id == story_id && e.layout && *e.layout == key && valid_at(e, now) &&
        (best == nullptr || e.valid_from > best->valid_from))
      best = &e;
  if (best != nullptr) return programme_row(*best);
  if (online) return Json{{"kind", "fetch"}, {"layout", key}, {"story_id", story_id}};
  return std::nullopt;
}

// The row comes back unchanged when the playback has no numeric epoch.
Json epoch_of(Json row, const Json& playback) {
  const Json* epoch = member(playback, "epoch");
  if (epoch != nullptr && epoch->is_number() && row.is_object()) row["epoch"] = *epoch;
  return row;
}

// A key match beats a story match: if one valid entry has the key "a" and a newer one has the
// story id "a", the name "a" finds the first. Only without a valid key is the latest entry of the
// story taken.
const ProgramEntry* find_programme(const Manifest& manifest, std::int64_t now, std::string_view name) {
  const auto& entries = programme_list(manifest);
  for (const auto& e : entries)
    if (e.key == name && valid_at(e, now)) return &e;
  return by_story(entries, name, now);
}

// Sorted and free of duplicates, which the binary search in collections_map and the
// one-loan-per-id rule of Loans both depend on.
std::vector<std::string> sorted_strings(std::span<const Json* const> conditions) {
  std::vector<std::string> ids = rules::records_collection_ids(conditions);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void remove_show_takes(resolve::ValueMap& takes, std::string_view show_id) {
  std::erase_if(takes, [&](const auto& take) {
    const std::string* show = text_of(member(take.second, "show_id"));
    return show != nullptr && *show == show_id;
  });
}

Json select_program(const SelectInput& input, Manifest manifest) {
  Json layouts = zones::build_layout(manifest.stage.arrangements);
  Prepared p = prepare(std::move(manifest), std::move(layouts));
  // `input` is const, but lending moves rows out of the collections, so the choice works on a
  // copy.
  std::optional<Json> collections = input.collections;
  Live live{&input.clock, input.now,          input.online,       present(input.vars),
            present(input.presence), collections ? &*collections : nullptr, present(input.facts)};
  return choose(live, p, p.manifest.data);
}

// The layouts are built and the zones taken out before `m` is moved into prepare. Zone items stay
// raw JSON here and are read only when an arrangement asks for them.
HeldManifest HeldManifest::hold(Manifest m) {
  HeldManifest held;
  Json layouts = zones::build_layout(m.stage.arrangements);
  std::vector<Json> items = std::move(m.zones);
  m.zones.clear();
  const bool laid_out = !layouts.empty();
  held.main = prepare(std::move(m), std::move(layouts));
  // Without arrangements no zone is laid out: the items go now.
  if (laid_out) held.items_ = std::move(items);
  return held;
}

void HeldManifest::read_zones(std::span<const std::string> ids) {
  struct Wanted {
    std::string_view id;
    bool named = false;  // an item naming the stage gave the rectangle
    Json rect;
    std::optional<HeldZone> zone;
  };
  std::vector<Wanted> wanted;
  // Ids handled by an earlier call, and repeats within this one, are passed over. The views in
  // `wanted` refer to the strings in `ids`.
  for (const auto& id : ids)
    if (!read_.contains(id) &&
        std::none_of(wanted.begin(), wanted.end(), [&](const Wanted& w) { return w.id == id; }))
      wanted.push_back(Wanted{id});
  if (wanted.empty()) return;
  // Returns pointers into `wanted`, which stay good because the vector no longer grows from here
  // on.
  auto find = [&](const std::string* key) -> Wanted* {
    if (key == nullptr) return nullptr;
    for (auto& w : wanted)
      if (w.id == *key) return &w;
    return nullptr;
  };

  const Manifest& screen = main.manifest;
  // An id is closed once it has both its rectangle and its manifest, and whichever comes second
  // lowers the count. If the first item for an id gives the rectangle but does not read, `open`
  // stays at 1 until a later item for it reads, then drops to 0 and ends the loop.
  std::size_t open = wanted.size();  // still without a rectangle or a manifest
  for (Json& item : items_) {
    if (open == 0) break;
    // The rectangle: the first item naming the stage, read loosely, whether
    // it reads as a manifest or not; copied before reading spends the item.
    if (Wanted* w = find(zone_key(item)); w != nullptr && !w->named) {
      w->named = true;
      if (const Json* rect = member(item, "rect")) w->rect = *rect;
      if (w->zone) --open;
    }
    // The manifest: the first item of the stage that reads wins.
    Wanted* w = find(read_stage_id(item));
    if (w == nullptr || w->zone) continue;
    // This spends the item even when reading fails; the next item of the same stage then gets its
    // turn.
    auto read = Manifest::deserialize(std::move(item));
    if (!read) continue;
    Manifest zone = std::move(read).value();
    // A zone plays under its screen's expiry, version and data.
    zone.expires_at = screen.expires_at;
    zone.manifest_version = screen.manifest_version;
    // The screen's data is handed to choose for zones as well, so a zone keeps none of its own.
    // Without nested zones and arrangements it cannot be divided further.
    zone.data.reset();
    zone.zones.clear();
    zone.stage.arrangements.reset();
    std::string id = zone.stage.id;
    w->zone = HeldZone{std::move(id), prepare(std::move(zone), Json::array())};
    if (w->named) --open;
  }
  // Ids for which nothing was found are recorded too, so later calls do not search the items for
  // them again.
  for (auto& w : wanted) read_.emplace(std::string(w.id), Read{std::move(w.zone), std::move(w.rect)});
}

// Null both for an id that read_zones never saw and for one whose items did not read as a
// manifest.
HeldZone* HeldManifest::zone(std::string_view id) {
  auto it = read_.find(id);
  return it != read_.end() && it->second.zone ? &*it->second.zone : nullptr;
}

// Null only for an id that was never asked for; one without a rectangle yields a pointer to an
// empty value.
const Json* HeldManifest::rect(std::string_view id) const {
  auto it = read_.find(id);
  return it != read_.end() ? &it->second.rect : nullptr;
}

Result<HeldManifest> HeldManifest::read(Json manifest) {
  auto m = Manifest::deserialize(std::move(manifest));
  if (!m) return Result<HeldManifest>::failure(m.error());
  return hold(std::move(m).value());
}

// `facts` is not const because its collections are lent out during each choice; they are back in
// place when this returns.
Json select_held(HeldManifest& held, SelectFacts& facts) {
  Prepared& main_p = held.main;
  std::optional<Json>& data = main_p.manifest.data;
  const Live live{&facts.clock,           facts.now,
                  facts.online,           present(facts.vars),
                  present(facts.presence), facts.collections ? &*facts.collections : nullptr,
                  present(facts.facts)};
  Json main = choose(live, main_p, data);
  // Without layouts the answer has no "arrangement" and no "zones" member.
  if (main_p.layouts.empty()) return main;

  // Only the zones the chosen arrangement names are read, once.
  const Json* chosen = zones::chosen_arrangement(main["playback"]);
  const std::vector<std::string> ids = zones::layout_zone_ids(main_p.layouts, chosen);
  held.read_zones(ids);
  std::vector<zones::ZoneRect> rects;
  for (const auto& id : ids)
    if (held.zone(id) != nullptr) rects.push_back(zones::ZoneRect{id, *held.rect(id)});
  Json layout = zones::split_zones(main_p.layouts, chosen, rects);

  const Json* entries = facts.zones ? object_of(&*facts.zones) : nullptr;
  Json zone_map = Json::object();
  for (const Json& z : layout["zones"]) {
    const std::string* text = text_of(member(z, "zone_id"));
    const std::string id = text != nullptr ? *text : std::string();
    // A zone is laid out once.
    if (zone_map.contains(id)) continue;
    HeldZone* zm = held.zone(id);
    if (zm == nullptr) continue;

    const Json* entry = object_of(member(entries, id));
    Live zone_live = live;
    // Variables and presence are the zone's own or none; they never fall back to the screen's.
    zone_live.vars = member(entry, "vars");
    zone_live.presence = member(entry, "presence");
    // Facts do fall back: an entry without the key leaves the screen's facts in force, while one
    // that carries it, even as null, replaces them entirely.
    if (entry != nullptr && entry->contains("facts")) zone_live.facts = member(entry, "facts");

    // Works on the same data and collections as the screen's choice, which is possible because
    // each choice returns its loans before it ends.
    Json result = choose(zone_live, zm->prepared, data);
    zone_map[id] = Json{{"play", std::move(result["play"])},
                        {"playback", std::move(result["playback"])},
                        {"reason", std::move(result["reason"])}};
  }

  // Moved only now, since the loop above walks the zones inside `layout`.
  main["arrangement"] = std::move(layout);
  main["zones"] = std::move(zone_map);
  return main;
}

// One-off form of select_held: the manifest is held for this single call, so nothing read for its
// zones is reused afterwards.
Json select(SelectInput input) {
  HeldManifest held = HeldManifest::hold(std::move(input.manifest));
  SelectFacts facts{std::move(input.clock),    input.now,
                    input.online,              std::move(input.vars),
                    std::move(input.presence), std::move(input.collections),
                    std::move(input.facts),    std::move(input.zones)};
  return select_held(held, facts);
}

}  // namespace core_wasm::manifest
