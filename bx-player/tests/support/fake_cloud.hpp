#pragma once
// A fake of the product's cloud service for tests: real HTTP (or HTTPS with a
// certificate made at start) on 127.0.0.1 at a port the system chooses.
//
// It answers the player API's routes with a small service of its own
// (sessions with access and refresh tokens, revocation, the time, heartbeat,
// due, sync, manifest, data, programmes, session media, played reports,
// command acknowledgements, sensors, sync tokens, booth-camera completions,
// engagements, monitor and channel-test reports), logs every request, and lets
// a test script answers per route: one-shot replies queued in order, or a
// handler that replaces the route. Later features add their routes with
// `route` (or by extending `default_reply`).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_wasm/base/json.hpp"

namespace bx_player::testing {

using core_wasm::Json;

// One request as the fake received it.
struct Recorded {
  std::string remote;  // the client's address ("10.78.1.2"); empty when it could not be read
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // without "?"; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  // Sent to a path outside the fake's base path (answered 404); `target` and
  // `path` are then as sent, else they leave the base path out.
  bool outside_base = false;

  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON (null when it is not JSON).
  Json json() const;
  // The value of a query parameter, percent-decoded; none when absent.
  std::optional<std::string> param(std::string_view name) const;
};

// An answer to send.
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool announce_length = true;  // false: chunked, without a content-length
  bool gzip = false;            // compress the body with "content-encoding: gzip"
  bool close = false;           // close the connection after this answer
  // Announce this content-length whatever the body holds (then wait for the client to leave).
  std::optional<std::size_t> claimed_length;
  bool drop = false;  // close the connection without answering (the service is gone)
  // Bytes a second: the body goes out at this pace, in small pieces (a slow link).
  std::optional<std::uint64_t> rate;

  static Reply json(const Json& body, unsigned status = 200);
  static Reply error(unsigned status, std::string_view code, std::string_view message = "");
  static Reply text(unsigned status, std::string body, std::string content_type = "text/plain");
  static Reply redirect(unsigned status, std::string location);
};

using Handler = std::function<Reply(const Recorded&)>;

// A self-signed certificate for 127.0.0.1 and localhost, as PEM texts.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};
TestCertificate make_test_certificate();

class FakeCloud {
 public:
  struct Options {
    bool tls = false;
    // The address it listens on (an IPv4 address of this namespace).
    std::string address = "127.0.0.1";
    // The path the service lives under ("/venue"; empty: the root). The base
    // address ends with it, routes are matched and logged without it, and a
    // request outside it is answered 404.
    std::string base_path;
  };
  FakeCloud();
  explicit FakeCloud(Options options);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https), followed by the base path.
  std::string base_url() const;
  // With TLS: the path of a PEM file holding the fake's certificate, to trust.
  std::string ca_file() const;

  // Answers of a route ("GET", "/api/player/data"): queued one-shot replies
  // are used first, in order; then the route's handler, else the default.
  // A path ending in "*" matches every path that begins with what precedes it.
  void script(std::string method, std::string path, Reply reply);
  void route(std::string method, std::string path, Handler handler);
  // The fake service's own answer to a request.
  Reply default_reply(const Recorded& request);

  // Every request received, in order of arrival; or those of one path within the base path.
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  void clear_log();

  // ---- the fake service's state
  // The player key the session route accepts; empty (the default) accepts any.
  void set_player_key(std::string key);
  // How long the sessions it hands out live (ms after its clock's now).
  void set_session_lifetime(std::int64_t ms);
  // Members added to every session answer (api_base, rt_ws_url, channels, ...).
  void set_session_extra(Json members);
  // The service's clock (Unix ms); the system clock by default.
  void set_clock(std::function<std::int64_t()> clock);
  // Refuses every access token handed out so far (as if they ran out).
  void expire_access_tokens();
  // Refuses every refresh token handed out so far.
  void expire_refresh_tokens();
  // The device is revoked: session, refresh and authorised routes answer 401 "revoked".
  void revoke();
  // The device is taken back: the routes answer as before the revocation.
  void restore();
  std::size_t sessions_started() const;
  // The stage's manifest and data documents that the manifest, data and sync
  // routes hand out; a programmes manifest ("m1") and data ("d1") by default.
  void set_manifest(Json manifest);
  void set_data(Json data);
  Json manifest() const;
  // An outage: every route answers with this status, or (0) the connection
  // closes unanswered; none ends it. Requests are still logged.
  void set_outage(std::optional<unsigned> status);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bx_player::testing
