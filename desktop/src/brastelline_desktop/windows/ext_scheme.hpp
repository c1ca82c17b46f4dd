#pragma once
// Page extensions (downloaded widget pages) at "http://bx-ext.localhost": the
// player's own web views get what the runtime's extension host answers, every
// other view the fixed not-found reply. Nothing is added to the host's reply.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brastelline_desktop/platform/platform.hpp"

namespace brastelline_desktop {

struct ExtReply {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The extension host: (method, path) to its reply.
using ExtensionHost = std::function<ExtReply(std::string_view method, std::string_view path)>;

// The fixed not-found reply.
ExtReply ext_not_found();
// "player", "player-1" and "player-zones".
bool may_use_extensions(std::string_view label);
ExtReply serve_ext_request(const ExtensionHost& host, std::string_view method, std::string_view path,
                           std::string_view label);
// The platform's scheme handler; with no host every request is not found.
platform::SchemeHandler ext_scheme_handler(ExtensionHost host);

}  // namespace brastelline_desktop
