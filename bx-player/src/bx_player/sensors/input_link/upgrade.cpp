/*
 * Opens a WebSocket to a screen and has both sides show that they hold the shared secret. The
 * request is signed over a fresh timestamp and nonce before any network work, then the TCP connect
 * and the handshake run against one common deadline. The screen's answer must carry a proof for
 * the same nonce before the stream is handed out with its session key. Failures that the code
 * detects come back as a Refused value, whose kind is chosen from the HTTP status and the code in
 * the body.
 */
#include "bx_player/sensors/input_link/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "bx_player/base/close_on_exec.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/wire/signatures.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::input_link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Exactly 64 characters, so the low six bits of a byte index it without a range check.
constexpr std::string_view upgrade_nonce_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 16 random bytes with the version (4) and variant bits of a random UUID.
std::string upgrade_uuid_bytes() {
  std::string hex = random_hex(16);
  std::string bytes;
  // Two hex digits make one byte; the writes below need at least nine bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B. The next line likewise
  // turns 0xFF into 0xBF.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  return bytes;
}

// Refuses control characters, line breaks among them, which could end a header early; tab passes.
// The unsigned type matters: bytes from 128 up would be negative as signed char and fail the test.
bool upgrade_header_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// A header's value when it is visible ASCII.
std::optional<std::string> upgrade_visible(const http::response<http::string_body>& res, std::string_view name) {
  // A missing header and one with other characters give the same empty result, so the caller
  // treats an unreadable proof as no proof.
  auto it = res.find(name);
  if (it == res.end()) return std::nullopt;
  std::string v(it->value());
  for (unsigned char c : v)
    if (c < 32 || c > 126) return std::nullopt;
  return v;
}

// The screen answers "booth" among its caps.
bool upgrade_caps_booth(const std::optional<std::string>& caps) {
  if (!caps) return false;
  for (const auto& w : input_stream::collect_caps(*caps))
    if (w == "booth") return true;
  return false;
}

}  // namespace

// Makes 24 characters from 16 bytes of one UUID and 8 of another. The version bits limit the 7th
// and 23rd to A to P: 0x4B masked with 63 is 11, which is L.
std::string upgrade_nonce() {
  std::string bytes = upgrade_uuid_bytes() + upgrade_uuid_bytes().substr(0, 8);
  std::string out;
  for (unsigned char b : bytes) out.push_back(upgrade_nonce_alphabet[b & 63]);
  return out;
}

// Milliseconds since 1970 on the screen's clock: 5000 with an offset of -200 gives "4800". A clock
// before 1970 counts as 0, and the sum saturates instead of overflowing.
std::string upgrade_timestamp(std::int64_t offset_ms) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  if (now < 0) now = 0;
  return std::to_string(core_wasm::arith::sat_add(static_cast<std::int64_t>(now), offset_ms));
}

// Status and code must both match: 401 with bad_signature is BadSignature, but 403 with it becomes
// Other. A body that is not a JSON object leaves the code blank, so the status alone decides the
// text.
Refused read_refusal(unsigned status, std::string_view body) {
  std::string code;
  std::optional<std::string> leader;
  auto parsed = core_wasm::parse_json(body);
  const core_wasm::Json doc = parsed ? std::move(*parsed) : core_wasm::Json();
  if (doc.is_object()) {
    if (auto it = doc.find("code"); it != doc.end() && it->is_string()) code = it->get<std::string>();
    if (auto it = doc.find("leader_url"); it != doc.end() && it->is_string()) leader = it->get<std::string>();
  }
  if (status == 401 && code == "bad_signature") return refused::BadSignature{};
  if ((status == 401 && code == "unknown_kid") || (status == 403 && code == "not_allowed")) return refused::UnknownKey{};
  if (status == 403 && code == "not_target") return refused::NotTarget{};
  // The leader's URL is optional, so callers must expect it to be absent.
  if (status == 409 && code == "not_leader") return refused::NotLeader{leader};
  return refused::Other{std::to_string(status) + " " + code};
}

// The parameters are values because the coroutine suspends: the parsed URL is a view into url, and
// the request decorator refers to several of them.
asio::awaitable<UpgradeResult> signed_upgrade(std::string url, input_stream::Receiver receiver, std::string target,
                                               std::int64_t clock_offset, bool offer_booth,
                                               std::chrono::milliseconds limit) {
  std::string timestamp = upgrade_timestamp(clock_offset);
  std::string nonce = upgrade_nonce();
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Refused{refused::Other{parsed.error().message()}};
  if (parsed->scheme() != "ws") co_return Refused{refused::Other{"unsupported scheme"}};
  // Includes the port when the URL has one. The same string is signed and later given to the
  // handshake as the host, so both sides work on equal text.
  std::string host = std::string(parsed->encoded_host_and_port());
  std::string address = std::string(parsed->host_address());
  if (parsed->host_type() == boost::urls::host_type::ipv6) address = address.substr(1, address.size() - 2);
  std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) path += "?" + std::string(parsed->encoded_query());
  // Signed here and sent as a header further down; the two must stay the same word, or the
  // signature would not cover what is sent.
  std::string caps = offer_booth ? "booth" : "";

  auto signature = input_stream::sign_upgrade(receiver.secret, timestamp, nonce, target, receiver.device_id, host, caps);
  if (!signature) co_return Refused{refused::Other{"no key"}};
  auto key = input_stream::session_key(receiver.secret, nonce, receiver.device_id, target);
  if (!key) co_return Refused{refused::Other{"no key"}};
  // These values become request headers, so they are checked before a connection is opened.
  for (std::string_view v : {std::string_view(receiver.kid), std::string_view(timestamp), std::string_view(nonce),
                             std::string_view(target), std::string_view(*signature)})
    if (!upgrade_header_ok(v)) co_return Refused{refused::Other{"header"}};

  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<WsStream>(ex);
  // Fixed before the lookup, so time spent resolving is taken from what connect and handshake may
  // use.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto& tcp_layer = beast::get_lowest_layer(*ws);
  tcp::resolver resolver(ex);
  // With as_tuple, failures arrive as codes and can be returned as Refused instead of being
  // thrown.
  auto [rec, results] = co_await resolver.async_resolve(address, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Refused{refused::Other{rec.message()}};
  tcp_layer.expires_at(deadline);
  auto [cec, ep] = co_await close_on_exec::async_connect(tcp_layer, results, asio::as_tuple(asio::use_awaitable));
  if (cec == beast::error::timeout) co_return Refused{refused::Other{"timed out"}};
  if (cec) co_return Refused{refused::Other{cec.message()}};
  // The TCP layer's own timer must be off before the WebSocket layer applies its timeouts; Beast
  // does not want both active.
  tcp_layer.expires_never();
  // Linux retries unacknowledged data for many minutes; a dead screen is given up after 20 s.
  unsigned user_timeout = 20000;
  ::setsockopt(tcp_layer.socket().native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  // Each move is a small frame of its own: it goes out at once instead of
  // waiting for the screen's acknowledgement of the last one (up to 40 ms).
  beast::error_code nodelay_ec;
  tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_ec);

  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // With a limit of 3000 ms and 1200 already used, 1800 remain. The floor of 1 ms keeps the value
  // positive when the deadline has just passed.
  t.handshake_timeout = std::max(left, std::chrono::milliseconds(1));
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws->set_option(t);
  // Captures by reference; it runs during the handshake below, while these locals still exist in
  // the coroutine.
  ws->set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.insert("X-BX-Kid", receiver.kid);
    req.insert("X-BX-Timestamp", timestamp);
    req.insert("X-BX-Nonce", nonce);
    req.insert("X-BX-Target", target);
    req.insert("X-BX-Signature", *signature);
    if (offer_booth) req.insert("X-BX-Caps", "booth");
  }));
  websocket::response_type res;
  auto [hec] = co_await ws->async_handshake(res, host, path, asio::as_tuple(asio::use_awaitable));
  if (hec == beast::error::timeout) co_return Refused{refused::Other{"timed out"}};
  if (hec) {
    if (res.result_int() != 0 && res.result_int() != 101) co_return read_refusal(res.result_int(), res.body());
    co_return Refused{refused::Other{hec.message()}};
  }
  auto proof = upgrade_visible(res, "x-bx-proof");
  auto answer_caps = upgrade_visible(res, "x-bx-caps");
  // Views into the two strings above, which must outlive the check.
  std::optional<std::string_view> proof_view, caps_view;
  if (proof) proof_view = *proof;
  if (answer_caps) caps_view = *answer_caps;
  if (!input_stream::verify_proof(receiver.secret, nonce, receiver.device_id, proof_view, caps_view)) {
    // The result of the close is ignored, since the stream is refused either way.
    auto [ignored] = co_await ws->async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    (void)ignored;
    co_return Refused{refused::Other{"the screen did not prove its key"}};
  }
  // The stream's own read deadline is the link's business (its ticks and pings).
  t.handshake_timeout = std::chrono::seconds(3);
  // The handshake limit also bounds the closing handshake, so the leftover of the opening,
  // possibly 1 ms, must not stay in force.
  ws->set_option(t);
  // The flag needs both sides: a screen that answers "booth" without having been offered it does
  // not turn it on.
  co_return OpenStream{std::move(ws), *key, offer_booth && upgrade_caps_booth(answer_caps)};
}

}  // namespace bx_player::input_link
