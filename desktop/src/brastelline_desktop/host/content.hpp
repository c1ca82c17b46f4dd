#pragma once
// Wires the shell's local content into the platform: the asset scheme
// ("http://bx-asset.localhost"), the extension scheme ("http://bx-ext.localhost"),
// and the views' guards, init scripts and media handler.

#include <memory>
#include <mutex>

#include "brastelline_desktop/windows/assets.hpp"
#include "brastelline_desktop/windows/ext_scheme.hpp"
#include "brastelline_desktop/platform/platform.hpp"

namespace brastelline_desktop {

struct Shared;
namespace chtest {
struct RelayReply;
}

// A relay answer as the asset scheme sends it (refusals as its JSON error reply).
AssetReply relay_asset_reply(chtest::RelayReply reply);
// The routes of the channel test's relay and the monitor's frame over the shell's state.
void add_check_routes(AssetSources& sources, std::weak_ptr<Shared> shared);

// What the schemes read once the set-up step made the shell's state.
class ContentSlot {
 public:
  void attach(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<const AssetSources> sources() const;
  std::shared_ptr<Shared> shared() const;
  const std::shared_ptr<LiveMonitorFrames>& monitor() const { return monitor_; }
  // The runtime's extension host; none: every extension request is not found.
  void set_extension_host(ExtensionHost host);
  ExtReply serve_extension(std::string_view method, std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<Shared> shared_;
  std::shared_ptr<const AssetSources> sources_;
  ExtensionHost ext_host_;
  std::shared_ptr<LiveMonitorFrames> monitor_ = std::make_shared<LiveMonitorFrames>();
};

// Registers both schemes and the view hooks; before the first web view.
platform::Result<std::shared_ptr<ContentSlot>> register_content(platform::Platform& app);

}  // namespace brastelline_desktop
