#pragma once
// The application update from the signed release feed: the feed check, the
// download to a private file, the minisign check, the install as a new
// release tree with the switch of "current", the blocking entry of the
// service's update_shell command, and the night-window task.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brastelline_desktop/host/host.hpp"
#include "brastelline_desktop/platform/system.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/result.hpp"

namespace brastelline_desktop {

// The updater section of the application's configuration.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // the release feed
  std::string pubkey;                  // Base64 of the two-line minisign public-key file
};
// The built-in one: the feed and the key are settings of the build.
UpdaterConfig builtin_updater_config();

namespace updater {

inline constexpr std::string_view log_target = "brastelline_desktop::updater";

// Bounds of the feed request and the download.
struct Limits {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds feed_timeout{30'000};
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
  // A download slower than this many bytes a second over the whole window is given up.
  std::uint64_t low_speed_bytes_per_s = 1024;
  std::chrono::seconds low_speed_window{60};
};

// What the updater is set up with when the application starts.
struct Registration {
  UpdaterConfig config;
  std::string current_version{app_version};
  // This program's resolved path: the install tree is found from it; none: not known.
  std::optional<std::filesystem::path> executable;
  // Certificates to trust instead of the system's (a PEM file).
  std::optional<std::string> ca_file;
  Limits limits;
  // The clock of the low-speed rule; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Asked by the feed's and the package's exchanges: true gives them up (the program ends).
  std::function<bool()> abandon;
};
// The program's own: the built-in configuration and this executable.
std::shared_ptr<const Registration> default_registration();

// A release the feed announces for this computer.
struct Release {
  std::string version;
  std::string url;
  std::string signature;  // Base64 of a minisign signature file
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

class Updater {
 public:
  // Asks the endpoints in order; none when there is no newer release.
  core_wasm::Result<std::optional<Release>> check() const;
  // Downloads the package to a private file, calls on_downloaded, verifies
  // its signature and installs it as the new current release.
  core_wasm::Result<void> download_and_install(const Release& release,
                                               const std::function<void(std::uint64_t received)>& on_chunk,
                                               const std::function<void()>& on_downloaded) const;

 private:
  friend class UpdaterBuilder;
  Registration registration_;
  std::vector<std::string> endpoints_;
  std::filesystem::path root_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(Registration registration);
  // Replaces the feed; refused when a URL is not https.
  core_wasm::Result<void> endpoints(std::vector<std::string> urls);
  // Fails without an endpoint, on a machine it does not serve, with a bad
  // public key, or outside a release install tree.
  core_wasm::Result<Updater> build() const;

 private:
  Registration registration_;
  std::vector<std::string> endpoints_;
};

// The endpoint with its placeholders filled, literal or percent-encoded:
// {{current_version}} (percent-encoded), {{target}}, {{arch}}, {{bundle_type}}.
std::string fill_endpoint(std::string_view url, std::string_view current_version);
// The platform keys of the feed, first choice first: "linux-<arch>-tar", "linux-<arch>".
std::vector<std::string> platform_keys();

// The update run: a failure text, or the version installed, or none when no
// newer release exists.
using UpdateResult = core_wasm::Result<std::optional<std::string>>;
UpdateResult run_update(const Registration& registration);

struct UpdateAnswer {
  std::string text;
  bool ok = false;
  bool restart = false;
};
// Runs the update to its end on the shell's task pool, blocking the caller.
UpdateAnswer update_now(const App& app, const std::shared_ptr<Shared>& shared);
// Hands `job` to `spawn` as a task and waits for its result; a task that is
// dropped unrun (its runtime ended) gives an error instead of a wait without end.
UpdateResult run_to_end(const std::function<void(std::function<void()>)>& spawn, std::function<UpdateResult()> job);
// The answer for a run's result.
UpdateAnswer answer_of(const UpdateResult& result);

// The night window: local hours 3 and 4.
bool in_night_window(const bx_player::time::LocalTime& local);
// The local time now, the time zone read afresh.
std::optional<bx_player::time::LocalTime> local_now();

// The waits and the clock of the night-window task.
struct NightTiming {
  std::chrono::seconds first_wait{180};
  std::chrono::seconds pass_wait{1800};
  std::function<void(std::chrono::seconds)> sleep;
  std::function<std::optional<bx_player::time::LocalTime>()> local_time;
};
// One pass: the update when the local hour is in the window; after an
// installed update the restart is called.
void night_pass(const Registration& registration, const std::function<void()>& restart, const NightTiming& timing);
// Waits 180 s, then makes a pass every 1800 s after the end of the last. Never returns.
void background_update(std::shared_ptr<const Registration> registration, std::function<void()> restart,
                       NightTiming timing);
// Starts background_update on a thread of its own (it sleeps between passes),
// with the shell's registration and the real clock.
void spawn_background_update(const App& app, const std::shared_ptr<Shared>& shared, std::function<void()> restart);

}  // namespace updater
}  // namespace brastelline_desktop
