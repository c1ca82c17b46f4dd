// The print station end to end: a heartbeat with a waiting job, the fake
// cloud's claim and report routes, and a private CUPS scheduler's test queue
// (skipped with the reason when cupsd cannot start here).

#include <gtest/gtest.h>

#include <filesystem>

#include "bx_player/print/cups.hpp"
#include "bx_player/print/station.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/private_cupsd.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::print::station {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bx_player::testing::eventually;
using bx_player::testing::FakeCloud;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;
using core_wasm::Json;

TEST(PrintStationOnCups, AHeartbeatWithAWaitingJobPrintsItToDone) {
  std::string why;
  auto* cupsd = bx_test::PrivateCupsd::shared(why);
  if (!cupsd) GTEST_SKIP() << "no private print scheduler: " << why;
  const std::string queue = "bx_station_end_to_end";
  auto folder = cupsd->add_queue(queue);
  ASSERT_TRUE(folder) << "lpadmin did not add the test queue";

  FakeCloud cloud;
  bool handed = false;
  cloud.route("POST", "/api/player/print/claim", [&](const Recorded&) {
    // The job is handed out once. Later claims get null, which ends the pass, so the job cannot be
    // printed twice.
    if (handed) return Reply::json(Json{{"job", nullptr}});
    handed = true;
    return Reply::json(Json{
        {"job",
         {{"id", "e2e-1"},
          {"kind", "test_sheet"},
          {"printer_id", queue},
          {"copies", 2},
          {"paper", {{"id", "cups:iso_a4_210x297mm"}, {"w_um", 210000}, {"h_um", 297000}}}}}});
  });
  cloud.route("POST", "/api/player/print/report", [](const Recorded&) { return Reply::json(Json::object()); });

  bx_test::TempDir dir;
  StationTiming timing;
  // Shorter polling only makes the test notice the end of the job sooner.
  timing.poll_interval = 100ms;
  api::ApiClient client{api::http_client("t"), cloud.base_url(), "dev-1", "k", std::nullopt};
  auto station = Station::create(std::make_shared<cups::CupsPrintSystem>(), client, dir.path(), timing, [] {});
  station->apply_heartbeat(1);

  auto settled = [&] {
    // The journal is read from its file each time. Until the station has written the job there,
    // `find` gives nothing and the answer is false.
    auto e = journal::Journal::find(dir.path() / "print-journal.json", "e2e-1");
    return e && e->settled();
  };
  ASSERT_TRUE(eventually(settled, 60s));
  std::vector<std::string> states;
  for (const auto& r : cloud.requests("/api/player/print/report")) states.push_back(r.json()["state"]);
  // Four is the least a good run sends: two "preparing", one "printing" and one "done". A slow
  // scheduler can bring more "printing" reports, so the end is checked with back() and not by
  // index.
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[0], "preparing");
  EXPECT_EQ(states[1], "preparing");
  EXPECT_EQ(states[2], "printing");
  EXPECT_EQ(states.back(), "done");

  auto entry = journal::Journal::find(dir.path() / "print-journal.json", "e2e-1");
  ASSERT_TRUE(entry && entry->sys_id);
  // The number the scheduler gave the job, kept in the journal as sys_id, names the file in the
  // queue's folder.
  fs::path saved = *folder / ("job-" + *entry->sys_id + ".pdf");
  ASSERT_TRUE(eventually([&] { return fs::exists(saved); }, 120s));
  auto info = bx_test::PrivateCupsd::output_of({"pdfinfo", saved.string()}).value_or("");
  // The order asks for 2 copies of a one-page sheet, and both end up as pages of the same PDF.
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  // A4 in points, at 72 to the inch: 210 mm / 25.4 * 72 = 595.276 and 297 mm / 25.4 * 72 = 841.89.
  EXPECT_NE(info.find("595.276 x 841.89 pts"), std::string::npos) << info;

  station->stop();
  // The claim task talks to the fake cloud, whose claim route writes the local `handed` by
  // reference, so it has to end before this function returns.
  EXPECT_TRUE(eventually([&] { return !station->claim_task_running(); }, 120s));
}

}  // namespace
}  // namespace bx_player::print::station
