#pragma once
// The runtime's side of the venue sensors: the sensor proof, the keys the
// stage's manifest asks for (fetched, kept in "sensor_keys.json", dropped
// when they no longer apply), the readings the endpoint takes or the wall's
// other screens relay (recorded for the pages, queued in the outbox, relayed
// on, answered), and the outbox's drain to the service. Main loop only; the
// admission state is shared with the endpoint's threads behind its lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bx_player/sensors/local_sensors/admission.hpp"
#include "bx_player/sensors/local_sensors/outbox.hpp"
#include "bx_player/loop/parts.hpp"
#include "bx_player/sensors/sensor_http/listener.hpp"

namespace bx_player::runtime {

// The admission state of the local sensor endpoint: one lock for the
// connection threads and the main loop.
using SharedAdmission = sensor_http::LockedAdmission;

inline constexpr std::int64_t keys_retry_other_ms = 60000;
inline constexpr std::int64_t keys_retry_failed_ms = 30000;
inline constexpr std::int64_t relay_resend_ms = 150;

// The outbox item of a reading taken by this screen (`device_id`).
local_sensors::OutItem outbox_item(const local_sensors::AcceptedReading& reading, const std::string& device_id);

// While the data-sources table holds a row: it takes the stage's data
// document (the data held, else the manifest's "data") at the local wall-clock
// time `now`, and a change sends the local records and selects the show again.
// Whether the table changed.
bool feed_data_sources(Runtime& rt, std::int64_t now);

class SensorReadings : public SensorsPart {
 public:
  SensorReadings();

  void ensure_proof(Runtime&) override;
  void open_keys(Runtime&) override;
  void accept_reading(Runtime&, SensorReading&) override;
  void accept_relayed_reading(Runtime&, Json&) override;
  void keys_answer(Runtime&, SensorKeysAnswer&) override;
  void readings_answer(Runtime&, ReadingsAnswer&) override;
  void supervise(Runtime&) override;
  void stage_started(Runtime&) override;
  void link_revoked(Runtime&) override;
  void manifest_applied(Runtime&) override;
  void endpoint_state(Runtime&, EventSender) override;
  // endpoint_state already hands the booth's streams to the booth host when the host's booth_ok holds.
  void start_service(Runtime&, EventSender) override {}
  void stop_listener(Runtime&) override;
  std::shared_ptr<sensor_http::LockedAdmission> sensor_keys(Runtime&) override { return admission_; }
  std::optional<std::uint16_t> endpoint_port(Runtime&) override;
  void set_input_view(Runtime&, bool wall, bool leads, std::optional<std::string> leader) override;
  void close_all_streams(Runtime&, std::uint16_t code) override;
  void close_streams_without_key(Runtime&, std::uint16_t code, const std::map<std::string, std::string>& kids) override;
  void close_streams_off_target(Runtime&, std::uint16_t code,
                                const std::map<std::string, std::vector<std::string>>& targets) override;
  void queue_reading(Runtime&, const local_sensors::OutItem& item) override;
  bool takes_local_readings(Runtime&) override { return version_.has_value(); }
  void fetch_keys_now(Runtime&) override;
  void keys_stale(Runtime&) override;
  void tell_streams(Runtime&, const std::optional<std::string>& target, bool interacting) override;
  // The status snapshot's share: the endpoint's listed addresses and its port while it runs.
  void status(Runtime&, status::StatusSources&) override;

  // Whether the local sensor endpoint listens, and where: starts, moves or
  // stops the listener; then sensor mode looks at the keys again.
  void serve_local_sensors(Runtime&);
  const sensor_http::SensorEndpoint& endpoint() const { return endpoint_; }
  const sensor_http::SensorListener* listener() const { return listener_.get(); }

  // A reading this screen took (answered on `reply` when given) or one relayed to it.
  void accept(Runtime&, local_sensors::AcceptedReading reading, const Reply<Json>* reply);
  // The manifest's "local_sensors" version: fetch, keep or drop the keys.
  void local_sensor_config(Runtime&);
  void maybe_fetch_sensor_keys(Runtime&);
  void drop_sensor_keys(Runtime&, const std::string& reason);
  void maybe_post_sensor_readings(Runtime&);

  const std::shared_ptr<SharedAdmission>& admission() const { return admission_; }
  const local_sensors::Outbox& outbox() const { return outbox_; }
  const std::optional<std::string>& local_sensors_version() const { return version_; }
  std::int64_t keys_retry_at() const { return keys_retry_at_; }
  bool keys_wanted() const { return keys_wanted_; }
  std::int64_t relay_seq() const { return relay_seq_; }
  // The stage's sensor rows changed: the show's view of them and the selection.
  static void rows_changed(Runtime&);

 private:
  void serve_listener(Runtime&);
  bool keys_held();

  std::shared_ptr<SharedAdmission> admission_;
  local_sensors::Outbox outbox_;
  std::optional<std::string> version_;
  bool keys_wanted_ = false;
  bool keys_recheck_ = true;
  bool keys_request_pending_ = false;
  std::int64_t keys_retry_at_ = 0;
  std::int64_t relay_seq_ = 0;

  // The local sensor endpoint: its lasting state, the listener while one
  // runs, the clock offset its threads read, the address re-listing's time.
  void endpoint_tick(Runtime&);
  sensor_http::SensorEndpoint endpoint_ = sensor_http::server_state();
  std::unique_ptr<sensor_http::SensorListener> listener_;
  std::shared_ptr<std::atomic<std::int64_t>> clock_offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
  EventSender endpoint_events_;
  std::vector<local_sensors::Address> addresses_;
  std::optional<std::int64_t> addresses_listed_at_;
};

}  // namespace bx_player::runtime
