#pragma once
// The screen's own rows of its venue sensors' readings, by collection id, as
// the pages see them ({"ref", "values"}), held until the stage's data document
// holds them or for 24 hours. The show selection merges them with the rows the
// service published; the pages get them as one "local_records" document.
// Lives in the runtime record: main loop only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace bx_player::local_sensors {

struct AcceptedReading;

inline constexpr std::int64_t local_row_max_age_ms = 86'400'000;

// One local row.
struct LocalRow {
  core_wasm::Json row;  // {"ref": text, "values": object}
  std::string reading_id;
  std::string key;
  std::int64_t at = 0;
  std::int64_t stored_at = 0;
  bool operator==(const LocalRow&) const = default;
};
using LiveRow = LocalRow;

// Collection id (byte order) to its rows, newest first; a collection is
// present only while it holds rows.
struct SourceTable : std::map<std::string, std::vector<LocalRow>, std::less<>> {
  // Adds the reading's row; whether the table changed.
  bool apply_reading(const AcceptedReading& reading, std::int64_t now);
  // Drops rows the data document holds and rows older than 24 hours; whether
  // the table changed.
  bool apply_data(const core_wasm::Json* data, std::int64_t now);
};

// The row of a reading: its kept values with "at" (UTC text) and "reading_id",
// under the ref "sensors/<key>/" and 13 digits (newest first; all zeros for a
// "state" or "input" sensor).
core_wasm::Json record_row(const AcceptedReading& reading);
// The rows array of the data document's first "feed" or "records" source of
// that collection.
const core_wasm::Json* sources_rows(const core_wasm::Json* data, std::string_view collection_id);
// {"collections": {...} or null, "type": "local_records", "v": 1}.
core_wasm::Json records_document(const SourceTable& table);

}  // namespace bx_player::local_sensors
