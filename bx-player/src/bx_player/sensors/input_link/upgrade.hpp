#pragma once
// One connection attempt of a sensing computer to a receiving screen: the
// signed WebSocket upgrade of "GET /bx/v1/input", the check of the screen's
// proof, or the screen's refusal read into what the link does next.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "bx_player/wire/hello.hpp"

namespace bx_player::input_link {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The 24-character nonce of one attempt, from two fresh random version-4 UUIDs.
std::string upgrade_nonce();
// Unix milliseconds (0 before 1970) plus the offset, in decimal.
std::string upgrade_timestamp(std::int64_t offset_ms);

namespace refused {
struct NotLeader {
  std::optional<std::string> leader_url;
};
struct BadSignature {};
struct UnknownKey {};
struct NotTarget {};
struct Other {
  std::string text;
};
}  // namespace refused
using Refused = std::variant<refused::NotLeader, refused::BadSignature, refused::UnknownKey, refused::NotTarget,
                             refused::Other>;

struct OpenStream {
  std::unique_ptr<WsStream> ws;
  std::string session_key;  // 32 bytes
  bool booth_channel = false;
};
using UpgradeResult = std::variant<OpenStream, Refused>;

// A refused upgrade's status and body read into the link's refusal.
Refused read_refusal(unsigned status, std::string_view body);

boost::asio::awaitable<UpgradeResult> signed_upgrade(std::string url, input_stream::Receiver receiver,
                                                      std::string target, std::int64_t clock_offset,
                                                      bool offer_booth, std::chrono::milliseconds limit);

}  // namespace bx_player::input_link
