/*
 * Wires the shell's command handler, grants, allowed page origin and network probe in the
 * constructor, so a test can call commands as a page would. A call goes through the platform to
 * the handler, which works on the state in `shared`. Runtime events can be read back only after
 * run_player has put a sender into that state.
 */
#pragma once
// A shell with the page commands installed on the headless platform, the
// setup and player windows at hand, and a stand-in runtime channel.

#include <string>

#include "brastelline_desktop/commands/commands.hpp"
#include "brastelline_desktop/app/lib.hpp"
#include "brastelline_desktop/commands/setup_state.hpp"
#include "brastelline_desktop/windows/windows.hpp"
#include "bx_player/api/urls.hpp"
#include "bx_player/content/bundle.hpp"
#include "support/shell_fixture.hpp"

namespace bd_test {

struct CommandFixture : ShellFixture {
  std::optional<bx_player::runtime::EventReceiver> runtime;

  CommandFixture() {
    namespace bd = brastelline_desktop;
    // The platform owns the handler: the handler must not own the platform.
    bd::App unowned(std::shared_ptr<void>(), platform.get());
    // Held weakly, so the installed handler does not keep the shell state alive; lock() gives null
    // once that state is gone.
    std::weak_ptr<bd::Shared> weak = shared;
    platform->set_command_handler(bd::make_command_handler(unowned, [weak] { return weak.lock(); }));
    std::vector<bd::platform::Grant> grants{bd::event_grant()};
    for (auto& g : bd::command_grants()) grants.push_back(g);
    platform->set_grants(grants);
    platform->set_command_origins({"http://bx-asset.localhost"});
    bd::set_network_probe([] { return true; });
  }
  // The probe is set through a free function, not on this object, so it is emptied here rather
  // than left for the next test.
  ~CommandFixture() { brastelline_desktop::set_network_probe({}); }

  // A missing reply fails the test but does not stop it: the caller gets a failed reply with "no
  // reply".
  brastelline_desktop::platform::PageReply call(const std::string& webview, const std::string& command,
                                                core_wasm::Json args = core_wasm::Json::object()) {
    auto reply = platform->page_call(webview, command, std::move(args));
    EXPECT_TRUE(reply) << command << " from " << webview << " got no reply";
    return reply ? *reply : brastelline_desktop::platform::PageReply{false, "no reply"};
  }
  void open_setup() { brastelline_desktop::show_setup_window(*platform, *shared); }
  void open_player() {
    brastelline_desktop::open_player_window(*platform, *shared, "http://bx-asset.localhost/renderer/index.html?v=r1");
  }
  void add_zones(const std::string& window = "player") {
    brastelline_desktop::platform::WebViewOptions v;
    v.label = "player-zones";
    v.page = brastelline_desktop::platform::Page::external("http://bx-asset.localhost/host/zones.html");
    ASSERT_TRUE(platform->add_webview(window, v));
  }
  // A runtime runs: its events reach `runtime`.
  void run_player() {
    // A second call replaces both ends, and events still unread in the old receiver are lost.
    auto [sender, receiver] = bx_player::runtime::event_channel();
    std::lock_guard lock(shared->player_events_mutex);
    shared->player_events = sender;
    runtime = std::move(receiver);
  }
  // Takes what is queued now without waiting; empty before run_player.
  std::vector<bx_player::runtime::RuntimeEvent> runtime_events() {
    std::vector<bx_player::runtime::RuntimeEvent> out;
    while (runtime)
      if (auto e = runtime->try_take()) out.push_back(std::move(*e));
      else break;
    return out;
  }
  // Puts a current bundle of a kind in place.
  void current_bundle(bx_player::bundle::BundleKind kind, const std::string& version, const std::string& body) {
    bx_player::bundle::BundleFile file{version, "http://x/" + version, bx_player::api::sha256_hex(body), std::nullopt,
                                       std::nullopt};
    // stage answers with something only on failure, promote with true on success.
    ASSERT_FALSE(bx_player::bundle::stage(shared->bundle_dir, kind, file, body));
    ASSERT_TRUE(bx_player::bundle::promote(shared->bundle_dir, kind));
  }
};

}  // namespace bd_test
