#pragma once
// The neighbours of the runtime's parts that do nothing: the show runner's
// booth and zones, stage playback's neighbours, the booth host and the zone
// deck's input hooks. Each hook answers as a neighbour with nothing to do
// would (no value, no effect), so that a test drives one part alone. The
// program assembles the real ones (booth loop, input zone deck, input
// neighbours); these live only here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bx_player/stage/playback.hpp"
#include "bx_player/show/run_show.hpp"
#include "bx_player/booth/stage_booth.hpp"
#include "bx_player/show/zone_play.hpp"

namespace bx_player::testing::null_neighbours {
using namespace bx_player::runtime;

// No booth and no zones: the stage alone shows the selection.
class NullShowNeighbours : public run_show::ShowNeighbours {
 public:
  void place_booth(Runtime&, const Json&, const Json&) override {}
  void zone_layout(Runtime&, const Json&, const Json&, std::int64_t) override {}
  void zone_playback(Runtime&, const Json&, const Json&) override {}
  bool zones_on_stage(Runtime&) override { return false; }
  void zone_message(Runtime&, ZoneMessage&) override {}
  void zones_loaded(Runtime&) override {}
  void zone_fetch_answer(Runtime&, ZoneFetchAnswer&) override {}
  void zone_media_answer(Runtime&, ZoneMediaAnswer&) override {}
  bool refresh_zone_plays(Runtime&) override { return false; }
  void status(Runtime&, status::StatusSources&) override {}
};

// Stage playback's own defaults, with no data-sources table and no booth.
class NullStageNeighbours : public StageNeighbours {
 public:
  void update_data_sources(Runtime&) override {}
  void test_flash(Runtime&, double, double) override {}
};

// A booth host that never runs: no camera, no still, no engagement.
class NullBoothDriver : public BoothDriver {
 public:
  void apply_settings(Runtime&, const BoothPlacement&, bool, std::int64_t) override {}
  void booth_event(Runtime&, const BoothEvent&, std::int64_t) override {}
  void booth_shot_step(Runtime&, const Json&, std::int64_t) override {}
  void test_flash(Runtime&, double, double, std::int64_t) override {}
  void camera_switched(Runtime&, bool, std::int64_t) override {}
  void camera_open_failed(Runtime&, std::int64_t) override {}
  void view_shown(Runtime&, const std::optional<std::string>&, bool, std::int64_t) override {}
  void page_message(Runtime&, const std::optional<std::string>&, const Json&, std::int64_t) override {}
  void page_attached(Runtime&) override {}
  void page_painting(Runtime&) override {}
  bool camera_usable() const override { return false; }
  bool waits_for_camera() const override { return false; }
  bool camera_borrowed() const override { return false; }
  std::optional<camera::StillRequest> pending_still() const override { return std::nullopt; }
  std::optional<std::string> engagement_key() const override { return std::nullopt; }
  std::optional<Json> remote_camera_health(std::int64_t) const override { return std::nullopt; }
};

// The zone deck with no stage input: no booth, camera, interaction or engagement.
class ZoneDeckWithoutInput : public zone_deck::ZoneDeck {
 public:
  void place_booth(Runtime&, const Json&, const Json&) override {}
  void camera_claims(Runtime&) override {}
  void apply_interaction_config(Runtime&) override {}
  void zones_changed(Runtime&, const zones::Arrangement&) override {}
  void booth_message(Runtime&, const std::string&, const Json&) override {}
  void booth_view(Runtime&, const std::string&, bool) override {}
  void visitor_activity(Runtime&, double) override {}
  void engagement(Runtime&, const std::string&, const std::string&, const Json&) override {}
};

// The show runner with no booth and no zones beside it.
inline std::shared_ptr<run_show::ShowRunner> show_alone() {
  return std::make_shared<run_show::ShowRunner>(std::make_shared<NullShowNeighbours>());
}

}  // namespace bx_player::testing::null_neighbours
