#include "bx_player/sensor_http/reply.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "core_wasm/base/json.hpp"

namespace bx_player::sensor_http {

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    default: return "Error";
  }
}

std::string reply_text(std::uint16_t status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason_phrase(status);
  out += "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string refusal_json(const Refusal& refusal) {
  core_wasm::Json body = core_wasm::Json::object();
  body["code"] = refusal.code;
  body["message"] = refusal.message;
  return body.dump();
}

std::size_t linger_after_reply(int fd) {
  ::shutdown(fd, SHUT_WR);
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  constexpr std::size_t budget = 65536;
  std::size_t seen = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    seen += static_cast<std::size_t>(n);
    if (seen >= budget) break;  // this read reached what was left of the budget
  }
  return seen;
}

void write_reply(int fd, std::uint16_t status, std::string_view body) {
  const std::string text = reply_text(status, body);
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  linger_after_reply(fd);
}

}  // namespace bx_player::sensor_http
