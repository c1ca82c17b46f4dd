// Sounds downloaded by address, from an asset server at a public address
// (203.0.113.10) inside a network namespace of the test, so the URL policy and
// the address check run as they do for real.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "brastelline_desktop/media/audio.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/content/render/fetch.hpp"
#include "wall/lan/netns.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"

namespace audio = brastelline_desktop::audio;
namespace rt = bx_player::runtime;
using bx_player::testing::eventually;
using bx_player::testing::FakeCloud;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;
using core_wasm::Json;

namespace {

// Sounds are downloaded here from a fake server inside a network namespace, and each test checks
// the bytes, the failure text or the request that comes out. The set-up makes the namespace, gives
// it the server's address and starts the server in it; code that has to reach the server goes
// through inside(), and threads started there stay in the namespace. No audio thread runs in these
// tests, so whatever a download puts into the sender's channel stays in the queue to be read. A
// gate on one slow route lets a test decide which of two plays finishes last.
constexpr const char* asset_address = "203.0.113.10";

class SoundFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    lab_ = std::make_unique<bx_test::NetnsLab>(0, true);
    // Machines that do not allow network namespaces skip these tests instead of failing them.
    if (!lab_->ok()) GTEST_SKIP() << lab_->error();
    // The address is added to the namespace's own loopback device, so requests to it are answered
    // there and do not leave the machine.
    if (std::system(("ip -n " + lab_->lonely() + " addr add " + asset_address + "/32 dev lo").c_str()) != 0)
      GTEST_SKIP() << "cannot give the test namespace the asset server's address";
    // The server is built inside, so its socket listens in the namespace and not on the machine's
    // own network.
    inside([&] {
      FakeCloud::Options options;
      options.address = asset_address;
      server_ = std::make_unique<FakeCloud>(options);
    });
    // An ASSERT that fails in inside() returns from that helper alone, so the set-up checks for
    // itself that there is a server.
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    // Goes first, so a request still waiting at the gate does not hold up the server's end. After
    // a skipped set-up there is nothing to release and the resets do nothing.
    release_slow_route();
    // The server lives in the lab's namespace and therefore goes before it.
    server_.reset();
    lab_.reset();
  }
  // Runs fn in the namespace (threads it starts stay there).
  void inside(const std::function<void()>& fn) { ASSERT_TRUE(bx_test::NetnsLab::run_in(lab_->lonely(), fn)); }
  std::string url(const std::string& path) const { return server_->base_url() + path; }

  core_wasm::Result<std::vector<std::uint8_t>, audio::FetchFailure> download(const std::string& address) {
    // An optional, because the result is first built inside the function that runs in the
    // namespace.
    std::optional<core_wasm::Result<std::vector<std::uint8_t>, audio::FetchFailure>> got;
    inside([&] { got.emplace(audio::download_sound(address, client_)); });
    return std::move(*got);
  }
  // Folds both outcomes into one text to compare: "ok 10" for ten bytes, otherwise the failure's
  // own words.
  std::string failure_text(const std::string& address) {
    auto got = download(address);
    return got ? std::string("ok ") + std::to_string(got->size()) : got.error_record().text();
  }

  // "/slow.wav" answers "SLOW" once the test releases it.
  void hold_slow_route() {
    server_->route("GET", "/slow.wav", [this](const Recorded&) {
      std::unique_lock lock(gate_mutex_);
      // Returns at once if the gate is already open, and gives up after 20 seconds so that a gate
      // left shut cannot hang the run.
      gate_.wait_for(lock, std::chrono::seconds(20), [this] { return gate_open_; });
      return Reply::text(200, "SLOW", "audio/wav");
    });
  }
  void release_slow_route() {
    {
      // The flag changes under the mutex, so a handler between its check and its wait cannot miss
      // the wake-up. The gate then stays open for the rest of the test.
      std::lock_guard lock(gate_mutex_);
      gate_open_ = true;
    }
    gate_.notify_all();
  }

  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool gate_open_ = false;
  std::unique_ptr<bx_test::NetnsLab> lab_;
  std::unique_ptr<FakeCloud> server_;
  bx_player::api::HttpClient client_ = bx_player::render::media_client();
};

// "/hops/<total>/<n>" redirects (relatively) to n + 1 until n reaches total.
Reply hops_reply(const Recorded& r) {
  // For "/hops/5/0" the rest is "5/0", so total is 5, n is 0 and the answer points to "/hops/5/1".
  const std::string rest = r.path.substr(std::string("/hops/").size());
  const int total = std::stoi(rest.substr(0, rest.find('/')));
  const int n = std::stoi(rest.substr(rest.find('/') + 1));
  if (n >= total) return Reply::text(200, "RIFF-sound", "audio/wav");
  return Reply::redirect(302, "/hops/" + std::to_string(total) + "/" + std::to_string(n + 1));
}

TEST(SoundFetchAddress, AnAddressThatIsNotAUrlIsLoggedAsBadUrl) {
  bx_player::log::RecordGuard logs;
  audio::RequestSender sender;
  audio::SoundPlay play;
  play.id = "a7";
  play.url = "sounds/a.mp3";
  // The address has no scheme, so it is turned down before a connection is tried, and this test
  // needs no namespace.
  audio::fetch_sound(play, sender.count_play("a7"), sender, bx_player::render::media_client());
  EXPECT_TRUE(logs.recorder().contains(bx_player::log::Level::warn, "audio a7: bad_url: Not a URL."));
  EXPECT_TRUE(sender.channel()->queue.empty());
}

TEST_F(SoundFetch, FiveRedirectsAreFollowedASixthIsNot) {
  server_->route("GET", "/hops/*", hops_reply);
  // Hops 0 to 4 redirect, which makes five, and hop 5 answers with the ten bytes of "RIFF-sound".
  EXPECT_EQ(failure_text(url("/hops/5/0")), "ok 10");
  EXPECT_EQ(failure_text(url("/hops/6/0")), "too_many_redirects: More than 5 redirects.");
  // Hop 5 of 6 was asked for and answered with the sixth redirect; the zero below shows that its
  // target was never requested.
  EXPECT_EQ(server_->count("/hops/6/5"), 1u);
  EXPECT_EQ(server_->count("/hops/6/6"), 0u);
}

TEST_F(SoundFetch, RedirectFailuresAndRefusals) {
  // A redirect status with no location header, so there is no address to go on to.
  Reply no_location;
  no_location.status = 302;
  server_->script("GET", "/nowhere", no_location);
  server_->script("GET", "/gone", Reply::text(404, "no"));
  // This and the next two routes start at an address that is allowed and lead to one that is not,
  // so the rules have to be applied again to each redirect's target.
  server_->script("GET", "/to-other-http", Reply::redirect(301, "http://203.0.113.11/a.mp3"));
  server_->script("GET", "/to-loopback", Reply::redirect(307, "https://127.0.0.1/a.mp3"));
  server_->script("GET", "/to-venue", Reply::redirect(302, "https://192.168.1.20/a.mp3"));
  EXPECT_EQ(failure_text(url("/nowhere")), "network: http_302 without a location");
  EXPECT_EQ(failure_text(url("/gone")), "network: http_404");
  EXPECT_EQ(failure_text(url("/to-other-http")), "refused: Plain http is only fetched from the server.");
  EXPECT_EQ(failure_text(url("/to-loopback")), "loopback: This device's own addresses are not fetched.");
  EXPECT_EQ(failure_text(url("/to-venue")),
            "venue: Addresses on the venue network are fetched only for sources the server lists.");
}

TEST_F(SoundFetch, SixtyFourMebibytesPlayOneByteMoreDoesNot) {
  // 64 × 1024 × 1024 bytes.
  const std::size_t cap = 67'108'864;
  server_->route("GET", "/big/*", [cap](const Recorded& r) {
    Reply reply = Reply::text(200, std::string(r.path.ends_with("over") ? cap + 1 : cap, 'x'), "audio/mpeg");
    // With the length announced, the size is known before the body; without it, the limit can be
    // noticed only as the bytes come in. Both ways have to stop at the same byte.
    reply.announce_length = r.path.find("/length/") != std::string::npos;
    return reply;
  });
  EXPECT_EQ(failure_text(url("/big/length/exact")), "ok 67108864");
  EXPECT_EQ(failure_text(url("/big/chunked/exact")), "ok 67108864");
  EXPECT_EQ(failure_text(url("/big/length/over")), "sound over 64 MB; cache it as an asset");
  EXPECT_EQ(failure_text(url("/big/chunked/over")), "sound over 64 MB; cache it as an asset");
}

TEST_F(SoundFetch, ADownloadedSoundGoesToTheAudioThreadAFailureIsOneWarnLine) {
  bx_player::log::RecordGuard logs;
  server_->script("GET", "/a.wav", Reply::text(200, "RIFF-bytes", "audio/wav"));
  server_->script("GET", "/missing.wav", Reply::text(404, "no"));
  audio::RequestSender sender;
  inside([&] {
    // The section, start and volume differ from the defaults, so the checks below show that they
    // travel with the downloaded bytes.
    audio::SoundPlay ok{audio::LoopSection{100, 200}, "a6", std::nullopt, url("/a.wav"), 40, 0.5f, false};
    audio::fetch_sound(ok, sender.count_play("a6"), sender, client_);
    audio::SoundPlay missing{std::nullopt, "a7", std::nullopt, url("/missing.wav"), 0, 1.0f, false};
    audio::fetch_sound(missing, sender.count_play("a7"), sender, client_);
  });
  // Read without the lock, since both fetches ran to their end inside the call above.
  auto& queue = sender.channel()->queue;
  // The failed download leaves nothing in the queue, just its warning in the log.
  ASSERT_EQ(queue.size(), 1u);
  const auto& play = std::get<audio::PlayRequest>(queue.front());
  EXPECT_EQ(play.id, "a6");
  EXPECT_EQ(play.section, (audio::LoopSection{100, 200}));
  EXPECT_EQ(play.start_ms, 40);
  EXPECT_FLOAT_EQ(play.volume, 0.5f);
  // The bytes are handed on as they came: "RIFF-bytes" is not a playable sound, and nothing at
  // this stage minds.
  const auto& bytes = std::get<audio::SoundData>(play.source).bytes;
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "RIFF-bytes");
  EXPECT_TRUE(logs.recorder().contains(bx_player::log::Level::warn, "audio a7: network: http_404"));
}

TEST_F(SoundFetch, AnEarlierPlayWhoseDownloadEndsLastIsDropped) {
  bx_player::log::RecordGuard logs;
  hold_slow_route();
  server_->script("GET", "/fast.wav", Reply::text(200, "FAST", "audio/wav"));
  // A handle put together by hand, with an empty channel, an output marked as not open and no
  // futures, so no thread takes the requests away.
  audio::AudioHandle handle{audio::RequestSender(), client_, std::make_shared<std::atomic<bool>>(false), {}, {}};
  auto& channel = *handle.sender.channel();
  // Lists the queue as texts, a play by its downloaded bytes. The lock is needed because downloads
  // may add to the queue meanwhile.
  auto queued = [&] {
    std::lock_guard lock(channel.mutex);
    std::vector<std::string> out;
    for (const auto& r : channel.queue)
      if (auto* p = std::get_if<audio::PlayRequest>(&r)) {
        const auto& b = std::get<audio::SoundData>(p->source).bytes;
        out.emplace_back(b.begin(), b.end());
      } else {
        out.emplace_back(std::holds_alternative<audio::VolumeRequest>(r) ? "volume" : "stop");
      }
    return out;
  };
  inside([&] {
    audio::send_request(handle, rt::SoundRequest{"play", "a7", Json{{"source", url("/slow.wav")}}});
    // The slow download must have reached the server before the second play is sent, or the test
    // would not show one overtaking the other.
    ASSERT_TRUE(eventually([&] { return server_->count("/slow.wav") == 1; }));
    audio::send_request(handle, rt::SoundRequest{"play", "a7", Json{{"source", url("/fast.wav")}}});
    // Volume and stop are not held back by downloads.
    audio::send_request(handle, rt::SoundRequest{"volume", "a7", Json{{"volume", 0.3}}});
  });
  // The fast download and the volume request may arrive in either order, so they are compared
  // sorted.
  auto sorted_queue = [&] {
    auto q = queued();
    std::sort(q.begin(), q.end());
    return q;
  };
  ASSERT_TRUE(eventually([&] { return queued().size() == 2; }));
  EXPECT_EQ(sorted_queue(), (std::vector<std::string>{"FAST", "volume"}));
  release_slow_route();
  // The line marks the moment the late download is dropped; without waiting for it, the last check
  // could pass before the slow bytes had arrived.
  ASSERT_TRUE(eventually([&] { return logs.recorder().contains("audio a7: a later play of this sound replaced the download"); }));
  EXPECT_EQ(sorted_queue(), (std::vector<std::string>{"FAST", "volume"}));
}

TEST_F(SoundFetch, APlayOfAFileAfterADownloadStartedWins) {
  hold_slow_route();
  audio::AudioHandle handle{audio::RequestSender(), client_, std::make_shared<std::atomic<bool>>(false), {}, {}};
  // Declared out here so that it can be joined later, but started inside so that it runs in the
  // namespace.
  std::thread download;
  inside([&] {
    audio::SoundPlay play{std::nullopt, "bed", std::nullopt, url("/slow.wav"), 0, 1.0f, false};
    // The number is taken before the thread starts, so the play of the file further down surely
    // counts as the later one.
    const auto number = handle.sender.count_play("bed");
    // The play and its number are copied because they go out of scope while the thread still runs;
    // the handle outlives the join.
    download = std::thread([&, play, number] { audio::fetch_sound(play, number, handle.sender, client_); });
  });
  ASSERT_TRUE(eventually([&] { return server_->count("/slow.wav") == 1; }));
  // A file needs no download, so its play is queued straight away. Nothing opens the file here, so
  // it need not exist.
  audio::send_request(handle, rt::SoundRequest{"play", "bed", Json{{"source", "/var/cache/bed.wav"}}});
  release_slow_route();
  // After the join the download has either queued its sound or dropped it, so the queue is final
  // and can be read without the lock.
  download.join();
  auto& queue = handle.sender.channel()->queue;
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(std::get<audio::SoundFile>(std::get<audio::PlayRequest>(queue.front()).source).path, "/var/cache/bed.wav");
}

}  // namespace
