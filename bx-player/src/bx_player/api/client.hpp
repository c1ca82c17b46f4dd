#pragma once
// The player's client of the cloud service. Every request of the player API
// goes through one ApiClient: it knows the server base URL, the device's
// credentials from pairing and the current service session, attaches the
// session's bearer token, renews the session once when the service refuses the
// token, and turns every failure into one ApiError.
//
// Copies are cheap and share one HTTP client and one ApiState (base URL,
// session, clock offset) behind one lock that is never held across a network
// exchange, so copies can run requests on many threads at once. Every request
// operation blocks its thread until the exchange ends (each HTTP exchange is
// limited to 20 s): run them in request tasks, never on the main loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bx_player/api/error.hpp"
#include "bx_player/api/http.hpp"
#include "bx_player/api/session.hpp"

namespace bx_player::api {

// The most an answer of the service may hold, after decompression: a larger
// one is not read and fails with the code "answer_too_large" (status 0), which
// callers handle like any other failed request.
inline constexpr std::uint64_t answer_cap_bytes = 32u * 1024 * 1024;

// A picture URL that may not be fetched: a snake_case code and one sentence.
struct PictureRefusal {
  std::string code;
  std::string message;
};
// Judges a picture URL against the current server base: the absolute URL to
// fetch, or a refusal. Asked before every hop of a picture download.
using PicturePolicy =
    std::function<std::variant<std::string, PictureRefusal>(std::string_view url, const std::string& base)>;
// The policy until the content module's address policy is plugged in: a path
// is joined to the server base, and only URLs of the server's own origin are fetched.
PicturePolicy server_origin_pictures();

// What came back from one exchange, whatever its status.
struct RawAnswer {
  std::uint16_t status = 0;
  std::string body;  // UTF-8, invalid sequences replaced
};

class ApiClient {
 public:
  // Strips every trailing "/" from the server URL (none gives the empty text).
  ApiClient(HttpClient http, std::optional<std::string> server_url, std::string device_id,
            std::optional<std::string> player_key, std::optional<std::string> cell);

  std::string player_key;                   // "" when the device has none
  std::string device_id;
  std::optional<std::string> cell;
  std::optional<std::string> device_proof;  // sent as "x-bx-device-proof" on the routes that carry it
  HttpClient http;

  // ---- requests
  // One exchange; (status, body text) of whatever answer came, or "network".
  ApiResult<RawAnswer> send_json(std::string_view method, std::string_view path, const std::optional<Json>& body,
                                 const std::optional<HttpHeader>& header, bool authorized) const;
  // The JSON of a 2xx answer (null for an empty body), or an ApiError; with
  // `authorized`, a session first and one renewal and resend after a 401
  // whose code is not "revoked".
  ApiResult<Json> authorized_request(std::string_view method, std::string_view path, const std::optional<Json>& body,
                                     const std::optional<HttpHeader>& header, bool authorized) const;
  ApiResult<Json> get(std::string_view path) const;
  ApiResult<Json> post(std::string_view path, const Json& body) const;
  // GET "/api/player/program?" with the pairs percent-encoded, in order.
  ApiResult<Json> program(const std::vector<std::pair<std::string, std::string>>& pairs) const;
  // Sends bytes to an address the service gave (made absolute against the
  // base); `headers` is a JSON object whose text members become headers.
  ApiResult<Done> upload(std::string_view url, std::string_view method, const Json& headers,
                         std::string_view content_type, std::string_view bytes) const;

  // ---- the shared state
  std::string base_url() const;
  std::optional<Session> current_session() const;
  void forget_session() const;
  void set_clock_offset(std::int64_t offset_ms) const;
  std::int64_t clock_offset() const;

  // ---- the service session
  // A session fit for use now: the stored one while its expiry lies more than
  // 120000 ms ahead on the service's clock, else a refreshed or new one.
  ApiResult<Session> valid_session() const;
  ApiResult<Session> start_session() const;
  ApiResult<Session> refresh_session() const;
  // The token of the stored session's private stage channel, with a valid
  // session first; none when the session cannot be had or has no such channel.
  std::optional<std::string> stage_channel_token() const;
  Session adopt_session(Session session) const;

  // ---- routes of the player API
  ApiResult<Json> heartbeat(const Json& report) const;
  ApiResult<Json> due() const;
  ApiResult<Json> sync(const Json& request) const;
  ApiResult<Json> time() const;
  ApiResult<Json> manifest(const std::optional<std::string>& cell) const;
  // No document (none) when the service answers 404 "not_found" or "http_404".
  ApiResult<std::optional<Json>> data(const std::optional<std::string>& version) const;
  ApiResult<Json> played(const Json& report) const;
  ApiResult<Json> ack_commands(const std::vector<std::string>& ids) const;
  ApiResult<Json> sensor_keys() const;
  ApiResult<Json> sensor_readings(Json readings) const;
  ApiResult<Json> sync_token() const;
  ApiResult<Json> booth_camera_done(Json record) const;
  // The bytes of a picture the picture policy allows; redirects followed by hand.
  ApiResult<std::string> download_picture(std::string_view url, std::uint64_t max_bytes) const;

  // ---- set-up
  // The wall clock the session expiry test reads (Unix ms); the system clock by default.
  void set_wall_clock(std::function<std::int64_t()> clock) const;
  // That wall clock, read now.
  std::int64_t wall_ms() const;
  void set_picture_policy(PicturePolicy policy) const;
  // The client of picture downloads; the process-wide media client by default.
  void set_media_client(HttpClient client) const;

 private:
  struct State;
  ApiResult<RawAnswer> exchange(std::string_view method, std::string_view path, const std::optional<Json>& body,
                                const std::optional<HttpHeader>& header, bool authorized) const;
  ApiResult<Session> session_answer(std::string_view path, const Json& body, std::string_view what) const;
  std::optional<HttpHeader> proof_header() const;
  std::shared_ptr<State> state_;
};

}  // namespace bx_player::api
