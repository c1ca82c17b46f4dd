#pragma once
// A host of the venue network that speaks as a screen of a wall without keys:
// unsigned hellos every 2 s and beats every 250 ms of the version it claims
// to play, each naming its own HTTP server's port; when it commits, a commit
// of that version every second for its first 10 s.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "bx_player/wall/lan.hpp"
#include "support/fake_cloud.hpp"
#include "support/program_run.hpp"
#include "wall/lan/netns_server.hpp"

namespace bd_test {

class LanSpeaker {
 public:
  // Its carrier on the lab's `host`, joined to `group` as `device`.
  LanSpeaker(const bx_test::NetnsLab& lab, int host, std::string group, std::string device)
      : group_(std::move(group)), device_(std::move(device)) {
    bx_test::NetnsLab::run_in(lab.name(host), [&] {
      carrier_ = std::make_unique<bx_player::lan::Lan>(group_, device_, bx_player::lan::lan_port, nullptr);
      carrier_->start();
    });
  }
  LanSpeaker(const LanSpeaker&) = delete;
  LanSpeaker& operator=(const LanSpeaker&) = delete;
  ~LanSpeaker() {
    stop();
    carrier_.reset();
  }
  bool up() const { return carrier_ && carrier_->state() == "up"; }

  // Speaks from now on of `version`, naming its HTTP server at `http_port`.
  void start(std::string version, std::uint16_t http_port, bool commits) {
    const std::int64_t started = unix_ms();
    speaker_ = std::thread([this, started, version = std::move(version), http_port, commits] {
      using bx_player::testing::Json;
      std::int64_t seq = started;
      const std::string caps = "http:" + std::to_string(http_port);
      for (int i = 0; !stopping_; ++i) {
        const std::int64_t now = unix_ms();
        auto message = [&](const char* t) {
          return Json{{"v", 1}, {"t", t}, {"group", group_}, {"device", device_}, {"seq", ++seq},
                      {"sent_at", now}, {"caps", {caps}}};
        };
        if (i % 8 == 0) {
          Json hello = message("hello");
          hello["playing"] = version;
          hello["ready"] = Json::array({version});
          carrier_->send(hello);
        }
        if (commits && i % 4 == 0 && now - started < 10000) {
          Json commit = message("commit");
          commit["manifest_version"] = version;
          commit["at"] = started + 3000;
          carrier_->send(commit);
        }
        Json beat = message("beat");
        beat["playing"] = version;
        beat["epoch"] = started;
        beat["position_ms"] = now - started;
        carrier_->send(beat);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (speaker_.joinable()) speaker_.join();
  }

 private:
  std::string group_;
  std::string device_;
  std::unique_ptr<bx_player::lan::Lan> carrier_;
  std::thread speaker_;
  std::atomic<bool> stopping_{false};
};

}  // namespace bd_test
