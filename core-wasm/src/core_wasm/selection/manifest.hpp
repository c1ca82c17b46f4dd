#pragma once
// The manifest of a screen as the service sends it, the input of the
// programme choice of a screen, and the choice itself ("manifest.select"):
// what the screen, and each zone of a screen split into zones, plays now and
// why.
//
// The manifest's own keys and its stage's are snake case; its schedule keeps
// the service's camel case ("callSheet", "storyTitles", "arrangementSheet").

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/selection/resolve.hpp"
#include "core_wasm/base/result.hpp"
#include "core_wasm/selection/rules.hpp"
#include "core_wasm/selection/zones.hpp"

namespace core_wasm::manifest {

// What a stage shows when nothing is booked.
struct Idle {
  std::optional<std::string> mode;  // "story": play the idle story
  std::optional<std::string> story_id;

  static Result<Idle> deserialize(Json value);
};

struct Stage {
  std::string id;  // "_id"
  std::optional<Idle> idle;
  std::optional<Json> arrangements;
  std::optional<Json> default_arrangement;

  static Result<Stage> deserialize(Json value);
};

// The bookings and rules of a stage.
struct Schedule {
  std::vector<rules::Entry> call_sheet;
  std::vector<rules::Override> overrides;
  resolve::ValueMap takes;
  resolve::TextMap story_titles;
  std::vector<Json> conditional;
  std::optional<Json> sensors;
  std::optional<Json> facets;
  std::vector<rules::Entry> arrangement_sheet;

  // The schedule of a manifest that has none: empty lists and maps, no
  // sensors and no facets.
  static Schedule empty() { return {}; }
  static Result<Schedule> deserialize(Json value);
};

// One programme the player may play, valid from `valid_from` (inclusive) to
// `valid_to` (exclusive), epoch milliseconds.
struct ProgramEntry {
  std::string key;
  std::optional<std::string> story_id;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  std::optional<std::string> layout;  // entries of "layout_programs"

  static Result<ProgramEntry> deserialize(Json value);
};

struct Manifest {
  std::optional<std::string> manifest_version;
  std::optional<std::int64_t> expires_at;
  Stage stage;
  Schedule schedule = Schedule::empty();
  std::vector<ProgramEntry> programs;
  std::vector<ProgramEntry> programmes;  // looked at when `programs` is empty
  std::optional<std::string> during_session_fallback;
  std::optional<Json> data;
  std::vector<Json> zones;  // one manifest per zone, read when used
  std::vector<ProgramEntry> layout_programs;
  std::vector<Json> run_order;

  static Result<Manifest> deserialize(Json value);
};

// The input of "manifest.select".
struct SelectInput {
  Manifest manifest;
  resolve::VenueClock clock;
  std::int64_t now = 0;  // epoch ms
  bool online = false;
  std::optional<Json> vars;
  std::optional<Json> presence;
  std::optional<Json> collections;
  std::optional<Json> facts;
  std::optional<Json> zones;

  static Result<SelectInput> from_value(Json value);
};

// A list of programme entries from a JSON array, each element in either form.
Result<std::vector<ProgramEntry>> deserialize_vec_program_entry(Json value);

// ---------------------------------------------------------------- selection

// The play row of a programme entry: {"key", "kind": "program", "story_id"
// (null when none), "valid_to", and "layout" when the entry has one}.
Json programme_row(const ProgramEntry& entry);
// The row of a story under the layout that the playback's "facets" chose:
// the valid layout programme of that story and layout key (the latest
// `valid_from`, the first on ties), else {"kind": "fetch", "layout",
// "story_id"} when online. None when the playback chose no layout, or offline
// without a programme.
std::optional<Json> row_for_layout(std::span<const ProgramEntry> layout_programs, std::string_view story_id,
                                   const Json& playback, std::int64_t now, bool online);
// The row with the playback's "epoch" when the playback has a number there.
Json epoch_of(Json row, const Json& playback);
// The programme a name stands for: the first valid entry with that key, else
// the valid entry of that story with the latest `valid_from`. Entries are the
// manifest's `programs`, or its `programmes` when `programs` is empty.
const ProgramEntry* find_programme(const Manifest& manifest, std::int64_t now, std::string_view name);
// The collection ids that "records" conditions name, trimmed, in byte order,
// each once.
std::vector<std::string> sorted_strings(std::span<const Json* const> conditions);
// Leaves out the takes of one show (objects whose "show_id" is that text).
void remove_show_takes(resolve::ValueMap& takes, std::string_view show_id);

// What one screen or zone plays now: {"expired", "manifest_version", "play",
// "playback", "reason"}. Reads `clock`, `now`, `online`, `vars`, `presence`,
// `collections` and `facts` of the input; its own manifest and zones are not
// read. Never fails.
Json select_program(const SelectInput& input, Manifest manifest);

// "manifest.select": the choice for the screen and, when its stage has
// arrangements, "arrangement" (the laid-out arrangement) and "zones" (by zone
// id, {"play", "playback", "reason"} of each laid-out zone). Never fails.
Json select(SelectInput input);

// ------------------------------------------------- the held manifest (typed entry)

// One manifest read for repeated choices: its schedule moved into the
// resolution's input once; a choice sets only the clock, the facts and the
// variables there, and clears them again.
struct Prepared {
  Manifest manifest;                 // without its schedule and default arrangement
  resolve::ResolveInput resolution;  // the schedule, the stage's arrangements
  std::optional<Json> sensors;       // the schedule's sensors: the base of each choice's facts
  std::vector<std::string> needed;   // the collections its rules read
  Json layouts;                      // the stage's cleaned arrangements
};
Prepared prepare(Manifest manifest, Json layouts);

struct HeldZone {
  std::string id;  // the zone's stage id
  Prepared prepared;
};

// A screen's manifest held between choices (the player keeps it while the
// manifest does not change): the screen's own prepared manifest and, when its
// stage has arrangements, its zone items. A zone is read and prepared when a
// chosen arrangement first lays its stage out, and kept: a screen may list
// thousands of zones, an arrangement lays out at most six.
class HeldManifest {
 public:
  Prepared main;

  static HeldManifest hold(Manifest manifest);
  // A manifest document that does not read gives the reader's text.
  static Result<HeldManifest> read(Json manifest);

  // Reads the zones of these stage ids that were not looked for yet, in one
  // pass over the items.
  void read_zones(std::span<const std::string> ids);
  // A zone looked for by read_zones: its prepared manifest (the first item of
  // that stage that reads as a manifest), or nullptr when none reads or it was
  // not looked for.
  HeldZone* zone(std::string_view id);
  // Its rectangle: that of the first item naming its stage, whether that item
  // reads or not (null when none names it).
  const Json* rect(std::string_view id) const;

 private:
  struct Read {
    std::optional<HeldZone> zone;
    Json rect;
  };
  std::vector<Json> items_;  // the manifest's zone items; those read are spent
  std::map<std::string, Read, std::less<>> read_;
};

// What a choice reads besides the manifest: the members of the input of
// "manifest.select" other than "manifest".
struct SelectFacts {
  resolve::VenueClock clock;
  std::int64_t now = 0;  // epoch ms
  bool online = false;
  std::optional<Json> vars;
  std::optional<Json> presence;
  std::optional<Json> collections;  // rows are lent to the rules and given back
  std::optional<Json> facts;
  std::optional<Json> zones;
};

// The typed entry of "manifest.select": the same answer as the operation on
// the held manifest's document with these facts. The held manifest is
// unchanged afterwards and serves the next choice.
Json select_held(HeldManifest& held, SelectFacts& facts);

}  // namespace core_wasm::manifest

namespace core_wasm::reader {

template <>
struct Spec<manifest::Idle> {
  using R = manifest::Idle;
  static constexpr std::string_view name = "Idle";
  static constexpr auto fields =
      std::tuple{field("mode", &R::mode), field("story_id", &R::story_id)};
};

template <>
struct Spec<manifest::Stage> {
  using R = manifest::Stage;
  static constexpr std::string_view name = "Stage";
  static constexpr auto fields = std::tuple{
      required("_id", &R::id), field("idle", &R::idle),
      field("arrangements", &R::arrangements, optional(value)),
      field("default_arrangement", &R::default_arrangement, optional(value))};
};

template <>
struct Spec<manifest::Schedule> {
  using R = manifest::Schedule;
  static constexpr std::string_view name = "Schedule";
  static constexpr auto fields = std::tuple{
      field("callSheet", &R::call_sheet),
      field("overrides", &R::overrides),
      field("takes", &R::takes, value_map),
      field("storyTitles", &R::story_titles, text_map),
      field("conditional", &R::conditional, list(value)),
      field("sensors", &R::sensors, optional(value)),
      field("facets", &R::facets, optional(value)),
      field("arrangementSheet", &R::arrangement_sheet)};
};

template <>
struct Spec<manifest::ProgramEntry> {
  using R = manifest::ProgramEntry;
  static constexpr std::string_view name = "ProgramEntry";
  static constexpr auto fields = std::tuple{
      required("key", &R::key), field("story_id", &R::story_id),
      required("valid_from", &R::valid_from, lenient), required("valid_to", &R::valid_to, lenient),
      field("layout", &R::layout)};
};

template <>
struct Spec<manifest::Manifest> {
  using R = manifest::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      field("manifest_version", &R::manifest_version),
      field("expires_at", &R::expires_at, lenient_opt),
      required("stage", &R::stage),
      field("schedule", &R::schedule),
      field("programs", &R::programs),
      field("programmes", &R::programmes),
      field("during_session_fallback", &R::during_session_fallback),
      field("data", &R::data, optional(value)),
      field("zones", &R::zones, list(value)),
      field("layout_programs", &R::layout_programs),
      field("run_order", &R::run_order, list(value))};
};

template <>
struct Spec<manifest::SelectInput> {
  using R = manifest::SelectInput;
  static constexpr std::string_view name = "SelectInput";
  static constexpr auto fields = std::tuple{
      required("manifest", &R::manifest),
      required("clock", &R::clock),
      required("now", &R::now, lenient),
      required("online", &R::online),
      field("vars", &R::vars, optional(value)),
      field("presence", &R::presence, optional(value)),
      field("collections", &R::collections, optional(value)),
      field("facts", &R::facts, optional(value)),
      field("zones", &R::zones, optional(value))};
};

}  // namespace core_wasm::reader
