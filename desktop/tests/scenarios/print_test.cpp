// A print station at a venue: the service says a job waits (in the heartbeat
// answer), the program claims it, downloads its picture, prints it through a
// private CUPS scheduler (whose test queue keeps each document as a PDF) and
// reports the job done, while the screen goes on playing.

#include <filesystem>

#include "support/fake_cloud.hpp"
#include "support/fake_cloud_commands.hpp"
#include "support/player_service.hpp"
#include "support/private_cupsd.hpp"
#include "support/program_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bx_player::testing::FakeCloud;
using bx_player::testing::Json;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;

TEST(PrintScenario, AJobTheServiceHandsOutIsPrintedToPaperAndReportedDone) {
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  std::string why_not;
  auto* cupsd = bx_test::PrivateCupsd::shared(why_not);  // the program finds it through CUPS_SERVER
  if (!cupsd) GTEST_SKIP() << "no private print scheduler: " << why_not;
  const std::string queue = "bx_scenario_print";
  const auto printed = cupsd->add_queue(queue);
  ASSERT_TRUE(printed) << "lpadmin did not add the test queue";

  FakeCloud cloud;
  bx_player::testing::HeartbeatCommands heartbeat(cloud);
  bd_test::PlayerService service(cloud);
  service.serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {200, 40, 90})));
  service.play("m1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}), {Shot{"a-img"}});
  // The photo to print, and the job that names it: one copy on A4.
  service.serve("art.png", bd_test::png_bytes(Screen::filled(600, 400, {20, 120, 220})));
  const Json job = {{"id", "scenario-job-1"},
                    {"kind", "photo"},
                    {"printer_id", queue},
                    {"copies", 1},
                    {"paper", {{"id", "cups:iso_a4_210x297mm"}, {"w_um", 210000}, {"h_um", 297000}}},
                    {"art_url", "/files/art.png"}};
  heartbeat.set_members(Json{{"print", {{"waiting", 1}}}});
  std::atomic<bool> handed{false};
  cloud.route("POST", "/api/player/print/claim", [&](const Recorded&) {
    if (handed.exchange(true)) return Reply::json(Json{{"job", nullptr}});
    heartbeat.set_members(Json{{"print", {{"waiting", 0}}}});
    return Reply::json(Json{{"job", job}});
  });
  cloud.route("POST", "/api/player/print/report", [](const Recorded&) { return Reply::json(Json::object()); });
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests("/api/player/print/report"))
      if (Json body = r.json(); body.is_object() && body.value("job_id", "") == "scenario-job-1" && body["state"].is_string())
        out.push_back(body["state"]);
    return out;
  };

  ProgramRun run({.name = "print"});
  run.pair(cloud.base_url());
  ASSERT_TRUE(run.start()) << run.problem();
  auto story = [&] { return run.story(&cloud, &service); };

  ASSERT_TRUE(run.wait_for([&] { return !states().empty() && states().back() == "done"; }, 180s))
      << "the job was not reported done" << story();
  const auto reported = states();
  EXPECT_EQ(reported.front(), "preparing");
  EXPECT_NE(std::find(reported.begin(), reported.end(), "printing"), reported.end());
  EXPECT_EQ(cloud.count("/files/art.png"), 1u);
  EXPECT_TRUE(handed);

  // What came out of the printer: one A4 page holding the picture.
  std::vector<fs::path> pdfs;
  ASSERT_TRUE(run.wait_for([&] {
    pdfs.clear();
    for (const auto& e : fs::directory_iterator(*printed))
      if (e.path().extension() == ".pdf") pdfs.push_back(e.path());
    return !pdfs.empty();
  }, 30s)) << "no document reached the queue" << story();
  ASSERT_EQ(pdfs.size(), 1u);
  const auto info = bx_test::PrivateCupsd::output_of({"pdfinfo", pdfs[0].string()}).value_or("");
  EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
  EXPECT_NE(info.find("595.276 x 841.89 pts"), std::string::npos) << info;
  const auto images = bx_test::PrivateCupsd::output_of({"pdfimages", "-list", pdfs[0].string()}).value_or("");
  EXPECT_NE(images.find("image"), std::string::npos) << "the page holds no picture:\n" << images;
  // The job is kept as settled in the journal, and the screen played on meanwhile.
  EXPECT_NE(bx_test::read_file(run.data_dir() / "print-journal.json").find("scenario-job-1"), std::string::npos);
  EXPECT_FALSE(service.reports("frame").empty()) << story();
  run.screenshot("playing");
  EXPECT_TRUE(run.stop_cleanly()) << story();
}

}  // namespace
