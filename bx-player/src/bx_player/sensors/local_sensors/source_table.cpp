/*
 * Keeps recent sensor readings as display rows until published data takes their place.
 * apply_reading turns a reading into a row, refuses duplicates, sorts the collection and trims it
 * per sensor; apply_data removes rows that have aged out or that the data document now carries.
 * Both report whether the table changed, and records_document renders what is left. The ref built
 * in record_row ties these steps together, because rows are replaced and matched by it.
 */
#include "bx_player/sensors/local_sensors/source_table.hpp"

#include <algorithm>
#include <cstdio>

#include "bx_player/sensors/local_sensors/admission.hpp"
#include "bx_player/wire/keyed_hash.hpp"

namespace bx_player::local_sensors {

namespace {

using core_wasm::Json;

bool fixed_ref_kind(const std::string& kind) { return kind == "state" || kind == "input"; }

// Returns a reference into the row, or to a static empty string that outlives the call, so the
// result never dangles while the row stays in place.
const std::string& row_ref(const Json& row) {
  static const std::string none;
  if (!row.is_object()) return none;
  auto it = row.find("ref");
  return it != row.end() && it->is_string() ? it->get_ref<const std::string&>() : none;
}

}  // namespace

Json record_row(const AcceptedReading& reading) {
  Json values = Json::object();
  for (const auto& [k, v] : reading.values) values[k] = v;
  values["at"] = timestamp_text(reading.at);
  values["reading_id"] = reading.id;
  std::string ref = "sensors/" + reading.key.key + "/";
  if (fixed_ref_kind(reading.key.kind)) {
    ref += "0000000000000";
  } else {
    // Subtracting from the largest 13-digit number makes later readings sort first as text: at
    // 1700000000000 gives 8299999999999, and one unit later gives 8299999999998. Zero padding
    // keeps the width equal, which text order depends on.
    const std::int64_t n = reading.at > 9999999999999 ? 0 : 9999999999999 - reading.at;
    char digits[32];
    std::snprintf(digits, sizeof digits, "%013lld", static_cast<long long>(n));
    ref += digits;
  }
  return core_wasm::json_object("ref", std::move(ref), "values", std::move(values));
}

bool SourceTable::apply_reading(const AcceptedReading& reading, std::int64_t now) {
  Json row = record_row(reading);
  auto& rows = (*this)[reading.key.collection_id];
  for (const auto& r : rows)
    if (r.reading_id == reading.id) {
      if (rows.empty()) erase(reading.key.collection_id);
      return false;
    }
  // This refers into row, which is moved into the table below, so it must not be used after the
  // push.
  const std::string& ref = row_ref(row);
  auto same = std::find_if(rows.begin(), rows.end(), [&](const LocalRow& r) { return row_ref(r.row) == ref; });
  if (same != rows.end()) {
    // A fixed ref is shared by all readings of its sensor, so only a later one replaces the row.
    // With a counted ref, a match normally means an equal time, and the first reading stays.
    if (same->at >= reading.at) return false;
    rows.erase(same);
  }
  rows.push_back(LocalRow{std::move(row), reading.id, reading.key.key, reading.at, now});
  // The trimming below counts from the front, so the rows must be newest first before it runs.
  std::stable_sort(rows.begin(), rows.end(), [](const LocalRow& a, const LocalRow& b) { return a.at > b.at; });
  const std::uint64_t limit =
      fixed_ref_kind(reading.key.kind) ? 1 : std::max<std::uint64_t>(1, reading.key.keep);
  std::uint64_t seen = 0;
  // Only rows of this sensor are counted; others in the collection stay. With keep 2 and times 30,
  // 20 and 10, the row at 10 goes. A keep of 0 counts as 1.
  std::erase_if(rows, [&](const LocalRow& r) { return r.key == reading.key.key && ++seen > limit; });
  if (rows.empty()) erase(reading.key.collection_id);
  return true;
}

const Json* sources_rows(const Json* data, std::string_view collection_id) {
  if (data == nullptr || !data->is_object()) return nullptr;
  auto sources = data->find("sources");
  if (sources == data->end() || !sources->is_array()) return nullptr;
  for (const Json& s : *sources) {
    if (!s.is_object()) continue;
    auto kind = s.find("kind");
    auto ref = s.find("ref");
    auto rows = s.find("rows");
    if (kind == s.end() || !kind->is_string() || ref == s.end() || !ref->is_string() || rows == s.end() ||
        !rows->is_array())
      continue;
    const auto& k = kind->get_ref<const std::string&>();
    // The pointer refers into the data document, so the document must outlive its use.
    if ((k == "feed" || k == "records") && ref->get_ref<const std::string&>() == collection_id) return &*rows;
  }
  return nullptr;
}

bool SourceTable::apply_data(const Json* data, std::int64_t now) {
  bool changed = false;
  for (auto it = begin(); it != end();) {
    const Json* data_rows = sources_rows(data, it->first);
    const auto before = it->second.size();
    std::erase_if(it->second, [&](const LocalRow& r) {
      // Age runs from when the row was stored, not from the reading's own time; a row exactly at
      // the limit stays. This applies without a data document too.
      if (now - r.stored_at > local_row_max_age_ms) return true;
      if (data_rows == nullptr) return false;
      const std::string& ref = row_ref(r.row);
      for (const Json& d : *data_rows) {
        if (!d.is_object()) continue;
        if (auto dref = d.find("ref"); dref != d.end() && dref->is_string() && dref->get_ref<const std::string&>() == ref)
          return true;
        if (auto values = d.find("values"); values != d.end() && values->is_object())
          if (auto rid = values->find("reading_id");
              rid != values->end() && rid->is_string() && rid->get_ref<const std::string&>() == r.reading_id)
            return true;
      }
      return false;
    });
    changed = changed || it->second.size() != before;
    it = it->second.empty() ? (changed = true, erase(it)) : std::next(it);
  }
  return changed;
}

Json records_document(const SourceTable& table) {
  Json collections = Json::object();
  for (const auto& [id, rows] : table) {
    if (rows.empty()) continue;
    Json list = Json::array();
    for (const auto& r : rows) list.push_back(r.row);
    collections[id] = std::move(list);
  }
  // An empty table gives null here, not an empty object.
  return core_wasm::json_object("collections", collections.empty() ? Json(nullptr) : std::move(collections), "type",
                                "local_records", "v", 1);
}

}  // namespace bx_player::local_sensors
