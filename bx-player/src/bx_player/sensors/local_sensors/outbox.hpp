#pragma once
// The sensor outbox: every reading the screen takes waits here, saved whole to
// "sensor_outbox.json" after every change, until the service answers for it.
// It drains in batches of 50 with back-off after failures, keeps at most 500
// readings and none older than 24 hours. Touched only by the runtime's main
// loop.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bx_player/sensors/local_sensors/reading_texts.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::local_sensors {

using core_wasm::Json;

// One queued reading.
struct OutItem {
  std::string sensor_id;
  std::string id;
  std::int64_t at = 0;
  KeptValues values;
  std::string via;  // "direct" or "relay"
  std::string received_by;
  std::int64_t queued_at = 0;
  bool operator==(const OutItem&) const = default;
};

inline constexpr std::size_t outbox_max_items = 500;
inline constexpr std::size_t outbox_batch_items = 50;
inline constexpr std::int64_t outbox_max_age_ms = 86'400'000;
inline constexpr std::int64_t outbox_first_delay_ms = 2000;
inline constexpr std::int64_t outbox_max_delay_ms = 300'000;

// The file's list: a JSON array of items (objects, or arrays of six or seven
// members); any fault fails the whole list.
core_wasm::Result<std::vector<OutItem>> read_out_items(const Json& value);
// The file's compact text: every item with its seven members in order.
std::string out_items_text(const std::vector<OutItem>& items);
// One item as the service gets it: "at", "id", "received_by", "sensor_id",
// "values", "via" (no "queued_at").
Json reading_json(const OutItem& item);
// {"readings": [...]} of the given items, in order.
Json readings_body(const std::vector<OutItem>& items);

// Writes the newest text of one file on a thread of its own, so that the
// main loop never waits for the disk: a text handed over while an earlier
// one is being written replaces any text still waiting.
class BackgroundWriter {
 public:
  explicit BackgroundWriter(std::filesystem::path path);
  // Writes what is still waiting, then ends its thread.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;
  void write(std::string text);
  // Waits until every text handed over is on disk (or failed, with its warning).
  void flush();

 private:
  void run();
  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> waiting_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

class Outbox {
 public:
  // An outbox that keeps its items in memory only.
  Outbox() = default;
  // The outbox of the data folder's "sensor_outbox.json". A file that cannot
  // be read is kept aside as "sensor_outbox.broken" with one warning, and the
  // queue starts empty.
  static Outbox open(const std::filesystem::path& data_dir);

  // Queues the item at `now` unless the same sensor's reading id is queued;
  // drops the oldest past 500; ends any back-off; saves. False for a double.
  bool push(OutItem item, std::int64_t now);
  // Writes the whole queue; a failure is logged and the next save tries again.
  void save();
  // From now on saves are written by a thread of their own (a write with its
  // flush to the disk takes milliseconds); the last one is written before
  // the outbox goes.
  void save_in_background();
  // Waits until the saves handed to that thread are written.
  void flush() const;
  // Drops items queued 24 hours ago or earlier; saves when any went.
  bool expire(std::int64_t now);
  // Empties the queue and saves (the link was revoked).
  void clear();

  // ---- the drain
  // Whether a batch may go: none in flight, items queued, back-off over.
  bool may_post(std::int64_t now) const;
  // Copies of the first 50 items as the request body, their reading ids, and
  // the outbox marked in flight.
  struct Batch {
    Json body;
    std::vector<std::string> ids;
  };
  Batch start_batch();
  // A JSON answer of the service: the batch's readings named in "accepted",
  // "duplicate" or "refused" leave (refused ones logged). An answer naming
  // none of the batch counts as a transient failure; true when it named some.
  bool apply_answer(const Json& answer, std::int64_t now);
  // The service refused the batch for good: every reading of it leaves, each
  // logged with `code` as the reason.
  void refuse_batch(const std::vector<std::string>& ids, const std::string& code, std::int64_t now);
  // No answer, or one to try again later: the items stay; the next attempt
  // waits 2 s, 4 s, ... 256 s, then 300 s.
  void transient_failure(std::int64_t now);

  const std::vector<OutItem>& items() const { return items_; }
  std::int64_t next_attempt_at() const { return next_attempt_at_; }
  std::uint32_t failures() const { return failures_; }
  bool in_flight() const { return in_flight_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::vector<OutItem> items_;
  std::optional<std::filesystem::path> path_;
  std::int64_t next_attempt_at_ = 0;
  std::uint32_t failures_ = 0;
  bool in_flight_ = false;
  std::shared_ptr<BackgroundWriter> writer_;
  // The readings of the batch in flight: sensor id and reading id.
  std::vector<std::pair<std::string, std::string>> sent_;
};

}  // namespace bx_player::local_sensors
