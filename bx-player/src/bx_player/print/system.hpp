#pragma once
// The print back end: the player's only contact with the computer's printing.
// It lists printers, prints a composed page, finds and follows the spooler job
// and cancels it. Every operation blocks on the spooler: callers run it on a
// blocking worker thread. Implementations may be called from several threads.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bx_player/print/order.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::print {

struct PrinterSupply {
  std::string name;
  std::optional<std::uint8_t> level;  // percent
  bool operator==(const PrinterSupply&) const = default;
};

struct PrinterPaper {
  std::string id;  // "cups:" and the paper's PWG name
  std::optional<std::string> name;
  std::uint32_t w_um = 0;
  std::uint32_t h_um = 0;
  Margins margins_um;
  bool borderless = false;  // all four margins 0
  bool operator==(const PrinterPaper&) const = default;
};

struct PrinterInfo {
  std::string id;
  std::string name;
  std::optional<std::string> model;
  bool color = false;
  std::string state;  // "offline", "stopped", "busy" or "ready"
  std::vector<std::string> reasons;
  std::vector<PrinterSupply> supplies;
  std::vector<PrinterPaper> papers;
  std::vector<std::string> qualities;
  std::vector<std::string> media_types;
  std::vector<std::string> trays;
  bool operator==(const PrinterInfo&) const = default;
};

// The whole paper as pixels: RGB (3 bytes a pixel), or grey (1 byte) for a
// monochrome order; rows top to bottom without padding. The back end puts the
// picture on exactly w_um by h_um.
struct ComposedPage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool grey = false;
  std::uint32_t w_um = 0;
  std::uint32_t h_um = 0;
};

struct SubmitRequest {
  std::string printer;
  std::string document;  // the spooler's name of the job; found again by it
  const ComposedPage& page;
  const OrderPaper& paper;  // only `id` is read
  const JobOptions& options;
  std::uint32_t copies = 0;
};

struct Refused {
  std::string text;
  bool operator==(const Refused&) const = default;
};
struct Unconfirmed {
  std::string text;
  bool operator==(const Unconfirmed&) const = default;
};
struct Submitted {
  std::string job_number;
  bool operator==(const Submitted&) const = default;
};
using SubmitOutcome = std::variant<Refused, Unconfirmed, Submitted>;

enum class JobState : std::uint8_t { Queued = 0, Printing = 1, Held = 2, Done = 3, Cancelled = 4, Failed = 5, Lost = 6 };

struct JobStatus {
  std::vector<std::string> reasons;
  JobState state = JobState::Queued;
  bool operator==(const JobStatus&) const = default;
};

class PrintSystem {
 public:
  virtual ~PrintSystem() = default;
  // The computer's printers; an empty list is no error.
  virtual core_wasm::Result<std::vector<PrinterInfo>> list_printers() = 0;
  virtual SubmitOutcome submit_job(const SubmitRequest& request) = 0;
  // The job number of the first job of the printer whose document is exactly that name.
  virtual core_wasm::Result<std::optional<std::string>> queue_state(const std::string& printer,
                                                                     const std::string& document) = 0;
  virtual core_wasm::Result<JobStatus> job_status(const std::string& printer, const std::string& job_number) = 0;
  virtual core_wasm::Result<void> cancel_job(const std::string& printer, const std::string& job_number) = 0;
};

// A job number as the back ends take it: digits with an optional leading "+",
// at most 4294967295; anything else is none ("Not a job number.").
std::optional<std::uint32_t> read_job_number(std::string_view text);
inline constexpr std::string_view not_a_job_number = "Not a job number.";

}  // namespace bx_player::print

namespace bx_player::print::station {

// The user text of the first reason that has one ("Out of paper"), or none.
std::optional<std::string> printer_state_text(const std::vector<std::string>& reasons);
// The text with a full stop after it, or none.
std::optional<std::string> failure_text_detail(const std::optional<std::string>& text);
// The text, or "The print system could not print it.".
std::string failure_text(const std::optional<std::string>& text);

}  // namespace bx_player::print::station
