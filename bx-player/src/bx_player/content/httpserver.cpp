#include "bx_player/content/httpserver.hpp"
#include "bx_player/base/close_on_exec.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace bx_player::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Bodies up to this size go out with their header in one write from a buffer
// the connection keeps; larger ones go from the file to the socket in the
// kernel (sendfile), never through our memory.
constexpr std::uint64_t inline_body_bytes = 64 * 1024;
// Largest piece handed to one sendfile call.
constexpr std::size_t sendfile_piece = 4 * 1024 * 1024;

// Reads exactly `length` bytes from `start`; false when the file ends or fails first.
bool read_span(const FileSpan& span, char* out) {
  std::uint64_t done = 0;
  while (done < span.length) {
    ssize_t n = ::pread(span.file->fd(), out + done, span.length - done, static_cast<off_t>(span.start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::shared_ptr<OpenFile> OpenFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return nullptr;
  }
  auto file = std::make_shared<OpenFile>(fd);
  // The one status call of a served file: its size is read here.
  file->opened_size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> OpenFile::size() const {
  if (opened_size_) return opened_size_;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Owned by the Server alone; sessions and handlers point at it, and go with
// the event loops (declared after what they touch). Each worker runs a loop
// of its own, and connections are dealt to the loops in turn: a connection
// lives on one thread, and the workers share no queue.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Options options;
  Handler handler;              // one of the two
  AsyncHandler async_handler;
  std::atomic<bool> stopped{false};
  std::uint16_t port = 0;

  // Every connection held, for the bounds. A connection idles while it waits
  // for (the rest of) a request; it is busy while its answer is made and sent.
  struct Slot {
    asio::ip::address remote;
    bool idle = true;
    std::chrono::steady_clock::time_point since;
    std::function<void()> drop;  // closes it, on its own loop
  };
  std::mutex slots_mutex;
  std::unordered_map<std::uint64_t, Slot> slots;
  std::map<asio::ip::address, unsigned> per_address;
  std::uint64_t next_slot = 0;

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::size_t next_loop = 0;
  std::vector<std::thread> threads;

  void accept();

  // Takes a new connection within the bounds, dropping the longest idle one
  // (of its address when that address is at its share) to make room; false
  // when there is no room.
  bool admit(std::uint64_t id, const asio::ip::address& remote, std::function<void()> drop) {
    std::function<void()> dropped;
    {
      std::lock_guard lock(slots_mutex);
      const auto& o = options;
      bool address_full = o.max_per_address > 0 && per_address[remote] >= o.max_per_address;
      bool all_full = slots.size() >= std::max(1u, o.max_connections);
      if (address_full || all_full) {
        auto victim = slots.end();
        for (auto it = slots.begin(); it != slots.end(); ++it) {
          if (!it->second.idle || (address_full && it->second.remote != remote)) continue;
          if (victim == slots.end() || it->second.since < victim->second.since) victim = it;
        }
        if (victim == slots.end()) {
          if (per_address[remote] == 0) per_address.erase(remote);
          return false;
        }
        dropped = std::move(victim->second.drop);
        forget(victim);
      }
      slots.emplace(id, Slot{remote, true, std::chrono::steady_clock::now(), std::move(drop)});
      ++per_address[remote];
    }
    if (dropped) dropped();
    return true;
  }

  void set_idle(std::uint64_t id, bool idle) {
    std::lock_guard lock(slots_mutex);
    auto it = slots.find(id);
    // Idle since it came, or since its last answer went out.
    if (it == slots.end() || it->second.idle == idle) return;
    it->second.idle = idle;
    it->second.since = std::chrono::steady_clock::now();
  }

  void release(std::uint64_t id) {
    std::lock_guard lock(slots_mutex);
    auto it = slots.find(id);
    if (it != slots.end()) forget(it);
  }

 private:
  void forget(std::unordered_map<std::uint64_t, Slot>::iterator it) {
    auto count = per_address.find(it->second.remote);
    if (count != per_address.end() && --count->second == 0) per_address.erase(count);
    slots.erase(it);
  }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* server, std::uint64_t id)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), server_(server), id_(id) {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }
  ~Session() { server_->release(id_); }

  // Closes it from any thread (when it is dropped to make room).
  std::function<void()> dropper() {
    return [weak = weak_from_this(), executor = stream_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->close();
      });
    };
  }

  void run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    server_->set_idle(id_, true);
    stream_.expires_after(server_->options.read_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->answer();
    });
  }

  void answer() {
    server_->set_idle(id_, false);
    auto& req = parser_->get();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    keep_alive_ = req.keep_alive();
    if (server_->async_handler) return answer_later(request);
    Reply reply;
    try {
      reply = server_->handler(request);
    } catch (...) {
      reply = internal_error();
    }
    deliver(std::move(reply));
  }

  static Reply internal_error() {
    Reply reply;
    reply.status = 500;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = R"({"code":"internal","message":"The request failed."})";
    return reply;
  }

  // The handler answers from wherever it likes; meanwhile this loop serves
  // its other connections. The wait is bounded: the timer holds the session.
  void answer_later(const Request& request) {
    waiting_ = true;
    timer_.expires_after(server_->options.answer_timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->waiting_) return;
      self->waiting_ = false;
      self->close();
    });
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Server::Impl> owner = server_->weak_from_this();
    Respond respond = [weak = weak_from_this(), owner, once, executor = stream_.get_executor()](Reply reply) {
      if (once->exchange(true)) return;
      // The loops live as long as their server: none, or stopped, takes nothing.
      auto server = owner.lock();
      if (!server || server->stopped) return;
      asio::post(executor, [weak, reply = std::move(reply)]() mutable {
        auto self = weak.lock();
        if (!self || !self->waiting_) return;
        self->waiting_ = false;
        self->timer_.cancel();
        self->deliver(std::move(reply));
      });
    };
    try {
      server_->async_handler(request, respond);
    } catch (...) {
      respond(internal_error());
    }
  }

  void deliver(Reply reply) {
    auto& req = parser_->get();
    const bool head = req.method() == http::verb::head;
    if (reply.file) return send_file(std::move(reply), req.version(), head);
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), req.version());
    fill(*res, reply, reply.body.size());
    if (!head) res->body() = std::move(reply.body);
    send(std::move(res));
  }

  // The status line and headers of a file answer, written by hand once.
  void file_header(const Reply& reply, unsigned version) {
    head_.clear();
    head_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head_ += std::to_string(reply.status);
    head_ += ' ';
    head_ += http::obsolete_reason(static_cast<http::status>(reply.status));
    head_ += "\r\n";
    for (const auto& [k, v] : reply.headers) {
      head_ += k;
      head_ += ": ";
      head_ += v;
      head_ += "\r\n";
    }
    head_ += "Content-Length: ";
    head_ += std::to_string(reply.file->length);
    head_ += "\r\n";
    if (version >= 11 && !keep_alive_) head_ += "Connection: close\r\n";
    if (version < 11 && keep_alive_) head_ += "Connection: keep-alive\r\n";
    head_ += "\r\n";
  }

  void send_file(Reply reply, unsigned version, bool head) {
    file_header(reply, version);
    span_ = std::move(*reply.file);
    if (head || span_.length == 0) {
      span_ = {};
      return write_head(false);
    }
    if (span_.length <= inline_body_bytes) {
      inline_body_.resize(static_cast<std::size_t>(span_.length));
      // The file shrank or failed under us: end the connection rather than
      // send fewer bytes than declared.
      if (!read_span(span_, inline_body_.data())) return close();
      span_ = {};
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(inline_body_)};
      stream_.expires_after(server_->options.write_timeout);
      return asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->done();
      });
    }
    write_head(true);
  }

  void write_head(bool then_file) {
    stream_.expires_after(server_->options.write_timeout);
    asio::async_write(stream_, asio::buffer(head_), [self = shared_from_this(), then_file](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!then_file) return self->done();
      self->sent_ = 0;
      self->pump_file();
    });
  }

  // Hands the span to the kernel as fast as the socket takes it; waits for
  // room (at most the write time-out each time) when it is full.
  void pump_file() {
    auto& socket = stream_.socket();
    beast::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) return close();
    while (sent_ < span_.length) {
      off_t offset = static_cast<off_t>(span_.start + sent_);
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(span_.length - sent_, sendfile_piece));
      ssize_t n = ::sendfile(socket.native_handle(), span_.file->fd(), &offset, want);
      if (n > 0) {
        sent_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_writable();
      return close();  // the file ended early or the client went away
    }
    span_ = {};
    done();
  }

  void wait_writable() {
    timer_.expires_after(server_->options.write_timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // cancelled: the socket became writable first
      self->close();
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      self->timer_.cancel();
      if (ec) return self->close();
      self->pump_file();
    });
  }

  // One answer is out: the next request, or the end.
  void done() {
    if (!keep_alive_ || server_->stopped) return close();
    read();
  }

  template <class Message>
  void fill(Message& res, const Reply& reply, std::uint64_t length) {
    for (const auto& [k, v] : reply.headers) res.insert(k, v);
    if (!reply.no_length) res.set(http::field::content_length, std::to_string(length));
    res.keep_alive(keep_alive_);
  }

  template <class Message>
  void send(std::shared_ptr<Message> res) {
    using Serializer = http::serializer<false, typename Message::body_type>;
    auto sr = std::make_shared<Serializer>(*res);
    write_some(std::move(res), std::move(sr));
  }

  // One chunk at a time, so that the time-out is per chunk: a slow client may
  // take a large file as long as it keeps taking it.
  template <class Message, class Serializer>
  void write_some(std::shared_ptr<Message> res, std::shared_ptr<Serializer> sr) {
    stream_.expires_after(server_->options.write_timeout);
    http::async_write_some(stream_, *sr, [self = shared_from_this(), res, sr](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!sr->is_done()) return self->write_some(res, sr);
      self->done();
    });
  }

  void close() {
    beast::error_code ec;
    waiting_ = false;
    timer_.cancel();
    span_ = {};
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  // Kept between the answers of one connection, so that keep-alive requests
  // reuse their memory.
  std::string head_;
  std::string inline_body_;
  FileSpan span_;
  std::uint64_t sent_ = 0;
  std::optional<http::request_parser<http::string_body>> parser_;
  Server::Impl* server_;
  std::uint64_t id_;
  bool keep_alive_ = false;
  bool waiting_ = false;  // for an asynchronous handler's answer
};

}  // namespace

void Server::Impl::accept() {
  asio::io_context& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  close_on_exec::async_accept(*acceptor, loop.get_executor(), [self = this](beast::error_code ec, tcp::socket socket) {
    if (self->stopped) return;
    if (!ec) {
      beast::error_code remote_ec;
      auto remote = socket.remote_endpoint(remote_ec).address();
      if (!remote_ec) {
        auto session = std::make_shared<Session>(std::move(socket), self, ++self->next_slot);
        if (self->admit(self->next_slot, remote, session->dropper())) session->run();
        // Refused: it closes as it goes.
      }
    }
    self->accept();
  });
}

std::variant<std::shared_ptr<Server>, std::string> Server::start(Options options, Handler handler) {
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  return launch(std::move(impl), std::move(options));
}

std::variant<std::shared_ptr<Server>, std::string> Server::start_async(Options options, AsyncHandler handler) {
  auto impl = std::make_shared<Impl>();
  impl->async_handler = std::move(handler);
  return launch(std::move(impl), std::move(options));
}

std::variant<std::shared_ptr<Server>, std::string> Server::launch(std::shared_ptr<Impl> impl, Options options) {
  impl->options = std::move(options);
  const unsigned workers = std::max(1u, impl->options.workers);
  for (unsigned i = 0; i < workers; ++i) {
    impl->loops.push_back(std::make_unique<asio::io_context>(1));
    impl->keep_running.push_back(asio::make_work_guard(*impl->loops.back()));
  }
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->loops.front());
  beast::error_code ec;
  auto address = asio::ip::make_address(impl->options.address, ec);
  if (ec) return ec.message();
  tcp::endpoint endpoint{address, impl->options.port};
  ec = close_on_exec::open_acceptor(*impl->acceptor, endpoint.protocol());
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec.message();
  impl->port = impl->acceptor->local_endpoint(ec).port();
  if (ec) return ec.message();
  impl->accept();
  // sendfile has no MSG_NOSIGNAL: a client that goes away mid-answer would
  // raise SIGPIPE and end the process. The workers start with it blocked
  // (they inherit this thread's mask), so the call fails with EPIPE instead.
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  try {
    for (auto& loop : impl->loops) {
      impl->threads.emplace_back([loop = loop.get()] { loop->run(); });
      ::pthread_setname_np(impl->threads.back().native_handle(), impl->options.thread_name.substr(0, 15).c_str());
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  } catch (const std::exception& e) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    std::string text = e.what();
    impl->stopped = true;
    for (auto& loop : impl->loops) loop->stop();
    for (auto& t : impl->threads) t.join();
    return text;
  }
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

void Server::stop() {
  if (impl_->stopped.exchange(true)) return;
  for (auto& loop : impl_->loops) loop->stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  beast::error_code ec;
  impl_->acceptor->close(ec);
  // Sessions still held by the loops' handlers go with the loops.
}

}  // namespace bx_player::httpserver
