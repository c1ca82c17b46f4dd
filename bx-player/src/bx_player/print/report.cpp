// The printers report of the status snapshot.

#include "bx_player/print/report.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core_wasm/base/text.hpp"

namespace bx_player::print {

namespace {

constexpr std::size_t text_cap = 120;

// next_code_point, with the one- and two-byte characters (most of a printer's
// texts) read here.
inline char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && pos + 1 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    if ((b1 & 0xC0) == 0x80) {
      pos += 2;
      return (static_cast<char32_t>(b0 & 0x1F) << 6) | (b1 & 0x3F);
    }
  }
  return core_wasm::text::next_code_point(s, pos);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_char(s, pos);
  return n;
}

Json cleaned_list(const std::vector<std::string>& texts, std::size_t cap) {
  Json a = Json::array();
  auto& items = a.get_ref<Json::array_t&>();
  items.reserve(std::min(texts.size(), cap));
  for (std::size_t i = 0; i < texts.size() && i < cap; ++i) items.emplace_back(clean_text(texts[i], text_cap));
  return a;
}

// `kept` cut to its first `end` bytes and trimmed of white space, in place.
std::string trimmed_in_place(std::string kept, std::size_t end) {
  const std::string_view trimmed = core_wasm::text::trim_white_space(std::string_view(kept).substr(0, end));
  if (trimmed.empty()) return std::string();
  const auto from = static_cast<std::size_t>(trimmed.data() - kept.data());
  kept.resize(from + trimmed.size());
  kept.erase(0, from);
  return kept;
}

// clean_text of a text that holds a broken sequence (or U+FFFD itself): every
// control character out first, then the first n characters of the rest.
std::string clean_broken_text(std::string_view text, std::size_t n) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = core_wasm::text::next_code_point(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    kept.append(text.substr(start, pos - start));
  }
  std::size_t end = 0;
  for (std::size_t count = 0; count < n && end < kept.size(); ++count) next_char(kept, end);
  return trimmed_in_place(std::move(kept), end);
}

Json written_paper(const PrinterPaper& p) {
  std::optional<std::string> name;
  if (p.name) name = clean_text(*p.name, text_cap);
  return core_wasm::json_object("id", clean_text(p.id, text_cap), "name",
                                name ? Json(std::move(*name)) : Json(nullptr), "w_um", p.w_um, "h_um", p.h_um,
                                "margins_um", write_margins(p.margins_um), "borderless", p.borderless);
}

}  // namespace

std::string clean_text(std::string_view text, std::size_t n) {
  // One pass while every character kept is well-formed: the first n of them
  // are then the first n of the whole kept text. A broken sequence may join
  // its neighbours once the control characters between them are gone, so a
  // text holding one is cleaned as a whole first and cut after.
  std::string kept;
  kept.reserve(std::min(text.size(), 4 * n));
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size() && count < n;) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      if (b <= 0x1F || b == 0x7F) continue;
      kept.push_back(static_cast<char>(b));
      ++count;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = next_char(text, pos);
    if (c == core_wasm::text::replacement) return clean_broken_text(text, n);
    if (c <= 0x9F) continue;
    kept.append(text.substr(start, pos - start));
    ++count;
  }
  const std::size_t end = kept.size();
  return trimmed_in_place(std::move(kept), end);
}

Json write_printer_link(const PrinterLink& link) { return core_wasm::json_object("uri", link.uri, "name", link.name); }

Json write_supply(const PrinterSupply& supply) {
  Json level = nullptr;
  if (supply.level) level = std::min<int>(*supply.level, 100);
  return core_wasm::json_object("name", supply.name, "level", std::move(level));
}

Json write_margins(const Margins& m) {
  return core_wasm::json_object("top", m.top, "right", m.right, "bottom", m.bottom, "left", m.left);
}

Json write_paper(const PrinterPaper& p) {
  return core_wasm::json_object("id", p.id, "name", p.name ? Json(*p.name) : Json(nullptr), "w_um", p.w_um, "h_um",
                                p.h_um, "margins_um", write_margins(p.margins_um), "borderless", p.borderless);
}

Json write_printer_info(const PrinterInfo& p) {
  Json supplies = Json::array();
  for (const auto& s : p.supplies) supplies.push_back(write_supply(s));
  Json papers = Json::array();
  for (const auto& paper : p.papers) papers.push_back(write_paper(paper));
  return core_wasm::json_object("id", p.id, "name", p.name, "model", p.model ? Json(*p.model) : Json(nullptr),
                                "color", p.color, "state", p.state, "reasons", p.reasons, "supplies",
                                std::move(supplies), "papers", std::move(papers), "qualities", p.qualities,
                                "media_types", p.media_types, "trays", p.trays);
}

Json printers_report(const PrinterList& list, const PrinterScan& scan) {
  Json note = nullptr;
  std::vector<const PrinterInfo*> printers;
  if (const auto* error = std::get_if<std::string>(&list)) {
    note = clean_text(*error, text_cap);
  } else {
    for (const auto& p : std::get<std::vector<PrinterInfo>>(list)) {
      if (printers.size() == 8) break;
      if (p.id.empty() || char_count(p.id) > text_cap) continue;
      printers.push_back(&p);
    }
  }
  Json found = Json::array();
  for (const auto& link : scan.found) {
    if (found.size() == 12) break;
    if (char_count(link.uri) > 300) continue;
    found.push_back(core_wasm::json_object("uri", link.uri, "name", clean_text(link.name, text_cap)));
  }

  // Each printer, cleaned and capped, with its papers apart: the size loop
  // below decides how many of them go back in.
  Json list_json = Json::array();
  for (const PrinterInfo* p : printers) {
    std::string model = p->model ? clean_text(*p->model, text_cap) : std::string();
    Json supplies = Json::array();
    for (std::size_t i = 0; i < p->supplies.size() && i < 8; ++i) {
      const PrinterSupply& s = p->supplies[i];
      Json level = nullptr;
      if (s.level) level = std::min<int>(*s.level, 100);
      supplies.push_back(core_wasm::json_object("name", clean_text(s.name, text_cap), "level", std::move(level)));
    }
    list_json.push_back(core_wasm::json_object(
        "id", p->id, "name", clean_text(p->name, text_cap), "model",
        model.empty() ? Json(nullptr) : Json(std::move(model)), "color", p->color, "state", p->state, "reasons",
        cleaned_list(p->reasons, 8), "supplies", std::move(supplies), "papers", Json::array(), "qualities",
        p->qualities, "media_types", cleaned_list(p->media_types, 12), "trays", cleaned_list(p->trays, 8)));
  }
  Json report = core_wasm::json_object("available", note.is_null(), "note", std::move(note), "scanning",
                                        scan.scanning, "found", std::move(found), "list", std::move(list_json));

  // The papers are cut to the same cap on every printer: 24, then 3/4 of the
  // cap while the compact text is longer than max_report_bytes, down to 1.
  // The length grows with the cap, so the caps are tried from the smallest
  // up, and a printer's papers are cleaned and measured only as far as a cap
  // that was tried: the report with empty paper lists, plus each kept paper
  // and its comma.
  const std::size_t bare = core_wasm::compact_size(report);
  std::vector<Json::array_t> papers(printers.size());
  std::vector<std::vector<std::size_t>> lengths(printers.size());
  auto length_at = [&](std::size_t cap) {
    std::size_t n = bare;
    for (std::size_t i = 0; i < printers.size(); ++i) {
      const auto& from = printers[i]->papers;
      const std::size_t kept = std::min({cap, from.size(), std::size_t{24}});
      while (papers[i].size() < kept) {
        papers[i].push_back(written_paper(from[papers[i].size()]));
        lengths[i].push_back(core_wasm::compact_size(papers[i].back()));
      }
      for (std::size_t k = 0; k < kept; ++k) n += lengths[i][k];
      if (kept > 1) n += kept - 1;
    }
    return n;
  };
  std::vector<std::size_t> caps;
  for (std::size_t c = 24; c >= 2; c = c * 3 / 4) caps.insert(caps.begin(), c);
  std::size_t cap = 1;
  for (std::size_t c : caps) {
    if (length_at(c) > max_report_bytes) break;
    cap = c;
  }
  // Trying cap 2 wrote at least the first paper of every printer.

  auto& written = report["list"].get_ref<Json::array_t&>();
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (papers[i].size() > cap) papers[i].resize(cap);
    written[i]["papers"] = Json(std::move(papers[i]));
  }
  return report;
}

}  // namespace bx_player::print
