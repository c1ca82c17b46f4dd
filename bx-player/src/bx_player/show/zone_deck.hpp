#pragma once
// Programme key spellings at the runtime's edges. The runtime works with
// "program", "programs" and "program_key"; what it sends also carries
// "programme", "programme_key" (and the published manifest "programmes"), and
// what it receives may use either spelling.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bx_player/loop/stage.hpp"
#include "bx_player/content/render/zones.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::runtime::zone_deck {

using Json = core_wasm::Json;

// Outgoing page messages: where "program_key" is present, "programme_key" is
// set to its value, and "programme" to the value of "program" when present.
// Every message to the renderer page or a zone view passes through it.
Json with_programme_aliases(Json message);
// Incoming page messages: "program_key" from "programme_key" when missing;
// "program" from "programme" when missing and "programme" is an object.
Json accept_programme_keys(Json message);
// Incoming manifests: "programmes" becomes "programs" unless "programs" is an
// array; each element's "programme" becomes its "program" when it has none.
Json accept_programmes_list(Json document);
// The published manifest: a copy with "programmes" built from "programs".
Json programs_list(const Json& document);

}  // namespace bx_player::runtime::zone_deck

namespace bx_player::runtime::run_show {
// One element of the published "programmes": a copy of an object element
// whose "program" becomes "programme"; an empty object for anything else.
core_wasm::Json programme_entries(const core_wasm::Json& element);
}  // namespace bx_player::runtime::run_show

// ---------------------------------------------------------------- the zone deck's records


namespace bx_player::runtime::zone_deck {

// What a zone plays.
struct ZonePlay {
  std::optional<std::int64_t> started_at;  // service ms the shots count from
  std::string play_key;                    // sent as "program_key"
  Json program;                            // the programme document
  std::optional<Json> session;             // a session programme's session document
};

// The session media last received for a zone.
struct ZoneMedia {
  std::string session_id;
  Json media;  // {"token", "url"}
  std::int64_t expires_at = 0;  // service ms
};

// The runtime's record of one zone.
struct ZoneState {
  std::string view_key;
  std::string versions;
  std::string vars_text;
  std::optional<std::int64_t> epoch;
  std::optional<ZonePlay> play;
  std::optional<std::string> url_signature;
  std::optional<std::int64_t> token_expiry;
  std::optional<ZoneMedia> media;
  std::optional<Json> load_message;
  std::optional<Json> play_message;  // before the programme spellings are added
  bool ready = false;
  bool media_pending = false;
  std::vector<std::string> engagement_ids;
};

// How many zones this screen carries: at most the host's capacity, lowered
// when zone views struggle.
struct ZonePerf {
  unsigned zones_max = 0;
  unsigned zones_ok = 0;
  std::uint8_t bad_streak = 0;
};
// Judges one "perf" report of a zone view with `laid_out` zones on screen;
// true when the limit was lowered.
bool judge_perf(ZonePerf& perf, const Json& msg, std::size_t laid_out);

// The offered records of a manifest's "extensions" (records that do not read are skipped).
std::vector<MountedExtensions::Offered> offered_of(const Json* manifest);

// ---- lookups into the manifest
// The element of "zones" whose "stage"."_id" is the zone id.
const Json* zones_of_stage(const Json& document, std::string_view zone_id);
// The programme entry of that key: "programs" first, then "layout_programs".
const Json* layout_programs(const Json& zone_entry, std::string_view key);
// A zone's stage size: the entry's "stage" width and height above 0, else the zone's own.
std::pair<double, double> stage_size_json(const Json* zone_entry, const zones::Zone& zone);
// Every zone placed on the canvas with its stage size, in order.
std::vector<zones::ZonePlacement> collect_zone_sizes(const std::vector<zones::Zone>& zones, double gap, double canvas_w,
                                                     double canvas_h, const Json* manifest);
// One copy of the message per zone of the list.
std::vector<std::pair<std::string, Json>> copy_to_each_zone(const std::vector<zones::ZonePlacement>& list,
                                                            const Json& message);
// The "_id" of an object when it is a text.
std::optional<std::string> zone_id(const Json& value);

// ---- timing
// A zone's play message brought to `now`; none when the zone has none.
std::optional<std::pair<std::string, Json>> shots_timing(const std::string& zone, const ZoneState& state,
                                                         std::int64_t now, std::int64_t offset);

}  // namespace bx_player::runtime::zone_deck
