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
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
    if (beast::iequals(k, name)) return v;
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

// The loops and their connections, named for the server record that holds them.
namespace serving {

using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

// The monotonic clock as the kernel last ticked it: the epoch of
// steady_clock, read without a system call, a few milliseconds behind. The
// deadlines read it at every step of a request; their time-outs are seconds.
Clock::time_point coarse_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

class Session;

// What a connection is doing, and how late it is; its loop writes it, the
// admission of a new connection reads it. Idle: it waits for (the rest of) a
// request, since its last answer went out; it is late from then. Sending: its
// answer waits for the client; it is late from the moment up to which the
// client has kept the minimum rate: the answer's first wait, moved on by the
// time each byte taken since is worth at that rate, never to more than a
// second ahead (a client that keeps up is late from a moment still to come;
// one that took the due of a rate window is not late at its end). Answering:
// anything else (the handler at work, the first write). The full clock:
// connections a few milliseconds apart must be told.
enum class Phase : std::uint8_t { idle, answering, sending };
struct ConnectionMark {
  std::atomic<Phase> phase{Phase::idle};
  std::atomic<Clock::rep> late_from{Clock::now().time_since_epoch().count()};
};

// One event loop and the connections that live on it. Each connection keeps
// one deadline, moved by each step of its work; the loop looks over its
// connections now and then and closes those past theirs. No timer is set or
// cancelled per request.
struct Loop {
  explicit Loop(Clock::duration period) : period(period) {}
  void watch(Session* session);
  // After its thread has ended: closes every connection. Those that hold only
  // themselves (an answer awaited) go now, the others with the context's
  // handlers.
  void close_all();
  void unwatch(Session* session);
  void sweep();

  // Declared before the context: the sessions that its handlers hold go
  // with it, and leave this list as they go.
  std::vector<Session*> sessions;
  asio::io_context context{1};
  Timer timer{context.get_executor()};
  const Clock::duration period;
  bool sweeping = false;
};

}  // namespace serving

using serving::Clock;
using serving::Executor;
using serving::ConnectionMark;
using serving::Phase;
using serving::Loop;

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

  // Every connection held, for the bounds, with what it is doing.
  struct Slot {
    asio::ip::address remote;
    std::shared_ptr<ConnectionMark> mark;
    std::function<void()> drop;  // closes it, on its own loop
  };
  std::mutex slots_mutex;
  std::unordered_map<std::uint64_t, Slot> slots;
  std::map<asio::ip::address, unsigned> per_address;
  std::uint64_t next_slot = 0;

  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<asio::executor_work_guard<Executor>> keep_running;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::size_t next_loop = 0;
  std::vector<std::thread> threads;

  void accept();

  // Takes a new connection within the bounds, dropping one to make room: at
  // its address's share the longest idle of that address; at the whole bound
  // the latest of all, idle or an answer behind the minimum rate (an answer
  // that keeps up is never dropped for a newcomer, whatever its address
  // holds); false when there is no room.
  bool admit(std::uint64_t id, const asio::ip::address& remote, std::shared_ptr<ConnectionMark> mark,
             std::function<void()> drop) {
    std::function<void()> dropped;
    {
      std::lock_guard lock(slots_mutex);
      const auto& o = options;
      const unsigned held = per_address[remote];
      bool address_full = o.max_per_address > 0 && held >= o.max_per_address;
      bool all_full = slots.size() >= std::max(1u, o.max_connections);
      if (address_full || all_full) {
        auto victim = address_full ? oldest_idle_of(remote) : latest();
        if (victim == slots.end()) {
          if (held == 0) per_address.erase(remote);
          return false;
        }
        dropped = std::move(victim->second.drop);
        forget(victim);
      }
      slots.emplace(id, Slot{remote, std::move(mark), std::move(drop)});
      ++per_address[remote];
    }
    if (dropped) dropped();
    return true;
  }

  void release(std::uint64_t id) {
    std::lock_guard lock(slots_mutex);
    auto it = slots.find(id);
    if (it != slots.end()) forget(it);
  }

 private:
  using Slots = std::unordered_map<std::uint64_t, Slot>;

  // The slot late from the earliest moment among those `fits` takes; of two
  // as late, the older connection.
  template <class Fits>
  Slots::iterator latest_of(Fits fits) {
    auto victim = slots.end();
    Clock::rep victim_from = 0;
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      // The phase first: its moment is at least as new as the phase.
      const Phase phase = it->second.mark->phase.load(std::memory_order_acquire);
      const Clock::rep from = it->second.mark->late_from.load(std::memory_order_relaxed);
      if (!fits(it->second, phase, from)) continue;
      if (victim == slots.end() || from < victim_from || (from == victim_from && it->first < victim->first)) {
        victim = it;
        victim_from = from;
      }
    }
    return victim;
  }

  Slots::iterator oldest_idle_of(const asio::ip::address& remote) {
    return latest_of([&](const Slot& slot, Phase phase, Clock::rep) { return phase == Phase::idle && slot.remote == remote; });
  }

  // Idle, or an answer behind the minimum rate now.
  Slots::iterator latest() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    return latest_of([&](const Slot&, Phase phase, Clock::rep from) {
      return phase == Phase::idle || (phase == Phase::sending && from < now);
    });
  }

  void forget(Slots::iterator it) {
    auto count = per_address.find(it->second.remote);
    if (count != per_address.end() && --count->second == 0) per_address.erase(count);
    slots.erase(it);
  }
};

namespace serving {

// A request body as it comes, kept without first making room for the length
// the request declares (any length may be declared): a streaming server's
// reader takes what has come, the other servers drop it.
struct PieceBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      const std::size_t had = body_.size();
      body_.resize(had + n);
      asio::buffer_copy(asio::buffer(body_.data() + had, n), buffers);
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// A request's body as its handler sees it; it holds its connection weakly.
class StreamedBody : public RequestBody, public std::enable_shared_from_this<StreamedBody> {
 public:
  StreamedBody(std::weak_ptr<Session> session, Executor executor, std::optional<std::uint64_t> length)
      : session_(std::move(session)), executor_(std::move(executor)), length_(length) {}
  std::optional<std::uint64_t> length() const override { return length_; }
  void read(Piece got) override;

 private:
  std::weak_ptr<Session> session_;
  Executor executor_;
  std::optional<std::uint64_t> length_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static constexpr std::size_t unwatched = static_cast<std::size_t>(-1);

  Session(Socket socket, Loop& loop, Server::Impl* server, std::uint64_t id)
      : socket_(std::move(socket)),
        loop_(loop),
        server_(server),
        id_(id),
        mark_(std::make_shared<ConnectionMark>()),
        due_(due_per_window(server->options)),
        byte_worth_(byte_worth(server->options, due_)),
        late_from_(mark_->late_from.load(std::memory_order_relaxed)) {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Writes are tried at once and left to the loop only for what the socket
    // does not take; a blocking write would hold the loop.
    socket_.non_blocking(true, ec);
  }
  ~Session() {
    if (index != unwatched) loop_.unwatch(this);
    server_->release(id_);
  }

  const std::shared_ptr<ConnectionMark>& mark() const { return mark_; }

  // Closes it from any thread (when it is dropped to make room).
  std::function<void()> dropper() {
    return [weak = weak_from_this(), executor = socket_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->close();
      });
    };
  }

  void run() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->loop_.watch(self.get());
      self->read();
    });
  }

  Clock::time_point deadline() const { return deadline_; }
  void time_out() { close(); }
  // The server stops: whatever it was doing, the connection ends.
  void abandon() { close(); }

  std::size_t index = unwatched;  // in its loop's list

 private:
  void set_phase(Phase phase) {
    if (mark_->phase.load(std::memory_order_relaxed) == phase) return;
    late_from_ = Clock::now().time_since_epoch().count();
    mark_->late_from.store(late_from_, std::memory_order_relaxed);
    mark_->phase.store(phase, std::memory_order_release);
  }

  void expire_after(std::chrono::milliseconds timeout) { deadline_ = coarse_now() + timeout; }

  // What the client must take of an answer in each write time-out: the
  // minimum rate's worth, at least one byte.
  static std::uint64_t due_per_window(const Options& o) {
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(o.write_timeout.count(), 0));
    return std::max<std::uint64_t>(1, o.min_send_rate * ms / 1000);
  }
  // What one byte taken is worth against the minimum rate, in clock ticks:
  // the write time-out for the due of a window.
  static Clock::rep byte_worth(const Options& o, std::uint64_t due) {
    const auto window = std::chrono::duration_cast<Clock::duration>(o.write_timeout).count();
    return std::max<Clock::rep>(1, window / static_cast<Clock::rep>(due));
  }
  // How far ahead of the minimum rate a client may get.
  static constexpr Clock::rep most_ahead = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();

  // The answer's rate window: none until the answer first waits for the
  // client (one that goes out at once costs nothing), then one write time-out
  // at a time, each begun anew once the client has taken its due. A client
  // that falls behind is closed at the window's end, however often it took
  // a little.
  void await_room() {
    if (!windowed_) begin_window();
  }
  void took(std::uint64_t n) {
    taken_ += n;
    if (!windowed_) return;
    // The client is late from a moment that much later, a second ahead at most.
    const Clock::rep ahead = Clock::now().time_since_epoch().count() + most_ahead;
    const Clock::rep room = ahead - late_from_;
    if (room > 0) {
      late_from_ = n >= static_cast<std::uint64_t>(room / byte_worth_) ? ahead
                                                                       : late_from_ + static_cast<Clock::rep>(n) * byte_worth_;
    }
    if (taken_ - window_from_ >= due_) return begin_window();
    mark_->late_from.store(late_from_, std::memory_order_relaxed);
  }
  // From the answer's first wait on; a new window when the client took the
  // due of the last, which leaves it late from now at the earliest.
  void begin_window() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    late_from_ = windowed_ ? std::max(late_from_, now) : now;
    windowed_ = true;
    window_from_ = taken_;
    expire_after(server_->options.write_timeout);
    mark_->late_from.store(late_from_, std::memory_order_relaxed);
    mark_->phase.store(Phase::sending, std::memory_order_release);
  }

  // The whole request, header and body, within the read time-out (only the
  // header when bodies are streamed).
  void read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    if (streams()) {
      parser_->body_limit(boost::none);
    } else {
      parser_->body_limit(64 * 1024);
    }
    parser_->eager(true);
    set_phase(Phase::idle);
    expire_after(server_->options.read_timeout);
    parse();
  }

  bool streams() const { return server_->options.stream_bodies; }

  // What is read so far, then more until the request is whole.
  void parse() {
    while (buffer_.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != http::error::need_more) return unreadable(ec);
      // A streamed body is read once the handler asks for it.
      if (parser_->is_done() || (streams() && parser_->is_header_done())) return answer();
      if (ec || used == 0) break;
    }
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 64 * 1024)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec || self->closed_) return self->close();
                              self->buffer_.commit(n);
                              self->parse();
                            });
  }

  void answer() {
    set_phase(Phase::answering);
    deadline_ = Clock::time_point::max();
    taken_ = 0;
    windowed_ = false;
    auto& req = parser_->get();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    keep_alive_ = req.keep_alive();
    if (streams() && (parser_->chunked() || parser_->content_length().value_or(0) > 0)) {
      std::optional<std::uint64_t> length;
      if (!parser_->chunked() && parser_->content_length()) length = *parser_->content_length();
      body_ = std::make_shared<StreamedBody>(weak_from_this(), socket_.get_executor(), length);
      request.body = body_;
    }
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
  // its other connections. The wait is bounded by the deadline, and the
  // session holds itself while it waits.
  void answer_later(const Request& request) {
    waiting_ = true;
    hold_ = shared_from_this();
    expire_after(server_->options.answer_timeout);
    answer_deadline_ = deadline_;
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Server::Impl> owner = server_->weak_from_this();
    Respond respond = [weak = weak_from_this(), owner, once, executor = socket_.get_executor()](Reply reply) {
      if (once->exchange(true)) return;
      // The loops live as long as their server: none, or stopped, takes nothing.
      auto server = owner.lock();
      if (!server || server->stopped) return;
      asio::post(executor, [weak, reply = std::move(reply)]() mutable {
        auto self = weak.lock();
        if (!self || !self->waiting_) return;
        self->waiting_ = false;
        auto keep = std::move(self->hold_);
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
    // The client may still be sending the body: it is read to its end (and
    // dropped) first, so that the client takes the answer when it is done.
    if (body_ && !parser_->is_done() && !body_broken_) {
      held_ = std::move(reply);
      fail_reader("the answer went out");
      set_phase(Phase::idle);
      return pump_body();
    }
    fail_reader("the answer went out");
    body_.reset();
    if (body_broken_) keep_alive_ = false;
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
      return write_out(std::array<asio::const_buffer, 1>{asio::buffer(head_)}, false);
    }
    if (span_.length <= inline_body_bytes) {
      inline_body_.resize(static_cast<std::size_t>(span_.length));
      // The file shrank or failed under us: end the connection rather than
      // send fewer bytes than declared.
      if (!read_span(span_, inline_body_.data())) return close();
      span_ = {};
      return write_out(std::array<asio::const_buffer, 2>{asio::buffer(head_), asio::buffer(inline_body_)}, false);
    }
    write_out(std::array<asio::const_buffer, 1>{asio::buffer(head_)}, true);
  }

  // Writes the buffers (the session's own, kept until it is done): at once as
  // far as the socket takes them, the rest when it has room, at the answer's
  // rate. Then the file span, or the next request.
  template <std::size_t N>
  void write_out(const std::array<asio::const_buffer, N>& buffers, bool then_file) {
    beast::error_code ec;
    std::size_t written = socket_.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block) return close();
    if (written == asio::buffer_size(buffers)) return written_out(then_file);
    took(written);
    auto rest = std::make_shared<beast::buffers_suffix<std::array<asio::const_buffer, N>>>(buffers);
    rest->consume(written);
    write_rest(std::move(rest), then_file);
  }

  template <class Rest>
  void write_rest(std::shared_ptr<Rest> rest, bool then_file) {
    await_room();
    socket_.async_write_some(*rest, [self = shared_from_this(), rest, then_file](beast::error_code ec, std::size_t n) {
      if (ec || self->closed_) return self->close();
      rest->consume(n);
      self->took(n);
      if (asio::buffer_size(*rest) == 0) return self->written_out(then_file);
      self->write_rest(rest, then_file);
    });
  }

  void written_out(bool then_file) {
    if (!then_file) return done();
    sent_ = 0;
    pump_file();
  }

  // Hands the span to the kernel as fast as the socket takes it; waits for
  // room, at the answer's rate, when it is full.
  void pump_file() {
    while (sent_ < span_.length) {
      off_t offset = static_cast<off_t>(span_.start + sent_);
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(span_.length - sent_, sendfile_piece));
      ssize_t n = ::sendfile(socket_.native_handle(), span_.file->fd(), &offset, want);
      if (n > 0) {
        sent_ += static_cast<std::uint64_t>(n);
        took(static_cast<std::uint64_t>(n));
        // Less than asked: the socket is full (or the file ended, which the
        // next call tells). Waiting now saves a call that would only fail.
        if (static_cast<std::size_t>(n) < want && sent_ < span_.length) return wait_writable();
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
    await_room();
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return self->close();
      self->pump_file();
    });
  }

  // One answer is out: the next request, or the end.
  void done() {
    if (closed_) return;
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

  // One chunk at a time, so that each counts towards the answer's rate: a
  // slow client may take a large answer as long as it keeps that rate.
  template <class Message, class Serializer>
  void write_some(std::shared_ptr<Message> res, std::shared_ptr<Serializer> sr) {
    await_room();
    http::async_write_some(socket_, *sr, [self = shared_from_this(), res, sr](beast::error_code ec, std::size_t n) {
      if (ec || self->closed_) return self->close();
      self->took(n);
      if (!sr->is_done()) return self->write_some(res, sr);
      self->done();
    });
  }

  // A request the server cannot read: answered, then the connection ends
  // (streaming servers); otherwise it ends at once.
  void unreadable(const beast::error_code& ec) {
    if (!streams()) return close();
    set_phase(Phase::answering);
    keep_alive_ = false;
    const bool header_too_large = ec == http::error::header_limit;
    auto res = std::make_shared<http::response<http::string_body>>(
        header_too_large ? http::status::request_header_fields_too_large : http::status::bad_request, 11);
    Reply reply;
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    reply.body = header_too_large ? "The request's header is too large." : "The request could not be read.";
    fill(*res, reply, reply.body.size());
    res->body() = std::move(reply.body);
    send(std::move(res));
  }

 public:
  // A read of the streamed body of the request being answered (on this
  // connection's loop): from `who`, which must still be that body.
  void want_body(const StreamedBody* who, RequestBody::Piece got) {
    if (closed_) return got({}, true, std::string("the connection closed"));
    if (body_.get() != who || held_) return got({}, true, std::string("the answer went out"));
    if (body_broken_) return got({}, true, std::string("the request's body could not be read"));
    if (body_wanted_) return got({}, true, std::string("another read is under way"));
    body_wanted_ = std::move(got);
    pump_body();
  }

 private:
  // Moves the streamed body on: the next piece to its reader while one is
  // wanted, or everything dropped while the answer waits for its end. The
  // socket is read only then, so an unhurried reader slows the client.
  void pump_body() {
    while (!closed_) {
      auto& piece = parser_->get().body();
      if (held_) {
        piece.clear();
      } else if (body_wanted_ && (!piece.empty() || parser_->is_done())) {
        std::string bytes;
        bytes.swap(piece);
        auto got = std::move(body_wanted_);
        body_wanted_ = nullptr;
        if (waiting_) deadline_ = answer_deadline_;
        return got(std::move(bytes), parser_->is_done(), std::nullopt);
      }
      if (parser_->is_done()) {
        if (!held_) return;
        auto reply = std::move(*held_);
        held_.reset();
        return deliver(std::move(reply));
      }
      if (!held_ && !body_wanted_) return;
      if (buffer_.size() > 0) {
        beast::error_code ec;
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != http::error::need_more) return body_unreadable();
        if (used > 0) continue;
      }
      if (body_reading_) return;
      body_reading_ = true;
      expire_after(server_->options.read_timeout);
      socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 64 * 1024)),
                              [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                self->body_reading_ = false;
                                if (self->closed_) return;
                                if (ec) return self->close();
                                self->buffer_.commit(n);
                                self->pump_body();
                              });
      return;
    }
  }

  // The body's framing is broken: its reader learns it, the answer goes out
  // (now, when it waits) and the connection ends after it.
  void body_unreadable() {
    body_broken_ = true;
    keep_alive_ = false;
    fail_reader("the request's body could not be read");
    if (waiting_) deadline_ = answer_deadline_;
    if (!held_) return;
    auto reply = std::move(*held_);
    held_.reset();
    deliver(std::move(reply));
  }

  void fail_reader(const char* why) {
    if (!body_wanted_) return;
    auto got = std::move(body_wanted_);
    body_wanted_ = nullptr;
    got({}, true, std::string(why));
  }

  // Ends the connection; its pending work ends with it. Safe to call again.
  void close() {
    fail_reader("the connection closed");
    held_.reset();
    // Released as this returns: a session that only held itself goes then.
    auto keep = std::move(hold_);
    waiting_ = false;
    deadline_ = Clock::time_point::max();
    span_ = {};
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  Socket socket_;
  Loop& loop_;
  Server::Impl* server_;
  std::uint64_t id_;
  std::shared_ptr<ConnectionMark> mark_;
  const std::uint64_t due_;  // per rate window
  const Clock::rep byte_worth_;
  Clock::rep late_from_;  // as the mark holds it
  Clock::time_point deadline_ = Clock::time_point::max();
  // Of the answer under way: bytes the socket took, and when its window began.
  std::uint64_t taken_ = 0;
  std::uint64_t window_from_ = 0;
  bool windowed_ = false;
  std::shared_ptr<Session> hold_;  // while an asynchronous answer is awaited
  beast::flat_buffer buffer_;
  // Kept between the answers of one connection, so that keep-alive requests
  // reuse their memory.
  std::string head_;
  std::string inline_body_;
  FileSpan span_;
  std::uint64_t sent_ = 0;
  std::optional<http::request_parser<PieceBody>> parser_;
  bool keep_alive_ = false;
  bool waiting_ = false;  // for an asynchronous handler's answer
  bool closed_ = false;
  // The streamed body of the request being answered, its reader's wish for
  // the next piece, and the answer waiting for the body's end.
  std::shared_ptr<StreamedBody> body_;
  RequestBody::Piece body_wanted_;
  std::optional<Reply> held_;
  Clock::time_point answer_deadline_ = Clock::time_point::max();
  bool body_reading_ = false;
  bool body_broken_ = false;
};

void StreamedBody::read(Piece got) {
  auto session = session_.lock();
  if (!session) return got({}, true, std::string("the connection closed"));
  asio::post(executor_, [session, self = shared_from_this(), got = std::move(got)]() mutable {
    session->want_body(self.get(), std::move(got));
  });
}

void Loop::close_all() {
  const std::vector<Session*> left = sessions;
  for (Session* session : left) session->abandon();
}

void Loop::watch(Session* session) {
  session->index = sessions.size();
  sessions.push_back(session);
  if (!sweeping) sweep();
}

void Loop::unwatch(Session* session) {
  std::size_t at = session->index;
  if (at >= sessions.size() || sessions[at] != session) return;
  sessions[at] = sessions.back();
  sessions[at]->index = at;
  sessions.pop_back();
  session->index = Session::unwatched;
}

// Looks over the connections every period while there are any: a connection
// is closed within one period of its deadline.
void Loop::sweep() {
  sweeping = true;
  timer.expires_after(period);
  timer.async_wait([this](beast::error_code ec) {
    sweeping = false;
    if (ec) return;
    const auto now = coarse_now();
    // From the end: a session that goes as it is closed takes only its own place.
    for (std::size_t i = sessions.size(); i-- > 0;) {
      if (i >= sessions.size()) continue;
      if (sessions[i]->deadline() <= now) sessions[i]->time_out();
    }
    if (!sessions.empty()) sweep();
  });
}

// The period of the look-over: an eighth of the shortest time-out, within 5 ms and 1 s.
Clock::duration sweep_period(const Options& o) {
  auto shortest = std::min({o.read_timeout, o.write_timeout, o.answer_timeout});
  return std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(5), std::chrono::seconds(1));
}

}  // namespace serving

using serving::Session;
using serving::Socket;
using serving::sweep_period;

void Server::Impl::accept() {
  Loop& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  close_on_exec::async_accept(*acceptor, loop.context.get_executor(), [self = this, &loop](beast::error_code ec,
                                                                                          tcp::socket socket) {
    if (self->stopped) return;
    if (!ec) {
      beast::error_code remote_ec;
      auto remote = socket.remote_endpoint(remote_ec).address();
      if (!remote_ec) {
        // Taken over by a socket of the loop's own executor type.
        const auto protocol = remote.is_v6() ? tcp::v6() : tcp::v4();
        const int fd = socket.release(remote_ec);
        Socket own(loop.context);
        if (!remote_ec) own.assign(protocol, fd, remote_ec);
        if (remote_ec && fd >= 0) ::close(fd);
        if (!remote_ec) {
          auto session = std::make_shared<Session>(std::move(own), loop, self, ++self->next_slot);
          if (self->admit(self->next_slot, remote, session->mark(), session->dropper())) session->run();
          // Refused: it closes as it goes.
        }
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
    impl->loops.push_back(std::make_unique<Loop>(sweep_period(impl->options)));
    impl->keep_running.push_back(asio::make_work_guard(impl->loops.back()->context));
  }
  impl->acceptor = std::make_unique<tcp::acceptor>(impl->loops.front()->context);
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
      impl->threads.emplace_back([loop = loop.get()] { loop->context.run(); });
      ::pthread_setname_np(impl->threads.back().native_handle(), impl->options.thread_name.substr(0, 15).c_str());
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  } catch (const std::exception& e) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    std::string text = e.what();
    impl->stopped = true;
    for (auto& loop : impl->loops) loop->context.stop();
    for (auto& t : impl->threads) t.join();
    return text;
  }
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

void Server::stop() {
  if (impl_->stopped.exchange(true)) return;
  for (auto& loop : impl_->loops) loop->context.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  for (auto& loop : impl_->loops) loop->close_all();
  beast::error_code ec;
  impl_->acceptor->close(ec);
  // Sessions still held by the loops' handlers go with the loops.
}

}  // namespace bx_player::httpserver
