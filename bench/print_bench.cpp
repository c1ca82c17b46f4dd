// The print station's heavy work: the heaviest picture a job may bring (a
// 7745 × 7745 JPEG, just under 60 Mpx) composed onto A3, on one core, with the
// process's peak memory; and the printers report at its worst (8 printers with
// every list full and every text at its cap, 12 found printers), which every
// status snapshot builds, and the report whose every paper is measured.
#include <benchmark/benchmark.h>

#include "aims.hpp"

#include <sys/resource.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bx_player/print/compose.hpp"
#include "bx_player/print/report.hpp"

namespace {

using namespace bx_player::print;

// A photograph-like JPEG made row by row (smooth gradients and fine detail),
// so that making it holds no whole picture in memory.
std::string heavy_jpeg(std::uint32_t side) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = side;
  c.image_height = side;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(side) * 3);
  while (c.next_scanline < side) {
    std::uint32_t y = c.next_scanline;
    for (std::uint32_t x = 0; x < side; ++x) {
      row[x * 3] = static_cast<std::uint8_t>(x * 255 / side);
      row[x * 3 + 1] = static_cast<std::uint8_t>(y * 255 / side);
      row[x * 3 + 2] = static_cast<std::uint8_t>(((x / 7) ^ (y / 5)) & 0xFF);
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

void BM_ComposeHeaviestJpegOntoA3(benchmark::State& state) {
  static const std::string picture = heavy_jpeg(7745);
  JobOrder order;
  order.id = "bench";
  order.kind = "photo";
  order.printer_id = "p";
  order.paper = OrderPaper{"cups:iso_a3_297x420mm", 297000, 420000, Margins{4230, 4230, 4230, 4230}};
  order.options.color = "color";
  order.copies = 1;
  for (auto _ : state) {
    auto page = compose::compose_page(order, picture, std::nullopt, "", "", "");
    if (!page.ok()) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["jpeg_MiB"] = static_cast<double>(picture.size()) / 1048576.0;
}
BENCHMARK(BM_ComposeHeaviestJpegOntoA3)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string long_text(char c) {
  std::string s;
  for (int i = 0; i < 130; ++i) s += (i % 3 == 0) ? std::string("\u00E9") : std::string(1, c);
  return s;
}

void BM_PrintersReportWorst(benchmark::State& state) {
  std::vector<PrinterInfo> printers;
  for (int p = 0; p < 10; ++p) {
    PrinterInfo info;
    info.id = "printer-" + std::to_string(p) + std::string(100, 'x');
    info.name = long_text('n');
    info.model = long_text('m');
    info.color = true;
    info.state = "stopped";
    for (int i = 0; i < 10; ++i) info.reasons.push_back(long_text('r'));
    for (int i = 0; i < 10; ++i) info.supplies.push_back({long_text('s'), static_cast<std::uint8_t>(i * 10)});
    for (int i = 0; i < 40; ++i)
      info.papers.push_back({"cups:" + long_text('p'), long_text('q'), 210000, 297000, Margins{1, 2, 3, 4}, false});
    for (int i = 0; i < 14; ++i) info.media_types.push_back(long_text('t'));
    for (int i = 0; i < 10; ++i) info.trays.push_back(long_text('y'));
    printers.push_back(std::move(info));
  }
  PrinterScan scan;
  scan.scanning = true;
  for (int i = 0; i < 14; ++i) scan.found.push_back({"ipp://printer-" + std::to_string(i) + "/" + std::string(280, 'u'), long_text('f')});
  PrinterList list = printers;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto report = printers_report(list, scan);
    bytes = report.dump().size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PrintersReportWorst)->Unit(benchmark::kMicrosecond);

// The report that measures every paper: eight printers of 24 papers whose
// texts let 18 of them fit, so that the cap of 24 is tried too.
void BM_PrintersReportEveryPaper(benchmark::State& state) {
  std::vector<PrinterInfo> printers;
  for (int p = 0; p < 8; ++p) {
    PrinterInfo info;
    info.id = "printer-" + std::to_string(p);
    info.name = long_text('n');
    info.model = long_text('m');
    info.state = "ready";
    for (int i = 0; i < 24; ++i)
      info.papers.push_back({"cups:" + long_text('p').substr(0, 60), long_text('q').substr(0, 60), 210000, 297000,
                             Margins{1, 2, 3, 4}, false});
    printers.push_back(std::move(info));
  }
  PrinterList list = printers;
  std::size_t bytes = 0;
  std::size_t papers = 0;
  for (auto _ : state) {
    auto report = printers_report(list, PrinterScan{});
    bytes = report.dump().size();
    papers = report["list"][0]["papers"].size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
  state.counters["papers"] = static_cast<double>(papers);
}
BENCHMARK(BM_PrintersReportEveryPaper)->Unit(benchmark::kMicrosecond);

}  // namespace

// Aims: The heaviest picture onto A3 within 10 s and 1 GiB of memory; the printers report, built with
// every status snapshot, within 1 ms.
BX_AIM({"BM_ComposeHeaviestJpegOntoA3/iterations:3", "cpu_time", "<=", 10000, "ms"});
BX_AIM({"BM_ComposeHeaviestJpegOntoA3/iterations:3", "peak_MiB", "<=", 1024, "MiB"});
BX_AIM({"BM_PrintersReportWorst", "cpu_time", "<=", 1000, "us"});
BX_AIM({"BM_PrintersReportEveryPaper", "cpu_time", "<=", 1000, "us"});
