// A playing screen whose renderer page holds several fetches to a host of
// the venue that drips its answer a byte at a time: while they are all still
// open, the page's own fetches of a cached asset keep being answered in full.

#include <atomic>
#include <boost/asio.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/venue_lan.hpp"

namespace {

using namespace std::chrono_literals;
using bd_test::ProgramRun;
using bd_test::Screen;
using bd_test::Shot;
using bd_test::VenueLan;
using bx_player::testing::Json;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A host of the venue (in a namespace of the network) that reads each
// request and then never finishes the head of its answer: one byte every
// half second, until it goes.
class DrippingHost {
 public:
  DrippingHost(const std::string& netns, const std::string& address) : netns_(netns) {
    bx_test::NetnsLab::run_in(netns, [&] {
      acceptor_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address(address), 0));
    });
    if (!acceptor_) return;
    base_url_ = "http://" + address + ":" + std::to_string(acceptor_->local_endpoint().port());
    accepting_ = std::thread([this] {
      while (!stopping_) {
        auto socket = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_->accept(*socket, ec);
        if (ec || stopping_) break;
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket);
        drips_.emplace_back([this, socket] { drip(*socket); });
      }
    });
  }
  ~DrippingHost() {
    stopping_ = true;
    boost::system::error_code ec;
    if (acceptor_) {
      // Wakes the accepting thread with one last connection, made inside its namespace.
      bx_test::NetnsLab::run_in(netns_, [&] {
        tcp::socket poke(io_);
        poke.connect(acceptor_->local_endpoint(), ec);
      });
      accepting_.join();
      std::lock_guard lock(mutex_);
      for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : drips_) t.join();  // the accepting thread has ended: no more come
  }
  const std::string& base_url() const { return base_url_; }
  // Requests it holds open now.
  int holding() const { return holding_; }

 private:
  void drip(tcp::socket& socket) {
    boost::system::error_code ec;
    asio::streambuf head;
    asio::read_until(socket, head, "\r\n\r\n", ec);
    if (ec) return;
    ++holding_;
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nX-Drip: ")), ec);
    while (!ec && !stopping_) {
      std::this_thread::sleep_for(500ms);
      asio::write(socket, asio::buffer(std::string("x")), ec);
    }
    --holding_;
  }

  std::string netns_;
  asio::io_context io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::string base_url_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> holding_{0};
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::deque<std::thread> drips_;
};

TEST(WidgetFetchScenario, OwnContentIsAnsweredWhileTheVenueDripsThePagesFetches) {
  VenueLan lan{2};
  if (auto why = ProgramRun::unavailable()) GTEST_SKIP() << *why;
  if (lan.problem()) GTEST_SKIP() << *lan.problem();
  DrippingHost venue(lan.lab().name(2), lan.lab().address(2));
  ASSERT_FALSE(venue.base_url().empty()) << "the venue host did not listen";

  bd_test::PlayerService service(lan.cloud());
  const std::string picture = bd_test::png_bytes(Screen::filled(320, 180, {90, 60, 200}));
  service.serve("img.png", picture);
  // The stage lists the venue host; its programme holds eight fetches there
  // and fetches its own picture from the cache meanwhile.
  Json fetches = Json::array();
  for (int i = 0; i < 8; ++i) fetches.push_back(venue.base_url() + "/menu?" + std::to_string(i));
  Json manifest = bd_test::stage_manifest("w1", Json::array({service.asset("k-img", "a-img", "img.png", "image/png")}),
                                          {Shot{"a-img"}});
  manifest["stage"]["sources"] = Json::array({venue.base_url() + "/"});
  manifest["programs"][0]["program"]["fetches"] = fetches;
  manifest["programs"][0]["program"]["own"] = "a-img";
  service.set_manifest(manifest);

  ProgramRun screen(lan.options(1, "widget-fetch"));
  screen.pair(lan.cloud().base_url(), "widget-fetch");
  ASSERT_TRUE(screen.start()) << screen.problem();
  auto story = [&] { return screen.story(&lan.cloud(), &service); };

  // The venue holds several of the page's fetches (as many as the player had
  // workers for its content once, when forwarding held them).
  ASSERT_TRUE(screen.wait_for([&] { return venue.holding() >= 4; }, 180s))
      << "the page's fetches did not reach the venue host (" << venue.holding() << " held)" << story();
  const std::int64_t held = bd_test::unix_ms();

  // While they are held, the page's own fetch of the cached picture is
  // answered whole: looked for well within the minute after which the player
  // gives up on the venue's answers (which would free whatever they held).
  const std::string own = "http://bx-asset.localhost/a/k-img";
  auto answered = screen.wait_for_report(service, "own", 30s, [&](const bd_test::PageReport& r) {
    return bd_test::number_of(r, "at") >= held && r.count("src") && r.at("src") == own && r.count("code") &&
           r.at("code") == "200" && r.count("w") && r.at("w") == std::to_string(picture.size());
  });
  ASSERT_TRUE(answered) << "the page's own fetch was not answered while the venue dripped" << story();
  EXPECT_GE(venue.holding(), 4) << story();
  // No dripping fetch had ended when the own answer came.
  for (const auto& ended : service.reports("fetched"))
    EXPECT_GT(bd_test::number_of(ended, "at"), bd_test::number_of(*answered, "at"))
        << "a dripping fetch ended before the own answer came: " << ended.at("src") << story();
  EXPECT_GE(service.reports("fetching").size(), fetches.size()) << story();
  EXPECT_TRUE(screen.stop_cleanly()) << story();
}

}  // namespace
