// The sensing link against the screen's real input endpoint across a veth
// pair of two network namespaces: the stream comes up, a cut link ends it
// (the socket's user timeout; the link's pings keep data in flight), frames
// then go through the service, and the link back up brings the stream back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../sensor_http/lab.hpp"
#include "../sensor_streams/rig.hpp"
#include "bx_player/sensors/input_link/link.hpp"
#include "bx_player/sensors/input_link/link_task.hpp"
#include "bx_player/sensors/input_link/relay_loop.hpp"
#include "bx_player/base/clock.hpp"
#include "support/eventually.hpp"

namespace link_over_veth_cases {

namespace il = bx_player::input_link;
using namespace stream_rig;
using bx_player::testing::eventually;
using namespace std::chrono_literals;

// Records the service's frame batches.
struct VethPoster {
  std::mutex lock;
  std::vector<Json> bodies;
  std::shared_ptr<il::FramePoster> poster() {
    return std::make_shared<il::FramePoster>([this](Json body, std::function<void(bx_player::api::ApiResult<Json>)> done) {
      {
        std::lock_guard g(lock);
        bodies.push_back(std::move(body));
      }
      done(Json::object());
    });
  }
  std::vector<std::string> frames() {
    std::lock_guard g(lock);
    std::vector<std::string> out;
    for (const auto& b : bodies)
      for (const auto& f : b["frames"]) out.push_back(f.get<std::string>());
    return out;
  }
};

class LinkOverVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab_.ok()) GTEST_SKIP() << lab_.error();
    saved_ = il::link_pauses();
    auto& p = il::link_pauses();
    p.ping_after = 1000ms;  // data in flight every second, so a cut link shows soon
    p.first_backoff = 200ms;
    p.max_backoff = 1000ms;
    p.after_end = 200ms;
    admission_->state.set_keys(ls::Keys{1, "v1", "dev-1", {receiver_key()}});
    bx_test::NetnsLab::run_in(lab_.screen(), [&] {
      auto got = sh::listen_on_lan({*ls::parse_address("10.77.0.1")}, 47772, admission_,
                                   std::make_shared<std::atomic<std::int64_t>>(0), nullptr, endpoint_);
      if (auto* l = std::get_if<std::unique_ptr<sh::SensorListener>>(&got)) listener_ = std::move(*l);
    });
  }
  void TearDown() override {
    if (lab_.ok()) il::link_pauses() = saved_;
  }

  std::optional<il::LinkHandle> open(const std::string& url) {
    il::LinkConfig c;
    c.sensor_id = "cam";
    c.target = "lobby";
    c.receivers = {bx_player::input_stream::Receiver{"dev-1", "cam.2", secret, "lobby", {url}}};
    c.send_budget = il::make_send_budget(static_cast<std::int64_t>(bx_player::runtime::now_unix_ms()));
    c.frame_poster = poster_.poster();
    std::optional<il::LinkHandle> link;
    // The link's thread starts in the sensing device's namespace and stays there.
    bx_test::NetnsLab::run_in(lab_.client(), [&] { link.emplace(il::open_link(std::move(c))); });
    return link;
  }

  bool screen_link(bool up) {
    const std::string cmd = "ip -n " + lab_.screen() + " link set eth0 " + (up ? "up" : "down") + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  sensor_http_lab::PairLab lab_;
  il::LinkPauses saved_;
  Recorder rec_;
  std::shared_ptr<sh::LockedAdmission> admission_ = std::make_shared<sh::LockedAdmission>();
  sh::SensorEndpoint endpoint_ = sh::server_state([this](sh::StreamInput in) { rec_.take(std::move(in)); });
  std::unique_ptr<sh::SensorListener> listener_;
  VethPoster poster_;
};

TEST_F(LinkOverVeth, ACutLinkMovesFramesToTheServiceAndTheStreamComesBack) {
  ASSERT_TRUE(listener_);
  auto url = "ws://10.77.0.1:" + std::to_string(listener_->port()) + "/bx/v1/input";
  auto link = open(url);
  ASSERT_TRUE(link);
  ASSERT_TRUE(eventually([&] { return link->status().transport == "lan"; }, 30s)) << *link->status().detail;
  EXPECT_EQ(link->status().device_id, "dev-1");
  ASSERT_TRUE(link->send(il::item::Frame{in_frame(1)}));
  ASSERT_TRUE(eventually([&] { return rec_.frame_seqs() == std::vector<std::int64_t>{1}; }, 30s));

  // The screen drops off the network: the stream ends within 25 s and frames go through the service.
  ASSERT_TRUE(screen_link(false));
  ASSERT_TRUE(eventually([&] { return link->via_cloud(); }, 25s));
  EXPECT_NE(link->status().transport, "lan");
  std::int64_t seq = 2;
  ASSERT_TRUE(eventually(
      [&] {
        link->send(il::item::Frame{in_frame(seq++)});
        auto sent = poster_.frames();
        return !sent.empty() && Json::parse(sent.back())["t"] == "in";
      },
      10s));
  EXPECT_EQ(link->status().transport, "cloud");
  EXPECT_EQ(rec_.frame_seqs(), std::vector<std::int64_t>{1});  // nothing reached the screen meanwhile

  // Back on the network: the stream returns and takes frames again.
  ASSERT_TRUE(screen_link(true));
  ASSERT_TRUE(eventually([&] { return link->status().transport == "lan"; }, 30s));
  EXPECT_FALSE(link->via_cloud());
  const std::int64_t next = seq + 100;
  ASSERT_TRUE(link->send(il::item::Frame{in_frame(next)}));
  ASSERT_TRUE(eventually([&] { return !rec_.frame_seqs().empty() && rec_.frame_seqs().back() == next; }, 30s));
  link->close();
  link->join();
}

}  // namespace link_over_veth_cases
