#include "brastelline_desktop/windows/ext_scheme.hpp"

namespace brastelline_desktop {

ExtReply ext_not_found() {
  return ExtReply{404,
                  {{"Content-Type", "text/plain; charset=utf-8"},
                   {"Cache-Control", "no-store"},
                   {"X-Content-Type-Options", "nosniff"}},
                  "Not found."};
}

bool may_use_extensions(std::string_view label) {
  return label == "player" || label == "player-1" || label == "player-zones";
}

ExtReply serve_ext_request(const ExtensionHost& host, std::string_view method, std::string_view path,
                           std::string_view label) {
  if (!may_use_extensions(label) || !host) return ext_not_found();
  return host(method, path);
}

platform::SchemeHandler ext_scheme_handler(ExtensionHost host) {
  return [host = std::move(host)](platform::SchemeRequest request, platform::SchemeResponder responder) {
    ExtReply reply = serve_ext_request(host, request.method, request.path, request.webview_label);
    platform::SchemeResponse out;
    out.status = reply.status;
    out.headers = std::move(reply.headers);
    out.body = std::move(reply.body);
    responder.respond(std::move(out));
  };
}

}  // namespace brastelline_desktop
