// The print station against the fake cloud and a scripted back end: reports,
// claims, the printer list, the steps of a job and the claim task.

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "bx_player/print/station.hpp"
#include "scripted_print_system.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::print::station {
namespace {

using namespace std::chrono_literals;
using bx_player::testing::eventually;
using bx_player::testing::FakeCloud;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;
using core_wasm::Json;
using journal::Entry;
using journal::Journal;
using print::testing::ScriptedPrintSystem;
using print::testing::test_printer;

constexpr auto claim_path = "/api/player/print/claim";
constexpr auto report_path = "/api/player/print/report";

// Only the polling is fast. The other limits are long, so a test meets one only when it shortens
// it: at 20 ms a poll, the 5 s report interval spans 250 polls.
StationTiming quick_timing() {
  StationTiming t;
  t.poll_interval = 20ms;
  t.report_interval = 5s;
  t.printer_list_max_age = 25s;
  t.follow_limit = 60s;
  t.silence_limit = 60s;
  return t;
}

// The printer id and the paper are those of test_printer("p1"), so this order can be prepared and
// submitted without changes.
Json order_json(const std::string& id, std::uint32_t copies = 1) {
  return Json{{"id", id},
              {"kind", "test_sheet"},
              {"printer_id", "p1"},
              {"copies", copies},
              {"paper", {{"id", "cups:custom_50x50mm"}, {"w_um", 50000}, {"h_um", 50000}}}};
}

struct Report {
  std::string job;
  std::string state;
  std::optional<std::string> note;
  bool operator==(const Report&) const = default;
};

// Lets a failed comparison show the reports as text, with a missing note told apart from an empty
// one.
std::ostream& operator<<(std::ostream& o, const Report& r) {
  return o << "{" << r.job << " " << r.state << " " << r.note.value_or("<none>") << "}";
}

struct PrintStation : ::testing::Test {
  FakeCloud cloud;
  bx_test::TempDir dir;
  std::shared_ptr<ScriptedPrintSystem> system = std::make_shared<ScriptedPrintSystem>();
  // Shared with the station: its printer-list thread may report after the test ends.
  std::shared_ptr<std::atomic<int>> change_count = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& changes = *change_count;
  StationTiming timing = quick_timing();
  Duration call_limit = 5s;
  std::shared_ptr<Station> station;

  // The claim route hands out these answers in order, then {"job": null}.
  std::mutex claims_lock;
  std::deque<Json> claim_answers;

  // The routes are in place before a station exists, and the claim route uses this fixture's
  // members from the cloud's side. The destructor therefore has to end the claim task first.
  PrintStation() {
    system->listing = std::vector<PrinterInfo>{test_printer("p1")};
    cloud.route("POST", claim_path, [this](const Recorded&) {
      std::lock_guard l(claims_lock);
      if (claim_answers.empty()) return Reply::json(Json{{"job", nullptr}});
      Json a = claim_answers.front();
      claim_answers.pop_front();
      return Reply::json(a);
    });
    cloud.route("POST", report_path, [](const Recorded&) { return Reply::json(Json::object()); });
  }
  ~PrintStation() override {
    if (station) {
      station->stop();
      eventually([&] { return !station->claim_task_running(); }, 120s);
    }
    // Frees a submit that a failed test left held, so its thread does not wait for ever.
    system->release_submit();
  }

  void queue_claims(std::vector<Json> answers) {
    std::lock_guard l(claims_lock);
    for (auto& a : answers) claim_answers.push_back(std::move(a));
  }

  // Timing and call limit are handed over here, so a test that changes them must do so before this
  // call. The callback holds the counter by shared pointer and not through `this`, because it may
  // run after the fixture is gone.
  Station& make() {
    api::ApiClient client{api::http_client("t"), cloud.base_url(), "dev-1", "k", std::nullopt};
    station = Station::create(system, client, dir.path(), timing, [count = change_count] { ++*count; }, call_limit);
    return *station;
  }

  // Reports come in the order the cloud received them, whatever job they belong to. A body without
  // "note" gives nullopt, which the tests compare as such.
  std::vector<Report> reports() {
    std::vector<Report> out;
    for (const auto& r : cloud.requests(report_path)) {
      Json b = r.json();
      std::optional<std::string> note;
      if (b.contains("note")) note = b["note"].get<std::string>();
      out.push_back({b["job_id"].get<std::string>(), b["state"].get<std::string>(), note});
    }
    return out;
  }
  std::vector<std::string> states(const std::string& job) {
    std::vector<std::string> out;
    for (const auto& r : reports())
      if (r.job == job) out.push_back(r.state);
    return out;
  }
  std::optional<Entry> entry(const std::string& job) { return Journal::find(dir.path() / "print-journal.json", job); }
  // False also while the journal has no entry for the job, so it can be polled before the station
  // has written one.
  bool settled(const std::string& job) {
    auto e = entry(job);
    return e && e->settled();
  }
  void heartbeat(std::uint64_t waiting) { station->apply_heartbeat(waiting); }
  // Generous: each job writes the journal through to the disk, which a busy
  // machine can hold up for many seconds.
  bool idle() {
    return eventually([&] { return !station->claim_task_running(); }, 120s);
  }
};

// ---- the report and claim exchanges

TEST_F(PrintStation, ReportAnswersTable) {
  make();
  struct Case {
    Reply reply;
    ReportResult want;
  };
  // Only a JSON true asks for a cancel; the text "true" and the number 1 do not, and an answer
  // that is not an object still counts as accepted. A 409 is judged by its error code:
  // "not_claimed" means the claim is lost, another code is a plain refusal. 429 and 503 leave the
  // report undelivered, so it can be sent again later.
  const Case cases[] = {
      {Reply::json(Json{{"cancel", true}}), ReportResult::CancelAsked},
      {Reply::json(Json{{"cancel", "true"}}), ReportResult::Accepted},
      {Reply::json(Json{{"cancel", 1}}), ReportResult::Accepted},
      {Reply::json(Json::array()), ReportResult::Accepted},
      {Reply::error(409, "not_claimed"), ReportResult::NotClaimed},
      {Reply::error(409, "other"), ReportResult::Rejected},
      {Reply::error(403, "forbidden"), ReportResult::Rejected},
      {Reply::error(429, "slow_down"), ReportResult::Undelivered},
      {Reply::error(503, "down"), ReportResult::Undelivered},
  };
  for (const auto& c : cases) {
    cloud.clear_log();
    cloud.script("POST", report_path, c.reply);
    EXPECT_EQ(station->report_job("j1", "printing", std::nullopt), c.want) << c.reply.body;
    // None of these answers is retried inside report_job. Only "busy" is, as the next test shows.
    EXPECT_EQ(cloud.count(report_path), 1u) << c.reply.body;
  }
}

TEST_F(PrintStation, BusyFiveTimesIsUndeliveredAfterFiveRequests) {
  make();
  // Six answers are scripted although five are used, so a sixth request would be told "busy" as
  // well and show up in the count.
  for (int i = 0; i < 6; ++i) cloud.script("POST", report_path, Reply::error(409, "busy"));
  const auto started = Clock::now();
  EXPECT_EQ(station->report_job("j1", "done", std::nullopt), ReportResult::Undelivered);
  EXPECT_EQ(cloud.count(report_path), 5u);
  // With a poll interval of 20 ms this is at least 100 ms.
  EXPECT_GE(Clock::now() - started, 5 * timing.poll_interval);  // a wait after each, the fifth included
}

// A stop of the station ends the wait after a "busy" answer at once: the
// report gives up instead of asking again.
TEST_F(PrintStation, AStopEndsTheBusyRetries) {
  // With a pause of an hour, only the stop can end the wait within the test.
  timing.poll_interval = std::chrono::hours(1);
  make();
  for (int i = 0; i < 6; ++i) cloud.script("POST", report_path, Reply::error(409, "busy"));
  // The detached thread shares ownership of the promise and of the station, so both outlive the
  // test body if an assertion ends it early.
  auto done = std::make_shared<std::promise<ReportResult>>();
  auto result = done->get_future();
  std::thread([reporting = station, done] { done->set_value(reporting->report_job("j1", "done", std::nullopt)); })
      .detach();
  // Stopping only after the first request has arrived shows that the report was already under way,
  // and not merely refused at its start.
  ASSERT_TRUE(eventually([&] { return cloud.count(report_path) == 1; }));
  station->stop();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the report still waits out the busy pause";
  EXPECT_EQ(result.get(), ReportResult::Undelivered);
  EXPECT_EQ(cloud.count(report_path), 1u);
}

TEST_F(PrintStation, ReportBodyCarriesTheCleanedNote) {
  make();
  // Spaces and the line break at both ends are removed, and the note of 400 characters is cut to
  // 300.
  station->report_job("j1", "failed", std::string("  Paper jam\n"));
  station->report_job("j2", "failed", std::string(400, 'n'));
  station->report_job("j3", "printing", std::nullopt);
  auto got = cloud.requests(report_path);
  ASSERT_EQ(got.size(), 3u);
  // Compared as text, so a change in the order of the keys fails here too.
  EXPECT_EQ(got[0].body, R"({"device_id":"dev-1","job_id":"j1","note":"Paper jam","state":"failed"})");
  EXPECT_EQ(got[1].json()["note"], std::string(300, 'n'));
  EXPECT_FALSE(got[2].json().contains("note"));
}

TEST_F(PrintStation, ClaimAnswersWithoutAJobAreNull) {
  make();
  // An object without "job", a null job, an array and a bare string each mean that nothing waits.
  // They give a null value and not an error.
  for (const Json& answer : {Json::object(), Json{{"job", nullptr}}, Json::array({1}), Json("job")}) {
    cloud.script("POST", claim_path, Reply::json(answer));
    auto got = station->claim_job();
    ASSERT_TRUE(got.ok()) << answer;
    EXPECT_TRUE(got->is_null()) << answer;
  }
  EXPECT_EQ(cloud.requests(claim_path).back().json(), Json({{"device_id", "dev-1"}}));
  // A failed request must stay distinct from "no job": it gives a failed result and not null.
  cloud.script("POST", claim_path, Reply::error(500, "oops"));
  EXPECT_FALSE(station->claim_job().ok());
}

// ---- the printer list

TEST_F(PrintStation, HealthRefreshesOnlyWhenStaleAndOneAtATime) {
  make();
  EXPECT_FALSE(station->health({}).has_value());  // no list yet; this starts the first refresh
  ASSERT_TRUE(eventually([&] { return station->health({}).has_value(); }));
  const int after_first = system->listings;
  EXPECT_TRUE(eventually([&] { return changes == 1; }));
  // The list is younger than the 25 s of printer_list_max_age, so these calls are answered from it
  // and start no listing.
  for (int i = 0; i < 5; ++i) station->health({});
  EXPECT_EQ(system->listings, after_first);  // fresh for 25 s
  Json report = *station->health({});
  EXPECT_EQ(report["list"][0]["id"], "p1");
}

TEST_F(PrintStation, ARefreshCallsOnChangeOnlyWhenTheListChanged) {
  make();
  station->refresh_printers();
  ASSERT_TRUE(eventually([&] { return changes == 1; }));
  station->refresh_printers();
  ASSERT_TRUE(eventually([&] { return system->listings == 2; }));
  ASSERT_TRUE(eventually([&] { return station->health({}).has_value(); }));
  EXPECT_EQ(changes, 1);  // same list
  {
    std::lock_guard l(system->lock);
    // Only the state differs; id, name and papers stay the same. That alone counts as a changed
    // list.
    auto list = system->listing.value();
    list[0].state = "offline";
    system->listing = list;
  }
  station->refresh_printers();
  EXPECT_TRUE(eventually([&] { return changes == 2; }));
}

// Refreshes asked for while one runs (a printer was just added, say) are not
// lost: together they make one more listing once the running one ended.
TEST_F(PrintStation, RefreshesAskedForWhileOneRunsListOnceMoreAfterIt) {
  make();
  {
    std::unique_lock hold(system->lock);  // the first listing waits inside list_printers
    station->refresh_printers();
    // The counter goes up before list_printers takes the mutex, so this sees the first listing
    // start although it cannot finish yet.
    ASSERT_TRUE(eventually([&] { return system->listings == 1; }));
    for (int i = 0; i < 3; ++i) station->refresh_printers();
  }
  // The mutex is free again, so the first listing ends. The three requests made meanwhile add one
  // more, which makes 2 and not 4.
  EXPECT_TRUE(eventually([&] { return system->listings == 2; }));
  // The station takes new refreshes after that one.
  station->refresh_printers();
  // Shows that the mark for a waiting refresh was cleared: a new request lists again.
  EXPECT_TRUE(eventually([&] { return system->listings == 3; }));
  EXPECT_TRUE(eventually([&] { return station->health({}).has_value(); }));
}

TEST_F(PrintStation, AListingThatHangsIsReportedAsNoAnswer) {
  call_limit = 200ms;
  make();
  std::unique_lock hold(system->lock);  // list_printers blocks on it
  station->refresh_printers();
  // Nothing was ever listed, yet health must give a report once the 200 ms call limit has passed,
  // so the service learns why there are no printers.
  ASSERT_TRUE(eventually([&] { return station->health({}).has_value(); }));
  EXPECT_EQ((*station->health({}))["note"], "The print system does not answer.");
  // The listing that was given up is still blocked on this mutex, and unlocking lets its thread
  // end.
  hold.unlock();
}

// ---- following a job

struct FollowCase {
  std::string name;
  std::vector<JobStatus> statuses;
  std::vector<Report> want;
};

TEST_F(PrintStation, FollowEndsTable) {
  const JobStatus queued{{}, JobState::Queued}, done{{}, JobState::Done};
  // A "printing" report goes out when the note changes, not at each poll: two paused readings give
  // one report, and the Queued after them gives a second one without a note. A job first seen as
  // Done still gets "printing" before "done", while one first seen as Failed goes straight to
  // "failed".
  const FollowCase cases[] = {
      {"done at once", {done}, {{"j", "printing", std::nullopt}, {"j", "done", std::nullopt}}},
      {"paused, then runs",
       {{{"paused"}, JobState::Held}, {{"paused"}, JobState::Held}, queued, done},
       {{"j", "printing", "The printer is paused"}, {"j", "printing", std::nullopt}, {"j", "done", std::nullopt}}},
      {"cancelled at the printer",
       {queued, {{}, JobState::Cancelled}},
       {{"j", "printing", std::nullopt}, {"j", "failed", "Cancelled at the printer."}}},
      {"out of paper",
       {{{"media-empty-error"}, JobState::Failed}},
       {{"j", "failed", "Out of paper. Check the printer."}}},
      {"failed without a reason", {{{}, JobState::Failed}}, {{"j", "failed", "The print system could not print it. Check the printer."}}},
      {"lost", {queued, {{}, JobState::Lost}}, {{"j", "printing", std::nullopt}, {"j", "failed", "Check the printer."}}},
  };
  make();
  for (const auto& c : cases) {
    cloud.clear_log();
    {
      std::lock_guard l(system->lock);
      system->statuses.assign(c.statuses.begin(), c.statuses.end());
    }
    // The "7" is the job's number in the print system, and the 1 is a time in milliseconds since
    // 1970, so the entry looks very old. The follow limit must not be counted from it, or these
    // jobs would fail at the first poll.
    Entry e{"j", "p1", "7", 1, std::nullopt, false};
    follow_job(*station, e);
    auto got = reports();
    EXPECT_EQ(got, c.want) << c.name;
    auto stored = entry("j");
    ASSERT_TRUE(stored) << c.name;
    // The service accepted the final report, and the journal says so. Otherwise a later resume
    // would send it again.
    EXPECT_TRUE(stored->reported) << c.name;
    EXPECT_EQ(stored->outcome->state, c.want.back().state) << c.name;
  }
}

TEST_F(PrintStation, PrintingRepeatsEveryReportIntervalWhileNothingChanges) {
  // At a poll each 20 ms this leaves room for about ten polls per report, which the count of
  // status reads checks below.
  timing.report_interval = 200ms;
  make();
  {
    std::lock_guard l(system->lock);
    // One scripted status repeats without end, so the job stays paused until the test replaces it.
    system->statuses = {JobStatus{{"paused"}, JobState::Held}};
  }
  Entry e{"j", "p1", "7", 1, std::nullopt, false};
  // follow_job returns only when the job has ended, so it needs its own thread while the test
  // watches and then changes the status.
  std::thread follower([&] { follow_job(*station, e); });
  ASSERT_TRUE(eventually([&] { return cloud.count(report_path) >= 3; }));
  EXPECT_GT(system->status_reads, 3);  // polled more often than reported
  {
    std::lock_guard l(system->lock);
    system->statuses = {JobStatus{{}, JobState::Done}};
  }
  follower.join();
  auto got = reports();
  EXPECT_EQ(got.front(), (Report{"j", "printing", "The printer is paused"}));
  EXPECT_EQ(got.back(), (Report{"j", "done", std::nullopt}));
}

TEST_F(PrintStation, NoStatusForTheSilenceLimitFails) {
  timing.silence_limit = 300ms;
  make();
  {
    std::lock_guard l(system->lock);
    // The failure repeats at each poll. After 300 ms without a usable status the job is given up;
    // the back end's own text is not passed on, and the report asks to check the printer instead.
    system->statuses = {core_wasm::Result<JobStatus>::failure("The scheduler is gone.")};
  }
  Entry e{"j", "p1", "7", 1, std::nullopt, false};
  follow_job(*station, e);
  auto got = reports();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), (Report{"j", "printing", std::nullopt}));
  EXPECT_EQ(got.back(), (Report{"j", "failed", "Check the printer."}));
}

TEST_F(PrintStation, AJobFollowedTooLongIsDeletedAndFailsEvenWhenTheDeleteFails) {
  timing.follow_limit = 300ms;
  make();
  {
    std::lock_guard l(system->lock);
    // The job stays queued for good, so only the follow limit of 300 ms can end it.
    system->statuses = {JobStatus{{}, JobState::Queued}};
    system->cancel_result = core_wasm::Result<void>::failure("No such job.");
  }
  Entry e{"j", "p1", "7", 1, std::nullopt, false};
  follow_job(*station, e);
  // The delete is tried once. Its failure changes neither the outcome nor the text of the report.
  EXPECT_EQ(system->cancelled, std::vector<std::string>{"7"});
  EXPECT_EQ(reports().back(), (Report{"j", "failed", "The printer did not finish. Check the printer."}));
}

TEST_F(PrintStation, TheServiceCancelsWhilePrinting) {
  make();
  {
    std::lock_guard l(system->lock);
    system->statuses = {JobStatus{{}, JobState::Printing}};
  }
  // The cancel comes as the answer to the first "printing" report, since the service has no other
  // way in while a job is followed.
  cloud.script("POST", report_path, Reply::json(Json{{"cancel", true}}));
  Entry e{"j", "p1", "7", 1, std::nullopt, false};
  follow_job(*station, e);
  EXPECT_EQ(system->cancelled, std::vector<std::string>{"7"});
  // No further report follows, because the service asked for the cancel itself. The entry still
  // counts as reported, so a resume has nothing left to send.
  EXPECT_EQ(cloud.count(report_path), 1u);
  auto stored = entry("j");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->outcome, (journal::Outcome{"cancelled", std::nullopt}));
  EXPECT_TRUE(stored->reported);
}

TEST_F(PrintStation, ARefusedPrintingReportStopsPrintingReportsNotTheOutcome) {
  make();
  {
    std::lock_guard l(system->lock);
    // The change from paused to queued drops the note and would normally bring a second
    // "printing". After the 403 it is left out, but "done" is still sent.
    system->statuses = {JobStatus{{"paused"}, JobState::Held}, JobStatus{{}, JobState::Queued},
                        JobStatus{{}, JobState::Done}};
  }
  cloud.script("POST", report_path, Reply::error(403, "forbidden"));
  Entry e{"j", "p1", "7", 1, std::nullopt, false};
  follow_job(*station, e);
  EXPECT_EQ(states("j"), (std::vector<std::string>{"printing", "done"}));
}

TEST_F(PrintStation, NotClaimedWithOurJobBackSendsPrintingAgain) {
  make();
  {
    std::lock_guard l(system->lock);
    system->statuses = {JobStatus{{}, JobState::Queued}, JobStatus{{}, JobState::Queued},
                        JobStatus{{}, JobState::Done}};
  }
  // The first "printing" is told that the claim is lost. The station claims again, gets the same
  // job back and repeats the report, which gives "printing" twice before "done".
  cloud.script("POST", report_path, Reply::error(409, "not_claimed"));
  queue_claims({Json{{"job", order_json("j")}}});
  Entry e{"j", "p1", "7", 1, std::nullopt, false};
  follow_job(*station, e);
  EXPECT_EQ(states("j"), (std::vector<std::string>{"printing", "printing", "done"}));
  // A job is only kept for later when the new claim brings a different one. Here it was the job
  // already being followed.
  EXPECT_FALSE(station->has_handed_over());
}

TEST_F(PrintStation, AFinalReportThatFailsIsSentAgainOnResume) {
  make();
  cloud.script("POST", report_path, Reply::error(503, "down"));
  Entry e{"j", "p1", "7", 1, std::nullopt, false};
  finish_job(*station, e, "done", std::nullopt);
  ASSERT_TRUE(entry("j"));
  // The outcome is in the journal although the report failed. It is this flag that tells the
  // resume to send it again.
  EXPECT_FALSE(entry("j")->reported);
  resume_job(*station, *entry("j"));
  EXPECT_TRUE(entry("j")->reported);
  // No "printing" in between: with an outcome stored, the resume only repeats the report and does
  // not follow the job again.
  EXPECT_EQ(states("j"), (std::vector<std::string>{"done", "done"}));
}

TEST_F(PrintStation, ResumeWithoutAJobNumberTable) {
  call_limit = 200ms;
  make();
  const auto now = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  // Not in the queue: failed at once, whatever its age.
  Entry young{"a", "p1", std::nullopt, now, std::nullopt, false};
  // The scripted lookup succeeds and finds nothing, which is a clear answer. That is why a young
  // entry fails here but waits when the lookup itself fails.
  resume_job(*station, young);
  EXPECT_EQ(reports().back(), (Report{"a", "failed", "Check the printer."}));
  // The lookup fails: a young entry waits, an old one fails.
  {
    std::lock_guard l(system->lock);
    system->lookup = core_wasm::Result<std::optional<std::string>>::failure("No scheduler.");
  }
  cloud.clear_log();
  Entry b{"b", "p1", std::nullopt, now, std::nullopt, false};
  // Saved first, so the check below can show that the resume left the stored entry exactly as it
  // was.
  ASSERT_TRUE(Journal::save(dir.path() / "print-journal.json", b));
  resume_job(*station, b);
  EXPECT_EQ(cloud.count(report_path), 0u);
  EXPECT_EQ(entry("b"), b);
  // Just past the silence limit, so a failed lookup no longer earns the entry more time.
  Entry c{"c", "p1", std::nullopt, now - timing.silence_limit.count() - 1, std::nullopt, false};
  resume_job(*station, c);
  EXPECT_EQ(reports().back(), (Report{"c", "failed", "Check the printer."}));
  // Found in the queue: the number is kept and the job followed.
  {
    std::lock_guard l(system->lock);
    system->lookup = std::optional<std::string>("12");
  }
  Entry d{"d", "p1", std::nullopt, now, std::nullopt, false};
  // No statuses are scripted, so the back end answers Done and the job ends as soon as it is
  // followed.
  resume_job(*station, d);
  EXPECT_EQ(entry("d")->sys_id, "12");
  EXPECT_EQ(entry("d")->outcome->state, "done");
}

TEST_F(PrintStation, APrinterListedUnderAnotherIdIsNotSetUp) {
  make();
  JobOrder order = read_job_order(order_json("j")).value();
  // Printer ids are compared exactly: "P1" is not "p1", even though the two differ only in case.
  order.printer_id = "P1";
  EXPECT_EQ(prepare_page(*station, order).error(), "That printer is not set up on this screen.");
  order.printer_id = "p1";
  order.kind = "photo";
  EXPECT_EQ(prepare_page(*station, order).error(), "The job came without its picture.");
  order.kind = "test_sheet";
  order.mark_url = "/mark.png";  // a test sheet downloads nothing
  auto page = prepare_page(*station, order);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(cloud.count("/mark.png"), 0u);
  {
    std::lock_guard l(system->lock);
    // The listing worked for the earlier calls, so this error shows that prepare_page asks the
    // back end again and hands on its text.
    system->listing = core_wasm::Result<std::vector<PrinterInfo>>::failure("The spooler is gone.");
  }
  EXPECT_EQ(prepare_page(*station, order).error(), "The spooler is gone.");
}

// ---- the claim task

TEST_F(PrintStation, AWaitingJobIsClaimedPrintedAndReported) {
  make();
  queue_claims({Json{{"job", order_json("j1", 3)}}});
  heartbeat(1);
  ASSERT_TRUE(eventually([&] { return settled("j1"); }, 120s));
  ASSERT_TRUE(idle());
  // The first "preparing" comes before the page is made and the second after it, just before the
  // submit.
  EXPECT_EQ(states("j1"), (std::vector<std::string>{"preparing", "preparing", "printing", "done"}));
  ASSERT_EQ(system->submitted.size(), 1u);
  // The document name carries the job id, which lets one job be told from another in the print
  // system.
  EXPECT_EQ(system->submitted[0].document, "brastelline-j1");
  EXPECT_EQ(system->submitted[0].copies, 3u);
  EXPECT_EQ(entry("j1")->sys_id, "7");
  EXPECT_GE(changes, 1);
}

TEST_F(PrintStation, CopiesAreClamped) {
  make();
  queue_claims({Json{{"job", order_json("zero", 0)}}, Json{{"job", order_json("many", 25)}}});
  heartbeat(2);
  ASSERT_TRUE(eventually([&] { return settled("many"); }, 120s));
  ASSERT_EQ(system->submitted.size(), 2u);
  // An order for 0 copies prints 1 and an order for 25 prints 10. The 3 copies in the test above
  // pass unchanged.
  EXPECT_EQ(system->submitted[0].copies, 1u);
  EXPECT_EQ(system->submitted[1].copies, 10u);
}

TEST_F(PrintStation, AJobHandedBackByAReClaimIsPrintedBeforeTheNextClaim) {
  make();
  // j1's first "printing" report finds the claim lost; the re-claim hands out j2.
  std::atomic<int> printing{0};
  cloud.route("POST", report_path, [&](const Recorded& r) {
    Json b = r.json();
    // Only the first "printing" of j1 is refused. The count goes up for j1 alone, since the tests
    // before it must both hold.
    if (b["job_id"] == "j1" && b["state"] == "printing" && printing++ == 0) return Reply::error(409, "not_claimed");
    return Reply::json(Json::object());
  });
  {
    std::lock_guard l(system->lock);
    system->statuses = {JobStatus{{}, JobState::Queued}, JobStatus{{}, JobState::Done}};
  }
  // The first claim brings j1, the re-claim during j1 brings j2 and the third brings j3. The
  // heartbeat spoke of one job, yet the pass goes on claiming until it is told null.
  queue_claims({Json{{"job", order_json("j1")}}, Json{{"job", order_json("j2")}}, Json{{"job", order_json("j3")}}});
  heartbeat(1);
  ASSERT_TRUE(eventually([&] { return settled("j3"); }, 120s));
  ASSERT_TRUE(idle());
  ASSERT_EQ(system->submitted.size(), 3u);
  EXPECT_EQ(system->submitted[1].document, "brastelline-j2");
  EXPECT_EQ(system->submitted[2].document, "brastelline-j3");
  EXPECT_TRUE(settled("j2"));
  // j2 was printed before the claim that brought j3.
  auto all = cloud.requests();
  // The log holds the requests to both routes in order of arrival, so comparing two indexes
  // compares times.
  std::size_t j2_done = 0, third_claim = 0, claims = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == claim_path && ++claims == 3) third_claim = i;
    if (all[i].path == report_path && all[i].json()["job_id"] == "j2" && all[i].json()["state"] == "done") j2_done = i;
  }
  EXPECT_LT(j2_done, third_claim);
}

TEST_F(PrintStation, FiftyClaimsAPass) {
  make();
  // Cheap claims: a job known to the journal and settled is only resumed.
  cloud.route("POST", claim_path, [](const Recorded&) {
    return Reply::json(Json{{"job", order_json("known")}});
  });
  // The outcome is already there, so a claim that brings this job leads to a report at most and
  // not to a new print.
  Entry known{"known", "p1", "7", 1, journal::Outcome{"done", std::nullopt}, false};
  ASSERT_TRUE(Journal::save(dir.path() / "print-journal.json", known));
  // The route never runs out of jobs and 60 are said to wait, so only the limit of a pass can stop
  // it at 50.
  heartbeat(60);
  ASSERT_TRUE(idle());
  EXPECT_EQ(cloud.count(claim_path), 50u);
  EXPECT_TRUE(system->submitted.empty());  // never printed twice
}

TEST_F(PrintStation, UnreadableJobsTable) {
  make();
  const std::pair<Json, bool> cases[] = {
      {Json{{"id", "u1"}, {"printer_id", "p1"}}, true},  // no kind, a text id: reported
      {Json{{"id", 5}}, false},
      {Json::array({"x"}), false},
  };
  // A job with a text id can be reported as failed even when the rest cannot be read. Without such
  // an id there is nothing to name in a report. The pass ends in both cases, so "after" is not
  // claimed.
  for (const auto& [job, reported] : cases) {
    cloud.clear_log();
    queue_claims({Json{{"job", job}}, Json{{"job", order_json("after")}}});
    heartbeat(1);
    ASSERT_TRUE(idle());
    EXPECT_EQ(cloud.count(claim_path), 1u) << job;  // no further claim in that pass
    auto got = reports();
    EXPECT_EQ(got.size(), reported ? 1u : 0u) << job;
    if (reported) {
      EXPECT_EQ(got[0], (Report{"u1", "failed", "This player cannot read the job. Update it."}));
    }
    std::lock_guard l(claims_lock);
    // Removes the unclaimed "after", which the next case would otherwise receive first.
    claim_answers.clear();
  }
}

TEST_F(PrintStation, AJobAlreadyInTheQueueIsAdoptedNotSubmitted) {
  make();
  {
    std::lock_guard l(system->lock);
    // The journal knows nothing of j1, but the print system already holds it under number 41. The
    // station takes over that number and follows the job, so there is no "preparing" and no second
    // copy on paper.
    system->lookup = std::optional<std::string>("41");
  }
  queue_claims({Json{{"job", order_json("j1")}}});
  heartbeat(1);
  ASSERT_TRUE(eventually([&] { return settled("j1"); }, 120s));
  EXPECT_TRUE(system->submitted.empty());
  EXPECT_EQ(entry("j1")->sys_id, "41");
  EXPECT_EQ(states("j1"), (std::vector<std::string>{"printing", "done"}));
}

TEST_F(PrintStation, OpenEntriesAreResumedByTheFirstHeartbeatOnly) {
  make();
  Entry open{"old", "p1", "9", 1, std::nullopt, false};
  ASSERT_TRUE(Journal::save(dir.path() / "print-journal.json", open));
  // Zero jobs wait, but the open entry alone is reason enough to start the task on the first
  // heartbeat.
  heartbeat(0);
  ASSERT_TRUE(eventually([&] { return settled("old"); }, 120s));
  ASSERT_TRUE(idle());
  EXPECT_EQ(cloud.count(claim_path), 0u);  // nothing said to be waiting
  heartbeat(0);
  EXPECT_FALSE(station->claim_task_running());  // nothing open: no task
}

TEST_F(PrintStation, AHeartbeatDuringAPassMakesOneMorePass) {
  make();
  // The first pass only resumes a job still in the queue; nothing is said to wait.
  Entry open{"old", "p1", "9", 1, std::nullopt, false};
  ASSERT_TRUE(Journal::save(dir.path() / "print-journal.json", open));
  {
    std::lock_guard l(system->lock);
    // Queued repeats, which keeps the first pass busy with "old" until the test changes the
    // status.
    system->statuses = {JobStatus{{}, JobState::Queued}};
  }
  heartbeat(0);
  // A report about "old" proves that the pass is running, so the next heartbeat really falls
  // inside it.
  ASSERT_TRUE(eventually([&] { return cloud.count(report_path) >= 1; }));
  queue_claims({Json{{"job", order_json("j1")}}});
  heartbeat(1);  // while the pass follows "old"
  {
    std::lock_guard l(system->lock);
    system->statuses = {JobStatus{{}, JobState::Done}};
  }
  // The first pass was started with nothing waiting, so j1 can only be printed if the heartbeat
  // during it was remembered.
  ASSERT_TRUE(eventually([&] { return settled("j1"); }, 120s));
  EXPECT_TRUE(settled("old"));
}

TEST_F(PrintStation, ASubmitThatHangsIsUnconfirmedAndLookedUp) {
  call_limit = 300ms;
  make();
  {
    std::lock_guard l(system->lock);
    system->hold_submit = true;
    system->lookup = std::optional<std::string>{};  // the spooler has no such job
  }
  queue_claims({Json{{"job", order_json("j1")}}});
  heartbeat(1);
  // After 300 ms the submit counts as unconfirmed: the job may or may not have reached the
  // printer. The station looks in the queue, finds nothing and fails the job; sending it again
  // could print it twice.
  ASSERT_TRUE(eventually([&] { return settled("j1"); }, 120s));
  EXPECT_EQ(reports().back(), (Report{"j1", "failed", "Check the printer."}));
  system->release_submit();
}

TEST_F(PrintStation, ARefusedSubmitIsReportedFailedWithTheBackEndsText) {
  make();
  {
    std::lock_guard l(system->lock);
    // A refusal is a definite answer, so the back end's text reaches the service unchanged, in
    // place of the general "Check the printer."
    system->submits = {Refused{"That paper is not one of this printer's."}};
  }
  queue_claims({Json{{"job", order_json("j1")}}});
  heartbeat(1);
  ASSERT_TRUE(eventually([&] { return settled("j1"); }, 120s));
  EXPECT_EQ(reports().back(), (Report{"j1", "failed", "That paper is not one of this printer's."}));
}

TEST_F(PrintStation, ShutDownAfterThePageStopsBeforeTheSubmit) {
  make();
  cloud.route("POST", report_path, [&](const Recorded& r) {
    // The stop comes from inside the answer to the second "preparing", the last report before the
    // submit, so the station has to check for it once more after that report.
    if (r.json()["state"] == "preparing" && cloud.count(report_path) >= 2) station->stop();
    return Reply::json(Json::object());
  });
  queue_claims({Json{{"job", order_json("j1")}}, Json{{"job", order_json("j2")}}});
  heartbeat(1);
  ASSERT_TRUE(idle());
  EXPECT_EQ(states("j1"), (std::vector<std::string>{"preparing", "preparing"}));
  EXPECT_TRUE(system->submitted.empty());
  // Nothing was handed to the print system, so the journal must hold no entry that a later start
  // would try to resume.
  EXPECT_FALSE(entry("j1"));
  // The pass ends with the stop, and j2 stays with the service.
  EXPECT_EQ(cloud.count(claim_path), 1u);
}

TEST_F(PrintStation, AFailedPageIsReportedWithItsText) {
  make();
  Json order = order_json("j1");
  order["kind"] = "photo";  // without art_url
  queue_claims({Json{{"job", order}}});
  heartbeat(1);
  ASSERT_TRUE(idle());
  EXPECT_EQ(reports().back(), (Report{"j1", "failed", "The job came without its picture."}));
  // The job failed before its submit, and the journal holds only jobs that got that far.
  EXPECT_FALSE(entry("j1"));
}

}  // namespace
}  // namespace bx_player::print::station

namespace bx_player::print::station {
namespace {

TEST_F(PrintStation, KeepAliveReportsDuringTheSubmitAndACancelAskedThenIsHonoured) {
  // Short enough for several keep-alive reports while the submit is held.
  timing.report_interval = 100ms;
  make();
  {
    std::lock_guard l(system->lock);
    system->hold_submit = true;
  }
  std::atomic<int> preparing{0};
  cloud.route("POST", report_path, [&](const Recorded& r) {
    // The third "preparing" is the first keep-alive of the submit: the service cancels there.
    if (r.json()["state"] == "preparing" && ++preparing == 3) return Reply::json(Json{{"cancel", true}});
    return Reply::json(Json::object());
  });
  queue_claims({Json{{"job", order_json("j1")}}});
  heartbeat(1);
  // Two "preparing" belong to the normal steps and the third brought the cancel. A fourth shows
  // that the running submit is not broken off and still reports.
  ASSERT_TRUE(eventually([&] { return preparing >= 4; }, 120s));  // the submit goes on after the cancel
  system->release_submit();
  ASSERT_TRUE(eventually([&] { return settled("j1"); }, 120s));
  EXPECT_EQ(entry("j1")->outcome, (journal::Outcome{"cancelled", std::nullopt}));
  // Only when the submit returns is there a number to cancel, so the cancel waits for it and then
  // deletes job 7.
  EXPECT_EQ(system->cancelled, std::vector<std::string>{"7"});
  for (const auto& r : reports()) EXPECT_EQ(r.state, "preparing");  // no report after the cancel
}

}  // namespace
}  // namespace bx_player::print::station

namespace bx_player::print::station {
namespace {

TEST_F(PrintStation, APhotoWhoseMarkDoesNotDownloadFailsWithTheMarksText) {
  make();
  cloud.script("GET", "/art.jpg", Reply::text(200, "picture bytes", "image/jpeg"));
  cloud.script("GET", "/mark.png", Reply::error(404, "missing", "No such mark."));
  JobOrder order = read_job_order(order_json("j")).value();
  order.kind = "photo";
  order.art_url = "/art.jpg";
  order.mark_url = "/mark.png";
  // The mark's own error text follows the general one. The picture had been fetched by then, as
  // the count below shows.
  EXPECT_EQ(prepare_page(*station, order).error(), "The picture could not be downloaded: No such mark.");
  EXPECT_EQ(cloud.count("/art.jpg"), 1u);
  // A picture that does not decode: the composition's own text.
  cloud.script("GET", "/art.jpg", Reply::text(200, "picture bytes", "image/jpeg"));
  order.mark_url.reset();
  auto drawn = prepare_page(*station, order);
  ASSERT_FALSE(drawn.ok());
  // rfind with position 0 tests for a prefix. What follows it comes from reading the picture and
  // is not fixed here.
  EXPECT_EQ(drawn.error().rfind("The picture could not be read: ", 0), 0u) << drawn.error();
}

}  // namespace
}  // namespace bx_player::print::station
