#pragma once
// Stage playback with no stage input: the camera, presence, hands, booth and
// interaction hooks that the program's input playback gives do nothing, so
// that a test drives stage playback alone; without neighbours of its own it
// has the do-nothing ones.

#include <memory>
#include <optional>
#include <utility>

#include "bx_player/stage/playback.hpp"
#include "support/null_neighbours.hpp"

namespace bx_player::testing {

class PlaybackWithoutInput : public runtime::StagePlayback {
 public:
  explicit PlaybackWithoutInput(std::shared_ptr<runtime::StageNeighbours> neighbours = {})
      : runtime::StagePlayback(neighbours ? std::move(neighbours)
                                          : std::make_shared<null_neighbours::NullStageNeighbours>()) {}
  using Runtime = runtime::Runtime;
  void booth_pointer(Runtime&, runtime::BoothPointer&) override {}
  void booth_attach(Runtime&, const runtime::BoothAttach&) override {}
  void booth_status(Runtime&, runtime::BoothStatus&) override {}
  void camera_status(Runtime&, runtime::CameraStatus&) override {}
  std::optional<runtime::Json> last_camera_status(Runtime&) override { return std::nullopt; }
  void presence_step(Runtime&, runtime::Presence&) override {}
  void hand_pointer(Runtime&, runtime::HandFrame&) override {}
  void booth_host_event(Runtime&, runtime::BoothEvent&) override {}
  void extensions_changed(Runtime&) override {}
  void interaction_tick(Runtime&) override {}
  void start_camera_threads(Runtime&) override {}
  void apply_stage_presence(Runtime&) override {}
  void spawn_engage_thread(Runtime&) override {}
  void visitor_event(Runtime&, const runtime::Json&, std::string_view, std::int64_t) override {}
  bool interactive(Runtime&) override { return false; }
  std::shared_ptr<camera::Shared> camera_shared(Runtime&) override { return nullptr; }
};

}  // namespace bx_player::testing
