#pragma once
// A runtime record with the zone deck as the show runner's neighbour, stage
// playback, a content cache in a temporary folder, the fake cloud service
// over HTTP, a recording host and a clock moved by the test. Request tasks
// run at once; their answers are handed to the runtime by `pump`.

#include <gtest/gtest.h>

#include <fstream>

#include "bx_player/content/cache/cache.hpp"
#include "bx_player/stage/playback.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/show/zone_play.hpp"
#include "bx_player/store/store.hpp"
#include "support/fake_cloud.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/playback_without_input.hpp"

namespace bx_player::runtime::zone_test {

using testing::FakeCloud;
using testing::RecordingHost;
using testing::Reply;
using zone_deck::ZoneDeck;

inline constexpr std::int64_t wall_start = 1'700'000'000'000;  // a whole second

using testing::InlineRequests;

// Notes what the deck hands to the parts built elsewhere.
struct NotingDeck : ZoneDeck {
  std::vector<std::string> notes;
  // The booth placement and the pointers' zone memory are the stage input's: not noted.
  void place_booth(Runtime&, const Json&, const Json&) override {}
  void zones_changed(Runtime&, const zones::Arrangement&) override {}
  void camera_claims(Runtime&) override { notes.push_back("camera_claims"); }
  void apply_interaction_config(Runtime&) override { notes.push_back("interaction_config"); }
  void booth_message(Runtime&, const std::string& zone, const Json& m) override {
    notes.push_back("booth " + zone + " " + m.value("type", std::string()));
  }
  void booth_view(Runtime&, const std::string& zone, bool booth) override {
    notes.push_back("booth_view " + zone + (booth ? " booth" : ""));
  }
  void visitor_activity(Runtime&, double at) override { notes.push_back("activity " + std::to_string(std::int64_t(at))); }
  void engagement(Runtime&, const std::string& zone, const std::string& type, const Json&) override {
    notes.push_back(type + " " + zone);
  }
};

// Notes the show runner's forced selections.
struct CountingShow : run_show::ShowRunner {
  using ShowRunner::ShowRunner;
  int forced = 0;
  void select(Runtime& rt, bool force) override {
    if (force) ++forced;
    ShowRunner::select(rt, force);
  }
};

// A manifest with a stage and zone entries ("z1", "z2", "z3"), each with the programme "k1".
inline Json zone_entry(const std::string& id, Json stage_extra = Json::object()) {
  Json stage = {{"_id", id}};
  stage.update(stage_extra);
  return Json{{"stage", stage},
              {"programs",
               {{{"key", "k1"},
                 {"valid_from", 1000},
                 {"program", {{"shots", {{{"durationMs", 1000}}, {{"durationMs", 2000}}, {{"durationMs", 3000}}}},
                              {"urls", {{"logo", "https://cdn.example/logo.png"}}}}}}}}};
}
inline Json zones_manifest(const std::string& version = "m1") {
  return Json{{"manifest_version", version},
              {"stage", {{"_id", "st"}, {"width", 1920}, {"height", 1080}}},
              {"programs", Json::array()},
              {"assets", Json::array()},
              {"schedule", Json::object()},
              {"time_zone", "Europe/Paris"},
              {"zones", {zone_entry("z1"), zone_entry("z2", {{"plays_audio", true}}), zone_entry("z3")}}};
}
inline Json zone_json(const std::string& id, double x, double y, double w, double h, bool audio = false) {
  return Json{{"zone_id", id}, {"rect", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}}, {"audio", audio}};
}
// A selection answer with an arrangement of those zones and each zone's playback.
inline Json selection_of(const std::string& id, Json zones, Json answers = Json::object()) {
  return Json{{"arrangement", {{"id", id}, {"zones", std::move(zones)}}}, {"zones", std::move(answers)}};
}
inline Json two_halves() { return Json::array({zone_json("z1", 0, 0, 960, 1080), zone_json("z2", 960, 0, 960, 1080, true)}); }
inline Json program_play(const std::string& key, Json extra = Json::object()) {
  Json p = {{"kind", "program"}, {"key", key}};
  p.update(extra);
  return Json{{"playback", p}};
}

struct ZoneFixture : ::testing::Test {
  bx_test::TempDir dir;
  FakeCloud cloud;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<NotingDeck> deck = std::make_shared<NotingDeck>();
  std::shared_ptr<CountingShow> show = std::make_shared<CountingShow>(deck);
  std::shared_ptr<StagePlayback> playback = std::make_shared<bx_player::testing::PlaybackWithoutInput>();
  std::shared_ptr<cache::RuntimeCache> cache_part = std::make_shared<cache::RuntimeCache>();
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;

  ZoneFixture() {
    auto c = testing::test_runtime_config(cloud.base_url(), dir.path());
    RuntimeParts parts;
    parts.playback = playback;
    parts.show = show;
    parts.cache = cache_part;
    host->answers.zone_budget = 6;
    rt = testing::make_test_runtime(
        {.config = std::move(c), .host = host, .time = time, .spawner = std::make_shared<InlineRequests>(),
         .parts = std::move(parts), .open_store = true},
        rx);
    rt->zone_budget = host->zone_budget();
    rt->link_state = "running";
    cache_part->open(*rt, rt->events);
    hold(zones_manifest());
  }
  ~ZoneFixture() override { cache_part->wake_planner(*rt); }

  void hold(Json manifest, std::optional<Json> data = std::nullopt) {
    rt->stage.manifest = std::make_shared<const Json>(std::move(manifest));
    rt->stage.data = data ? std::make_shared<const Json>(std::move(*data)) : nullptr;
  }
  // One selection with that answer: the zone layout step, then each zone's playback.
  void select(Json selection) {
    rt->stage.selection = std::move(selection);
    const std::shared_ptr<const Json> manifest = rt->stage.manifest;
    deck->zone_layout(*rt, rt->stage.selection, *manifest, rt->server_now());
    deck->zone_playback(*rt, rt->stage.selection, Json{{"date", "2023-11-14"}, {"day", 2}, {"min", 1393}});
  }
  // Hands the events the request tasks posted to the runtime.
  void pump() {
    while (auto e = rx->try_take()) rt->handle_event(std::move(*e));
  }
  void put_cached(const std::string& key, const std::string& body) {
    auto store = cache_part->manager()->store();
    auto path = store->file_path(key);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << body;
    cache::Entry e;
    e.bytes = body.size();
    e.stored_at = wall_start;
    e.last_used = wall_start;
    store->record(key, e);
  }
  // The zone messages sent so far, as (zone or "*", message); cleared.
  std::vector<std::pair<std::string, Json>> zone_sent() {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& c : host->calls("zones_message"))
      out.emplace_back(c["zone"].is_null() ? std::string("*") : c["zone"].get<std::string>(), c["msg"]);
    host->clear();
    return out;
  }
  // The types of the messages to one zone.
  static std::vector<std::string> types(const std::vector<std::pair<std::string, Json>>& sent, const std::string& zone) {
    std::vector<std::string> out;
    for (const auto& [z, m] : sent)
      if (z == zone) out.push_back(m.value("type", std::string("?")));
    return out;
  }
  static Json first_of(const std::vector<std::pair<std::string, Json>>& sent, const std::string& zone,
                       const std::string& type) {
    for (const auto& [z, m] : sent)
      if (z == zone && m.value("type", std::string()) == type) return m;
    return nullptr;
  }
  std::string last_error_code() const {
    return rt->last_error ? (*rt->last_error)["code"].get<std::string>() : std::string();
  }
};

}  // namespace bx_player::runtime::zone_test
