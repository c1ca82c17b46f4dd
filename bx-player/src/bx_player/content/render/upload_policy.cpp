/*
 * Decides whether an upload address may be used and which HTTP client connects to it.
 * check_upload_url judges the address as written and returns the absolute target; upload_client
 * then expects that absolute address and, for a foreign origin, adds the resolver that judges what
 * the name resolves to. Both compare origins against the same parsed server base.
 */
#include "bx_player/content/render/upload_policy.hpp"

#include "bx_player/api/urls.hpp"
#include "bx_player/api/web_url.hpp"
#include "bx_player/content/render/fetch.hpp"

namespace bx_player::render {

namespace {

// An empty, unparsable or non-special base gives none, and then no address counts as the server's
// own.
std::optional<api::WebUrl> upload_server_url(const std::string& server_base) {
  if (server_base.empty()) return std::nullopt;
  auto server = api::parse_web_url(server_base);
  if (!server || !server->special()) return std::nullopt;
  return server;
}

}  // namespace

UploadCheck check_upload_url(std::string_view url, const std::string& server_base) {
  const std::string target = api::absolute_url(server_base, url);
  auto parsed = api::parse_web_url(target);
  if (!parsed) return UrlVerdict{"bad_url", "The upload address is not a URL."};
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return UrlVerdict{"refused", "Uploads go over http(s) only."};
  // The password is tested for presence, not content.
  if (!parsed->username.empty() || parsed->password)
    return UrlVerdict{"refused", "Credentials in upload addresses are not sent."};
  if (parsed->host.empty()) return UrlVerdict{"bad_url", "The upload address has no host."};
  const auto server = upload_server_url(server_base);
  // This must come before the scheme and address class checks: a paired server on a venue address
  // or plain http would otherwise be refused.
  if (server && api::same_origin(*parsed, *server)) return target;
  if (parsed->scheme == "http" && !(server && server->scheme == "http"))
    return UrlVerdict{"refused", "Uploads go over https."};
  switch (classify_host(*parsed)) {
    case AddressClass::venue: return UrlVerdict{"venue", "Uploads never go to the venue network."};
    case AddressClass::loopback: return UrlVerdict{"loopback", "Uploads never go to this device's own addresses."};
    case AddressClass::unusable: return UrlVerdict{"bad_address", "That address cannot take an upload."};
    case AddressClass::public_: break;
  }
  return target;
}

UploadPolicy standard_upload_policy() { return check_upload_url; }

// Skips the credential, https and address class checks, but still joins relative addresses and
// requires a host.
UploadPolicy any_upload_target() {
  return [](std::string_view url, const std::string& server_base) -> UploadCheck {
    const std::string target = api::absolute_url(server_base, url);
    auto parsed = api::parse_web_url(target);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
      return UrlVerdict{"bad_url", "The upload address is not a URL."};
    return target;
  };
}

api::HttpClient upload_client(const api::HttpClient& base, std::string_view url, const std::string& server_base) {
  const auto server = upload_server_url(server_base);
  const auto parsed = api::parse_web_url(url);
  // The url is not joined to the base here, so a relative one does not parse and gets the
  // restricted client.
  if (server && parsed && api::same_origin(*parsed, *server)) return base;
  api::HttpOptions options = base.options();
  options.resolver = checking_resolver();
  // A proxy would resolve the name itself and bypass the resolver set above.
  options.use_proxy = false;
  // A redirect target would not have passed check_upload_url.
  options.follow_redirects = false;
  return api::HttpClient(std::move(options));
}

}  // namespace bx_player::render
