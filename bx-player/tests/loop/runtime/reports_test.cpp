// Monitor and channel-test reports: the indicator, the report bodies, stop answers and where they run.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bx_player/media/channel_test.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/media/monitor.hpp"
#include "bx_player/service/reports.hpp"
#include "support/fake_cloud.hpp"
#include "support/recording_host.hpp"

namespace bx_player::runtime {
namespace {

using testing::FakeCloud;
using testing::RecordingHost;
using testing::Reply;

// The two messages the host is asked to draw; the tests compare them whole, so an added field
// would show up as a difference.
const Json on{{"type", "monitor"}, {"on", true}};
const Json off{{"type", "monitor"}, {"on", false}};

// The cloud is declared before the client because the client's address is taken from it during
// initialisation.
struct ReportsTest : ::testing::Test {
  FakeCloud cloud;
  ApiClient api{api::http_client("t"), cloud.base_url(), "dev-1", "k", std::nullopt};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(false);
};

// Runs series of monitor reports and checks after each one whether the indicator was switched. It
// should change only when the shared flag changes, so a second "live" sends nothing.
TEST_F(ReportsTest, IndicatorSwitchesOnAndOffOnce) {
  struct Step {
    bool dot;
    const char* status;
    std::optional<Json> sent;  // the indicator message this report sends
  };
  // In the first run "failed" already switches the indicator off, so the "ended" after it is
  // silent. "starting" and "stalled" leave it as it is.
  const std::vector<std::vector<Step>> runs = {
      {{true, "live", on}, {true, "live", std::nullopt}, {true, "failed", off}, {true, "ended", std::nullopt}},
      {{false, "live", std::nullopt}, {false, "ended", std::nullopt}},
      // A monitor without the dot still switches off what another monitor switched on.
      {{true, "live", on}, {false, "live", std::nullopt}, {false, "ended", off}},
      {{true, "starting", std::nullopt}, {true, "live", on}, {true, "stalled", std::nullopt}},
  };
  for (const auto& run : runs) {
    // Host and flag are new for each run, as a flag left on by one run would swallow the first
    // "live" of the next.
    auto h = std::make_shared<RecordingHost>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    TaskPool pool(2);
    std::size_t expected = 0;
    for (const auto& step : run) {
      // A new sink for each step shows that the state lives in the shared flag and not in the
      // sink, which is how one monitor can switch off what another switched on.
      MonitorSink sink(pool.executor(), "m1", api, flag, h, step.dot);
      sink(step.status, std::nullopt, std::nullopt, std::nullopt);
      if (step.sent) ++expected;
      // Read without waiting for the pool, so the indicator has to be switched inside the call
      // itself and not in the task that posts the report.
      auto rendered = h->rendered();
      ASSERT_EQ(rendered.size(), expected) << step.status;
      if (step.sent) {
        EXPECT_EQ(rendered.back(), *step.sent) << step.status;
      }
    }
    pool.join();
  }
}

TEST_F(ReportsTest, ReportBodies) {
  const std::string spaces = "   ";
  std::string long_detail;
  // Each character takes two bytes, so the cut to 300 is shown to count characters: the result is
  // 600 bytes long and no character is split.
  for (int i = 0; i < 500; ++i) long_detail += "\xC3\xA9";
  std::string first300;
  for (int i = 0; i < 300; ++i) first300 += "\xC3\xA9";

  auto m = monitor::report_body("m1", "dev-1", "failed", "not_allowed", spaces, std::nullopt);
  EXPECT_EQ(core_wasm::to_compact(m), R"({"device_id":"dev-1","monitor_id":"m1","reason":"not_allowed","status":"failed"})");
  // The same blank detail is treated differently by the two kinds: the monitor body above leaves
  // it out, the channel test body keeps it.
  auto t = channel_test::report_body("t1", "dev-1", "failed", std::nullopt, spaces, Json{{"fps", 30}});
  EXPECT_EQ(core_wasm::to_compact(t), R"({"detail":"   ","device_id":"dev-1","stats":{"fps":30},"status":"failed","test_id":"t1"})");

  EXPECT_EQ(monitor::report_body("m1", "d", "live", std::nullopt, long_detail, std::nullopt)["detail"], first300);
  EXPECT_EQ(channel_test::report_body("t1", "d", "live", std::nullopt, long_detail, std::nullopt)["detail"], first300);
  // Blank text is dropped, but text with something in it keeps its outer spaces and line break.
  EXPECT_EQ(monitor::report_body("m1", "d", "live", std::nullopt, " kept \n", std::nullopt)["detail"], " kept \n");
  EXPECT_FALSE(monitor::report_body("m1", "d", "live", std::nullopt, std::nullopt, std::nullopt).contains("detail"));
}

// A stop answer ends the run only if the value is a real true and the report was not itself the
// last one; "ended" and "failed" have nothing left to stop.
TEST_F(ReportsTest, StopAnswers) {
  struct Case {
    const char* status;
    Reply answer;
    bool ends;
  };
  const Case cases[] = {
      {"live", Reply::json({{"stop", true}}), true},
      {"ended", Reply::json({{"stop", true}}), false},
      {"failed", Reply::json({{"stop", true}}), false},
      {"live", Reply::json({{"stop", false}}), false},
      {"live", Reply::json({{"stop", "yes"}}), false},
      {"live", Reply::json({{"ok", true}}), false},
  };
  for (const auto& c : cases) {
    for (bool monitor : {true, false}) {
      auto h = std::make_shared<RecordingHost>();
      cloud.script("POST", monitor ? "/api/player/monitor" : "/api/player/channel-test", c.answer);
      if (monitor) post_monitor(api, h, "m1", c.status, Json{{"status", c.status}});
      else post_channel_test(api, h, "t1", c.status, Json{{"status", c.status}});
      EXPECT_EQ((monitor ? h->ended_monitors() : h->ended_tests()).size(), c.ends ? 1u : 0u)
          << c.status << " " << c.answer.body << " " << monitor;
    }
  }
  EXPECT_EQ(cloud.requests("/api/player/monitor").back().header("authorization"), "Bearer at-1");
}

TEST_F(ReportsTest, FailedPostsAreLoggedAndDropped) {
  // Has to exist before the posts, as it captures the warnings checked below.
  log::RecordGuard guard;
  cloud.script("POST", "/api/player/monitor", Reply::error(500, "boom", "No."));
  post_monitor(api, host, "m1", "live", Json::object());
  // The body is plain text without an error code, so the log shows a code and message built from
  // the status 502.
  cloud.script("POST", "/api/player/channel-test", Reply::text(502, "bad"));
  post_channel_test(api, host, "t1", "live", Json::object());
  EXPECT_TRUE(guard.recorder().contains(log::Level::warn, "monitor report: boom (500): No."));
  EXPECT_TRUE(guard.recorder().contains(log::Level::warn, "channel test report: http_502 (502): The server answered 502."));
  EXPECT_TRUE(host->ended_monitors().empty());
  EXPECT_EQ(cloud.count("/api/player/monitor"), 1u);  // never sent again
}

TEST_F(ReportsTest, WhereReportsRun) {
  log::RecordGuard guard;
  // Made inside a runtime, called from a plain thread: still sent on that runtime.
  {
    TaskPool pool(2);
    // Declared outside the task that creates it, because it is called from another thread
    // afterwards.
    std::shared_ptr<ReportSink> sink;
    std::promise<void> made;
    spawn(pool.executor(), [&] {
      sink = std::make_shared<ChannelTestSink>(current_executor(), "t1", api, host);
      made.set_value();
    });
    // Waits until the task has stored the sink; without this the thread below could use a null
    // pointer.
    made.get_future().get();
    std::thread([&] { (*sink)("live", std::nullopt, "Playing.", std::nullopt); }).join();
    // Lets the posted report finish before the cloud's requests are read.
    pool.join();
  }
  auto sent = cloud.requests("/api/player/channel-test");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(), (Json{{"test_id", "t1"}, {"device_id", "dev-1"}, {"status", "live"}, {"detail", "Playing."}}));

  // Made and called outside any runtime: the indicator still switches, the report is dropped.
  MonitorSink orphan(std::nullopt, "m9", api, live, host, true);
  // With no executor there is nowhere to run the post, but the indicator needs none, as it is
  // switched in the call.
  orphan("live", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(host->rendered().back(), on);
  EXPECT_TRUE(guard.recorder().contains(log::Level::warn, "monitor report outside the runtime"));
  ChannelTestSink orphan_test(std::nullopt, "t9", api, host);
  orphan_test("ended", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(guard.recorder().contains(log::Level::warn, "channel test report outside the runtime"));
  EXPECT_EQ(cloud.count("/api/player/monitor"), 0u);
}

}  // namespace
}  // namespace bx_player::runtime
