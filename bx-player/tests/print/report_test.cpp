// The printers report: cleaning, caps and the size loop.

#include <gtest/gtest.h>

#include <algorithm>

#include "bx_player/print/report.hpp"

namespace bx_player::print {
namespace {

// Builds printers reports from made-up printers and checks how texts are cleaned, how lists are
// cut and how the whole is made to fit max_report_bytes. When the compact JSON is too big, the
// number of papers a printer steps down through 24, 18, 13, 9, 6, 4, 3, 2 and 1 until it fits or 1
// is reached. The later tests check that this loop stops at the right step, down to a single byte.
PrinterInfo printer(std::string id) {
  PrinterInfo p;
  p.id = id;
  p.name = id;
  p.state = "ready";
  return p;
}

TEST(CleanText, Table) {
  // The limit counts characters, not bytes: two characters of the last text take three bytes.
  // Spaces are trimmed after the cut as well, so "DRUCKER S..." cut to 8 loses its last space and
  // ends as "DRUCKER".
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"  Paper jam\n", 300, "Paper jam"},
      {" \t\x01\x7f ", 120, ""},
      {"a\xc2\x85" "b", 120, "ab"},  // U+0085 is a control character
      {"DRUCKER S\xc3\x9c" "D", 8, "DRUCKER"},
      {std::string(400, 'x'), 300, std::string(300, 'x')},
      {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},
  };
  for (const auto& [in, n, want] : cases) EXPECT_EQ(clean_text(in, n), want) << in;
}

TEST(PrintersReport, ListingError) {
  PrinterScan scan{{{"ipp://a", " A\n"}}, true};
  // A listing error empties the list and becomes the note, while the scan's results are still
  // reported.
  Json r = printers_report(std::string("The print spooler of this computer does not answer."), scan);
  EXPECT_EQ(r["available"], false);
  EXPECT_EQ(r["note"], "The print spooler of this computer does not answer.");
  EXPECT_EQ(r["list"], Json::array());
  EXPECT_EQ(r["scanning"], true);
  EXPECT_EQ(r["found"][0]["name"], "A");
}

TEST(PrintersReport, CapsAndCleaning) {
  std::vector<PrinterInfo> list;
  for (int i = 1; i <= 10; ++i) list.push_back(printer("p" + std::to_string(i)));
  // A printer with an empty id is dropped before the limit of eight is applied, so p1 and p3 to p9
  // remain and p10 is cut. From here on, each input index is one higher than its place in the
  // report.
  list[1].id = "";
  list[0].name = " " + std::string(200, 'n');
  list[2].model = " \x01 ";
  list[2].name = "  \x02";
  list[3].supplies = {{"ink", 250}};
  list[4].reasons = std::vector<std::string>(10, "paused");
  Json r = printers_report(list, PrinterScan{});
  ASSERT_EQ(r["list"].size(), 8u);
  EXPECT_EQ(r["list"][1]["id"], "p3");
  EXPECT_EQ(r["list"][7]["id"], "p9");
  // The cut to 120 comes before the trim: the leading space uses one place, so 119 letters are
  // left.
  EXPECT_EQ(r["list"][0]["name"], std::string(119, 'n'));
  // A name that cleans to nothing stays an empty text, but such a model turns into null.
  EXPECT_EQ(r["list"][1]["name"], "");
  EXPECT_TRUE(r["list"][1]["model"].is_null());
  EXPECT_EQ(r["list"][2]["supplies"][0]["level"], 100);
  EXPECT_EQ(r["list"][3]["reasons"].size(), 8u);
  EXPECT_EQ(r["found"], Json::array());
  EXPECT_EQ(r["available"], true);
  EXPECT_TRUE(r["note"].is_null());
}

TEST(PrintersReport, PaperCapAndSizeLoop) {
  PrinterInfo big = printer("p");
  for (int i = 0; i < 40; ++i) big.papers.push_back(PrinterPaper{"cups:p" + std::to_string(i), "P", 1, 1, {}, true});
  Json one = printers_report(std::vector<PrinterInfo>{big}, {});
  EXPECT_EQ(one["list"][0]["papers"].size(), 24u);

  std::vector<PrinterInfo> many;
  for (int k = 0; k < 8; ++k) {
    PrinterInfo p = printer("p" + std::to_string(k));
    for (int i = 0; i < 24; ++i)
      p.papers.push_back(PrinterPaper{std::string(120, 'i'), std::string(120, 'n'), 1, 1, {}, true});
    // These lists are at their limits already, so the size loop can save room only by cutting
    // papers.
    p.media_types = std::vector<std::string>(12, std::string(120, 'm'));
    p.trays = std::vector<std::string>(8, std::string(120, 't'));
    p.reasons = std::vector<std::string>(8, std::string(120, 'r'));
    many.push_back(p);
  }
  Json r = printers_report(many, {});
  const std::size_t papers = r["list"][0]["papers"].size();
  EXPECT_LT(papers, 24u);
  const std::size_t size = core_wasm::to_compact(r).size();
  // One paper a printer is the floor, and there the report may stay over the limit.
  EXPECT_TRUE(size <= max_report_bytes || papers == 1) << size << " " << papers;
  // One cut step more would have been needed only if the report were still too big.
  if (papers > 1) {
    const std::size_t caps[] = {24, 18, 13, 9, 6, 4, 3, 2, 1};
    EXPECT_NE(std::find(std::begin(caps), std::end(caps), papers), std::end(caps));
  }
}

TEST(PrintersReport, KeepsTheLargestPaperCapThatFits) {
  const std::size_t caps[] = {24, 18, 13, 9, 6, 4, 3, 2, 1};
  // Growing text lengths make the loop stop at different steps.
  for (std::size_t text : {20u, 40u, 60u, 90u, 120u}) {
    std::vector<PrinterInfo> many;
    for (int i = 0; i < 8; ++i) {
      PrinterInfo p;
      p.id = "p" + std::to_string(i);
      p.name = std::string(text, 'n');
      p.state = "ready";
      for (int k = 0; k < 30; ++k)
        p.papers.push_back(PrinterPaper{"cups:" + std::string(text, 'i'), std::string(text, 'n'), 1, 1, {}, true});
      many.push_back(p);
    }
    Json r = printers_report(many, {});
    const std::size_t kept = r["list"][0]["papers"].size();
    const std::size_t size = core_wasm::to_compact(r).size();
    EXPECT_TRUE(size <= max_report_bytes || kept == 1) << text;
    // 24 is the largest step, so there is no larger one to try; this also keeps the lookup below
    // from stepping before the array.
    if (kept == 24) continue;
    // The cap one step larger would not have fitted.
    std::size_t larger = *(std::find(std::begin(caps), std::end(caps), kept) - 1);
    auto cut = many;
    for (auto& p : cut) p.papers.resize(larger);
    Json bigger = printers_report(cut, {});
    // Given just that many papers, the report still falls back to the kept number, so the larger
    // step did not fit.
    ASSERT_EQ(bigger["list"][0]["papers"].size(), kept) << text;
    cut = many;
    for (auto& p : cut) p.papers.resize(kept);
    // Papers go from the end of the list, so handing in only the first ones gives the same report.
    EXPECT_EQ(printers_report(cut, {}), r) << text;
  }
}

// Printers whose texts the compact form escapes or replaces: quotes, back
// slashes and control characters (the id, state and qualities are sent as
// they came), broken and overlong UTF-8, surrogates, a kept U+FFFD and a
// character outside the first plane. The first printer's last quality is `pad`
// letters long.
std::vector<PrinterInfo> awkward_printers(std::size_t pad, std::size_t papers) {
  std::vector<PrinterInfo> list;
  for (int k = 0; k < 8; ++k) {
    PrinterInfo p;
    p.id = "p\"" + std::to_string(k) + "\\\x01\xff\xc3\xa9";
    p.name = "N\xc0\xaf \"q\" \\ \xed\xa0\x80 \xef\xbf\xbd \xf0\x9f\x98\x80";
    p.model = std::string("M\xe2\x82") + "\x7f";
    p.state = "st\"ate\n\x1f\x7f";
    // Only the first printer gets the padding, and each letter is one plain byte in JSON, so pad
    // moves the report's size by exactly that many bytes.
    p.qualities = {"\t", "\xc3", "q\xe9q", std::string(k == 0 ? pad : 0, 'q')};
    p.reasons = {"r\x0b\"", "\xf4\x90\x80\x80"};
    p.supplies = {{"\\ink\\", 7}, {"\xe0\x80\x80", std::nullopt}};
    p.media_types = {"t\xc3\xa9\"\\"};
    for (std::size_t i = 0; i < papers; ++i)
      p.papers.push_back(PrinterPaper{"cups:\"" + std::string(30, 'i') + "\xff\\" + std::to_string(i),
                                      std::string("\xc3\xa9\"") + std::string(40, 'n') + "\xed\xbf\xbf", 1, 2,
                                      {3, 4, 5, 6}, false});
    list.push_back(p);
  }
  return list;
}

TEST(PrintersReport, TheSizeLoopMeasuresEscapedAndBrokenTextsToTheByte) {
  // The scan's texts count towards the size too, so they also carry quotes, a control character
  // and broken bytes.
  const PrinterScan scan{{{"ipp://a/\"q\"\\\x01\xfe", "F\xff\"\xc3\xa9"}}, true};
  const Json fits = printers_report(awkward_printers(0, 18), scan);
  ASSERT_EQ(fits["list"][0]["papers"].size(), 18u);
  const std::size_t at18 = core_wasm::to_compact(fits).size();
  // Guards the unsigned subtraction below, which would wrap if the report were already over the
  // limit.
  ASSERT_LT(at18, max_report_bytes);
  // The bytes still free with 18 papers a printer and no padding.
  const std::size_t pad = max_report_bytes - at18;
  // Eighteen papers a printer fill the report to its last byte: they are kept...
  Json exact = printers_report(awkward_printers(pad, 24), scan);
  EXPECT_EQ(exact["list"][0]["papers"].size(), 18u);
  EXPECT_EQ(core_wasm::to_compact(exact).size(), max_report_bytes);
  EXPECT_EQ(exact["list"][7]["qualities"][3], "");
  // ...and one byte more cuts them to thirteen.
  Json over = printers_report(awkward_printers(pad + 1, 24), scan);
  EXPECT_EQ(over["list"][0]["papers"].size(), 13u);
  // The padding comes through whole: the loop cuts papers and leaves the qualities alone.
  EXPECT_EQ(over["list"][0]["qualities"][3], std::string(pad + 1, 'q'));
}

}  // namespace
}  // namespace bx_player::print
