#pragma once
// A small streaming HTTP/1.1 server: a fixed number of worker threads share one
// event loop, so an idle or slow client holds no worker; every read and write
// has a time-out, and file bodies go out in chunks from the open file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bx_player::httpserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;
  Headers headers;
  // The value of the first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

// An open file, closed when the last holder lets it go.
class OpenFile {
 public:
  // Opens for reading; none when that fails (errno holds why).
  static std::shared_ptr<OpenFile> open(const std::string& path);
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  // The size of the opened file (not of whatever the path names now).
  std::optional<std::uint64_t> size() const;

 private:
  int fd_;
};

// `length` bytes of `file` from `start`.
struct FileSpan {
  std::shared_ptr<OpenFile> file;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// A whole answer. The body is either `body` or `file`; Content-Length is set
// from it unless `no_length` (204). For HEAD the length is declared, nothing sent.
struct Reply {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::optional<FileSpan> file;
  bool no_length = false;
};

using Handler = std::function<Reply(const Request&)>;

struct Options {
  std::string address = "0.0.0.0";
  std::uint16_t port = 0;
  unsigned workers = 4;
  // Connections beyond this are closed at once.
  unsigned max_connections = 256;
  // Whole request header, and idle keep-alive wait.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(15);
  // Longest wait for one chunk of the answer to be taken by the client.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  std::string thread_name = "bx-http";
};

class Server {
 public:
  // Binds and starts the workers; the error text when binding or a thread fails.
  static std::variant<std::shared_ptr<Server>, std::string> start(Options options, Handler handler);
  ~Server();
  std::uint16_t port() const;
  // Stops accepting, closes every connection and joins the workers.
  void stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace bx_player::httpserver
