#pragma once
// The local sensor endpoint's plain HTTP answers: one whole reply with a JSON
// body, then a bounded lingering read so the peer sees the reply and not a
// reset. Written and lingered asynchronously on the connection's strand.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bx_player/sensors/input_stream/admission.hpp"

namespace bx_player::sensor_http {

using input_stream::Refusal;

inline constexpr const char* log_target = "bx_player::sensor_http";

using ReplySocket = boost::asio::ip::tcp::socket;

// The reason phrase of a status ("Error" for any status without its own).
std::string_view reason_phrase(std::uint16_t status);
// The whole reply: status line, four headers in a fixed order, the body.
std::string reply_text(std::uint16_t status, std::string_view body);
// The error body without a leader field: {"code":…,"message":…}.
std::string refusal_json(const Refusal& refusal);

// Writes the reply on the connected socket (within 5 s), shuts down sending
// and reads what the peer still sends until it closes, 300 ms pass in silence
// or about 64 KiB were thrown away; then closes the socket and calls `done`
// on the socket's executor.
void reply_and_close(ReplySocket socket, std::uint16_t status, std::string_view body, std::function<void()> done);
// The lingering part alone; `done` gets the number of bytes thrown away.
void linger_and_close(ReplySocket socket, std::function<void(std::size_t)> done);
// The lingering part on a plain connected socket, waited for; the caller
// keeps and closes `fd`. Gives the number of bytes thrown away.
std::size_t linger_after_reply(int fd);

}  // namespace bx_player::sensor_http
