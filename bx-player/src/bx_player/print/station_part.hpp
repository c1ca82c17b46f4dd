#pragma once
// The print station's place in the runtime: built at boot when the host gives
// a print back end, fed every heartbeat's count of waiting jobs, asked for the
// printers part of every status snapshot, stopped at shut-down.

#include <memory>

#include "bx_player/print/station.hpp"
#include "bx_player/loop/parts.hpp"

namespace bx_player::print::station {

class StationPart final : public runtime::PrintPart {
 public:
  StationPart() = default;
  // Tests give shorter durations and back-end limit.
  StationPart(StationTiming timing, Duration call_limit) : timing_(timing), call_limit_(call_limit) {}

  bool open(runtime::Runtime& r, std::shared_ptr<PrintSystem> system, runtime::EventSender events) override;
  void refresh(runtime::Runtime&) override;
  void stop(runtime::Runtime&) override;
  void jobs_waiting(runtime::Runtime&, std::int64_t waiting) override;
  void status(runtime::Runtime&, status::StatusSources& s) override;

  const std::shared_ptr<Station>& station() const { return station_; }

 private:
  StationTiming timing_;
  Duration call_limit_ = default_call_limit;
  std::shared_ptr<Station> station_;
};

}  // namespace bx_player::print::station
