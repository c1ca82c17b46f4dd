#pragma once
// The printers part of the status snapshot, and the cleaning of every text the
// print station shows or sends.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bx_player/print/system.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::print {

// Without control characters (U+0000-U+001F, U+007F-U+009F), cut to the first
// n characters, then trimmed of white space at both ends.
std::string clean_text(std::string_view text, std::size_t n);

struct PrinterLink {
  std::string uri;
  std::string name;
};

struct PrinterScan {
  std::vector<PrinterLink> found;
  bool scanning = false;
};

// The last printer listing: the printers, or the error text.
using PrinterList = std::variant<std::vector<PrinterInfo>, std::string>;

// Kept to this many bytes of JSON by cutting the paper lists.
inline constexpr std::size_t max_report_bytes = 40960;

Json write_printer_link(const PrinterLink& link);
Json write_supply(const PrinterSupply& supply);
Json write_margins(const Margins& margins);
Json write_paper(const PrinterPaper& paper);
Json write_printer_info(const PrinterInfo& info);

// {"available", "note", "scanning", "found", "list"}; never fails.
Json printers_report(const PrinterList& list, const PrinterScan& scan);

}  // namespace bx_player::print
