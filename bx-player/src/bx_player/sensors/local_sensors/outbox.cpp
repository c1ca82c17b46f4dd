/*
 * Queues taken readings until the service has answered for them, and saves the whole queue after
 * changes. A reading enters through push; the drain then asks may_post, calls start_batch, and
 * ends the batch with apply_answer, refuse_batch or transient_failure, each of which clears the
 * in-flight mark. Readings of a batch stay in the queue while it is out and are matched afterwards
 * by sensor id and reading id, not by position, so the queue may change in between. Saving runs on
 * the calling thread, or through BackgroundWriter, whose mutex guards the one waiting text it
 * shares with its thread.
 */
#include "bx_player/sensors/local_sensors/outbox.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

#include "bx_player/sensors/local_sensors/proof.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/store/store.hpp"
#include "core_wasm/base/reader.hpp"

namespace core_wasm::reader {

namespace ls = bx_player::local_sensors;

// The order of the entries is the member order of the array form. "queued_at" comes last and is
// the one that may be missing, which is why six members are enough.
template <>
struct Spec<ls::OutItem> {
  static constexpr std::string_view name = "OutItem";
  static constexpr auto fields = std::tuple{
      required("sensor_id", &ls::OutItem::sensor_id), required("id", &ls::OutItem::id),
      required("at", &ls::OutItem::at, i64),          required("values", &ls::OutItem::values, text_map),
      required("via", &ls::OutItem::via),             required("received_by", &ls::OutItem::received_by),
      field("queued_at", &ls::OutItem::queued_at, i64)};
};

}  // namespace core_wasm::reader

namespace bx_player::local_sensors {

namespace {

using core_wasm::OrderedJson;

Json outbox_values_json(const KeptValues& values) {
  Json o = Json::object();
  for (const auto& [k, v] : values) o[k] = v;
  return o;
}

}  // namespace

core_wasm::Result<std::vector<OutItem>> read_out_items(const Json& value) {
  return core_wasm::reader::read_result([&] {
    Json copy = value;
    return core_wasm::reader::list(core_wasm::reader::record<OutItem>())(copy);
  });
}

// Includes "queued_at", unlike reading_json, because the age limit has to go on counting after a
// restart.
std::string out_items_text(const std::vector<OutItem>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) {
    OrderedJson o = OrderedJson::object();
    o["sensor_id"] = item.sensor_id;
    o["id"] = item.id;
    o["at"] = item.at;
    OrderedJson values = OrderedJson::object();
    for (const auto& [k, v] : item.values) values[k] = v;
    o["values"] = std::move(values);
    o["via"] = item.via;
    o["received_by"] = item.received_by;
    o["queued_at"] = item.queued_at;
    list.push_back(std::move(o));
  }
  return list.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Json reading_json(const OutItem& item) {
  return core_wasm::json_object("at", item.at, "id", item.id, "received_by", item.received_by, "sensor_id",
                                item.sensor_id, "values", outbox_values_json(item.values), "via", item.via);
}

Json readings_body(const std::vector<OutItem>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(reading_json(item));
  return core_wasm::json_object("readings", std::move(list));
}

Outbox Outbox::open(const std::filesystem::path& data_dir) {
  Outbox box;
  box.path_ = data_dir / "sensor_outbox.json";
  std::error_code ec;
  // No file yet is the normal first start: the queue is empty, but the path is set, so later saves
  // create the file.
  if (!std::filesystem::exists(*box.path_, ec)) return box;
  if (auto value = store::read_json_file(*box.path_)) {
    if (auto items = read_out_items(*value)) {
      box.items_ = std::move(*items);
      return box;
    }
  }
  // Kept aside for a person to look at; its contents are never logged.
  auto broken = *box.path_;
  // Moving the file away keeps the next save from overwriting it. A failed rename is ignored and
  // the outbox still starts empty.
  broken.replace_extension("broken");
  std::filesystem::rename(*box.path_, broken, ec);
  log::warn(log_target, "sensor outbox: sensor_outbox.json is unreadable; kept aside as sensor_outbox.broken");
  return box;
}

// The double check comes first, so a repeated reading changes nothing: no save, and a running
// back-off goes on.
bool Outbox::push(OutItem item, std::int64_t now) {
  for (const auto& queued : items_)
    if (queued.sensor_id == item.sensor_id && queued.id == item.id) return false;
  item.queued_at = now;
  items_.push_back(std::move(item));
  // Items are in arrival order, so the oldest are at the front: with 501 queued, 501 - 500 = 1 is
  // erased.
  if (items_.size() > outbox_max_items)
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(items_.size() - outbox_max_items));
  // A new reading may go out at once, even after a long back-off. A batch still in flight holds it
  // back all the same, as that mark is not touched.
  next_attempt_at_ = 0;
  failures_ = 0;
  save();
  return true;
}

namespace {

void write_outbox_file(const std::filesystem::path& path, const std::string& text) {
  if (auto written = store::write_atomic(path, text); !written)
    log::warn(log_target, "sensor outbox: " + written.error());
}

}  // namespace

// The thread starts inside the constructor and uses the mutex, the condition and the flags at
// once. They are ready because thread_ is declared last in the class; moving it up would break
// that.
BackgroundWriter::BackgroundWriter(std::filesystem::path path)
    : path_(std::move(path)), thread_([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() {
  {
    // Set under the lock so that the thread cannot miss it between testing its condition and going
    // to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundWriter::write(std::string text) {
  {
    std::lock_guard lock(mutex_);
    waiting_ = std::move(text);
  }
  // Both run() and flush() wait on this one condition, so a single notify could wake the wrong
  // one.
  changed_.notify_all();
}

void BackgroundWriter::flush() {
  std::unique_lock lock(mutex_);
  // Both parts are needed: during a write the waiting text is already taken, and only busy_ shows
  // that it is not yet finished.
  changed_.wait(lock, [&] { return !waiting_ && !busy_; });
}

void BackgroundWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    // A waiting text is looked at before the stop flag, so a text handed over just before the end
    // is still written.
    changed_.wait(lock, [&] { return waiting_ || stop_; });
    if (!waiting_) return;  // stopping, nothing left to write
    std::string text = std::move(*waiting_);
    // A moved-from optional still counts as holding a value; without the reset the loop would
    // write again and flush() would never return.
    waiting_.reset();
    busy_ = true;
    // The lock is released for the slow write, so write() can hand over a newer text meanwhile.
    // busy_ is set before that, so flush() sees no idle moment in between.
    lock.unlock();
    write_outbox_file(path_, text);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void Outbox::save() {
  if (!path_) return;
  // The text is made here on the caller's thread, so the writer's thread never reads items_.
  if (writer_)
    writer_->write(out_items_text(items_));
  else
    write_outbox_file(*path_, out_items_text(items_));
}

void Outbox::save_in_background() {
  // A second call does nothing. Copies of the outbox share the writer, and its thread ends with
  // the last of them.
  if (path_ && !writer_) writer_ = std::make_shared<BackgroundWriter>(*path_);
}

void Outbox::flush() const {
  if (writer_) writer_->flush();
}

bool Outbox::expire(std::int64_t now) {
  const auto before = items_.size();
  // An item exactly 86,400,000 ms old goes.
  std::erase_if(items_, [&](const OutItem& item) { return now - item.queued_at >= outbox_max_age_ms; });
  if (items_.size() == before) return false;
  save();
  return true;
}

// With sent_ emptied, a late answer to a batch still out matches nothing and ends as a transient
// failure.
void Outbox::clear() {
  items_.clear();
  sent_.clear();
  save();
}

bool Outbox::may_post(std::int64_t now) const { return !in_flight_ && !items_.empty() && now >= next_attempt_at_; }

// Meant to follow a true may_post: on an empty queue it would still mark an empty batch as in
// flight. With 120 items queued it takes 50, with 7 it takes 7.
Outbox::Batch Outbox::start_batch() {
  const std::size_t n = std::min(outbox_batch_items, items_.size());
  std::vector<OutItem> copies(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n));
  Batch batch;
  sent_.clear();
  for (const auto& item : copies) {
    batch.ids.push_back(item.id);
    sent_.emplace_back(item.sensor_id, item.id);
  }
  batch.body = readings_body(copies);
  in_flight_ = true;
  return batch;
}

// Collects the ids the answer names, then removes the sent readings that carry them. Lists or
// entries of an unexpected shape are skipped, so an answer that is not an object ends as one
// naming nothing.
bool Outbox::apply_answer(const Json& answer, std::int64_t now) {
  in_flight_ = false;
  std::set<std::string, std::less<>> named;
  if (answer.is_object()) {
    for (const char* list : {"accepted", "duplicate"})
      if (auto it = answer.find(list); it != answer.end() && it->is_array())
        for (const auto& e : *it)
          if (e.is_string()) named.insert(e.get<std::string>());
    if (auto it = answer.find("refused"); it != answer.end() && it->is_array())
      for (const auto& e : *it) {
        if (!e.is_object()) continue;
        auto id = e.find("id");
        if (id == e.end() || !id->is_string()) continue;
        named.insert(id->get<std::string>());
        if (log::enabled(log::Level::warn)) {
          auto reason = e.find("reason");
          const std::string why = reason != e.end() && reason->is_string() ? reason->get<std::string>() : "?";
          // The id and the reason come from the answer, so both pass through log_safe before they
          // reach the log.
          log::warn(log_target,
                    "sensor reading " + runtime::log_safe(id->get<std::string>()) + " refused: " + runtime::log_safe(why));
        }
      }
  }
  // Only the readings of the batch sent leave: another sensor's later reading
  // that happens to share an id stays queued.
  std::set<std::pair<std::string, std::string>> gone;
  for (const auto& pair : sent_)
    if (named.contains(pair.second)) gone.insert(pair);
  sent_.clear();
  if (gone.empty()) {
    // An answer that names none of the batch: try again later, not at once,
    // so that a service answering {} is not hammered.
    transient_failure(now);
    return false;
  }
  std::erase_if(items_, [&](const OutItem& item) { return gone.contains({item.sensor_id, item.id}); });
  next_attempt_at_ = 0;
  failures_ = 0;
  save();
  return true;
}

// Builds the answer the service would give if it refused each id, so matching, logging and saving
// stay in apply_answer. The ids have to be those of the batch in flight; an empty list counts as a
// transient failure.
void Outbox::refuse_batch(const std::vector<std::string>& ids, const std::string& code, std::int64_t now) {
  Json refused = Json::array();
  for (const auto& id : ids) refused.push_back(core_wasm::json_object("id", id, "reason", code));
  apply_answer(core_wasm::json_object("refused", std::move(refused)), now);
}

void Outbox::transient_failure(std::int64_t now) {
  in_flight_ = false;
  sent_.clear();
  // The failures before this one set the delay: 0 gives 2000 ms, 3 gives 16000, 7 gives 256000,
  // and 8 gives 512000, cut to 300000. Limiting the shift to 8 keeps a long outage from
  // overflowing it.
  const std::int64_t delay =
      std::min<std::int64_t>(outbox_first_delay_ms << std::min<std::uint32_t>(failures_, 8), outbox_max_delay_ms);
  // Stops at the maximum, since wrapping to 0 would start the back-off again at 2 s.
  if (failures_ != UINT32_MAX) ++failures_;
  next_attempt_at_ = now + delay;
}

}  // namespace bx_player::local_sensors
