// Ending a link: whatever the screen does (unreachable, refusing, streaming,
// or holding the stream without reading), destroying the handle returns.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "bx_player/sensors/input_link/link.hpp"
#include "bx_player/sensors/input_link/link_task.hpp"
#include "fake_screen.hpp"
#include "support/eventually.hpp"

namespace {

namespace il = bx_player::input_link;
using bx_player::testing::eventually;
using namespace std::chrono_literals;

const std::string shutdown_secret = "c2Vuc29yLXNlY3JldC1mb3ItdGVzdHM=";

enum class ScreenKind { Unreachable, RefusingConnect, RefusedUpgrade, Reading, Stalled };

struct ShutdownCase {
  const char* name;
  ScreenKind screen;
  bool with_poster;  // the service path too, with a service that never answers
};

// A port on 127.0.0.1 that nothing listens on any more.
std::uint16_t shutdown_closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A port on 127.0.0.1 whose queue of connections is full, so a new one
// hangs in its opening as at an address nobody answers (without sending
// anything off this machine).
class ShutdownSilentPort {
 public:
  ShutdownSilentPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    port_ = ntohs(sa.sin_port);
    for (int& f : fillers_) {
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);  // in progress: that is all it takes
    }
  }
  ~ShutdownSilentPort() {
    for (int f : fillers_) ::close(f);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int fillers_[3] = {-1, -1, -1};
  std::uint16_t port_ = 0;
};

std::string shutdown_frame(int seq, std::size_t pad) {
  return R"({"t":"in","seq":)" + std::to_string(seq) + R"(,"at":1,"ev":{"pad":")" + std::string(pad, 'x') + "\"}}";
}

class LinkShutdown : public ::testing::TestWithParam<ShutdownCase> {
 protected:
  void SetUp() override { saved_ = il::link_pauses(); }
  void TearDown() override { il::link_pauses() = saved_; }
  il::LinkPauses saved_;
};

TEST_P(LinkShutdown, DestroyingTheHandleReturns) {
  const auto& c = GetParam();
  fake_screen::Screen screen("screen-b", shutdown_secret);
  std::string url = screen.url();
  ShutdownSilentPort silent;
  if (c.screen == ScreenKind::Unreachable) url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/bx/v1/input";
  if (c.screen == ScreenKind::RefusingConnect)
    url = "ws://127.0.0.1:" + std::to_string(shutdown_closed_port()) + "/bx/v1/input";
  fake_screen::Plan plan;
  if (c.screen == ScreenKind::RefusedUpgrade) plan = {403, R"({"code":"not_target"})"};
  plan.stall = c.screen == ScreenKind::Stalled;
  screen.plan({plan});

  il::LinkConfig cfg;
  cfg.sensor_id = "cam-1";
  cfg.target = "stage-1";
  cfg.receivers = {{"screen-b", "cam-1.k1", shutdown_secret, "stage-1", {url}}};
  auto unanswered = std::make_shared<std::vector<std::function<void(bx_player::api::ApiResult<core_wasm::Json>)>>>();
  auto unanswered_lock = std::make_shared<std::mutex>();
  if (c.with_poster) {
    cfg.frame_poster = std::make_shared<il::FramePoster>(
        [unanswered, unanswered_lock](core_wasm::Json, std::function<void(bx_player::api::ApiResult<core_wasm::Json>)> done) {
          std::lock_guard g(*unanswered_lock);
          unanswered->push_back(std::move(done));
        });
  }
  auto link = std::make_unique<il::LinkHandle>(il::open_link(std::move(cfg)));

  const bool streams = c.screen == ScreenKind::Reading || c.screen == ScreenKind::Stalled;
  if (streams) {
    ASSERT_TRUE(eventually([&] { return link->status().transport == "lan"; }));
  } else {
    ASSERT_TRUE(eventually([&] { return link->status().detail.has_value(); }));
  }
  // Enough large frames to fill the socket buffers of a screen that reads nothing.
  int accepted = 0;
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (accepted < 120 && std::chrono::steady_clock::now() < give_up) {
    if (link->send(il::item::Frame{shutdown_frame(accepted + 1, 128 * 1024)}))
      ++accepted;
    else
      std::this_thread::yield();
  }
  EXPECT_GT(accepted, 0);
  if (c.screen == ScreenKind::Reading) EXPECT_TRUE(eventually([&] { return !screen.bodies().empty(); }));

  // The destructor runs on a thread of its own: a hang fails here instead of blocking the program.
  std::packaged_task<void()> destroy([l = link.release()] { delete l; });
  auto done = destroy.get_future();
  std::thread(std::move(destroy)).detach();
  auto status = done.wait_for(30s);
  ASSERT_EQ(status, std::future_status::ready) << "the link did not end";
  if (c.screen == ScreenKind::Reading) EXPECT_TRUE(eventually([&] { return screen.closed_by_sensor(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Screens, LinkShutdown,
    ::testing::Values(ShutdownCase{"Unreachable", ScreenKind::Unreachable, false},
                      ShutdownCase{"UnreachableWithService", ScreenKind::Unreachable, true},
                      ShutdownCase{"RefusingConnect", ScreenKind::RefusingConnect, true},
                      ShutdownCase{"RefusedUpgrade", ScreenKind::RefusedUpgrade, true},
                      ShutdownCase{"Reading", ScreenKind::Reading, false},
                      ShutdownCase{"ReadingWithService", ScreenKind::Reading, true},
                      ShutdownCase{"Stalled", ScreenKind::Stalled, false},
                      ShutdownCase{"StalledWithService", ScreenKind::Stalled, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
