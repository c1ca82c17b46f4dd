#pragma once
// The shell's HTTP proxy for its own web views, on 127.0.0.1 at a port the
// system picks. The web engine sends every plain "http" request of a view
// here, so that pages see the shell's content under exactly
// "http://<name>.localhost" (documents, frames and workers keep that origin,
// and media play from ranged replies).
//
// - Only the player's own web views may use it: a request without the
//   "Proxy-Authorization" of a view ("Basic" label ":" token, the token made
//   at random for this run) gets 407. The token names the view's label, which
//   the content handlers read; it is never logged. The one exception is a
//   CORS preflight to an address elsewhere: the engine sends those without
//   the view's credentials and never again with them, so they are forwarded
//   without a label, and only the status and headers of the answer return.
// - Requests for "<name>.localhost" of a registered name go to that name's
//   handler, on the proxy's worker (a fixed pool: requests wait their turn
//   rather than each taking a thread of its own). The handler answers when it
//   can; the worker serves other connections meanwhile.
// - Requests for any other plain-http host are forwarded (through the
//   environment's proxy when one is set) without the proxy credentials and
//   without the fields a Connection header names (nor does an answer bring
//   those of its own to the page), never to this computer: loopback hosts,
//   this computer's interface addresses and names that resolve to any of
//   them are refused with 403. Request bodies
//   go on as they come, of any size, framed as the page framed them; the
//   answer comes back whole. Every refusal is an answer with a status and a
//   sentence saying why.
// - Forwarding never holds a worker: it runs on a thread of its own, at most a
//   few requests per origin at once (more wait their turn, a bounded number),
//   each with a whole-request time limit. The player's own content is never
//   held up by the pages' and widgets' fetches elsewhere.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brastelline_desktop/platform/platform.hpp"
#include "bx_player/content/httpserver.hpp"

namespace brastelline_desktop::platform {

// The credentials a view presents: user name and password of "Basic".
struct ProxyCredentials {
  std::string user;      // the view's label
  std::string password;  // the run's token of that label
};

// The system's proxy for an address (GIO's resolver: the desktop's settings or
// the environment); none when the answer is a direct connection.
std::optional<std::string> system_proxy_for(const std::string& url);

class ContentProxy {
 public:
  struct Options {
    unsigned workers = 4;
    // Longest wait for a content handler's answer.
    std::chrono::milliseconds handler_timeout = std::chrono::seconds(60);
    // Forwarded requests under way at once to one origin, and how many more
    // may wait for a place (beyond that: 503).
    unsigned forward_per_origin = 6;
    unsigned forward_waiting_per_origin = 32;
    // A forwarded request from its arrival (waiting included) to its last
    // byte, and the longest silence of the address while it answers (504).
    std::chrono::milliseconds forward_timeout = std::chrono::seconds(60);
    std::chrono::milliseconds forward_stall = std::chrono::seconds(30);
  };

  static Result<std::shared_ptr<ContentProxy>> start(Options options);
  static Result<std::shared_ptr<ContentProxy>> start() { return start(Options{}); }
  ~ContentProxy();
  ContentProxy(const ContentProxy&) = delete;
  ContentProxy& operator=(const ContentProxy&) = delete;

  // Answers "http://<name>.localhost" with the handler (names in lower case).
  void add_host(const std::string& name, SchemeHandler handler);
  bool serves_host(std::string_view host) const;

  // The credentials of a view label: made on first use, kept for the run.
  ProxyCredentials credentials_for(const std::string& label);
  // The proxy's address for the engine: "http://127.0.0.1:<port>".
  std::string address() const;
  std::uint16_t port() const;
  // How many requests of a label reached the content handlers or the forwarder.
  std::uint64_t requests_seen(const std::string& label) const;

  // One request as the server gives it (for the server's workers); answered
  // through `respond`, now or later, from any thread.
  void handle(const bx_player::httpserver::Request& request, bx_player::httpserver::Respond respond);

  void stop();

 private:
  explicit ContentProxy(Options options);
  std::optional<std::string> label_of(const bx_player::httpserver::Request& request) const;
  void forward(const bx_player::httpserver::Request& request, const std::string& url,
               bx_player::httpserver::Respond respond, bool preflight);

 public:
  struct Outbound;  // the forwarding thread and its places per origin

 private:
  Options options_;
  std::shared_ptr<Outbound> outbound_;
  std::shared_ptr<bx_player::httpserver::Server> server_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SchemeHandler>> hosts_;  // by "<name>.localhost"
  std::map<std::string, ProxyCredentials> credentials_;          // by label
  std::map<std::string, std::uint64_t> seen_;                    // by label
};

// "Basic " + base64(user ":" password).
std::string basic_authorization(const ProxyCredentials& credentials);

}  // namespace brastelline_desktop::platform
