#pragma once
// The one error of the player's cloud client, and the result type of its calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::api {

using core_wasm::Json;

struct ApiError {
  std::uint16_t status = 0;  // HTTP status of the failed answer; 0 when none came
  std::string code;          // snake_case: "network", "bad_response", "http_<status>" or the service's
  std::string message;       // a sentence for people, or the underlying error's text
  Json detail;               // the parsed error body or error object; null when none

  // code " (" status "): " message — the text logs and reports show.
  std::string text() const;
  bool operator==(const ApiError&) const = default;
};

// A value or an ApiError.
template <class T>
using ApiResult = core_wasm::Result<T, ApiError>;

// The value of a call that gives nothing on success.
struct Done {
  bool operator==(const Done&) const = default;
};

// {0, "network", text, null}
ApiError network_error(std::string text);

// The error of a non-2xx answer: code "http_<status>" and "The server answered
// <status>." unless the body is a JSON object with text "code"/"message"; a
// body that is JSON becomes the detail.
ApiError read_error_body(std::uint16_t status, std::string_view body);

// The value unchanged, or the error when it is an object holding an "error"
// object (status from the code: bad_request 400, unauthorized/revoked 401,
// forbidden/wrong_stage 403, not_found 404, device_limit 409, too_large 413,
// no_desk 503, anything else 500).
ApiResult<Json> read_server_error(Json value);

// The error of a download address that the picture policy refused:
// {0, "refused_url", code ": " message, null}.
ApiError refused_url_error(std::string_view code, std::string_view message);

}  // namespace bx_player::api
