#pragma once
// One HTTP/1.1 exchange with a server on 127.0.0.1, for tests of the shell's servers.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bd_test {

struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// An answer as the tests read it.
inline Answer answer_of(const boost::beast::http::response<boost::beast::http::string_body>& res) {
  Answer out;
  out.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

// Sends one request (a Host header is added when none is given) and reads the answer.
inline Answer send(std::uint16_t port, const std::string& method, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  namespace http = boost::beast::http;
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  for (const auto& [k, v] : headers) req.set(k, v);
  if (req.find(http::field::host) == req.end()) req.set(http::field::host, "x");
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (method == "HEAD") parser.skip(true);
  http::read(socket, buffer, parser);
  return answer_of(parser.get());
}

}  // namespace bd_test
