// The print station in the runtime: built with the host's back end, its list
// change asks for an early heartbeat, the status snapshot carries its printers,
// heartbeats with waiting jobs lead to claims, and shut-down stops it.

#include <gtest/gtest.h>

#include "bx_player/print/station_part.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/link/status.hpp"
#include "scripted_print_system.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/null_parts.hpp"

namespace bx_player::print::station {
namespace {

using namespace std::chrono_literals;
using bx_player::testing::eventually;
using bx_player::testing::FakeCloud;
using bx_player::testing::Recorded;
using bx_player::testing::RecordingHost;
using bx_player::testing::Reply;
using bx_player::testing::TestSpawner;
using core_wasm::Json;

TEST(StationPartInRuntime, OpensReportsPrintersClaimsAndStops) {
  bx_test::TempDir dir;
  FakeCloud cloud;
  cloud.route("POST", "/api/player/print/claim", [](const Recorded&) { return Reply::json(Json{{"job", nullptr}}); });
  auto system = std::make_shared<print::testing::ScriptedPrintSystem>();
  // Set before the station exists, so no other thread can be reading it and the lock is not
  // needed.
  system->listing = std::vector<PrinterInfo>{print::testing::test_printer("p1")};

  runtime::RuntimeConfig c;
  c.device_id = "dev-1";
  c.server_url = cloud.base_url();
  c.player_key = "bxd.key_1.s3cret";
  c.data_dir = dir.path();
  auto [tx, rx] = runtime::event_channel();
  api::HttpClient http = api::http_client("test");
  api::ApiClient client(http, c.server_url, c.device_id, c.player_key, c.cell);
  auto part = std::make_shared<StationPart>();
  runtime::RuntimeParts parts;
  // The test keeps its own pointer to the part and calls it directly, in place of the runtime's
  // loop.
  parts.print = part;
  bx_player::testing::fill_null_parts(parts);
  auto time = std::make_shared<runtime::ManualTime>();
  runtime::RuntimeServices services{time, [] { return 0.5; }, std::make_shared<TestSpawner>(), parts};
  runtime::Runtime rt(c, std::make_shared<RecordingHost>(), std::move(services), tx, http, client);

  ASSERT_TRUE(part->open(rt, system, tx));
  // The first list differs from none: the runtime is asked for an early heartbeat.
  ASSERT_TRUE(eventually([&, &rx = rx] {
    // Each try takes one event off the channel. An event of another kind is dropped and the next
    // try goes on, until a Wake turns up.
    auto e = rx.try_take();
    return e && std::holds_alternative<runtime::Wake>(*e);
  }));

  status::StatusSources s;
  part->status(rt, s);
  EXPECT_FALSE(s.printers.has_value());  // the host gave no printer scan
  // The scan is one found printer plus a flag that the search is still running. They come out as
  // "found" and "scanning", next to the station's own "list".
  s.printer_scan = runtime::PrinterScan{{{"ipp://10.0.0.5/ipp", "Kiosk printer"}}, true};
  part->status(rt, s);
  ASSERT_TRUE(s.printers.has_value());
  EXPECT_EQ((*s.printers)["list"][0]["id"], "p1");
  EXPECT_EQ((*s.printers)["found"][0]["name"], "Kiosk printer");
  EXPECT_EQ((*s.printers)["scanning"], true);

  // Two jobs are said to wait, but the route answers null at once, so the pass ends after a single
  // claim.
  part->jobs_waiting(rt, 2);
  EXPECT_TRUE(eventually([&] { return cloud.count("/api/player/print/claim") == 1; }));
  // The task is allowed to end first, so the check after the stop cannot mistake this pass for a
  // new one.
  EXPECT_TRUE(eventually([&] { return !part->station()->claim_task_running(); }));
  part->stop(rt);
  EXPECT_TRUE(part->station()->stopped());
  // A heartbeat that comes after the stop must not start a claim task again.
  part->jobs_waiting(rt, 1);
  EXPECT_FALSE(part->station()->claim_task_running());
}

TEST(StationPartInRuntime, NoBackEndNoStation) {
  StationPart part;
  bx_test::TempDir dir;
  runtime::RuntimeConfig c;
  c.device_id = "dev-1";
  c.data_dir = dir.path();
  auto [tx, rx] = runtime::event_channel();
  api::HttpClient http = api::http_client("test");
  api::ApiClient client(http, std::nullopt, c.device_id, std::nullopt, std::nullopt);
  runtime::RuntimeParts parts;
  bx_player::testing::fill_null_parts(parts);
  runtime::RuntimeServices services{std::make_shared<runtime::ManualTime>(), [] { return 0.5; },
                                    std::make_shared<TestSpawner>(), parts};
  runtime::Runtime rt(c, std::make_shared<RecordingHost>(), std::move(services), tx, http, client);
  // A null back end means this host cannot print. `open` says so with false, and the part must
  // still accept later calls.
  EXPECT_FALSE(part.open(rt, nullptr, tx));
  status::StatusSources s;
  // In the test above a scan was enough to make the printers appear. Here the scan is present too,
  // so the missing station is the reason they stay out.
  s.printer_scan = runtime::PrinterScan{};
  part.status(rt, s);
  EXPECT_FALSE(s.printers.has_value());
}

}  // namespace
}  // namespace bx_player::print::station
