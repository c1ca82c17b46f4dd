#pragma once
// The wall of the venue network's scenarios: two screens, each a program in a
// network namespace of its own on one bridged venue network, paired as the
// cells 0,0 and 1,0 of a stage whose manifest makes them a 2x1 wall synced
// over the LAN; and a host of that network that only listens to the wall.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bx_player/wall/lan.hpp"
#include "support/fake_cloud.hpp"
#include "support/player_service.hpp"
#include "support/program_run.hpp"
#include "support/venue_lan.hpp"
#include "wall/lan/netns.hpp"

namespace bd_test {

using namespace std::chrono_literals;
using bx_player::testing::Json;

// The wall's sync configuration: its group on the venue network, and `extra`
// settings (a short ceiling, say) beside them.
inline Json wall_sync(Json extra = Json::object()) {
  Json sync{{"group", "scenario-wall"}, {"transports", {"lan"}}};
  sync.update(extra);
  return sync;
}

// The wall: the service's stage as a 2x1 grid, synced over the venue network.
struct Wall {
  explicit Wall(int hosts = 2, Json sync_config = wall_sync()) : lan(hosts), sync(std::move(sync_config)) {}
  VenueLan lan;
  Json sync;
  std::unique_ptr<bd_test::PlayerService> service;
  std::unique_ptr<ProgramRun> left, right;
  bx_test::TempDir tmp;

  // Why it cannot run here; none when it can.
  std::optional<std::string> unavailable() {
    if (auto why = ProgramRun::unavailable()) return why;
    if (lan.problem()) return lan.problem();
    return std::nullopt;
  }
  // The shots of the first version "w1": of its picture ("a-img") and its video ("a-vid").
  std::vector<Shot> first_shots{Shot{"a-img", "image", 2500}, Shot{"a-vid", "video", 6000}};

  // The members of every version's manifest beside its assets and shots: the
  // stage as a 2x1 wall, and the wall's sync configuration.
  Json stage_members() const {
    return Json{{"stage", {{"_id", "st"}, {"name", "Lobby"}, {"wall", {{"cols", 2}, {"rows", 1}}}}}, {"sync", sync}};
  }
  void start(const std::string& clip) {
    service = std::make_unique<bd_test::PlayerService>(lan.cloud());
    service->serve("img.png", bd_test::png_bytes(Screen::filled(320, 180, {200, 40, 90})));
    service->serve("clip.mp4", clip);
    service->play("w1",
                  Json::array({service->asset("k-img", "a-img", "img.png", "image/png"),
                               service->asset("k-vid", "a-vid", "clip.mp4", "video/mp4")}),
                  first_shots, stage_members());
    left = std::make_unique<ProgramRun>(lan.options(1, "wall-left"));
    right = std::make_unique<ProgramRun>(lan.options(2, "wall-right"));
    left->pair(lan.cloud().base_url(), "wall-left", "0,0", "bxd.wall-left.secret");
    right->pair(lan.cloud().base_url(), "wall-right", "1,0", "bxd.wall-right.secret");
    ASSERT_TRUE(left->start()) << left->problem();
    ASSERT_TRUE(right->start()) << right->problem();
  }
  // Starts the wall and waits until both screens loaded the programme (a
  // failure when they do not); why it cannot run here, none when it can.
  std::optional<std::string> start_playing() {
    if (auto why = unavailable()) return why;
    const auto clip = bd_test::make_test_video(tmp.path());
    if (!clip) return "no ffmpeg to make the test video (scripts/install-deps installs it)";
    start(*clip);
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    if (!left->wait_for([&] { return !loads_of("0,0").empty() && !loads_of("1,0").empty(); }, 180s))
      ADD_FAILURE() << "the two screens did not both load the programme" << story();
    return std::nullopt;
  }
  std::string story() {
    return left->story(&lan.cloud(), service.get()) + "\n----\n" + right->story();
  }
  // Waits until the two screens' heartbeats name one leader, each the other's live peer.
  bool agree_on_a_leader(std::chrono::seconds limit) {
    return left->wait_for([&] {
      Json l = sync_of("wall-left"), r = sync_of("wall-right");
      return l.is_object() && r.is_object() && l["peers"] == 1 && r["peers"] == 1 && l["leader"].is_string() &&
             l["leader"] == r["leader"];
    }, limit);
  }
  // Waits until both screens' heartbeats say they play the stage's data and
  // stage nothing more: every switch the wall committed, each for an instant
  // up to 17 s ahead that ranks its version, has come.
  bool settled(std::chrono::seconds limit) {
    auto settled_on = [&](const std::string& device) {
      auto reports = bd_test::heartbeat_reports(lan.cloud(), device);
      if (reports.empty()) return false;
      const Json& r = reports.back();
      const Json data = r.value("data", Json::object());
      return r.value("staged", Json(nullptr)).is_null() && data.value("playing", Json(nullptr)).is_string() &&
             data.value("staged", Json(nullptr)).is_null();
    };
    return left->wait_for([&] { return settled_on("wall-left") && settled_on("wall-right"); }, limit);
  }
  // The newest "sync" member of a screen's heartbeats (null before one came).
  Json sync_of(const std::string& device) {
    auto reports = bd_test::heartbeat_reports(lan.cloud(), device);
    return reports.empty() ? Json(nullptr) : reports.back().value("sync", Json(nullptr));
  }
  // The loads of the screen whose load reports name this cell.
  std::vector<bd_test::PageReport> loads_of(const std::string& cell) {
    std::vector<bd_test::PageReport> out;
    for (auto& load : service->reports("load"))
      if (load["cell"] == cell) out.push_back(load);
    return out;
  }
  // The service's new version "w2": one picture of that colour, at a new key,
  // and the shots of `more` assets of the service's after it.
  void send_new_version(bd_test::Colour colour, Json more = Json::array(), std::vector<Shot> more_shots = {}) {
    service->serve("img2.png", bd_test::png_bytes(Screen::filled(320, 180, colour)));
    Json assets = Json::array({service->asset("k-img2", "a-img", "img2.png", "image/png")});
    for (auto& a : more) assets.push_back(std::move(a));
    std::vector<Shot> shots{Shot{"a-img", "image", 2500}};
    shots.insert(shots.end(), more_shots.begin(), more_shots.end());
    service->play("w2", std::move(assets), shots, stage_members());
  }
  // The first load of the new version's picture on the screen of that cell (Unix ms); none before.
  std::optional<std::int64_t> switched_at(const std::string& cell) {
    for (auto& load : loads_of(cell))
      if (load["img"].find("k-img2") != std::string::npos) return bd_test::number_of(load, "at");
    return std::nullopt;
  }
  // Every report sent at or after `since` (Unix ms) by the pages of that
  // screen (those whose loads named the cell), in order.
  std::vector<bd_test::PageReport> reports_of(const std::string& cell, std::int64_t since) {
    std::set<std::string> pages;
    for (auto& load : loads_of(cell)) pages.insert(load["instance"]);
    std::vector<bd_test::PageReport> out;
    for (auto& r : service->reports())
      if (pages.contains(r["instance"]) && bd_test::number_of(r, "at") >= since) out.push_back(r);
    return out;
  }
};

// A host of the venue network that only listens: who sends the wall's beats,
// and when, and the instants of the commits it hears. A wall's leader beats;
// so the senders tell, from outside, who led.
class BeatWatch {
 public:
  BeatWatch(const bx_test::NetnsLab& lab, int host, const std::string& group) {
    bx_test::NetnsLab::run_in(lab.name(host), [&] {
      carrier_ = std::make_unique<bx_player::lan::Lan>(
          group, "beat-watch", bx_player::lan::lan_port, [this](Json message, std::string) {
            const std::string type = message.value("t", "");
            std::lock_guard lock(mutex_);
            if (type == "commit" && message.contains("manifest_version") && message["manifest_version"].is_string() &&
                message.contains("at") && message["at"].is_number_integer())
              commits_.emplace(message["manifest_version"].get<std::string>(), message["at"].get<std::int64_t>());
            if (type != "beat" || !message.contains("device") || !message["device"].is_string()) return;
            beats_.emplace_back(bd_test::unix_ms(), message["device"].get<std::string>());
          });
      carrier_->start();
    });
  }
  bool up() const { return carrier_ && carrier_->state() == "up"; }
  // The span (ms) from the first to the last beat at or after `since` sent by
  // another device than `leader`; 0 when there was at most one.
  std::int64_t led_by_another_ms(const std::string& leader, std::int64_t since) const {
    std::lock_guard lock(mutex_);
    std::optional<std::int64_t> first, last;
    for (const auto& [at, device] : beats_)
      if (at >= since && device != leader) {
        if (!first) first = at;
        last = at;
      }
    return first ? *last - *first : 0;
  }
  // The instants (service ms) of every commit heard of a version that begins with `prefix`.
  std::set<std::int64_t> commits_of(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::set<std::int64_t> out;
    for (const auto& [version, at] : commits_)
      if (version.starts_with(prefix)) out.insert(at);
    return out;
  }
  std::size_t beats_of(const std::string& device, std::int64_t since) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(beats_.begin(), beats_.end(), [&](const auto& b) {
      return b.first >= since && b.second == device;
    }));
  }

 private:
  std::unique_ptr<bx_player::lan::Lan> carrier_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::string>> beats_;
  std::set<std::pair<std::string, std::int64_t>> commits_;
};

}  // namespace bd_test
