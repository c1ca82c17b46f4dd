// The CUPS print back end. Every call blocks on the scheduler; CUPS keeps its
// connection and last error per thread, so operations may run on several
// threads at once.

#include "bx_player/print/cups.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bx_player/base/log.hpp"

namespace bx_player::print::cups {

namespace {

// Lists queues, submits pages as PDF and follows or cancels jobs through the CUPS library.
// Submitting opens the queue, checks the paper against what the queue offers, renders the PDF and
// then creates the job under the document name; queue_state later finds the job by that name, and
// job_status and cancel_job work on its number. Queue data is fetched anew per call, and the state
// kept between calls is the locked set error_jobs_, with which job_status tells a finished job
// from a lost one. Error texts come from the thread's last CUPS error, so they must be built right
// after the failing call, on the same thread.
constexpr std::string_view cups_log_target = "bx_player::print::cups";
constexpr std::string_view spooler_silent = "The print spooler of this computer does not answer.";
constexpr std::string_view paper_not_offered = "That paper is not one of this printer's.";
// Upper bound for one write of the document; submit_job sends the PDF in pieces of this size.
constexpr std::size_t cups_write_chunk = 65536;

// The scheduler's last error: its text and the IPP status, "(0x0406)".
std::string cups_system_text() {
  // Room for "0x" and four hex digits. The mask keeps it at four, since a negative status would
  // otherwise print eight: -1 becomes 0xFFFF.
  char code[16];
  std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(cupsLastError()) & 0xFFFFu);
  const char* text = cupsLastErrorString();
  // Without a text the code alone is returned, so the message is never empty.
  std::string out = text && *text ? std::string(text) + " (" + code + ")" : "(" + std::string(code) + ")";
  return out;
}

// A null value, which is what an option that is not set yields, gives an empty list. Empty pieces
// are dropped: "a,,b" gives a and b.
std::vector<std::string> cups_split_commas(const char* value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view rest(value);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto part = rest.substr(0, comma);
    if (!part.empty()) out.emplace_back(part);
    // Must leave before the next step: with no comma left, comma + 1 wraps to 0, nothing would be
    // removed and the loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// "none" is the IPP keyword for having no reason; without it an empty list simply means nothing to
// report.
std::vector<std::string> cups_reasons(const char* value) {
  auto all = cups_split_commas(value);
  std::erase(all, std::string("none"));
  return all;
}

// The length is compared first, because the subtraction would wrap for a text shorter than the
// suffix.
bool cups_ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes the severity so that a reason can be compared by its keyword: "offline-report" becomes
// "offline".
std::string cups_reason_keyword(std::string reason) {
  for (std::string_view suffix : {"-error", "-warning", "-report"})
    while (cups_ends_with(reason, suffix)) reason.resize(reason.size() - suffix.size());
  return reason;
}

// Needs the reasons with their suffix still on, so it must not be fed from cups_reason_keyword.
// Warnings and reports do not count.
bool cups_has_error_reason(const std::vector<std::string>& reasons) {
  return std::any_of(reasons.begin(), reasons.end(), [](const std::string& r) { return cups_ends_with(r, "-error"); });
}

// The whole text has to be a number: "4" gives 4, while "4x", an empty text and null give the
// fallback.
int cups_int_option(const char* value, int fallback) {
  if (!value || !*value) return fallback;
  char* end = nullptr;
  long n = std::strtol(value, &end, 10);
  return end && *end == '\0' ? static_cast<int>(n) : fallback;
}

// cupsFreeDests needs the length of the array, so the deleter carries it: 1 for a single named
// queue, the full count for a list.
struct CupsDestsDeleter {
  int count = 0;
  void operator()(cups_dest_t* d) const { cupsFreeDests(count, d); }
};
struct CupsDinfoDeleter {
  void operator()(cups_dinfo_t* d) const { cupsFreeDestInfo(d); }
};
using CupsDinfoPtr = std::unique_ptr<cups_dinfo_t, CupsDinfoDeleter>;

// One named queue; none when the scheduler does not know it.
struct CupsOpenDest {
  // Owns the queue record. The raw pointer from get() is valid only as long as this object lives,
  // so callers keep the opened result in a variable.
  std::unique_ptr<cups_dest_t, CupsDestsDeleter> dest;
  cups_dest_t* get() const { return dest.get(); }
};

core_wasm::Result<CupsOpenDest> cups_open_dest(const std::string& printer) {
  cups_dest_t* d = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
  // The error text is read at once, before another CUPS call on this thread can replace it.
  if (!d) return core_wasm::Result<CupsOpenDest>::failure("The printer did not open: " + cups_system_text());
  return CupsOpenDest{std::unique_ptr<cups_dest_t, CupsDestsDeleter>(d, CupsDestsDeleter{1})};
}

// Without queue details, or when the queue does not name the option, the list is empty; submit_job
// then treats no value as offered.
std::vector<std::string> cups_supported_strings(cups_dest_t* dest, cups_dinfo_t* info, const char* name) {
  std::vector<std::string> out;
  if (!info) return out;
  // The attribute belongs to the queue details and is not freed here, which is why the strings are
  // copied out.
  ipp_attribute_t* attr = cupsFindDestSupported(CUPS_HTTP_DEFAULT, dest, info, name);
  if (!attr) return out;
  for (int i = 0, n = ippGetCount(attr); i < n; ++i) {
    const char* s = ippGetString(attr, i, nullptr);
    if (s && *s) out.emplace_back(s);
  }
  return out;
}

// CUPS measures in hundredths of a millimetre, ten micrometres each: 21000 becomes 210000. Zero
// and negative values give 0.
std::uint32_t cups_hundredths_to_um(int v) { return v > 0 ? static_cast<std::uint32_t>(v) * 10u : 0u; }

// Builds the paper list that list_printers reports and that submit_job checks an order against, so
// both see the same ids.
std::vector<PrinterPaper> cups_dest_papers(cups_dest_t* dest, cups_dinfo_t* info) {
  std::vector<PrinterPaper> out;
  if (!info) return out;
  int count = cupsGetDestMediaCount(CUPS_HTTP_DEFAULT, dest, info, 0);
  for (int i = 0; i < count; ++i) {
    cups_size_t size{};
    if (!cupsGetDestMediaByIndex(CUPS_HTTP_DEFAULT, dest, info, i, 0, &size)) continue;
    // Entries without a real width and length cannot be printed on and are left out.
    if (size.width <= 0 || size.length <= 0) continue;
    PrinterPaper p;
    // The prefix marks the id as one of this back end; submit_job strips it again to get the media
    // name for the "media" option.
    p.id = std::string("cups:") + size.media;
    if (const char* name = cupsLocalizeDestMedia(CUPS_HTTP_DEFAULT, dest, info, 0, &size); name && *name)
      p.name = name;
    p.w_um = cups_hundredths_to_um(size.width);
    p.h_um = cups_hundredths_to_um(size.length);
    // The fields are filled by position: top, right, bottom, left.
    p.margins_um = Margins{cups_hundredths_to_um(size.top), cups_hundredths_to_um(size.right), cups_hundredths_to_um(size.bottom),
                           cups_hundredths_to_um(size.left)};
    // Borderless means that all four margins are zero. It is a property of this entry, so one
    // sheet size can appear with and without margins under different media names.
    p.borderless = p.margins_um == Margins{};
    // Of entries with the same id the first one is kept.
    if (std::none_of(out.begin(), out.end(), [&](const PrinterPaper& q) { return q.id == p.id; }))
      out.push_back(std::move(p));
  }
  return out;
}

// Names and levels are two parallel lists matched by position. A name without a level is still
// reported, with the level left unset.
std::vector<PrinterSupply> cups_dest_supplies(cups_dest_t* dest) {
  auto names = cups_split_commas(cupsGetOption("marker-names", dest->num_options, dest->options));
  auto levels = cups_split_commas(cupsGetOption("marker-levels", dest->num_options, dest->options));
  std::vector<PrinterSupply> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PrinterSupply s{names[i], std::nullopt};
    if (i < levels.size()) {
      int level = cups_int_option(levels[i].c_str(), -1);
      // Values outside 0 to 100 are no percentage and leave the level unset; unreadable ones
      // arrive here as -1 and do the same.
      if (level >= 0 && level <= 100) s.level = static_cast<std::uint8_t>(level);
    }
    out.push_back(std::move(s));
  }
  return out;
}

PrinterInfo cups_describe_dest(cups_dest_t* dest) {
  PrinterInfo p;
  p.id = dest->name;
  p.name = dest->name;
  auto opt = [&](const char* name) { return cupsGetOption(name, dest->num_options, dest->options); };
  if (const char* model = opt("printer-make-and-model"); model && *model) p.model = model;
  // A missing type counts as 0, so such a printer is reported without colour.
  int type = cups_int_option(opt("printer-type"), 0);
  p.color = (type & CUPS_PRINTER_COLOR) != 0;
  p.reasons = cups_reasons(opt("printer-state-reasons"));
  // Needs p.reasons filled first. Without a state the default 3, idle in IPP, leads to "ready"
  // unless the reasons say otherwise.
  p.state = printer_state(cups_int_option(opt("printer-state"), 3), p.reasons);
  p.supplies = cups_dest_supplies(dest);
  // May be null when the queue's details cannot be fetched. The printer is still listed then, with
  // no papers, media types or trays.
  CupsDinfoPtr info(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest));
  p.papers = cups_dest_papers(dest, info.get());
  p.media_types = cups_supported_strings(dest, info.get(), "media-type");
  p.trays = cups_supported_strings(dest, info.get(), "media-source");
  return p;
}

bool cups_offered(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The write callback of the PDF surface: cairo hands over the output piece by piece and the
// closure is the string that collects it.
cairo_status_t cups_append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The job's queue: its state and reasons, for the job's status.
struct CupsQueueView {
  int state = 3;
  std::vector<std::string> reasons;
};

CupsQueueView cups_queue_view(cups_dest_t* dest) {
  CupsQueueView v;
  // Read from the options that came with the opened queue, so this is a snapshot from the time of
  // opening and asks the scheduler nothing more.
  v.state = cups_int_option(cupsGetOption("printer-state", dest->num_options, dest->options), 3);
  v.reasons = cups_reasons(cupsGetOption("printer-state-reasons", dest->num_options, dest->options));
  return v;
}

}  // namespace

std::string printer_state(int state, const std::vector<std::string>& reasons) {
  // Connection trouble is looked for in all reasons first and so wins over the state: a stopped
  // queue with "offline-report" is "offline", not "stopped".
  for (const auto& r : reasons) {
    auto k = cups_reason_keyword(r);
    if (k == "offline" || k == "timed-out" || k == "connecting-to-device") return "offline";
  }
  // 5 is the IPP state for stopped, 4 for processing. An error reason outranks the latter, so a
  // printer that works but reports an error shows as "stopped", not "busy".
  if (state == 5 || cups_has_error_reason(reasons)) return "stopped";
  if (state == 4) return "busy";
  return "ready";
}

// The IPP values for print-quality: 3 draft, 4 normal, 5 high. An unknown word prints as normal.
int print_quality(std::string_view quality) {
  if (quality == "high") return 5;
  if (quality == "draft") return 3;
  return 4;
}

// Draws the page once into an image and paints that image on as many PDF pages as there are
// copies. The copies are therefore inside the document, and submit_job leaves the job's own copy
// count at 1.
core_wasm::Result<std::string> page_pdf(const ComposedPage& page, std::uint32_t copies) {
  using R = core_wasm::Result<std::string>;
  std::size_t px = static_cast<std::size_t>(page.width) * page.height;
  // The buffer must hold exactly one byte per pixel for grey or three for colour, since the loops
  // below read that many without further checks. 32767 is the longest side a cairo image can have.
  if (page.width == 0 || page.height == 0 || page.width > 32767 || page.height > 32767 ||
      page.pixels.size() != px * (page.grey ? 1 : 3) || page.w_um == 0 || page.h_um == 0)
    return R::failure("The page could not be sent to the printer.");
  int w = static_cast<int>(page.width), h = static_cast<int>(page.height);
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> image(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h), cairo_surface_destroy);
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return R::failure("The page could not be sent to the printer.");
  // cairo requires a flush before its pixels are written directly, and cairo_surface_mark_dirty
  // afterwards, so that it does not use stale contents.
  cairo_surface_flush(image.get());
  unsigned char* data = cairo_image_surface_get_data(image.get());
  int stride = cairo_image_surface_get_stride(image.get());
  const std::uint8_t* src = page.pixels.data();
  for (int y = 0; y < h; ++y) {
    // Rows are found through the stride, which cairo chooses and which may be larger than the
    // width times four.
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    if (page.grey) {
      // The multiplication copies the grey value into all three channels: 0x80 becomes 0x808080.
      for (int x = 0; x < w; ++x, ++src) row[x] = 0xFF000000u | (std::uint32_t{*src} * 0x010101u);
    } else {
      // The format is a 32-bit word in the machine's own byte order with red in bits 16 to 23, so
      // the value is put together with shifts, not byte by byte.
      for (int x = 0; x < w; ++x, src += 3)
        row[x] = 0xFF000000u | (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    }
  }
  cairo_surface_mark_dirty(image.get());

  // Declared before the surface so that it is destroyed after it; the callback may write to it
  // until the surface is finished.
  std::string pdf;
  // 25400 micrometres make an inch and an inch has 72 points, so 210000 becomes 595.3. The page
  // size comes from the paper, not from the pixel count.
  double pt_w = page.w_um / 25400.0 * 72.0, pt_h = page.h_um / 25400.0 * 72.0;
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_pdf_surface_create_for_stream(cups_append_to_string, &pdf, pt_w, pt_h), cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
  for (std::uint32_t i = 0; i < copies; ++i) {
    // Saved and restored for each copy, because the scale would otherwise multiply from page to
    // page.
    cairo_save(cr.get());
    // One image pixel becomes pt_w / w points wide, so the image fills the page exactly whatever
    // its resolution.
    cairo_scale(cr.get(), pt_w / w, pt_h / h);
    cairo_set_source_surface(cr.get(), image.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
    cairo_paint(cr.get());
    cairo_restore(cr.get());
    // Ends the page and starts an empty one, so each copy has to be painted again.
    cairo_show_page(cr.get());
  }
  // The drawing context is released before the surface is finished. Finishing writes the rest of
  // the PDF, so the string is complete, and the status conclusive, only after it.
  cr.reset();
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return R::failure("The page could not be sent to the printer.");
  return pdf;
}

core_wasm::Result<std::vector<PrinterInfo>> CupsPrintSystem::list_printers() {
  using R = core_wasm::Result<std::vector<PrinterInfo>>;
  cups_dest_t* dests = nullptr;
  int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  // Taken at once, since later CUPS calls on this thread overwrite it.
  ipp_status_t status = cupsLastError();
  std::unique_ptr<cups_dest_t, CupsDestsDeleter> owned(dests, CupsDestsDeleter{count});
  // An empty list is an error only when the scheduler failed. "Not found" means that no queue is
  // set up and gives an empty result. IPP_STATUS_OK_EVENTS_COMPLETE is the highest success code,
  // so anything above it is a failure, here and in the other calls.
  if (count == 0 && status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND) {
    log::debug(cups_log_target, "printers: " + cups_system_text());
    return R::failure(std::string(spooler_silent));
  }
  std::vector<PrinterInfo> out;
  for (int i = 0; i < count; ++i) {
    cups_dest_t* d = &dests[i];
    if (d->instance) continue;  // the user's saved option sets of one queue
    int type = cups_int_option(cupsGetOption("printer-type", d->num_options, d->options), 0);
    if (type & CUPS_PRINTER_FAX) continue;
    // Asks for the details of this queue, so the time taken grows with the number of queues.
    out.push_back(cups_describe_dest(d));
  }
  return out;
}

// The kind of outcome matters to the caller: Refused ends the job as failed, while Unconfirmed
// means it may have been taken and sends the caller to look for it in the queue.
SubmitOutcome CupsPrintSystem::submit_job(const SubmitRequest& request) {
  constexpr std::string_view prefix = "cups:";
  // The bare prefix without a media name is refused as well.
  if (!request.paper.id.starts_with(prefix) || request.paper.id.size() == prefix.size())
    return Refused{std::string(paper_not_offered)};
  std::string media = request.paper.id.substr(prefix.size());

  auto opened = cups_open_dest(request.printer);
  if (!opened) return Refused{opened.error()};
  cups_dest_t* dest = opened.value().get();
  CupsDinfoPtr info(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest));
  if (!info) return Refused{"The printer did not open: " + cups_system_text()};
  // The list is read afresh, so a paper that the queue has stopped offering is refused before
  // anything is queued.
  auto papers = cups_dest_papers(dest, info.get());
  if (std::none_of(papers.begin(), papers.end(), [&](const PrinterPaper& p) { return p.id == request.paper.id; }))
    return Refused{std::string(paper_not_offered)};

  // The document is made before the job exists, so that a failure leaves nothing queued.
  std::string pdf;
  if (request.copies > 0) {
    auto made = page_pdf(request.page, request.copies);
    if (!made) return Refused{made.error()};
    pdf = std::move(made.value());
  }

  cups_option_t* options = nullptr;
  int n = 0;
  // cupsAddOption may move the array and returns the new count, so both the count and the pointer
  // are passed on from call to call.
  n = cupsAddOption("media", media.c_str(), n, &options);
  // 3 is portrait in IPP: the page already has the paper's orientation and must not be turned
  // again.
  n = cupsAddOption("orientation-requested", "3", n, &options);
  // The copies are already pages of the PDF; a higher number here would multiply them.
  n = cupsAddOption("copies", "1", n, &options);
  n = cupsAddOption("print-color-mode", request.options.color == "monochrome" ? "monochrome" : "color", n, &options);
  // With two-sided printing the copies, being consecutive pages, would land on the back of one
  // another.
  n = cupsAddOption("sides", "one-sided", n, &options);
  // The page is already at the paper's true size, and any fitting by the printer would undo the
  // calibration.
  n = cupsAddOption("print-scaling", "none", n, &options);
  if (request.options.quality)
    n = cupsAddIntegerOption("print-quality", print_quality(*request.options.quality), n, &options);
  // A type the printer does not offer is left out rather than refused, so the job prints with the
  // queue's own setting. The tray is handled the same way.
  if (request.options.media_type && cups_offered(cups_supported_strings(dest, info.get(), "media-type"), *request.options.media_type))
    n = cupsAddOption("media-type", request.options.media_type->c_str(), n, &options);
  if (request.options.tray && cups_offered(cups_supported_strings(dest, info.get(), "media-source"), *request.options.tray))
    n = cupsAddOption("media-source", request.options.tray->c_str(), n, &options);

  int job_id = 0;
  // The document name becomes the job's title, which is what queue_state searches for after a
  // restart or an unconfirmed submit.
  ipp_status_t created =
      cupsCreateDestJob(CUPS_HTTP_DEFAULT, dest, info.get(), &job_id, request.document.c_str(), n, options);
  cupsFreeOptions(n, options);
  // A success status without a positive job number is refused too, as there would be nothing to
  // follow or cancel.
  if (created > IPP_STATUS_OK_EVENTS_COMPLETE || job_id <= 0) return Refused{"The printer did not take the job."};

  // From here on a job exists in the queue, so a failure has to cancel it or an empty job would
  // stay behind. Whether the cancel worked does not change the answer.
  auto abort_job = [&](std::string text) -> SubmitOutcome {
    cupsCancelDestJob(CUPS_HTTP_DEFAULT, dest, job_id);
    return Refused{std::move(text)};
  };
  if (request.copies == 0) {
    // Nothing to print: the job is closed without a document.
    if (cupsCloseDestJob(CUPS_HTTP_DEFAULT, dest, info.get(), job_id) > IPP_STATUS_OK_EVENTS_COMPLETE)
      return Unconfirmed{"The printer did not confirm the job."};
    return Submitted{std::to_string(job_id)};
  }
  // The closing 1 marks this as the job's last document, so the job needs no separate close. CUPS
  // answers "continue" when it is ready for the data.
  if (cupsStartDestDocument(CUPS_HTTP_DEFAULT, dest, info.get(), job_id, request.document.c_str(), CUPS_FORMAT_PDF, 0,
                            nullptr, 1) != HTTP_STATUS_CONTINUE)
    return abort_job("The printer did not start the page.");
  // A PDF of 150000 bytes goes out as 65536, 65536 and 18928.
  for (std::size_t at = 0; at < pdf.size(); at += cups_write_chunk) {
    std::size_t len = std::min(cups_write_chunk, pdf.size() - at);
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, pdf.data() + at, len) != HTTP_STATUS_CONTINUE) {
      // The open request is ended first, because the cancel that follows uses the same connection.
      cupsFinishDestDocument(CUPS_HTTP_DEFAULT, dest, info.get());
      return abort_job("The page could not be sent to the printer.");
    }
  }
  // The whole document has been sent by now, so the job may well print. It is neither cancelled
  // nor called refused, since a refusal would report a page as failed that may still come out.
  if (cupsFinishDestDocument(CUPS_HTTP_DEFAULT, dest, info.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
    return Unconfirmed{"The printer did not confirm the job."};
  return Submitted{std::to_string(job_id)};
}

core_wasm::Result<std::optional<std::string>> CupsPrintSystem::queue_state(const std::string& printer,
                                                                           const std::string& document) {
  using R = core_wasm::Result<std::optional<std::string>>;
  // The opened queue is not used further; opening it makes an unknown printer an error instead of
  // an empty queue.
  auto opened = cups_open_dest(printer);
  if (!opened) return R::failure(opened.error());
  cups_job_t* jobs = nullptr;
  // The 0 asks for the jobs of all users, and finished jobs are included, so a page already
  // printed is found as well.
  int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, printer.c_str(), 0, CUPS_WHICHJOBS_ALL);
  // A negative count is a failure. Zero is a valid answer and returns no job number.
  if (count < 0) return R::failure("The print queue did not answer: " + cups_system_text());
  std::optional<std::string> found;
  int newest = 0;
  for (int i = 0; i < count; ++i) {
    // A job may have no title. If several carry the document's name, the highest number wins: of
    // 12 and 15, "15" is returned.
    if (jobs[i].title && document == jobs[i].title && jobs[i].id > newest) {
      newest = jobs[i].id;
      found = std::to_string(jobs[i].id);
    }
  }
  cupsFreeJobs(count, jobs);
  return found;
}

core_wasm::Result<JobStatus> CupsPrintSystem::job_status(const std::string& printer, const std::string& job_number) {
  using R = core_wasm::Result<JobStatus>;
  auto number = read_job_number(job_number);
  // Job numbers are positive signed 32-bit integers in IPP, so 0 and anything above 0x7FFFFFFF
  // cannot name a job.
  if (!number || *number == 0 || *number > 0x7FFFFFFFu) return R::failure(std::string(not_a_job_number));
  auto opened = cups_open_dest(printer);
  if (!opened) return R::failure(opened.error());
  // The queue's state is read before the job's, in a separate request, so the two may be a moment
  // apart.
  CupsQueueView queue = cups_queue_view(opened.value().get());

  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%u", *number);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  static const char* const wanted[] = {"job-state", "job-state-reasons"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
  // cupsDoRequest frees the request itself; only the answer has to be released here.
  std::unique_ptr<ipp_t, decltype(&ippDelete)> answer(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"), ippDelete);
  ipp_status_t status = cupsLastError();

  JobStatus out;
  if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    std::lock_guard guard(lock_);
    // The scheduler no longer knows the job. If it was last noted as being in trouble it counts as
    // lost, otherwise as done. The erase also forgets the number, so Lost is answered once per
    // note.
    out.state = error_jobs_.erase(*number) ? JobState::Lost : JobState::Done;
    return out;
  }
  if (!answer || status > IPP_STATUS_OK_EVENTS_COMPLETE) return R::failure("The print queue did not answer: " + cups_system_text());
  ipp_attribute_t* state_attr = ippFindAttribute(answer.get(), "job-state", IPP_TAG_ENUM);
  if (!state_attr) return R::failure("The print queue did not answer.");
  int state = ippGetInteger(state_attr, 0);
  // These are the reasons of the queue, not of the job.
  out.reasons = queue.reasons;
  bool queue_error = cups_has_error_reason(queue.reasons) || queue.state == 5;
  switch (state) {
    case IPP_JSTATE_PENDING: out.state = JobState::Queued; break;
    case IPP_JSTATE_HELD:
    case IPP_JSTATE_STOPPED: out.state = JobState::Held; break;
    // An active job on a printer with an error reason, such as an empty tray, is waiting for
    // someone and counts as held. A stopped queue without such a reason does not change it.
    case IPP_JSTATE_PROCESSING: out.state = cups_has_error_reason(queue.reasons) ? JobState::Held : JobState::Printing; break;
    case IPP_JSTATE_CANCELED: out.state = JobState::Cancelled; break;
    case IPP_JSTATE_ABORTED: out.state = JobState::Failed; break;
    case IPP_JSTATE_COMPLETED: out.state = JobState::Done; break;
    default: return R::failure("The print queue did not answer.");
  }
  {
    // Several threads may ask at once; the lock covers only the set and is not held during the
    // requests.
    std::lock_guard guard(lock_);
    // Notes a job that is held, or waits behind a queue in error, and drops the note once it
    // prints. Job 12 held and then gone is lost; held, then seen printing, then gone is done.
    // Other states leave the note untouched.
    if (out.state == JobState::Held || (queue_error && out.state == JobState::Queued)) error_jobs_.insert(*number);
    else if (out.state == JobState::Printing) error_jobs_.erase(*number);
  }
  return out;
}

// Success means that the scheduler accepted the cancel; the job's final state still comes from
// job_status.
core_wasm::Result<void> CupsPrintSystem::cancel_job(const std::string& printer, const std::string& job_number) {
  auto number = read_job_number(job_number);
  if (!number || *number == 0 || *number > 0x7FFFFFFFu) return core_wasm::Result<void>::failure(std::string(not_a_job_number));
  auto opened = cups_open_dest(printer);
  if (!opened) return core_wasm::Result<void>::failure(opened.error());
  // The range check above lets the number fit into an int unchanged.
  if (cupsCancelDestJob(CUPS_HTTP_DEFAULT, opened.value().get(), static_cast<int>(*number)) > IPP_STATUS_OK_EVENTS_COMPLETE)
    return core_wasm::Result<void>::failure("The job was not cancelled: " + cups_system_text());
  return {};
}

}  // namespace bx_player::print::cups
