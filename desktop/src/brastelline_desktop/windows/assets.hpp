#pragma once
// The shell's local content for its own web views at "http://bx-asset.localhost":
// cached assets by key with byte ranges, the host pages, the library scripts,
// the downloaded player and renderer documents, and the routes reserved to the
// channel-test and live-monitor views. Nothing here reaches the network.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brastelline_desktop/platform/platform.hpp"
#include "bx_player/content/bundle.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/content/httpserver.hpp"

namespace brastelline_desktop {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the routes see it.
struct AssetRequest {
  std::string method = "GET";
  std::string path = "/";  // without the query; "/" when empty
  std::string query;
  Headers headers;
  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct AssetReply {
  int status = 200;
  std::string content_type;
  Headers headers;  // Content-Type first, then the rest in order
  std::string body;
  std::optional<bx_player::httpserver::FileSpan> file;  // in place of body
};

// The newest frame of the live monitor, filled by the monitor while it runs.
struct LiveMonitorFrames {
  std::mutex mutex;
  bool running = false;
  std::optional<std::string> jpeg;
  std::uint64_t seq = 0;
};

// What the routes read of the shell's state.
struct AssetSources {
  // The content cache's serving lookup (marks the entry used); none: no cache.
  std::function<std::optional<bx_player::cache::CachedFile>(std::string_view key)> cached;
  std::filesystem::path bundle_dir;
  std::function<bool()> stock_renderer;
  std::shared_ptr<LiveMonitorFrames> monitor;
  // The channel test's stream relay, given the query of "/chtest/s"; none: no relay.
  std::function<AssetReply(std::string_view query)> chtest_relay;
  // The live monitor's newest frame; none: the frame slot above answers.
  std::function<AssetReply()> monitor_frame;
  // Content held in the program by route ("/host/zones.html"); none when the
  // program was built without it.
  std::function<std::optional<std::string_view>(std::string_view route)> embedded;
};

inline constexpr std::uint64_t kRangeCap = 8'388'608;
inline constexpr std::string_view kExtensionOrigin = "http://bx-ext.localhost";
// The policy every cached asset is served with: a document among them runs
// sandboxed (scripts, but an opaque origin: no reach into the player's pages).
inline constexpr std::string_view kCachedAssetPolicy = "sandbox allow-scripts";

// The one builder of every reply: Content-Type, the two cross-origin headers,
// then the extra headers in order without any Content-Type among them.
AssetReply asset_response(int status, std::string_view content_type, std::string body, const Headers& extra);
AssetReply html_response(std::string body);
AssetReply error_response(std::string_view code, std::string_view message);

// The HTML document of a kind's current bundle; none when it cannot be read.
std::optional<std::string> read_bundle_index(const std::filesystem::path& bundle_dir, bx_player::bundle::BundleKind kind);

// Chooses and builds the reply; never fails (every refusal is a reply).
AssetReply route_asset_request(const AssetSources& sources, const AssetRequest& request, const std::string& label);

// The platform's scheme handler over the routes; answers on the calling worker.
// Before the sources exist (none), every path is not found.
using AssetSourcesSlot = std::function<std::shared_ptr<const AssetSources>()>;
platform::SchemeHandler asset_scheme_handler(AssetSourcesSlot sources);
// A reply as the platform sends it.
platform::SchemeResponse to_scheme_response(AssetReply reply);

}  // namespace brastelline_desktop
