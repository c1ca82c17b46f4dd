#pragma once
// The player's HTTP/1.1 client (libcurl): TLS 1.2 and 1.3 with the system's
// certificates, the proxy variables of the environment, compressed bodies,
// a whole-request and a connect time limit, and connections kept and shared
// between the copies of one client. Calls block the calling thread until the
// exchange ends (at most the whole-request limit): run them on a worker
// thread, never on the main loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_wasm/base/result.hpp"

#include "bx_player/build_info.hpp"

namespace bx_player::api {

// "BrastellineDesktop/<version>", the version being the project's (CMakeLists.txt).
inline constexpr std::string_view user_agent = build_info::user_agent;

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // names in lower case, in the order received
  std::string body;

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// Why an exchange failed, for callers that tell failures apart.
struct HttpFailure {
  HttpFailure() = default;
  HttpFailure(std::string text, bool timeout = false, std::optional<std::string> refused = std::nullopt)
      : text(std::move(text)), timeout(timeout), refused(std::move(refused)) {}
  std::string text;
  // The whole-request time limit ran out.
  bool timeout = false;
  // The host resolver refused the name with this code.
  std::optional<std::string> refused;
  // Given up at HttpOptions::abandon.
  bool abandoned = false;
};

// Looks a host name up for the client: the addresses to connect to (IPv4
// dotted or IPv6 without brackets), or why the name is refused.
using HostResolver = std::function<std::variant<std::vector<std::string>, HttpFailure>(const std::string& host)>;

struct HttpOptions {
  std::string user_agent{api::user_agent};
  // 0: no limit on a whole exchange.
  std::chrono::milliseconds total_timeout{20000};
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer that moves no byte for this long is given up; none: no such limit.
  std::optional<std::chrono::milliseconds> stall_timeout;
  bool follow_redirects = true;
  // Certificates to trust instead of the system's (a PEM file); none: the system's store.
  std::optional<std::string> ca_file;
  // When set, names are looked up through it instead of by libcurl, and a
  // connection goes only to an address it gave (or to the URL's own address
  // literal). Meant with use_proxy false: a proxy would resolve names itself.
  HostResolver resolver;
  // false: the environment's proxy variables are ignored; connect directly.
  bool use_proxy = true;
  // true: https alone, for the request and every redirect it follows.
  bool https_only = false;
  // Asked before an exchange and every 100 ms while it runs: true gives the
  // exchange up at once, which then fails with abandon_text. Empty: never.
  std::function<bool()> abandon;
};

// The failure of an exchange given up at HttpOptions::abandon.
inline constexpr std::string_view abandon_text = "abandoned";

// What a streamed exchange does with the answer as it arrives. on_head sees
// the status and headers of the final answer and the announced body length;
// on_chunk each piece of the body. Either returning false stops the exchange.
struct StreamHandler {
  std::function<bool(const HttpResponse& head, std::optional<std::uint64_t> length)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
  // Called about once a second while the exchange runs, and as bytes move,
  // with the body bytes received so far; returning false stops the exchange.
  std::function<bool(std::uint64_t received)> on_progress;
};

struct StreamOutcome {
  HttpResponse head;     // status and headers (the body went to the handler)
  bool stopped = false;  // the handler stopped the exchange
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});

  // Sends the request and reads the whole answer. The error text never holds
  // the URL's query or fragment.
  core_wasm::Result<HttpResponse> send(const HttpRequest& request) const;
  // Sends the request and hands the answer to the handler as it arrives.
  core_wasm::Result<StreamOutcome> stream(const HttpRequest& request, const StreamHandler& handler) const;
  // As stream, with the failure's kind.
  core_wasm::Result<StreamOutcome, HttpFailure> exchange(const HttpRequest& request, const StreamHandler& handler) const;

  const HttpOptions& options() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The player's HTTP client: that user agent, 20 s for a whole request, 10 s to connect.
HttpClient http_client(std::string agent);
// The process-wide client of picture downloads, built on first use: the
// player's user agent and time limits, following no redirects.
HttpClient media_client();

// Whether a text is an HTTP token (a method or a header name).
bool is_http_token(std::string_view text);
// Whether a header value holds CR, LF or NUL, which would end or cut the header.
bool breaks_header(std::string_view text);

}  // namespace bx_player::api
