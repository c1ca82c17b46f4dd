// The printers report of the status snapshot.

#include "bx_player/print/report.hpp"

#include <algorithm>

#include "bx_player/base/helpers.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::print {

namespace {

constexpr std::size_t text_cap = 120;

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) core_wasm::text::next_code_point(s, pos);
  return n;
}

Json cleaned_list(const std::vector<std::string>& texts, std::size_t cap) {
  Json a = Json::array();
  for (std::size_t i = 0; i < texts.size() && i < cap; ++i) a.push_back(clean_text(texts[i], text_cap));
  return a;
}

}  // namespace

std::string clean_text(std::string_view text, std::size_t n) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = core_wasm::text::next_code_point(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    kept.append(text.substr(start, pos - start));
  }
  return std::string(core_wasm::text::trim_white_space(runtime::clip_chars(kept, n)));
}

Json write_printer_link(const PrinterLink& link) { return Json{{"uri", link.uri}, {"name", link.name}}; }

Json write_supply(const PrinterSupply& supply) {
  Json level = nullptr;
  if (supply.level) level = std::min<int>(*supply.level, 100);
  return Json{{"name", supply.name}, {"level", level}};
}

Json write_margins(const Margins& m) {
  return Json{{"top", m.top}, {"right", m.right}, {"bottom", m.bottom}, {"left", m.left}};
}

Json write_paper(const PrinterPaper& p) {
  return Json{{"id", p.id},
              {"name", p.name ? Json(*p.name) : Json(nullptr)},
              {"w_um", p.w_um},
              {"h_um", p.h_um},
              {"margins_um", write_margins(p.margins_um)},
              {"borderless", p.borderless}};
}

Json write_printer_info(const PrinterInfo& p) {
  Json supplies = Json::array();
  for (const auto& s : p.supplies) supplies.push_back(write_supply(s));
  Json papers = Json::array();
  for (const auto& paper : p.papers) papers.push_back(write_paper(paper));
  return Json{{"id", p.id},
              {"name", p.name},
              {"model", p.model ? Json(*p.model) : Json(nullptr)},
              {"color", p.color},
              {"state", p.state},
              {"reasons", p.reasons},
              {"supplies", std::move(supplies)},
              {"papers", std::move(papers)},
              {"qualities", p.qualities},
              {"media_types", p.media_types},
              {"trays", p.trays}};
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
    found.push_back(write_printer_link({link.uri, clean_text(link.name, text_cap)}));
  }

  // Each printer, cleaned and capped; the papers are cut by the size loop below.
  std::vector<Json> written;
  std::vector<Json> all_papers;
  for (const PrinterInfo* p : printers) {
    Json o = write_printer_info(PrinterInfo{});
    o["id"] = p->id;
    o["name"] = clean_text(p->name, text_cap);
    std::string model = p->model ? clean_text(*p->model, text_cap) : std::string();
    o["model"] = model.empty() ? Json(nullptr) : Json(model);
    o["color"] = p->color;
    o["state"] = p->state;
    o["reasons"] = cleaned_list(p->reasons, 8);
    Json supplies = Json::array();
    for (std::size_t i = 0; i < p->supplies.size() && i < 8; ++i) {
      PrinterSupply s = p->supplies[i];
      s.name = clean_text(s.name, text_cap);
      supplies.push_back(write_supply(s));
    }
    o["supplies"] = std::move(supplies);
    Json papers = Json::array();
    for (std::size_t i = 0; i < p->papers.size() && i < 24; ++i) {
      PrinterPaper paper = p->papers[i];
      paper.id = clean_text(paper.id, text_cap);
      if (paper.name) paper.name = clean_text(*paper.name, text_cap);
      papers.push_back(write_paper(paper));
    }
    all_papers.push_back(std::move(papers));
    o["qualities"] = p->qualities;
    o["media_types"] = cleaned_list(p->media_types, 12);
    o["trays"] = cleaned_list(p->trays, 8);
    written.push_back(std::move(o));
  }

  auto build = [&](std::size_t cap) {
    Json list_json = Json::array();
    for (std::size_t i = 0; i < written.size(); ++i) {
      Json o = written[i];
      const Json& papers = all_papers[i];
      Json cut = Json::array();
      for (std::size_t k = 0; k < papers.size() && k < cap; ++k) cut.push_back(papers[k]);
      o["papers"] = std::move(cut);
      list_json.push_back(std::move(o));
    }
    return Json{{"available", note.is_null()},
                {"note", note},
                {"scanning", scan.scanning},
                {"found", found},
                {"list", std::move(list_json)}};
  };

  // The length of the compact text at a paper cap, without writing it again for
  // each cap: the text with empty paper lists, plus each kept paper and its comma.
  const std::size_t bare = core_wasm::to_compact(build(0)).size();
  std::vector<std::vector<std::size_t>> paper_lengths;
  for (const Json& papers : all_papers) {
    auto& lengths = paper_lengths.emplace_back();
    for (const Json& paper : papers) lengths.push_back(core_wasm::to_compact(paper).size());
  }
  auto length_at = [&](std::size_t cap) {
    std::size_t n = bare;
    for (const auto& lengths : paper_lengths) {
      std::size_t kept = std::min(cap, lengths.size());
      for (std::size_t k = 0; k < kept; ++k) n += lengths[k];
      if (kept > 1) n += kept - 1;
    }
    return n;
  };
  std::size_t cap = 24;
  while (cap >= 2 && length_at(cap) > max_report_bytes) cap = cap * 3 / 4;
  return build(cap);
}

}  // namespace bx_player::print
