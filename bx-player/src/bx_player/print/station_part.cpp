// The print station wired into the runtime.

#include "bx_player/print/station_part.hpp"

#include "bx_player/loop/runtime.hpp"
#include "bx_player/link/status.hpp"

namespace bx_player::print::station {

bool StationPart::open(runtime::Runtime& r, std::shared_ptr<PrintSystem> system, runtime::EventSender events) {
  if (!system) return false;
  // A change of printers or jobs asks the runtime for an early heartbeat.
  auto wake = [events = std::move(events)] { events.send(runtime::Wake{}); };
  station_ = Station::create(std::move(system), r.api, r.data_dir, timing_, std::move(wake), call_limit_);
  station_->refresh_printers();
  return true;
}

void StationPart::refresh(runtime::Runtime&) {
  if (station_) station_->refresh_printers();
}

void StationPart::stop(runtime::Runtime&) {
  if (station_) station_->stop();
}

void StationPart::jobs_waiting(runtime::Runtime&, std::int64_t waiting) {
  if (station_) station_->apply_heartbeat(waiting > 0 ? static_cast<std::uint64_t>(waiting) : 0);
}

void StationPart::status(runtime::Runtime&, status::StatusSources& s) {
  if (!station_ || !s.printer_scan) return;
  PrinterScan scan;
  scan.scanning = s.printer_scan->scanning;
  for (const auto& [uri, name] : s.printer_scan->found) scan.found.push_back(PrinterLink{uri, name});
  s.printers = station_->health(scan);
}

}  // namespace bx_player::print::station
