#pragma once
// A small streaming HTTP/1.1 server: each of a fixed number of worker threads
// runs an event loop of its own, so an idle or slow client holds no worker;
// every wait for a client has a time-out (one deadline per connection, which
// its loop looks over), and file bodies go out in chunks from the open file.
//
// Connections are bounded as a whole and per remote address. At an address's
// share the connection of that address that has waited longest for a request
// (idle keep-alive, or a request header still dripping in) is dropped to make
// room. At the whole bound the latest connection goes: of those idle and the
// answers behind the minimum rate, the one late the longest (an idle one
// since it began to wait, an answer since the moment up to which its client
// kept the rate); an answer that keeps up is never dropped for a newcomer,
// however many connections its address holds. With none late the newcomer is
// closed at once. One host that opens all it can therefore holds its share
// and no more, and many hosts that read slowly, from however many addresses,
// cannot keep a newcomer out nor push out a client that reads on.
//
// An answer must keep a minimum rate: in each write time-out, from its first
// wait for the client on, the client takes at least that rate's worth of it
// (or the rest of it), or the connection is closed. Taking a few bytes now and
// then does not hold a connection.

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

// The body of a request as it comes in, for a server that streams bodies
// (Options::stream_bodies). The connection reads each piece only when it is
// asked for, so a reader that passes the body on at its own pace slows the
// sender to it.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The length the request declared; none for a chunked body.
  virtual std::optional<std::uint64_t> length() const = 0;
  // Called once per read: the next bytes (none at the end), whether the body
  // ends with them, and why the body cannot be read any further (the client
  // went away, broke its framing or fell silent past the read time-out, or
  // the answer went out first), which ends the body too.
  using Piece = std::function<void(std::string bytes, bool last, std::optional<std::string> error)>;
  // From any thread; one read at a time. `got` runs on the connection's
  // thread, or at once when the connection is gone.
  virtual void read(Piece got) = 0;
};

struct Request {
  std::string method;
  std::string target;
  Headers headers;
  // The body of a request that has one, when the server streams bodies.
  std::shared_ptr<RequestBody> body;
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
  // The size of the opened file (not of whatever the path names now): as
  // open found it, or asked of the file when it was not opened by open.
  std::optional<std::uint64_t> size() const;

 private:
  int fd_;
  std::optional<std::uint64_t> opened_size_;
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

// Hands the answer to its connection, from any thread; the first call counts.
using Respond = std::function<void(Reply)>;
// A handler that answers later: it returns at once and calls respond when the
// answer is there (the worker meanwhile serves other connections).
using AsyncHandler = std::function<void(const Request&, Respond)>;

struct Options {
  std::string address = "0.0.0.0";
  std::uint16_t port = 0;
  unsigned workers = 4;
  // Connections at once; beyond it the latest one (idle, or an answer behind
  // the minimum rate) is dropped, or the new one when none is late.
  unsigned max_connections = 256;
  // The same per remote address (0: no bound of its own).
  unsigned max_per_address = 0;
  // Whole request header, and idle keep-alive wait.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(15);
  // Longest wait for the client to take its due of an answer: the minimum
  // rate's worth (or the rest of the answer), counted from its first wait.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // The least a client must take of an answer, in bytes a second, over each
  // write time-out.
  std::uint64_t min_send_rate = 1024;
  // Longest wait for an asynchronous handler's answer; the connection is then
  // closed unanswered.
  std::chrono::milliseconds answer_timeout = std::chrono::minutes(5);
  std::string thread_name = "bx-http";
  // Request bodies of any size go to the handler as they come (Request::body)
  // instead of being read whole (at most 64 KiB) and dropped; the handler is
  // called once the header is in. What the handler leaves unread is read and
  // dropped before its answer goes out, so that the client, still sending,
  // gets the answer. A request that cannot be read is answered (400, 431)
  // before its connection ends, instead of the connection ending at once.
  bool stream_bodies = false;
};

class Server {
 public:
  // Binds and starts the workers; the error text when binding or a thread fails.
  static std::variant<std::shared_ptr<Server>, std::string> start(Options options, Handler handler);
  static std::variant<std::shared_ptr<Server>, std::string> start_async(Options options, AsyncHandler handler);
  ~Server();
  std::uint16_t port() const;
  // Stops accepting, closes every connection and joins the workers.
  void stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  static std::variant<std::shared_ptr<Server>, std::string> launch(std::shared_ptr<Impl> impl, Options options);
  std::shared_ptr<Impl> impl_;
};

}  // namespace bx_player::httpserver
