#include "bx_player/api/client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <mutex>

#include "bx_player/api/urls.hpp"
#include "bx_player/api/web_url.hpp"
#include "bx_player/base/clock.hpp"
#include "bx_player/base/helpers.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::api {

namespace {

bool is_absolute(std::string_view path) { return path.starts_with("http://") || path.starts_with("https://"); }

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

ApiResult<Json> judge(std::uint16_t status, const std::string& body, std::string_view path) {
  if (status >= 200 && status <= 299) {
    std::string_view trimmed = trim_white_space(body);
    if (trimmed.empty()) return Json(nullptr);
    // A key given twice is refused: the answer feeds the core and the records.
    auto parsed = core_wasm::parse_json(trimmed, core_wasm::DuplicateKeys::refuse);
    // The path may be a whole address with a signed query: keep that out of the text.
    if (!parsed) return ApiError{status, "bad_response", url_for_log(path) + ": " + parsed.error(), nullptr};
    return std::move(parsed.value());
  }
  return read_error_body(status, body);
}

// Whether a redirect's "location" holds only visible ASCII and tabs.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
  return true;
}

std::optional<std::string> resolve_location(const std::string& current, std::string_view location) {
  auto base = boost::urls::parse_uri(current);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

ApiError answer_too_large() {
  return ApiError{0, "answer_too_large", "The server's answer is larger than 32 MiB.", nullptr};
}

// Sends the request and reads the whole answer, at most `answer_cap_bytes` of
// it: an announced length past the cap is refused before any byte is read, a
// body (also a compressed one, counted as it unpacks) stops as it passes it.
ApiResult<HttpResponse> send_capped(const HttpClient& http, const HttpRequest& request) {
  HttpResponse out;
  bool over = false;
  StreamHandler handler;
  handler.on_head = [&](const HttpResponse&, std::optional<std::uint64_t> length) {
    over = length && *length > answer_cap_bytes;
    return !over;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > answer_cap_bytes - out.body.size()) {
      over = true;
      return false;
    }
    out.body.append(chunk);
    return true;
  };
  auto answer = http.stream(request, handler);
  if (over) return answer_too_large();
  if (!answer) return network_error(answer.error());
  out.status = answer->head.status;
  out.headers = std::move(answer->head.headers);
  return out;
}

ApiError too_large() {
  return read_error_body(413, R"({"code":"too_large","message":"The picture is too large."})");
}

}  // namespace

struct ApiClient::State {
  mutable std::mutex mutex;
  std::string base_url;
  std::optional<Session> session;
  std::int64_t clock_offset_ms = 0;
  std::function<std::int64_t()> wall_clock = [] { return static_cast<std::int64_t>(runtime::now_unix_ms()); };
  PicturePolicy picture_policy = server_origin_pictures();
  std::optional<HttpClient> media;
};

PicturePolicy server_origin_pictures() {
  return [](std::string_view url, const std::string& base) -> std::variant<std::string, PictureRefusal> {
    auto server = parse_url(base);
    if (!server) return PictureRefusal{"bad_url", "No server to fetch from."};
    std::string_view text = trim_white_space(url);
    std::string target = (text.starts_with("/") && !text.starts_with("//")) ? absolute_url(base, text)
                                                                               : std::string(text);
    auto parts = parse_url(target);
    if (!parts) return PictureRefusal{"bad_url", "Not a URL."};
    if (parts->host.empty()) return PictureRefusal{"bad_url", "The URL has no host."};
    if (parts->origin() != server->origin())
      return PictureRefusal{"not_server", "Pictures are fetched only from the player's server."};
    return target;
  };
}

ApiClient::ApiClient(HttpClient http_client, std::optional<std::string> server_url, std::string device,
                     std::optional<std::string> key, std::optional<std::string> cell_)
    : player_key(key.value_or("")),
      device_id(std::move(device)),
      cell(std::move(cell_)),
      http(std::move(http_client)),
      state_(std::make_shared<State>()) {
  state_->base_url = strip_trailing_slashes(server_url.value_or(""));
}

// ------------------------------------------------------------------ shared state

std::string ApiClient::base_url() const {
  std::lock_guard lock(state_->mutex);
  return state_->base_url;
}

std::optional<Session> ApiClient::current_session() const {
  std::lock_guard lock(state_->mutex);
  return state_->session;
}

std::optional<std::string> ApiClient::stage_channel_token() const {
  if (!valid_session()) return std::nullopt;
  auto session = current_session();
  if (!session || !session->stage_channel) return std::nullopt;
  return session->stage_channel->token;
}

void ApiClient::forget_session() const {
  std::lock_guard lock(state_->mutex);
  state_->session.reset();
}

void ApiClient::set_clock_offset(std::int64_t offset_ms) const {
  std::lock_guard lock(state_->mutex);
  state_->clock_offset_ms = offset_ms;
}

std::int64_t ApiClient::clock_offset() const {
  std::lock_guard lock(state_->mutex);
  return state_->clock_offset_ms;
}

void ApiClient::set_wall_clock(std::function<std::int64_t()> clock) const {
  std::lock_guard lock(state_->mutex);
  state_->wall_clock = std::move(clock);
}

std::int64_t ApiClient::wall_ms() const {
  std::function<std::int64_t()> clock;
  {
    std::lock_guard lock(state_->mutex);
    clock = state_->wall_clock;
  }
  return clock();
}

void ApiClient::set_picture_policy(PicturePolicy policy) const {
  std::lock_guard lock(state_->mutex);
  state_->picture_policy = std::move(policy);
}

void ApiClient::set_media_client(HttpClient client) const {
  std::lock_guard lock(state_->mutex);
  state_->media = std::move(client);
}

// ------------------------------------------------------------------ requests

ApiResult<RawAnswer> ApiClient::send_json(std::string_view method, std::string_view path,
                                          const std::optional<Json>& body, const std::optional<HttpHeader>& header,
                                          bool authorized) const {
  std::string base;
  std::optional<std::string> token;
  {
    std::lock_guard lock(state_->mutex);
    base = state_->base_url;
    if (state_->session) token = state_->session->access_token;
  }
  HttpRequest request;
  request.url = is_absolute(path) ? std::string(path) : base + std::string(path);
  request.method = method == "POST" ? "POST" : "GET";
  request.headers.push_back({"accept", "application/json"});
  request.headers.push_back({"cache-control", "no-store"});
  if (header) request.headers.push_back(*header);
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = core_wasm::to_compact(*body);
  }
  // The device's access goes to the service's own origin alone: an address
  // elsewhere (a session's media token URL, a page's fetch, a path that reads
  // as another host once joined to the base) is asked without it. Judged on
  // the URL as sent, read as a browser reads it.
  if (authorized && token) {
    auto target = parse_web_url(request.url);
    auto own = parse_web_url(base);
    if (!target || !own || !same_origin(*target, *own)) token.reset();
  }
  if (authorized && token) request.headers.push_back({"authorization", "Bearer " + *token});
  auto answer = send_capped(http, request);
  if (!answer) return answer.error();
  return RawAnswer{answer->status, core_wasm::text::valid_utf8(answer->body)};
}

ApiResult<RawAnswer> ApiClient::exchange(std::string_view method, std::string_view path,
                                         const std::optional<Json>& body, const std::optional<HttpHeader>& header,
                                         bool authorized) const {
  if (authorized) {
    auto session = valid_session();
    if (!session) return session.error();
  }
  auto first = send_json(method, path, body, header, authorized);
  if (!first || first->status != 401 || !authorized) return first;
  ApiError refused = read_error_body(401, first->body);
  if (refused.code == "revoked") return refused;
  auto renewed = refresh_session();
  if (!renewed) return renewed.error();
  return send_json(method, path, body, header, authorized);
}

ApiResult<Json> ApiClient::authorized_request(std::string_view method, std::string_view path,
                                              const std::optional<Json>& body,
                                              const std::optional<HttpHeader>& header, bool authorized) const {
  auto answer = exchange(method, path, body, header, authorized);
  if (!answer) return answer.error();
  return judge(answer->status, answer->body, path);
}

ApiResult<Json> ApiClient::get(std::string_view path) const {
  return authorized_request("GET", path, std::nullopt, std::nullopt, true);
}

ApiResult<Json> ApiClient::post(std::string_view path, const Json& body) const {
  return authorized_request("POST", path, body, std::nullopt, true);
}

ApiResult<Json> ApiClient::program(const std::vector<std::pair<std::string, std::string>>& pairs) const {
  std::string path = "/api/player/program?";
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) path += '&';
    first = false;
    path += percent_encode(key) + "=" + percent_encode(value);
  }
  return get(path);
}

ApiResult<Done> ApiClient::upload(std::string_view url, std::string_view method, const Json& headers,
                                  std::string_view content_type, std::string_view bytes) const {
  HttpRequest request;
  request.url = absolute_url(base_url(), url);
  request.method = is_http_token(method) ? std::string(method) : "PUT";
  request.headers.push_back({"content-type", std::string(content_type)});
  if (headers.is_object()) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (!it->is_string()) continue;
      const std::string& value = it->get_ref<const std::string&>();
      // Names and values come from the service: a line break or NUL would
      // smuggle further headers into the request, so the upload is refused.
      if (breaks_header(it.key()) || breaks_header(value))
        return ApiError{0, "bad_header", "An upload header holds CR, LF or NUL.", nullptr};
      if (!is_http_token(it.key())) return ApiError{0, "bad_header", "An upload header name is not valid.", nullptr};
      request.headers.push_back({it.key(), value});
    }
  }
  if (breaks_header(content_type)) return ApiError{0, "bad_header", "An upload header holds CR, LF or NUL.", nullptr};
  request.body = std::string(bytes);
  auto answer = send_capped(http, request);
  if (!answer) return answer.error();
  if (answer->status >= 200 && answer->status <= 299) return Done{};
  return read_error_body(answer->status, core_wasm::text::valid_utf8(answer->body));
}

// ------------------------------------------------------------------ session

ApiResult<Session> ApiClient::valid_session() const {
  std::optional<Session> stored;
  std::int64_t offset = 0;
  std::function<std::int64_t()> clock;
  {
    std::lock_guard lock(state_->mutex);
    stored = state_->session;
    offset = state_->clock_offset_ms;
    clock = state_->wall_clock;
  }
  if (!stored) return start_session();
  std::int64_t now = std::max<std::int64_t>(clock(), 0);
  // Compared in 128 bits: neither an expiry nor an offset from the service can overflow it.
  if (static_cast<__int128>(stored->expires_at) - 120000 >= static_cast<__int128>(now) + offset) return *stored;
  return refresh_session();
}

ApiResult<Session> ApiClient::session_answer(std::string_view path, const Json& body, std::string_view what) const {
  auto answer = exchange("POST", path, body, std::nullopt, false);
  if (!answer) return answer.error();
  // A refusal is judged here; an answer is read (and refused) by the session reader.
  if (answer->status < 200 || answer->status > 299) return read_error_body(answer->status, answer->body);
  auto session = read_session(trim_white_space(answer->body).empty() ? "null" : answer->body);
  if (!session) return ApiError{200, "bad_response", std::string(what) + ": " + session.error(), nullptr};
  return adopt_session(std::move(session.value()));
}

ApiResult<Session> ApiClient::start_session() const {
  Json body = Json::object();
  body["cell"] = cell ? Json(*cell) : Json(nullptr);
  body["device_id"] = device_id;
  body["key"] = player_key;
  return session_answer("/api/player/session", body, "session");
}

ApiResult<Session> ApiClient::refresh_session() const {
  std::optional<std::string> refresh_token;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->session) refresh_token = state_->session->refresh_token;
  }
  if (!refresh_token) return start_session();
  Json body = Json::object();
  body["device_id"] = device_id;
  body["refresh_token"] = *refresh_token;
  auto renewed = session_answer("/api/player/refresh", body, "refresh");
  if (!renewed) {
    const ApiError& e = renewed.error();
    // The refresh token is no longer taken: open a new session instead.
    if ((e.status == 400 || e.status == 401) && e.code != "revoked" && e.code != "bad_response") return start_session();
  }
  return renewed;
}

Session ApiClient::adopt_session(Session session) const {
  std::lock_guard lock(state_->mutex);
  if (session.api_base) {
    if (auto accepted = accept_api_base(state_->base_url, *session.api_base)) state_->base_url = std::move(*accepted);
  }
  state_->session = session;
  return session;
}

// ------------------------------------------------------------------ routes

std::optional<HttpHeader> ApiClient::proof_header() const {
  if (!device_proof) return std::nullopt;
  return HttpHeader{"x-bx-device-proof", *device_proof};
}

ApiResult<Json> ApiClient::heartbeat(const Json& report) const { return post("/api/player/heartbeat", report); }

ApiResult<Json> ApiClient::due() const { return post("/api/player/due", Json::object()); }

ApiResult<Json> ApiClient::sync(const Json& request) const { return post("/api/player/sync", request); }

ApiResult<Json> ApiClient::time() const {
  return authorized_request("GET", "/api/player/time", std::nullopt, std::nullopt, false);
}

ApiResult<Json> ApiClient::manifest(const std::optional<std::string>& cell_) const {
  std::string path = "/api/player/manifest?hours=12&names=program&prefetch=1";
  if (cell_) path += "&cell=" + percent_encode(*cell_);
  return get(path);
}

ApiResult<std::optional<Json>> ApiClient::data(const std::optional<std::string>& version) const {
  std::string path = "/api/player/data";
  if (version) path += "?since=" + percent_encode(*version);
  auto answer = get(path);
  if (answer) return std::optional<Json>(std::move(answer.value()));
  const ApiError& e = answer.error();
  if (e.status == 404 && (e.code == "not_found" || e.code == "http_404")) return std::optional<Json>();
  return e;
}

ApiResult<Json> ApiClient::played(const Json& report) const { return post("/api/player/played", report); }

ApiResult<Json> ApiClient::ack_commands(const std::vector<std::string>& ids) const {
  Json body = Json::object();
  body["device_id"] = device_id;
  body["ids"] = ids;
  return post("/api/player/commands/ack", body);
}

ApiResult<Json> ApiClient::sensor_keys() const {
  return authorized_request("GET", "/api/player/sensors?device_id=" + percent_encode(device_id), std::nullopt,
                            proof_header(), true);
}

ApiResult<Json> ApiClient::sensor_readings(Json readings) const {
  if (readings.is_object()) readings["device_id"] = device_id;
  return authorized_request("POST", "/api/player/sensors/readings", readings, proof_header(), true);
}

ApiResult<Json> ApiClient::sync_token() const {
  return get("/api/player/sync-token?device_id=" + percent_encode(device_id));
}

ApiResult<Json> ApiClient::booth_camera_done(Json record) const {
  if (record.is_object()) record["device_id"] = device_id;
  return authorized_request("POST", "/api/player/booth-camera/done", record, proof_header(), true);
}

ApiResult<std::string> ApiClient::download_picture(std::string_view url, std::uint64_t max_bytes) const {
  std::string base;
  PicturePolicy policy;
  std::optional<HttpClient> media;
  {
    std::lock_guard lock(state_->mutex);
    base = state_->base_url;
    policy = state_->picture_policy;
    media = state_->media;
  }
  const HttpClient client = media ? *media : media_client();
  std::string current(url);
  int redirects = 0;
  while (true) {
    auto verdict = policy(current, base);
    if (auto* refusal = std::get_if<PictureRefusal>(&verdict)) return refused_url_error(refusal->code, refusal->message);
    current = std::get<std::string>(verdict);

    HttpRequest request;
    request.url = current;
    request.headers.push_back({"cache-control", "no-store"});
    std::string buffer;
    bool over = false;
    StreamHandler handler;
    handler.on_head = [&](const HttpResponse& head, std::optional<std::uint64_t> length) {
      if (head.status >= 200 && head.status <= 299 && length && *length > max_bytes) {
        over = true;
        return false;
      }
      return true;
    };
    handler.on_chunk = [&](std::string_view chunk) {
      if (chunk.size() > max_bytes - std::min<std::uint64_t>(buffer.size(), max_bytes)) {
        over = true;
        return false;
      }
      buffer.append(chunk);
      return true;
    };
    auto outcome = client.stream(request, handler);
    if (!outcome) return network_error(outcome.error());
    const std::uint16_t status = outcome->head.status;
    if (status >= 300 && status <= 399) {
      ++redirects;
      ApiError refused = read_error_body(status, "");
      auto location = outcome->head.header("location");
      if (!location || !visible_ascii(*location)) return refused;
      auto next = resolve_location(current, *location);
      if (!next || redirects >= 6) return refused;
      current = std::move(*next);
      continue;
    }
    if (status >= 200 && status <= 299) {
      if (over) return too_large();
      return buffer;
    }
    return read_error_body(status, core_wasm::text::valid_utf8(buffer));
  }
}

}  // namespace bx_player::api
