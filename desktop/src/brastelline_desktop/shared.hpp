#pragma once
// The shell's application state: made once by the set-up step and handed to
// every command, scheme handler, task and host operation. Each member that
// changes sits behind its own lock or is atomic; no operation holds two locks.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bx_player/api/http.hpp"
#include "bx_player/runtime/channel.hpp"
#include "bx_player/runtime/render_caps.hpp"
#include "bx_player/runtime/tasks.hpp"
#include "bx_player/settings.hpp"
#include "bx_player/store.hpp"

namespace brastelline_desktop {

// What the player window shows, as the player was last started.
enum class BundleState : std::uint8_t { Idle = 0, Renderer = 1, Legacy = 2, Waiting = 3 };
std::string_view bundle_state_name(BundleState state);

// A description of this computer, made once at set-up.
using DeviceFacts = bx_player::runtime::RenderCaps;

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
  // Cleared by the first start of a renderer: a boot animation plays once per process.
  std::atomic<bool> first_start{true};
  // The master sound level in per mille (0 when muted), set when settings apply.
  std::atomic<std::uint32_t> master_level{1000};

  // The sender of the running runtime's event channel; none while no runtime runs.
  mutable std::mutex player_events_mutex;
  std::optional<bx_player::runtime::EventSender> player_events;
  // The effective settings the running runtime was booted with.
  mutable std::mutex start_settings_mutex;
  std::optional<bx_player::settings::DeviceSettings> start_settings;
  // The last zones layout given to the views.
  mutable std::mutex zones_layout_mutex;
  std::optional<core_wasm::Json> zones_layout;
  // Called when the page extensions change, to tell the running runtime.
  mutable std::mutex player_notify_mutex;
  std::function<void()> player_notify;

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
