#pragma once
// A tiny HTTP server on 127.0.0.1 for the fetch tests: it keeps every request
// as it arrived (head and body) and answers each with the raw bytes a
// function gives, then closes the connection. Raw bytes let a test send what
// a friendly server would not: chunked bodies, repeated headers, lies about
// the length, silence.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace bx_test {

struct RawRequest {
  std::string method;
  std::string target;
  std::string head;  // the request line and headers as sent
  std::string body;
  // The value of a header (name in lower case), or "(absent)".
  std::string header(std::string name) const {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "(absent)";
    at += name.size() + 3;
    auto end = head.find("\r\n", at);
    std::string v = head.substr(at, end - at);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
};

class RawServer {
 public:
  using Answer = std::function<std::string(const RawRequest&)>;

  explicit RawServer(Answer answer) : answer_(std::move(answer)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the accept with a connection of our own.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
    for (auto& t : workers_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void loop() {
    while (!stopping_) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) break;
      workers_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    std::string data;
    char buffer[65536];
    boost::system::error_code ec;
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
      if (ec) return;
      data.append(buffer, n);
    }
    RawRequest r;
    r.head = data.substr(0, end + 2);
    auto sp1 = r.head.find(' ');
    auto sp2 = r.head.find(' ', sp1 + 1);
    r.method = r.head.substr(0, sp1);
    r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string length = r.header("content-length");
    std::size_t want = length == "(absent)" ? 0 : std::stoul(length);
    r.body = data.substr(end + 4);
    while (r.body.size() < want) {
      std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
      if (ec) break;
      r.body.append(buffer, n);
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
    }
    std::string reply = answer_(r);
    if (reply.empty()) {  // silence until the client gives up
      while (!ec && !stopping_) socket.read_some(boost::asio::buffer(buffer), ec);
      return;
    }
    boost::asio::write(socket, boost::asio::buffer(reply), ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    // Let the client read to the end before the socket goes.
    socket.read_some(boost::asio::buffer(buffer), ec);
  }

  Answer answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
};

// A whole answer: status line, headers, Content-Length, Connection: close, body.
inline std::string answer(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

}  // namespace bx_test
