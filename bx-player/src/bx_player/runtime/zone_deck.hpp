#pragma once
// Programme key spellings at the runtime's edges. The runtime works with
// "program", "programs" and "program_key"; what it sends also carries
// "programme", "programme_key" (and the published manifest "programmes"), and
// what it receives may use either spelling.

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
