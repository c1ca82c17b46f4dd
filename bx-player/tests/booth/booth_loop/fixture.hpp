#pragma once
// A runtime with the booth loop as its booth driver: a recording host that
// also keeps the picture buffers it was handed, the real task pools, hooks
// that count camera starts and activity, and a camera state of its own.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bx_player/booth/booth_loop.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/loop/spawner.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime::booth_loop {

// Keeps every picture buffer it is handed, to show that none was copied.
class PictureHost : public testing::RecordingHost {
 public:
  struct Shown {
    std::uint8_t layer;
    std::uint32_t seq;
    std::shared_ptr<const std::string> bytes;
  };
  void booth_picture(std::uint8_t layer, std::uint32_t seq, std::shared_ptr<const std::string> bytes) override {
    RecordingHost::booth_picture(layer, seq, bytes);
    std::lock_guard lock(pictures_mutex_);
    pictures_.push_back({layer, seq, std::move(bytes)});
  }
  std::vector<Shown> pictures() const {
    std::lock_guard lock(pictures_mutex_);
    return pictures_;
  }
  void forget_pictures() {
    std::lock_guard lock(pictures_mutex_);
    pictures_.clear();
  }

 private:
  mutable std::mutex pictures_mutex_;
  std::vector<Shown> pictures_;
};

// The placement of a booth with an engagement that shoots with a remote
// camera (the input device of `sensor_id`) and lets visitors choose.
inline BoothPlacement remote_camera_placement(const std::string& booth_key, const std::string& sensor_id) {
  BoothPlacement placement;
  placement.booth_key = booth_key;
  placement.device_id = "dev-1";
  placement.config = Json{{"mode", "photobooth"},
                          {"engagement_id", "e1"},
                          {"camera", {{"type", "input_device"}, {"key", "k1"}, {"sensor_id", sensor_id}}}};
  placement.can_choose = true;
  return placement;
}

struct LoopRig {
  bx_test::TempDir dir;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(testing::wall_start, 0);
  std::shared_ptr<PictureHost> host = std::make_shared<PictureHost>();
  std::shared_ptr<TaskPools> pools = std::make_shared<TaskPools>(2, 1, 1);
  std::shared_ptr<camera::Shared> camera;
  std::atomic<int> camera_starts{0};
  std::atomic<int> activities{0};
  std::shared_ptr<BoothLoopDriver> driver;
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;

  explicit LoopRig(std::string server_url = "http://127.0.0.1:9") {
    LoopHooks hooks;
    hooks.start_camera_threads = [this](Runtime&) { ++camera_starts; };
    hooks.camera_state = [this](Runtime&) { return camera; };
    hooks.activity = [this](Runtime&) { ++activities; };
    hooks.upload_policy = render::any_upload_target();
    driver = std::make_shared<BoothLoopDriver>(std::move(hooks));
    rt = testing::make_test_runtime(testing::test_runtime_config(server_url, dir.path()), host, time, pools, {}, rx);
  }
  ~LoopRig() {
    rt.reset();
    pools.reset();  // waits for the tasks
  }
  // A camera state with no threads behind it.
  void with_camera() { camera = std::make_shared<camera::Shared>(camera::CameraSource{}, [](camera::CameraEvent) {}); }
  void run(booth_host::BoothActions actions) { driver->run_actions(*rt, std::move(actions)); }
  // The booth events queued for the main loop.
  std::vector<BoothEvent> booth_events() {
    std::vector<BoothEvent> out;
    while (auto e = rx->try_take())
      if (auto* b = std::get_if<BoothEvent>(&*e)) out.push_back(std::move(*b));
    return out;
  }
};

}  // namespace bx_player::runtime::booth_loop
