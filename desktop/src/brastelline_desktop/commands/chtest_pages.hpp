#pragma once
// The off-screen pages of the channel test and the live monitor. They publish
// into a WebRTC media room, which the system web view cannot, so each opened
// page is a headless browser process of its own, loading the page from a
// small server of the shell on 127.0.0.1 (a random port). The server answers
// only the browser it started: the first page load carries a random token,
// which comes back as a cookie on every later request; anything without it
// is not found. The page calls the shell's page commands as POSTs to
// "/cmd/<name>" with the JSON arguments in the query parameter "a".

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brastelline_desktop/windows/assets.hpp"
#include "brastelline_desktop/platform/platform.hpp"
#include "bx_player/content/httpserver.hpp"
#include "core_wasm/base/result.hpp"

namespace brastelline_desktop::chtest_pages {

inline constexpr std::string_view cookie_name = "bx_page";

// What one page's server answers with.
struct PageRoutes {
  std::string label;  // "chtest" or "monitor": the window the page stands for
  std::shared_ptr<const AssetSources> sources;
  // Runs one page command (the shell's dispatcher); its reply answers the page.
  std::function<void(platform::PageCall call)> dispatch;
};

// The answer to one request of the page's browser, given the run's token.
bx_player::httpserver::Reply answer(const PageRoutes& routes, const std::string& token,
                                    const bx_player::httpserver::Request& request);

class PageServer {
 public:
  static core_wasm::Result<std::shared_ptr<PageServer>> start(PageRoutes routes);
  ~PageServer();
  // The page's first address, with the token: "http://127.0.0.1:<port>/<label>/index.html?t=<token>".
  std::string first_address() const;
  std::uint16_t port() const;
  void stop();

 private:
  PageServer() = default;
  std::string label_, token_;
  std::shared_ptr<bx_player::httpserver::Server> server_;
};

// One headless browser showing one address, in a profile folder of its own
// (0700, removed when the browser is stopped): "bx-page-<player's pid>-XXXXXX"
// in the temporary folder. The browser and what it starts form a process
// group that does not outlive the player (see platform/processes).
class BrowserProcess {
 public:
  // The browser program (Debian's chromium, found on the PATH).
  static std::string program();
  static core_wasm::Result<std::unique_ptr<BrowserProcess>> start(const std::string& address,
                                                                   const std::string& program = BrowserProcess::program());
  ~BrowserProcess();
  // SIGTERM to the browser's group, then SIGKILL after 2 s; waits for the
  // browser and removes its profile.
  void stop();
  pid_t pid() const { return pid_; }

  // Removes the profiles in `temp` that a player which no longer runs left
  // behind (it was killed): only folders of this user with the profile's name
  // and the number of a process that is gone. Answers how many went.
  static std::size_t clear_stale_profiles(const std::filesystem::path& temp);

 private:
  BrowserProcess() = default;
  pid_t pid_ = -1;
  std::filesystem::path profile_;
};

// The page of one check ("chtest" or "monitor"): opening starts its server
// and its browser (after closing what was open), closing stops both.
class CheckPage {
 public:
  explicit CheckPage(std::function<PageRoutes()> routes) : routes_(std::move(routes)) {}
  ~CheckPage();
  core_wasm::Result<void> open();
  void close();
  bool is_open() const;

 private:
  std::function<PageRoutes()> routes_;
  mutable std::mutex mutex_;
  std::shared_ptr<PageServer> server_;
  std::unique_ptr<BrowserProcess> browser_;
};

}  // namespace brastelline_desktop::chtest_pages
