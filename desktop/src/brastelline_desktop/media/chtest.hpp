#pragma once
// The channel test: the service asks the screen to play a live channel on its
// own network and publish it into a media room. The shell probes the source,
// opens an off-screen page that plays the stream through the relay below and
// publishes it, and reports the test's states. At most one test runs.
//
// The relay ("/chtest/s?u=<address>") fetches only addresses of the running
// test (the source and whatever its relayed playlists named), rewrites
// playlists so that every address in them comes back to the relay, caps sizes
// and records upstream error statuses. A stream from a public host never
// reaches private space: not by a redirect, not by a name that resolves there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bx_player/api/http.hpp"
#include "bx_player/media/channel_test.hpp"
#include "bx_player/loop/host.hpp"
#include "bx_player/base/tasks.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"

namespace brastelline_desktop::chtest {

inline constexpr std::string_view log_target = "brastelline_desktop::chtest";
inline constexpr std::string_view relay_prefix = "/chtest/s?u=";
inline constexpr std::uint64_t max_body_bytes = 67'108'864;
inline constexpr std::size_t max_playlist_bytes = 2'097'152;

using core_wasm::Json;
using bx_player::channel_test::ChannelTestArgs;
using Report = std::shared_ptr<bx_player::runtime::ReportSink>;

// The one running channel test.
struct RunningTest {
  ChannelTestArgs args;
  std::chrono::steady_clock::time_point started_at;
  Report report;
  // Absolute addresses the relay may fetch, compared as exact texts.
  std::set<std::string, std::less<>> allowed_urls;
  std::optional<std::uint16_t> relay_status;
  bool final_sent = false;
};

// ---- relay pieces

// What one fetch brought: the error's text, or the answer.
struct Fetched {
  std::optional<std::string> content_type;
  std::uint16_t status = 0;
  std::string body;
};
using FetchResult = std::variant<std::string, Fetched>;

struct RelayReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A refusal the shell sends as its JSON error reply (404 {"code", "message"}).
  std::optional<std::pair<std::string, std::string>> error;
};

// No host, "localhost", names ending ".local"/".localhost", loopback, private,
// link-local and unspecified IPv4/IPv6 addresses.
bool is_private_address(const std::optional<std::string>& host);
// Accepted bodies of a relayed stream part: video/ and audio/ types and
// "application/mp4"; octet streams and no type only when not empty.
bool is_media_content_type(const std::optional<std::string>& content_type, std::size_t body_length);
// The next address of a redirect chain (the first address fetched first):
// none to follow, or why not. At most 4 redirects; a chain that began on a
// public host never moves to a private one.
std::optional<std::string> redirect_policy(std::string_view next, const std::vector<std::string>& chain);
// The host of an absolute address as written (IPv6 in brackets); none without one.
std::optional<std::string> host_of(std::string_view address);
// Why a fetch from a public source may not go to this address: a literal or
// a name of the venue network, loopback or an unusable address. None: it may.
std::optional<std::string> public_hop_refusal(std::string_view address);

// How the relay fetches; the default is the real HTTP client.
struct FetchOptions {
  std::chrono::milliseconds total_timeout{12'000};
  std::chrono::milliseconds connect_timeout{8'000};
  // Trusted certificates instead of the system's (tests).
  std::optional<std::string> ca_file;
  // Names a source counts as public for, for tests that stand in for the internet.
  std::function<bool(const std::optional<std::string>& host)> is_private = is_private_address;
  // Looks names up for fetches from public sources; none: the checking resolver.
  bx_player::api::HostResolver public_resolver;
};

// GET of the address, redirects decided by redirect_policy, the body capped
// at 64 MiB (error "too_large").
FetchResult proxy_fetch(const std::string& address, const FetchOptions& options = {});

// ---- the test

// What the test asks of the shell around it.
struct Surroundings {
  // Post the window steps to the main thread.
  std::function<void()> open_window;
  std::function<void()> close_window_step;
  // Runs a function after a delay on the shell's task runtime.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  // Runs a function on the shell's task runtime.
  std::function<void(std::function<void()>)> spawn;
  // The shell's HTTP client options, for the probe.
  bx_player::api::HttpOptions probe_options;
  FetchOptions fetch;
};

class ChannelTests : public std::enable_shared_from_this<ChannelTests> {
 public:
  // Made with std::make_shared: its tasks hold it.
  explicit ChannelTests(Surroundings around) : around_(std::move(around)) {}

  // Ends any test, then starts this one; always true (a refused transport is reported).
  bool start(const ChannelTestArgs& args, Report report);
  // Ends the running test when the id is none or its own.
  void end(const std::optional<std::string>& test_id);
  // Finishes the test with that id (reporting unless final) and closes the
  // page, which is closed only when the id matched or no test runs: a late
  // notify of an older test leaves a newer test's page alone.
  void notify(const std::string& test_id, const std::string& status, const std::optional<std::string>& reason = {},
              const std::optional<std::string>& detail = {});
  // The page's report (the command "chtest_report").
  void report_probe(const std::string& status, const std::optional<std::string>& reason,
                    const std::optional<std::string>& detail, const std::optional<Json>& stats);
  // The page's arguments (the command "chtest_args"), or "No channel test is running.".
  core_wasm::Result<Json> chtest_args() const;
  // One relay request: the query of "/chtest/s". Blocks while it fetches.
  RelayReply relay(std::string_view query);

  // The probe of the source: none when it passes, else (reason, detail).
  std::optional<std::pair<std::string, std::string>> probe(const std::string& source_url) const;
  bool running() const;

 private:
  void run(const std::string& test_id, const std::string& source_url, std::uint64_t max_s);

  Surroundings around_;
  mutable std::mutex mutex_;
  std::optional<RunningTest> test_;
};

}  // namespace brastelline_desktop::chtest
