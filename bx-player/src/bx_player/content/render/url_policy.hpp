#pragma once
// Which URLs the player fetches for pages, channels and print jobs: the public
// internet and its own server only, never the venue network (unless the server
// lists that source), this computer, or addresses that make no sense to fetch.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bx_player/api/web_url.hpp"

namespace bx_player::render {

enum class AddressClass { public_, venue, loopback, unusable };

// "venue", "loopback", "bad_address"; none for public.
std::optional<std::string> class_code(AddressClass c);

struct UrlVerdict {
  std::string code;
  std::string message;
  bool operator==(const UrlVerdict&) const = default;
};

using UrlCheck = std::variant<api::WebUrl, UrlVerdict>;

// URLs that pages and channels ask for. A venue address passes only when it
// has the origin of one of `sources` (the stage's listed sources).
UrlCheck check_url(std::string_view text, const std::optional<std::string>& server_base,
                   const std::vector<std::string>& sources = {});
// Pictures the player downloads by itself: only from its server.
UrlCheck check_picture_url(std::string_view text, const std::optional<std::string>& server_base);

AddressClass classify_host(const api::WebUrl& url);
AddressClass classify_ip(const boost::asio::ip::address& address);

// Whether `url` has the origin of one of the source texts (those that do not
// parse as absolute URLs are skipped).
bool listed_source_match(const api::WebUrl& url, const std::vector<std::string>& sources);

// Whether the address is this computer's own: loopback, unspecified, or an
// address of one of its network interfaces (IPv4-mapped forms included).
bool own_address(const boost::asio::ip::address& address);

// The host in ASCII lower case without trailing dots; none without a host.
std::optional<std::string> url_host_part(const api::WebUrl& url);

// Adds the URL's host to the names that may resolve to any address.
void allow_host(const api::WebUrl& url);

// The refusal of the checking resolver.
struct AddrRefused {
  std::string host;
  std::string code;
  std::string text() const;
};

// Judges what a name resolved to: unless the name was allowed, every address
// must be public and none this computer's own; the addresses in their order,
// or the refusal.
std::variant<std::vector<boost::asio::ip::tcp::endpoint>, AddrRefused> judge_addresses(
    const std::string& host, std::vector<boost::asio::ip::tcp::endpoint> addresses);

// Looks the name up (blocking: run it off the event loops) and judges it;
// the lookup's own error text when it fails.
std::variant<std::vector<boost::asio::ip::tcp::endpoint>, AddrRefused, std::string> check_address(
    const std::string& host);

}  // namespace bx_player::render
