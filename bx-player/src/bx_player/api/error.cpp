/*
 * Builds the client's errors so that a code and a message are present even when the service sends
 * neither. A non-2xx answer is read from its status and raw body, while JSON that has already been
 * parsed is searched for an error object inside it; the other builders make errors with status 0.
 */
#include "bx_player/api/error.hpp"

#include <array>

namespace bx_player::api {

std::string ApiError::text() const { return code + " (" + std::to_string(status) + "): " + message; }

ApiError network_error(std::string text) { return ApiError{0, "network", std::move(text), nullptr}; }

ApiError read_error_body(std::uint16_t status, std::string_view body) {
  ApiError e{status, "http_" + std::to_string(status), "The server answered " + std::to_string(status) + ".",
             nullptr};
  auto parsed = core_wasm::parse_json(body);
  if (!parsed) return e;
  e.detail = std::move(parsed.value());
  if (e.detail.is_object()) {
    // Code and message are taken separately: a 404 with only the text code "not_found" gets that
    // code but keeps "The server answered 404."
    if (auto it = e.detail.find("code"); it != e.detail.end() && it->is_string()) e.code = it->get<std::string>();
    if (auto it = e.detail.find("message"); it != e.detail.end() && it->is_string())
      e.message = it->get<std::string>();
  }
  return e;
}

ApiResult<Json> read_server_error(Json value) {
  if (!value.is_object()) return value;
  auto it = value.find("error");
  if (it == value.end() || !it->is_object()) return value;
  const Json& err = *it;
  std::string code = "error";
  if (auto c = err.find("code"); c != err.end() && c->is_string()) code = c->get<std::string>();
  std::string message = "The server could not answer.";
  if (auto m = err.find("message"); m != err.end() && m->is_string()) message = m->get<std::string>();
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 9> statuses{{
      {"bad_request", 400},
      {"unauthorized", 401},
      {"revoked", 401},
      {"forbidden", 403},
      {"wrong_stage", 403},
      {"not_found", 404},
      {"device_limit", 409},
      {"too_large", 413},
      {"no_desk", 503},
  }};
  // Kept when no table row matches, so an error object without a text code ends as "error" with
  // 500, while "no_desk" gives 503.
  std::uint16_t status = 500;
  for (auto [name, s] : statuses)
    if (name == code) status = s;
  return ApiError{status, std::move(code), std::move(message), err};
}

ApiError refused_url_error(std::string_view code, std::string_view message) {
  return ApiError{0, "refused_url", std::string(code) + ": " + std::string(message), nullptr};
}

}  // namespace bx_player::api
