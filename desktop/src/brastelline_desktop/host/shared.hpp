#pragma once
// The shell's application state: made once by the set-up step and handed to
// every command, scheme handler, task and host operation. Each member that
// changes sits behind its own lock or is atomic; no operation holds two locks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brastelline_desktop/windows/windows.hpp"
#include "bx_player/service/pairing/pairing.hpp"
#include "bx_player/api/http.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/loop/channel.hpp"
#include "bx_player/loop/host.hpp"
#include "bx_player/loop/render_caps.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/base/tasks.hpp"
#include "bx_player/settings/settings.hpp"
#include "bx_player/store/store.hpp"

namespace brastelline_desktop {

namespace updater {
struct Registration;
}  // namespace updater
namespace chtest {
class ChannelTests;
}
namespace monitor {
class LiveMonitors;
}
namespace booth {
class BoothView;
}

// A description of this computer, made once at set-up.
using DeviceFacts = bx_player::runtime::RenderCaps;

// A screen is paired when it has a server address and a player key that is
// not blank once white space is cut.
bool is_paired(const bx_player::store::ShellConfig& config);

// A child process the shell started and must not outlive it.
struct ChildSlot {
  std::mutex mutex;
  std::optional<int> pid;
};

// Kills the child process held in the slot (not waiting for it) and empties the slot.
void stop_child(ChildSlot& slot);

// The mark of the program's end, set once: the shell's tasks leave their work
// at it. Their waits end there, and the shell's requests are given up
// (`asker`, for HttpOptions::abandon).
class QuitMark {
 public:
  void set();
  bool load() const { return state_->set.load(); }
  // Waits `duration`, or less once the mark is set; true when it is set.
  bool wait_for(std::chrono::milliseconds duration) const;
  // Whether the mark is set, for a holder that may outlive this object.
  std::function<bool()> asker() const;

 private:
  struct State {
    std::atomic<bool> set{false};
    std::mutex mutex;
    std::condition_variable changed;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The delayed jobs on threads of their own (an unpair, a player restart or
// an application restart that a command asked for): the program's end waits
// for them, and each leaves its wait at the end's mark.
class DelayedJobs {
 public:
  // Starts `job` on a thread of its own, counted until it returns.
  void spawn(std::function<void()> job);
  // Waits at most `limit` for every job to return; false when one still runs.
  bool wait(std::chrono::milliseconds limit) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// How long the shell's jobs wait; shortened by tests.
struct Timing {
  std::chrono::milliseconds bundle_check_wait{20'000};
  std::chrono::milliseconds start_retry{30'000};
  std::chrono::milliseconds bundle_watch{1'800'000};
  std::chrono::milliseconds delayed_step{1'500};
  std::chrono::milliseconds restart_delay{4'000};
};

struct Shared : ViewsState {
  Shared() = default;
  ~Shared() override;

  std::filesystem::path data_dir;
  std::shared_ptr<bx_player::store::DeviceStore> store;
  std::shared_ptr<bx_player::settings::PlayerSettings> settings;
  bx_player::api::HttpClient http;
  std::filesystem::path bundle_dir;  // "bundles" in the data folder
  // The content cache, shared with the runtime; none when not opened.
  std::shared_ptr<bx_player::cache::Cache> cache;
  // The asynchronous runtime of the shell's tasks.
  std::shared_ptr<bx_player::runtime::TaskPool> tasks;
  // Workers of their own for the tasks that wait long (the player's start with
  // its 30 s waits, pairing, the calibration save, bundle and application
  // updates): sound downloads, the channel test and the monitor, the booth and
  // the views never queue behind them.
  std::shared_ptr<bx_player::runtime::TaskPool> long_tasks;

  mutable std::mutex device_facts_mutex;
  DeviceFacts device_facts;

  std::atomic<bool> start_task_running{false};
  // The program is ending: the player's start gives up, and no player is
  // started any more (read under `player_events_mutex` where one would be);
  // every task of the pools leaves its work, and the client `http` gives its
  // exchanges up.
  QuitMark quitting;
  // A quit was asked (Ctrl+Q, a stop signal, the last window closed, the
  // setup window's Quit): a restart that comes due gives way to it, and a
  // restart whose own end is under way ends the program instead.
  std::atomic<bool> quit_asked{false};
  // The delayed jobs a command started; the program's end waits for them.
  DelayedJobs delayed;
  // The BundleState the player was last started with.
  mutable std::mutex start_bundle_mutex;
  BundleState start_bundle_value = BundleState::Idle;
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
  ZonesLayoutSlot zones_layout_slot;
  // The last widget media grants the runtime gave.
  mutable std::mutex widget_grants_mutex;
  core_wasm::Json widget_grants = nullptr;
  // Hands a sound request to the audio output; none: no sound output.
  std::function<void(const bx_player::runtime::SoundRequest&)> audio;
  // Set by the audio thread once its output is open; none: no audio thread.
  std::shared_ptr<std::atomic<bool>> audio_output_open;
  // Boots the player runtime with a start record and its host; answers the
  // sender of its event channel, none when it did not boot.
  std::function<std::optional<bx_player::runtime::EventSender>(
      const bx_player::runtime::RuntimeConfig&, std::shared_ptr<bx_player::runtime::PlayerHost>)>
      boot_runtime;
  // The child process the shell manages (a camera program), killed at the end.
  ChildSlot managed_child;
  Timing timing;
  // Called when the page extensions change, to tell the running runtime.
  mutable std::mutex player_notify_mutex;
  std::function<void()> player_notify;

  // The setup window's pairing progress; none: no pairing since start-up or the last reset.
  mutable std::mutex pairing_mutex;
  std::optional<bx_player::api::PairingState> pairing;
  // True while a pairing task runs (at most one).
  std::atomic<bool> pairing_active{false};
  // The latest link status the player reported (null: none).
  mutable std::mutex server_status_mutex;
  core_wasm::Json server_status = nullptr;
  // Set when an outage brought the setup window up, cleared when logged in again.
  std::atomic<bool> cannot_connect_shown{false};
  // The setup window is up because a link report opened it, not the person:
  // it closes once the link is healthy again. Opening it by hand clears this.
  std::atomic<bool> setup_opened_by_link{false};
  // What the application updater is set up with; none: the program's own.
  std::shared_ptr<const updater::Registration> app_updater;
  // The menu item the setup page has yet to take ("unpair", "server:dev", ...).
  mutable std::mutex menu_action_mutex;
  std::optional<std::string> menu_action;
  // The channel test and the live monitor (each keeps its run behind its own lock).
  std::shared_ptr<chtest::ChannelTests> chtests;
  std::shared_ptr<monitor::LiveMonitors> monitors;
  // The booth view over the player window (its record and its page's link).
  std::shared_ptr<booth::BoothView> booth;
  std::shared_ptr<void> booth_link_keep;

  void set_start_bundle(BundleState state) {
    std::lock_guard lock(start_bundle_mutex);
    start_bundle_value = state;
  }

  // What the windows ask of the state.
  bx_player::store::ShellConfig pairing_record() override;
  PlayerUrlSources player_url_sources() override;
  BundleState start_bundle() override {
    std::lock_guard lock(start_bundle_mutex);
    return start_bundle_value;
  }
  std::optional<std::uint32_t> rotation() override;
  ZonesLayoutSlot& zones_layout() override { return zones_layout_slot; }
  void spawn(std::function<void()> task) override;
  bool wait_unless_ending(std::chrono::milliseconds duration) override { return quitting.wait_for(duration); }
  // Runs a task that may wait long on `long_tasks`.
  void spawn_long(std::function<void()> task);
  // Waits until the tasks of both pools have ended; neither takes work after.
  void join_tasks();
  // Tells the running runtime, if any.
  void views_ready() override;
  DeviceFacts facts() const {
    std::lock_guard lock(device_facts_mutex);
    return device_facts;
  }
};

}  // namespace brastelline_desktop
