// The CUPS back end: its pure parts, then against a private scheduler with a
// test queue (skipped with the reason when cupsd cannot start here).

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "bx_player/print/cups.hpp"
#include "support/eventually.hpp"
#include "support/private_cupsd.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::print::cups {
namespace {

namespace fs = std::filesystem;
using bx_player::testing::eventually;
using bx_test::PrivateCupsd;

// Exercises the CUPS back end in two layers: state mapping, quality words and PDF building as
// direct calls, then listing, submitting, status, cancelling and title lookup through the
// CupsQueue fixture. A submitted page goes through the scheduler and comes out as a
// job-<number>.pdf in the queue's folder, which pdfinfo and pdfimages then inspect. The scheduler
// is shared between tests while each test adds a queue named after itself, so a test that disables
// its queue enables it again before it ends.
ComposedPage solid_page(std::uint32_t w, std::uint32_t h, bool grey, std::uint32_t w_um, std::uint32_t h_um) {
  ComposedPage p;
  p.width = w;
  p.height = h;
  p.grey = grey;
  p.w_um = w_um;
  p.h_um = h_um;
  // Grey takes one byte a pixel and colour three; the cast makes the product a size_t before it
  // can wrap in 32 bits.
  p.pixels.assign(static_cast<std::size_t>(w) * h * (grey ? 1 : 3), 0);
  // The bytes form a ramp that wraps at 256 (byte 37 is 259, stored as 3), so the picture is not
  // one flat colour.
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

// Yields empty text when pdfinfo gives no output, so the searches in the callers fail and do not
// pass by accident.
std::string pdf_info(const fs::path& file) {
  return PrivateCupsd::output_of({"pdfinfo", file.string()}).value_or("");
}

// The object numbers of the pictures drawn, one row a page ("page num type ... object ID").
std::vector<std::string> picture_objects(const fs::path& file) {
  std::vector<std::string> objects;
  auto out = PrivateCupsd::output_of({"pdfimages", "-list", file.string()});
  // No output gives an empty list, which the callers catch by asserting the row count before they
  // index.
  if (!out) return objects;
  std::istringstream lines(*out);
  std::string line;
  int row = 0;
  while (std::getline(lines, line)) {
    if (++row <= 2) continue;  // the header and its rule
    std::istringstream cols(line);
    std::vector<std::string> c;
    for (std::string w; cols >> w;) c.push_back(w);
    // The columns run page, num, type, width, height, color, comp, bpc, enc, interp, object, ID,
    // so index 10 is the object number. Shorter rows are passed over.
    if (c.size() >= 12) objects.push_back(c[10]);
  }
  return objects;
}

TEST(CupsPrinterState, Table) {
  using V = std::vector<std::string>;
  // In IPP 3 is idle, 4 processing and 5 stopped, but the reasons can override the number: an idle
  // printer with media-empty-error is "stopped", while toner-low-warning leaves a working one
  // "busy". Offline reasons win even over "paused".
  const std::tuple<int, V, const char*> cases[] = {
      {3, {}, "ready"},
      {4, {}, "busy"},
      {5, {"paused"}, "stopped"},
      {3, {"media-empty-error"}, "stopped"},
      {4, {"toner-low-warning"}, "busy"},
      {5, {"paused", "offline-report"}, "offline"},
      {3, {"timed-out-error"}, "offline"},
      {4, {"connecting-to-device"}, "offline"},
  };
  for (const auto& [state, reasons, want] : cases) EXPECT_EQ(printer_state(state, reasons), want) << state;
}

// The match is case-sensitive, and a word that is not known falls back to 4, the value of
// "normal".
TEST(CupsPrintQuality, ExactWordsOnly) {
  EXPECT_EQ(print_quality("high"), 5);
  EXPECT_EQ(print_quality("draft"), 3);
  EXPECT_EQ(print_quality("normal"), 4);
  EXPECT_EQ(print_quality("High"), 4);
}

TEST(CupsPagePdf, OnePagePerCopyAtThePapersSizePictureOnce) {
  bx_test::TempDir dir;
  // 101600 by 152400 micrometres is 4 by 6 inches; at 72 points an inch that is the 288 x 432
  // looked for below.
  auto pdf = page_pdf(solid_page(60, 90, true, 101600, 152400), 3);
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  bx_test::write_file(dir / "page.pdf", *pdf);
  auto info = pdf_info(dir / "page.pdf");
  EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
  EXPECT_NE(info.find("288 x 432 pts"), std::string::npos) << info;
  auto objects = picture_objects(dir / "page.pdf");
  ASSERT_EQ(objects.size(), 3u);
  // Equal object numbers mean that the three pages draw one stored picture, so more copies do not
  // multiply the pixel data.
  EXPECT_EQ(objects[0], objects[1]);
  EXPECT_EQ(objects[1], objects[2]);
}

TEST(CupsPagePdf, RefusesAPageWhosePixelsDoNotFit) {
  auto page = solid_page(10, 10, false, 210000, 297000);
  // A 10 x 10 colour page needs 300 bytes; with 299 the builder must refuse before it reads past
  // the end.
  page.pixels.pop_back();
  auto pdf = page_pdf(page, 1);
  ASSERT_FALSE(pdf.ok());
  EXPECT_EQ(pdf.error(), "The page could not be sent to the printer.");
}

TEST(CupsNoScheduler, ListingSaysTheSpoolerDoesNotAnswer) {
  std::string why;
  // A port that was free a moment ago: nothing listens there.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still zero here, so the kernel picks a free one; getsockname then reads back
  // which.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ::close(s);
  // Starts as a success, so the failure asserted below can only come from the call made in the
  // thread.
  core_wasm::Result<std::vector<PrinterInfo>> listed = std::vector<PrinterInfo>{};
  // CUPS keeps its server per thread.
  std::thread([&] {
    cupsSetServer(server.c_str());
    CupsPrintSystem system;
    // Written in the thread and read after join, so no lock is needed.
    listed = system.list_printers();
  }).join();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "The print spooler of this computer does not answer.");
}

// Gives each test its own queue on the private scheduler, plus helpers that go through the same
// CupsPrintSystem calls as the tests.
class CupsQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cupsd_ = PrivateCupsd::shared(why);
    // Skipping in SetUp also keeps the test body from running, so the bodies may use cupsd_
    // without a null check.
    if (!cupsd_) GTEST_SKIP() << "no private print scheduler: " << why;
    // The test's own name keeps queues apart on the shared scheduler, so jobs and files of one
    // test are not seen by another.
    name_ = std::string("bx_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto folder = cupsd_->add_queue(name_);
    ASSERT_TRUE(folder) << "lpadmin did not add the test queue";
    folder_ = *folder;
  }

  // Lists afresh on each call, so it shows the queue's state at that moment. A failed listing or a
  // missing queue is recorded as a non-fatal failure and an empty PrinterInfo comes back, since a
  // gtest ASSERT cannot be used in a function that returns a value.
  PrinterInfo printer() {
    auto listed = system_.list_printers();
    EXPECT_TRUE(listed.ok()) << listed.error();
    if (listed.ok())
      for (auto& p : *listed)
        if (p.id == name_) return p;
    ADD_FAILURE() << "queue not listed";
    return {};
  }

  SubmitOutcome submit(const std::string& document, const std::string& paper_id, std::uint32_t copies,
                       const JobOptions& options = {}) {
    // The size is A4 whatever the id says, so the refusal tests differ from a good order in the id
    // alone.
    OrderPaper paper{paper_id, 210000, 297000, {}};
    return system_.submit_job(SubmitRequest{name_, document, page_, paper, options, copies});
  }

  // Folds an error into nullopt, which lets the polling lambdas treat it as "not yet" and try
  // again.
  std::optional<JobStatus> status_of(const std::string& number) {
    auto s = system_.job_status(name_, number);
    if (!s.ok()) return std::nullopt;
    return *s;
  }

  PrivateCupsd* cupsd_ = nullptr;
  std::string name_;
  // Finished jobs land here, and a media-empty file put here makes the queue run out of paper.
  fs::path folder_;
  CupsPrintSystem system_;
  ComposedPage page_ = solid_page(62, 88, false, 210000, 297000);
};

// The back end's paper id is "cups:" before the media name; the job itself carries the name
// without that prefix.
constexpr const char* a4 = "cups:iso_a4_210x297mm";

TEST_F(CupsQueue, ListsTheQueueWithItsPapersMarginsTypesAndTrays) {
  auto p = printer();
  EXPECT_EQ(p.name, name_);
  EXPECT_EQ(p.model, "Test Photo Printer");
  EXPECT_TRUE(p.color);
  EXPECT_EQ(p.state, "ready");
  EXPECT_TRUE(p.reasons.empty());
  // Exactly two papers are expected, so in the loop below whatever is not A4 must be the photo
  // paper. The pointers point into p.papers and hold only while p lives unchanged.
  ASSERT_EQ(p.papers.size(), 2u);
  const PrinterPaper* a4_paper = nullptr;
  const PrinterPaper* photo = nullptr;
  for (const auto& paper : p.papers) {
    if (paper.id == a4) a4_paper = &paper;
    else photo = &paper;
  }
  ASSERT_NE(a4_paper, nullptr);
  EXPECT_EQ(a4_paper->w_um, 210000u);
  EXPECT_EQ(a4_paper->h_um, 297000u);
  // IPP gives margins in hundredths of a millimetre, so 423 becomes 4230 micrometres.
  EXPECT_EQ(a4_paper->margins_um, (Margins{4230, 4230, 4230, 4230}));
  EXPECT_FALSE(a4_paper->borderless);
  ASSERT_NE(photo, nullptr);
  // Only the start is compared, as the id may go on after the size name.
  EXPECT_TRUE(photo->id.starts_with("cups:na_index-4x6_4x6in")) << photo->id;
  EXPECT_EQ(photo->w_um, 101600u);
  EXPECT_EQ(photo->h_um, 152400u);
  EXPECT_TRUE(photo->borderless);
  EXPECT_EQ(p.media_types, (std::vector<std::string>{"stationery", "photographic-glossy"}));
  EXPECT_EQ(p.trays, (std::vector<std::string>{"tray-1", "manual"}));
  EXPECT_TRUE(p.supplies.empty());
}

TEST_F(CupsQueue, ThreeCopiesAreThreePagesAtThePapersSizeFoundByTitleAndDone) {
  // "nope" is not among the queue's trays (tray-1 and manual), yet the order is still taken.
  auto outcome = submit("brastelline-job-3", a4, 3, JobOptions{false, "color", "high", "photographic-glossy", "nope"});
  ASSERT_TRUE(std::holds_alternative<Submitted>(outcome));
  auto number = std::get<Submitted>(outcome).job_number;
  fs::path saved = folder_ / ("job-" + number + ".pdf");
  // Submitting returns before the scheduler has run the job, so the file has to be waited for.
  ASSERT_TRUE(eventually([&] { return fs::exists(saved); }, std::chrono::seconds(20)));
  auto info = pdf_info(saved);
  EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
  // 210 mm / 25.4 x 72 is 595.276 points, and 297 mm gives 841.89.
  EXPECT_NE(info.find("595.276 x 841.89 pts"), std::string::npos) << info;
  auto objects = picture_objects(saved);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0], objects[2]);

  auto found = system_.queue_state(name_, "brastelline-job-3");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, number);
  // One character short of the real title: the lookup compares whole titles, and finding nothing
  // is a success holding nullopt, not an error.
  auto none = system_.queue_state(name_, "brastelline-job-");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(eventually([&] { auto s = status_of(number); return s && s->state == JobState::Done; },
                         std::chrono::seconds(20)));
}

TEST_F(CupsQueue, APaperTheQueueDoesNotListIsRefused) {
  // In turn: a real size this queue lacks, another prefix, the prefix alone, and the right name
  // without its prefix.
  for (const char* id : {"cups:na_letter_8.5x11in", "win:9", "cups:", "iso_a4_210x297mm"}) {
    auto outcome = submit("brastelline-refused", id, 1);
    ASSERT_TRUE(std::holds_alternative<Refused>(outcome)) << id;
    EXPECT_EQ(std::get<Refused>(outcome).text, "That paper is not one of this printer's.") << id;
  }
  auto missing = system_.submit_job(SubmitRequest{"no_such_queue", "d", page_, OrderPaper{a4, 0, 0, {}}, {}, 1});
  ASSERT_TRUE(std::holds_alternative<Refused>(missing));
  EXPECT_TRUE(std::get<Refused>(missing).text.starts_with("The printer did not open: ")) << std::get<Refused>(missing).text;
  // The refusals come before a job is made, so no job with that title may be left in the queue.
  auto found = system_.queue_state(name_, "brastelline-refused");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::nullopt);
}

TEST_F(CupsQueue, APausedQueueHoldsTheJobUntilItIsCancelled) {
  // cupsdisable stops printing but the queue still accepts jobs, so the job is submitted and then
  // waits.
  ASSERT_TRUE(cupsd_->run({"cupsdisable", "-h", cupsd_->server(), name_}));
  auto p = printer();
  EXPECT_EQ(p.state, "stopped");
  EXPECT_EQ(p.reasons, std::vector<std::string>{"paused"});
  auto outcome = submit("brastelline-paused", a4, 1);
  ASSERT_TRUE(std::holds_alternative<Submitted>(outcome));
  auto number = std::get<Submitted>(outcome).job_number;
  auto s = status_of(number);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, JobState::Queued);
  EXPECT_EQ(station::printer_state_text(s->reasons), "The printer is paused");
  ASSERT_TRUE(system_.cancel_job(name_, number).ok());
  // Cancelling is seen on the very next status read, without polling, as the job had not begun to
  // print.
  s = status_of(number);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, JobState::Cancelled);
  EXPECT_FALSE(fs::exists(folder_ / ("job-" + number + ".pdf")));
  ASSERT_TRUE(cupsd_->run({"cupsenable", "-h", cupsd_->server(), name_}));
}

// The job's attributes as the scheduler keeps them: "name=value" per attribute asked for.
std::map<std::string, std::string> job_attributes(const std::string& number) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  std::string uri = "ipp://localhost/jobs/" + number;
  // The job is named by its URI; the connection used is CUPS's default one, so the host in the URI
  // does not choose the server.
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  // cupsDoRequest frees the request, so only the answer is deleted here. On failure the answer is
  // null and the map stays empty.
  ipp_t* answer = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  std::map<std::string, std::string> out;
  for (ipp_attribute_t* a = answer ? ippFirstAttribute(answer) : nullptr; a; a = ippNextAttribute(answer)) {
    // Separators between attribute groups have no name, and a null name could not become a map
    // key.
    if (!ippGetName(a)) continue;
    char value[1024];
    // Enum values are written as their keywords, so a print-quality of 3 reads "draft". A longer
    // value is cut to the buffer.
    ippAttributeString(a, value, sizeof value);
    out[ippGetName(a)] = value;
  }
  ippDelete(answer);
  return out;
}

TEST_F(CupsQueue, TheJobCarriesThePaperAndTheOrdersOptions) {
  // With the queue disabled the job stays waiting, so its attributes can be read before it prints.
  ASSERT_TRUE(cupsd_->run({"cupsdisable", "-h", cupsd_->server(), name_}));
  auto outcome = submit("brastelline-options", a4, 2, JobOptions{false, "monochrome", "draft", "photographic-glossy", "drawer-9"});
  ASSERT_TRUE(std::holds_alternative<Submitted>(outcome));
  auto number = std::get<Submitted>(outcome).job_number;
  auto attrs = job_attributes(number);
  EXPECT_EQ(attrs["job-name"], "brastelline-options");
  EXPECT_EQ(attrs["media"], "iso_a4_210x297mm");
  // The two copies are already two pages of the PDF; passing 2 here as well would print four
  // sheets.
  EXPECT_EQ(attrs["copies"], "1");
  EXPECT_EQ(attrs["print-color-mode"], "monochrome");
  EXPECT_EQ(attrs["print-quality"], "draft");  // 3
  EXPECT_EQ(attrs["sides"], "one-sided");
  EXPECT_EQ(attrs["orientation-requested"], "portrait");  // 3
  EXPECT_EQ(attrs["print-scaling"], "none");
  EXPECT_EQ(attrs["media-type"], "photographic-glossy");
  // Uses count, because operator[] would add the missing key and return an empty text.
  EXPECT_EQ(attrs.count("media-source"), 0u);  // not a tray of this printer
  ASSERT_TRUE(system_.cancel_job(name_, number).ok());
  ASSERT_TRUE(cupsd_->run({"cupsenable", "-h", cupsd_->server(), name_}));
}

TEST_F(CupsQueue, OutOfPaperHoldsThePrintingJobThenItIsDone) {
  // The file must be there before the job is submitted, or the job could print before the paper
  // runs out.
  bx_test::write_file(folder_ / "media-empty", "");
  auto outcome = submit("brastelline-paper", a4, 1, JobOptions{false, "monochrome", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<Submitted>(outcome));
  auto number = std::get<Submitted>(outcome).job_number;
  std::optional<JobStatus> held;
  // Keeps the status that met the condition, so the reasons checked next belong to the held state
  // and not to a later read.
  ASSERT_TRUE(eventually([&] { held = status_of(number); return held && held->state == JobState::Held; },
                         std::chrono::seconds(20)));
  EXPECT_EQ(station::printer_state_text(held->reasons), "Out of paper");
  EXPECT_EQ(printer().state, "stopped");
  // Taking the file away is the refill: the same job goes on to Done without being submitted
  // again.
  fs::remove(folder_ / "media-empty");
  EXPECT_TRUE(eventually([&] { auto s = status_of(number); return s && s->state == JobState::Done; },
                         std::chrono::seconds(20)));
  EXPECT_TRUE(fs::exists(folder_ / ("job-" + number + ".pdf")));
}

TEST_F(CupsQueue, JobNumbersAreReadBeforeTheQueueIsAsked) {
  // Trailing letters, no digits, a negative number and a sign alone are all refused.
  for (const char* bad : {"12a", "", "-3", "+"}) {
    auto s = system_.job_status(name_, bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Not a job number.");
    // The queue does not exist either, so getting this error shows that the number is checked
    // first.
    auto c = system_.cancel_job("no_such_queue", bad);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "Not a job number.");
  }
  // A job the scheduler never had has left the queue without an error.
  auto gone = status_of("99999");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->state, JobState::Done);
  // "+12" does read as a number, so this call gets as far as opening the queue and fails there.
  auto missing = system_.job_status("no_such_queue", "+12");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("The printer did not open: ")) << missing.error();
}

}  // namespace
}  // namespace bx_player::print::cups
