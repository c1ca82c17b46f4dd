#pragma once
// The booth page's loopback WebSocket link: 127.0.0.1, a random port and a
// random path token, one client at a time (a new one replaces the former), and
// only pages of the shell's own origin. Text messages carry the booth state to
// the page and pointer messages back; binary messages carry picture frames.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "brastelline_desktop/media/booth.hpp"
#include "core_wasm/base/result.hpp"

namespace brastelline_desktop {
struct Shared;
}

namespace brastelline_desktop::booth {

struct LinkOptions {
  // The only Origin a client may connect from.
  std::string origin = "http://bx-asset.localhost";
  // The whole upgrade request must arrive within this.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // Frames a slow page has not taken yet beyond this many are dropped; a newer
  // preview frame replaces a waiting one.
  std::size_t max_queued = 8;
};

class BoothLink {
 public:
  struct Handlers {
    // A client connected; its channel replaces the former one.
    std::function<void(std::shared_ptr<Channel>)> on_attach;
    // A text message of the current client, parsed (unreadable ones are dropped).
    std::function<void(const Json&)> on_message;
  };

  static core_wasm::Result<std::shared_ptr<BoothLink>> start(LinkOptions options, Handlers handlers);
  ~BoothLink();
  BoothLink(const BoothLink&) = delete;
  BoothLink& operator=(const BoothLink&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/<token>/"
  std::string address() const;
  // Closes the client and the listener and joins the thread.
  void stop();

  struct Impl;

 private:
  explicit BoothLink(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Makes the process's booth view for the shell (shared->booth): its page link
// starts with the first view, flash timers post their placement to the main
// thread, and the zones view's rebuild brings the booth view back on top.
void install_booth(const std::shared_ptr<platform::Platform>& app,
                   const std::shared_ptr<brastelline_desktop::Shared>& shared);

}  // namespace brastelline_desktop::booth
