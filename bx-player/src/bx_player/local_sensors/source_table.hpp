#pragma once
// The live rows that venue sensors posted to this screen, by collection id.
// The sensor readings fill the table; the show selection merges it with the
// rows the service published.

#include <map>
#include <string>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace bx_player::local_sensors {

// One live row; its value is, as a rule, an object that may carry a text "ref".
struct LiveRow {
  core_wasm::Json row;
};

// Collection id (byte order) to that collection's live rows, in the order kept.
using SourceTable = std::map<std::string, std::vector<LiveRow>, std::less<>>;

}  // namespace bx_player::local_sensors
