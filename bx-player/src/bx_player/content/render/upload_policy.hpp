#pragma once
// Where the player sends a picture that the service asked it to upload (a
// booth photo): the address the service named is checked before any byte
// leaves the screen. The paired server's own origin is trusted; any other
// address must be https (plain http only when the paired server is itself
// plain http), carry no credentials, and name no loopback, venue or otherwise
// unusable address, neither as a literal nor through what its name resolves to.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bx_player/api/http.hpp"
#include "bx_player/content/render/url_policy.hpp"

namespace bx_player::render {

// The absolute address to send to, or why not.
using UploadCheck = std::variant<std::string, UrlVerdict>;
// The check as callers hold it, so that tests can let their local hosts through.
using UploadPolicy = std::function<UploadCheck(std::string_view url, const std::string& server_base)>;

// The rule above; a relative address is joined to the server base first.
UploadCheck check_upload_url(std::string_view url, const std::string& server_base);
UploadPolicy standard_upload_policy();
// Lets every address through that parses as http(s) (for tests on 127.0.0.1).
UploadPolicy any_upload_target();

// The client of an upload to `url`: `base` itself for the server's own origin,
// else a copy of its options that connects only to addresses the checking
// resolver accepts (no proxy).
api::HttpClient upload_client(const api::HttpClient& base, std::string_view url, const std::string& server_base);

}  // namespace bx_player::render
