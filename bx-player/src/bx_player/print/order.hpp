#pragma once
// The print job order: what the service hands a screen to print. Read only;
// the composition and the job run refuse what they cannot use.

#include <cstdint>
#include <optional>
#include <string>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::print {

using core_wasm::Json;

// Unprintable margins in micrometres.
struct Margins {
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  std::uint32_t left = 0;
  bool operator==(const Margins&) const = default;
};

struct OrderPaper {
  std::string id;
  std::uint32_t w_um = 0;
  std::uint32_t h_um = 0;
  Margins margins_um;
  bool operator==(const OrderPaper&) const = default;
};

struct JobOptions {
  bool borderless = false;
  std::string color;
  std::optional<std::string> quality;
  std::optional<std::string> media_type;
  std::optional<std::string> tray;
  bool operator==(const JobOptions&) const = default;
};

// Stored as sent; the composition limits the values when it uses them.
struct Calibration {
  double offset_x_mm = 0;
  double offset_y_mm = 0;
  double scale_x = 1;
  double scale_y = 1;
  double bleed_mm = 0;
  bool operator==(const Calibration&) const = default;
};

struct JobOrder {
  std::string id;
  std::string kind;  // "photo" or "test_sheet"
  std::string printer_id;
  OrderPaper paper;
  JobOptions options;
  Calibration calibration;
  std::uint32_t copies = 0;
  std::optional<std::string> art_url;
  std::optional<std::string> mark_url;
  bool operator==(const JobOrder&) const = default;
};

// An object (keys not named are skipped, a key given twice refused) or an
// array of the fields in order; the error text reaches the log only.
core_wasm::Result<JobOrder> read_job_order(const Json& value);
core_wasm::Result<OrderPaper> read_order_paper(const Json& value);
core_wasm::Result<Margins> read_margins(const Json& value);
core_wasm::Result<JobOptions> read_job_options(const Json& value);
core_wasm::Result<Calibration> read_calibration(const Json& value);

}  // namespace bx_player::print
