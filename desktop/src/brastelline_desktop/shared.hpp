#pragma once
// The shell's application state: made once by the set-up step and handed to
// every command, scheme handler, task and host operation. Each member that
// changes sits behind its own lock or is atomic; no operation holds two locks.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bx_player/api/http.hpp"
#include "bx_player/runtime/tasks.hpp"
#include "bx_player/settings.hpp"
#include "bx_player/store.hpp"

namespace brastelline_desktop {

// What the player window shows, as the player was last started.
enum class BundleState : std::uint8_t { Idle = 0, Renderer = 1, Legacy = 2, Waiting = 3 };
std::string_view bundle_state_name(BundleState state);

// A description of this computer, made once at set-up.
struct DeviceFacts {
  std::string platform;
  std::string version;
  std::string user_agent;
  std::optional<std::string> model;
  std::string os;
  std::uint32_t screen_width = 1920;
  std::uint32_t screen_height = 1080;
  bool operator==(const DeviceFacts&) const = default;
};

// A screen is paired when it has a server address and a player key that is
// not blank once white space is cut.
bool is_paired(const bx_player::store::ShellConfig& config);

struct Shared {
  std::filesystem::path data_dir;
  std::shared_ptr<bx_player::store::DeviceStore> store;
  std::shared_ptr<bx_player::settings::PlayerSettings> settings;
  bx_player::api::HttpClient http;
  std::filesystem::path bundle_dir;  // "bundles" in the data folder
  // The asynchronous runtime of the shell's tasks.
  std::shared_ptr<bx_player::runtime::TaskPool> tasks;

  mutable std::mutex device_facts_mutex;
  DeviceFacts device_facts;

  std::atomic<bool> start_task_running{false};
  mutable std::mutex start_bundle_mutex;
  BundleState start_bundle = BundleState::Idle;
  std::atomic<bool> stock_renderer{false};
  std::atomic<bool> boot_animation_on{false};

  BundleState get_start_bundle() const {
    std::lock_guard lock(start_bundle_mutex);
    return start_bundle;
  }
  void set_start_bundle(BundleState state) {
    std::lock_guard lock(start_bundle_mutex);
    start_bundle = state;
  }
  DeviceFacts facts() const {
    std::lock_guard lock(device_facts_mutex);
    return device_facts;
  }
};

}  // namespace brastelline_desktop
