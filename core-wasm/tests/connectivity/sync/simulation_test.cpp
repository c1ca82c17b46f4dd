// Four screens of a wall on a virtual clock, talking over two transports that
// lose, delay, reorder and duplicate their messages: they must agree on one
// leader and switch to the new manifest version at one common time.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "core_wasm/lib.hpp"

namespace core_wasm {
namespace {

struct Screen {
  std::string id;
  std::int64_t joins_at = 0;
  Json state = nullptr;
  std::optional<std::pair<std::string, std::int64_t>> switch_to;  // from a commit effect
  std::string plays;
  int commits = 0;
};

struct Delivery {
  std::size_t to;
  Json msg;
  std::string transport;
};

class Wall {
 public:
  static constexpr std::int64_t join_late = 5000;

  Wall(std::uint64_t seed, double loss, double duplicate) : rng_(seed), loss_(loss), duplicate_(duplicate) {
    for (const char* id : {"b", "d", "c", "a"}) {
      Screen s;
      s.id = id;
      screens_.push_back(std::move(s));
    }
    screens_[3].joins_at = join_late;  // "a" comes late and takes the lead
  }

  void run_until(std::int64_t end) {
    while (now_ < end) {
      now_ += 250;
      // Messages that arrived since the last tick, in arrival order.
      while (!in_flight_.empty() && in_flight_.begin()->first <= now_) {
        auto node = in_flight_.extract(in_flight_.begin());
        Delivery& d = node.mapped();
        if (!joined(d.to)) continue;
        feed(d.to, {{"type", "recv"}, {"msg", d.msg}, {"transport", d.transport}, {"received_at", node.key()}});
      }
      for (std::size_t i = 0; i < screens_.size(); ++i) {
        Screen& s = screens_[i];
        if (!joined(i) && now_ >= s.joins_at) join(i);
        if (!joined(i)) continue;
        // The service's next version reaches every screen at 3000, or when it starts.
        if (now_ == std::max<std::int64_t>(3000, s.joins_at))
          feed(i, {{"type", "staged"}, {"manifest_version", "m2"}});
        if (now_ == ready_at(i)) feed(i, {{"type", "local_ready"}, {"manifest_version", "m2"}});
        if (s.switch_to && now_ >= s.switch_to->second) {
          // The player switches at the committed time and reports what it plays.
          s.plays = s.switch_to->first;
          feed(i, {{"type", "playing"}, {"manifest_version", s.plays}, {"epoch", s.switch_to->second},
                   {"position_ms", now_ - s.switch_to->second}, {"loop_ms", 10000}});
          s.switch_to.reset();
        }
        feed(i, {{"type", "tick"}, {"now", now_}});
      }
    }
  }

  const std::vector<Screen>& screens() const { return screens_; }

 private:
  bool joined(std::size_t i) const { return screens_[i].state.is_object(); }

  // Each screen has its new content complete at its own time, "a" last at 10000.
  std::int64_t ready_at(std::size_t i) const { return 7000 + 1000 * static_cast<std::int64_t>(i); }

  void join(std::size_t i) {
    Screen& s = screens_[i];
    s.state = step_fresh({{"type", "tick"}, {"now", now_}});
    feed(i, {{"type", "config"},
             {"device", s.id},
             {"caps", Json::array()},
             {"config", {{"group", "wall"}, {"transports", {"lan", "realtime"}}, {"beat_ms", 1000}}}});
    s.plays = "m1";
    feed(i, {{"type", "playing"}, {"manifest_version", "m1"}, {"epoch", 100}, {"position_ms", 0}, {"loop_ms", 10000}});
  }

  static Json step_fresh(Json event) {
    auto r = call_op("sync.step", Json{{"event", std::move(event)}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value()["state"] : Json();
  }

  void feed(std::size_t i, Json event) {
    Screen& s = screens_[i];
    auto r = call_op("sync.step", Json{{"state", s.state}, {"event", event}});
    ASSERT_TRUE(r.ok()) << r.error();
    s.state = std::move(r.value()["state"]);
    for (const auto& e : r.value()["effects"]) {
      if (e["type"] == "commit") {
        s.switch_to = {e["manifest_version"].get<std::string>(), e["at"].get<std::int64_t>()};
        ++s.commits;
      }
      if (e["type"] != "send") continue;
      for (const auto& t : e["transports"]) {
        const std::string transport = t.get<std::string>();
        for (std::size_t j = 0; j < screens_.size(); ++j) {
          if (j == i) continue;
          carry(j, e["msg"], transport);
          // A copy arrives again, possibly over the other transport.
          if (chance(duplicate_)) carry(j, e["msg"], chance(0.5) ? "lan" : "realtime");
        }
      }
    }
  }

  void carry(std::size_t to, const Json& msg, const std::string& transport) {
    if (chance(loss_)) return;
    std::uniform_int_distribution<std::int64_t> delay(transport == "lan" ? 1 : 20, transport == "lan" ? 150 : 400);
    in_flight_.emplace(now_ + delay(rng_), Delivery{to, msg, transport});
  }

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  std::mt19937_64 rng_;
  double loss_;
  double duplicate_;
  std::int64_t now_ = 0;
  std::vector<Screen> screens_;
  std::multimap<std::int64_t, Delivery> in_flight_;
};

TEST(WallSimulation, ScreensElectOneLeaderAndSwitchTogether) {
  struct Case {
    std::uint64_t seed;
    double loss;
    double duplicate;
  };
  const Case cases[] = {{1, 0.0, 0.0}, {2, 0.2, 0.2}, {3, 0.2, 0.3}, {7, 0.3, 0.2}, {42, 0.25, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    Wall wall(c.seed, c.loss, c.duplicate);

    // Before "a" joins, the three others agree on "b".
    wall.run_until(Wall::join_late - 250);
    for (const auto& s : wall.screens()) {
      if (s.id == "a") continue;
      EXPECT_EQ(s.state["leader"], "b") << s.id;
    }

    wall.run_until(30000);
    std::set<std::string> leaders, committed;
    std::set<std::int64_t> switch_times;
    int leading = 0;
    for (const auto& s : wall.screens()) {
      const Json& st = s.state;
      leaders.insert(st["leader"].get<std::string>());
      if (st["role"] == "leader") ++leading;
      ASSERT_TRUE(st["committed"].is_object()) << s.id;
      committed.insert(st["committed"]["manifest_version"].get<std::string>());
      switch_times.insert(st["committed"]["at"].get<std::int64_t>());
      EXPECT_EQ(s.plays, "m2") << s.id;
      EXPECT_EQ(s.commits, 1) << s.id;
      EXPECT_EQ(st["peers_live"], 3) << s.id;
    }
    EXPECT_EQ(leaders, std::set<std::string>{"a"});
    EXPECT_EQ(leading, 1);
    EXPECT_EQ(committed, std::set<std::string>{"m2"});
    EXPECT_EQ(switch_times.size(), 1u);
    // The leader committed after the last screen was ready (at 10000), on a
    // boundary of the loop it started when it joined.
    const std::int64_t at = *switch_times.begin();
    EXPECT_GE(at, 10000 + 2000);
    EXPECT_EQ(at % 10000, Wall::join_late % 10000) << at;
  }
}

}  // namespace
}  // namespace core_wasm
