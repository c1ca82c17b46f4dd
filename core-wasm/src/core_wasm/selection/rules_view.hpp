#pragma once
// The facts view the conditional schedule decides on: the bounds of one
// evaluation, its memo, the view of a screen's facts and the readers of times,
// folders and traits in them; the kinds of rule source; and the orderings the
// schedule shares.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core_wasm/base/json.hpp"
#include "core_wasm/selection/resolve.hpp"

namespace core_wasm::rules {

// ---------------------------------------------------------------- bounds

struct EvalLimits {
  std::size_t max_depth = 64;       // nested groups and trait hops
  std::size_t max_work = 250'000;   // units of work per evaluation
};

// The work done so far by one evaluation (one call of `facts`, or of one of
// the functions below when the view carries no budget).
class EvalBudget {
 public:
  explicit EvalBudget(EvalLimits limits = {}) : limits_(limits) {}
  const EvalLimits& limits() const { return limits_; }
  std::size_t work() const { return work_; }
  // Whether a bound was reached at least once.
  bool hit() const { return hit_; }

  // Takes `units` of work at nesting `depth`; false (and remembered) past a bound.
  bool spend(std::size_t units, std::size_t depth);

 private:
  EvalLimits limits_;
  std::size_t work_ = 0;
  bool hit_ = false;
};

// ---------------------------------------------------------------- memo

// What one evaluation works out once and reads again: the times of records,
// and the records of a collection that pass a "records" condition's filters.
// Records are known by their address, which outlives the evaluation; filters
// by their collection and their texts with the rule's placeholders filled in,
// so that rules filtering alike share one answer. The work of a filter is
// counted again at each use, so the bounds act as without the memo.
struct EvalMemo {
  std::unordered_map<const Json*, std::optional<double>> times;  // by record, default time fields
  std::map<std::pair<const Json*, std::string>, std::optional<double>> named_times;  // by record and field
  std::unordered_map<std::string, std::vector<const Json*>> passing;  // by filter
};

// ---------------------------------------------------------------- facts view

// The read-only facts a condition is evaluated against. It borrows from the
// facts value and the schedule; nothing is copied.
struct FactsView {
  const resolve::VenueClock* clock = nullptr;  // the venue clock (none: an empty clock)
  std::span<const Json> dayparts;              // daypart records
  double now = 0;                              // epoch ms
  const Json* record = nullptr;         // the rule's own record (an object)
  const Json* traits = nullptr;         // trait name to definition
  const Json* session = nullptr;
  const Json* presence = nullptr;
  const Json* collections = nullptr;    // collection id to a list of records
  const Json* live_camera = nullptr;
  const Json* media_folders = nullptr;  // folder id to folder facts
  EvalBudget* budget = nullptr;         // none: each call counts on its own
  EvalMemo* memo = nullptr;             // none: nothing is remembered

  const resolve::VenueClock& venue_clock() const;
};

// The view of a facts value ("now", "dayparts", "traits", "session",
// "presence", "collections", "live_camera", "media_folders"; the last two fall
// back to a nested "facts" object when their key is missing), without a record
// and without a budget. None when the facts are no object or "now" is no number.
std::optional<FactsView> facts_view(const Json* facts_value, const resolve::VenueClock& clock);

// The trait names on the current chain of trait conditions. `with` gives a
// guard that also holds a name; it refers to this one and must not outlive it.
class TraitGuard {
 public:
  TraitGuard() = default;
  bool holds(std::string_view name) const;
  TraitGuard with(std::string_view name) const;

 private:
  const TraitGuard* parent_ = nullptr;
  std::string_view name_;
  bool named_ = false;
};

// ---------------------------------------------------------------- readers

// A date ("2024", "2024-05", "2024-05-01", midnight UTC) or a full date with a
// time of day ("2024-05-01T10:00", seconds and fraction optional, then "Z",
// "+hh:mm" or "-hh:mm"; no zone is UTC) as epoch ms.
std::optional<double> time_value(std::string_view text);
// The time of a collection record: its "values" member named by the
// condition's "time_field", else the first of "actual_at", "expected_at" and
// "at" that reads.
std::optional<double> record_time(const Json& record, const Json& condition);
// The field a condition names for its records' times: its trimmed
// "time_field" text, or empty for the default fields.
std::string time_field_of(const Json& condition);
// The time of a record from that field (empty: the default fields), read from
// and kept in the memo when there is one.
std::optional<double> record_time(const Json& record, std::string_view field, EvalMemo* memo);

struct FolderFacts {
  double count = 0;            // finite and not negative
  std::vector<double> recent;  // instants of the recent items, as given
};
// The media folder a condition names by its "folder_id".
std::optional<FolderFacts> folder_count(const Json& condition, const Json* media_folders);

struct TraitRef {
  std::string_view name;          // the condition's "trait" text, or empty
  const Json* definition = nullptr;  // none for null, false, 0, NaN and ""
};
TraitRef trait_value(const Json& condition, const Json* traits);

// ---------------------------------------------------------------- sources

enum class Category { playback, channel, theme, arrangement, layout, booth };
// What kind of source a rule has: session (with an id), story (with an id) and
// blank play; channel, theme, arrangement with their ids; layout with a
// "layout_id" that is null or a non-empty text; booth with the mode "display"
// or "photobooth". None for anything else.
std::optional<Category> source_category(const Json& source);
// Whether a value names a layout: an object whose "kind" is "layout" and whose
// "layout_id" is null or a non-empty text.
bool layout_kind(const Json* value);
inline bool layout_kind(const Json& value) { return layout_kind(&value); }

// ---------------------------------------------------------------- orderings

// Insertion sort from `start` (1 from every caller), larger values first under
// the IEEE total order (+0 before -0), equal values keeping their order.
void sort_insert_i64(std::vector<double>& values, std::size_t start);
// The same order for lists of any length (insertion up to 20 values, a stable
// merge sort beyond).
void sort_times_desc(std::vector<double>& values);
// The earliest of `best` and, for each minute of the day b, the next instant
// of that minute: minute_start + d x 60000 with d = (b - venue_min + 1440)
// mod 1440 (sign of the dividend), a whole day on when d is 0 or NaN.
std::optional<double> collect_in_range(std::span<const double> minutes, std::optional<double> best,
                                       double minute_start, double venue_min);
// The collection a "records" condition names: its trimmed "collection_id" text.
std::optional<std::string> records_collection_id(const Json& condition);
// The collection ids of a sequence of conditions, in their order.
std::vector<std::string> records_collection_ids(std::span<const Json* const> conditions);

}  // namespace core_wasm::rules
