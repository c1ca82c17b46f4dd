// Input streams over the real listener in a two-namespace network: streams
// admitted on the IPv4 and the IPv6 address, frames delivered, the stop closing every stream with 1001 and the next
// listener going on with the stream ids.
#include <gtest/gtest.h>

#include "../sensor_streams/rig.hpp"
#include "lab.hpp"
#include "support/eventually.hpp"

namespace streams_lan_cases {

using namespace stream_rig;
using bx_player::testing::eventually;
using sensor_http_lab::PairLab;

class SensorStreamsLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab_.ok()) GTEST_SKIP() << lab_.error();
    admission_->state.set_keys(ls::Keys{1, "v1", "dev-1", {receiver_key()}});
  }

  std::unique_ptr<sh::SensorListener> listen() {
    std::unique_ptr<sh::SensorListener> out;
    bx_test::NetnsLab::run_in(lab_.screen(), [&] {
      auto got = sh::listen_on_lan({*ls::parse_address("10.77.0.1"), *ls::parse_address("fd77::1")}, 47772, admission_,
                                   std::make_shared<std::atomic<std::int64_t>>(0), nullptr, endpoint_);
      if (auto* l = std::get_if<std::unique_ptr<sh::SensorListener>>(&got)) out = std::move(*l);
    });
    return out;
  }

  int connect(const std::string& address, unsigned port) {
    int fd = -1;
    bx_test::NetnsLab::run_in(lab_.client(), [&] { fd = sensor_http_lab::connect_to(address, port); });
    return fd;
  }

  PairLab lab_;
  Recorder rec_;
  std::shared_ptr<sh::LockedAdmission> admission_ = std::make_shared<sh::LockedAdmission>();
  sh::SensorEndpoint endpoint_ = sh::server_state([this](sh::StreamInput in) { rec_.take(std::move(in)); });
};

TEST_F(SensorStreamsLan, StreamsOnBothAddressesEndWithTheStopAndIdsGoOnAfterIt) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  const unsigned port = listener->port();
  Device v4(connect("10.77.0.1", port), "10.77.0.1:" + std::to_string(port), "lobby");
  Device v6(connect("fd77::1", port), "[fd77::1]:" + std::to_string(port), "hall");
  ASSERT_TRUE(v4.ok());
  ASSERT_TRUE(v6.ok());
  // A device holds its 101 a moment before the screen lists its stream.
  const std::vector<sh::StreamListing> both{{"cam", "hall", 2}, {"cam", "lobby", 1}};
  EXPECT_TRUE(eventually([&] { return sh::list_streams(endpoint_) == both; })) << sh::list_streams(endpoint_).size();
  v4.send(facts_frame(1));
  v6.send(facts_frame(7));
  ASSERT_TRUE(eventually([&] { return rec_.frame_seqs().size() == 2; }));

  listener->stop();
  EXPECT_EQ(v4.wait_close(), 1001);
  EXPECT_EQ(v6.wait_close(), 1001);
  ASSERT_TRUE(eventually([&] { return sh::list_streams(endpoint_).empty(); }));
  // Each stream leaves the table before it tells the runtime of its end.
  EXPECT_TRUE(eventually([&] { return rec_.count_closed() == 2u; })) << rec_.count_closed();
  listener.reset();

  auto again = listen();
  ASSERT_TRUE(again);
  Device next(connect("10.77.0.1", again->port()), "10.77.0.1:" + std::to_string(again->port()), "lobby");
  ASSERT_TRUE(next.ok());
  const std::vector<sh::StreamListing> next_only{{"cam", "lobby", 3}};
  EXPECT_TRUE(eventually([&] { return sh::list_streams(endpoint_) == next_only; }));
}

}  // namespace streams_lan_cases
