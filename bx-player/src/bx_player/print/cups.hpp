#pragma once
// The print back end over CUPS: the scheduler named by CUPS_SERVER (or the
// computer's own). Pages travel as one PDF at the paper's size, made with Cairo.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "bx_player/print/system.hpp"

namespace bx_player::print::cups {

// The PDF that carries a composed page: one page per copy, each the paper's
// size with the picture over the whole sheet; the picture is stored once.
core_wasm::Result<std::string> page_pdf(const ComposedPage& page, std::uint32_t copies);

// The state of a printer from the scheduler's printer-state (3 idle, 4
// processing, 5 stopped) and its reasons: "offline", "stopped", "busy" or "ready".
std::string printer_state(int printer_state, const std::vector<std::string>& reasons);

// The print-quality of a job's quality text: 5 for "high", 3 for "draft", else 4.
int print_quality(std::string_view quality);

class CupsPrintSystem final : public PrintSystem {
 public:
  core_wasm::Result<std::vector<PrinterInfo>> list_printers() override;
  SubmitOutcome submit_job(const SubmitRequest& request) override;
  core_wasm::Result<std::optional<std::string>> queue_state(const std::string& printer,
                                                             const std::string& document) override;
  core_wasm::Result<JobStatus> job_status(const std::string& printer, const std::string& job_number) override;
  core_wasm::Result<void> cancel_job(const std::string& printer, const std::string& job_number) override;

 private:
  // Jobs seen in error or on a stopped queue; one that leaves the scheduler
  // from here is Lost rather than Done.
  std::mutex lock_;
  std::set<std::uint32_t> error_jobs_;
};

}  // namespace bx_player::print::cups
