/*
 * Keeps one WebSocket link to a realtime service alive on behalf of a caller's handle. The
 * handle's calls become commands in a mutex-guarded queue, and a wake posts a drain onto the
 * connection's strand, where commands, socket events and timer ticks are fed as JSON events to a
 * state machine in the core. The machine returns its new state and a list of effects, which the
 * connection carries out: sending frames, calling listeners, asking for tokens, setting the status
 * or the next reconnect delay. The connection keeps itself alive through its pending handlers, and
 * a process-wide count lets a caller wait until they are finished.
 */
#include "bx_player/api/realtime_channel.hpp"
#include "bx_player/api/web_url.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

#include "bx_player/api/urls.hpp"
#include "bx_player/base/close_on_exec.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/net_namespace.hpp"
#include "core_wasm/lib.hpp"

namespace bx_player::realtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view target = "bx_player::realtime";

// The tasks running now, process-wide.
struct Tasks {
  // Guards running; idle is signalled under it when the count falls to zero.
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};
Tasks& tasks() {
  static Tasks* t = new Tasks;  // never destroyed: tasks may outlive static destruction
  return *t;
}
// Counts one task for its life.
struct TaskMark {
  // Both connections and token request threads hold a mark, so one connection with two requests
  // under way counts as three.
  TaskMark() {
    std::lock_guard lock(tasks().mutex);
    ++tasks().running;
  }
  ~TaskMark() {
    std::lock_guard lock(tasks().mutex);
    // Signalled only on reaching zero, the one value that wait_for_tasks waits for.
    if (--tasks().running == 0) tasks().idle.notify_all();
  }
  // A copy would be counted out without having been counted in, and the unsigned count would wrap
  // below zero.
  TaskMark(const TaskMark&) = delete;
  TaskMark& operator=(const TaskMark&) = delete;
};
}  // namespace

// True once nothing runs, at once if nothing was running, and false if the time runs out first. It
// stops no task, so handles must be closed beforehand, and a task started later is not covered by
// the answer.
bool wait_for_tasks(std::chrono::milliseconds within) {
  std::unique_lock lock(tasks().mutex);
  return tasks().idle.wait_for(lock, within, [] { return tasks().running == 0; });
}

// ---------------------------------------------------------------- the shared queue and status

struct Channel {
  // Guards the fields below except next_id, which is atomic so that ids can be handed out without
  // the lock.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Command> queue;
  // Set when no further command is accepted. ended comes later, when the connection object itself
  // is destroyed, so a closing handshake may still be running in between.
  bool closed = false;
  bool up = false;
  bool ended = false;
  // Grows by one with each real change of up, which lets a waiter notice a change even if up has
  // flipped back since.
  std::uint64_t version = 0;
  std::atomic<std::uint64_t> next_id{1};
  // Wakes the task to look at the queue; set by the task.
  std::function<void()> wake;

  bool push(Command c) {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      // After the stop a command is dropped and the caller is told by false.
      if (closed) return false;
      queue.push_back(std::move(c));
      // Copied under the lock and called after it, since the connection may clear wake at the same
      // moment and foreign code should not run while the mutex is held.
      w = wake;
    }
    if (w) w();
    return true;
  }
  void set_up(bool value) {
    std::lock_guard lock(mutex);
    // Setting the same value again must not wake waiters: with version 4 and up false, the first
    // set_up(true) gives version 5 and a second one leaves it at 5.
    if (up == value) return;
    up = value;
    ++version;
    changed.notify_all();
  }
};

Handle::Handle(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
// Dropping the handle stops the task, but does not wait for it: the Close is only queued, and the
// connection finishes on its own strand.
Handle::~Handle() { close(); }

std::uint64_t Handle::subscribe(std::string channel, std::optional<TokenProvider> token_provider,
                                MessageCallback on_message) {
  // Ids start at 1 and are taken before the command is queued, so the caller has its id without
  // waiting for the task. An id is returned even when the channel is closed and the command is
  // dropped.
  const std::uint64_t id = channel_->next_id.fetch_add(1);
  (void)send(command::Subscribe{std::move(channel), std::move(on_message), id, std::move(token_provider)});
  return id;
}
void Handle::unsubscribe(std::uint64_t id) { (void)send(command::Unsubscribe{id}); }
void Handle::publish(std::string channel, Json data) {
  (void)send(command::Publish{std::move(channel), std::move(data)});
}
void Handle::on_presence(std::string channel, PresenceListener listener) {
  (void)send(command::OnPresence{std::move(channel), std::move(listener)});
}
void Handle::on_error(std::string channel, ErrorListener listener) {
  (void)send(command::OnError{std::move(channel), std::move(listener)});
}
void Handle::close() { (void)send(command::Close{}); }
bool Handle::send(Command command) { return channel_->push(std::move(command)); }

Handle::Status Handle::status() const {
  std::lock_guard lock(channel_->mutex);
  return {channel_->up, channel_->version, channel_->ended};
}

// Pass the version from the last status seen. If it has already moved on, the call returns at
// once, so a change between two calls is not missed. ended is tested too, because a link that was
// already down ends without a new version. On a time-out the current status comes back with its
// version unchanged.
Handle::Status Handle::wait_status(std::uint64_t seen, std::chrono::milliseconds within) const {
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait_for(lock, within, [&] { return channel_->version != seen || channel_->ended; });
  return {channel_->up, channel_->version, channel_->ended};
}

// Appends to a query that is already there: "/rt" with the id "a1" gives "/rt?cid=a1", and
// "/rt?v=2" gives "/rt?v=2&cid=a1".
std::string socket_url(const std::string& base, const std::string& client_id) {
  return base + (base.find('?') != std::string::npos ? "&" : "?") + "cid=" + api::percent_encode(client_id);
}

// The event reaches the machine as it stands, with no callback registered on the way; a missing
// token is sent as an explicit null.
void presence_join_command(Handle& handle, const std::string& channel, const std::string& user_id, Json metadata,
                           std::optional<std::string> token) {
  (void)handle.send(command::Event{Json{{"type", "presence_join"},
                                       {"channel", channel},
                                       {"user_id", user_id},
                                       {"metadata", std::move(metadata)},
                                       {"token", token ? Json(*token) : Json(nullptr)}}});
}

// True means queued, not sent. The link may fall before the command is served, and on_command then
// drops the frame, since direct frames are not kept for a later connection.
bool publish_direct(Handle& handle, const std::string& channel, Json data, const std::string& token) {
  if (!handle.up()) return false;
  return handle.send(
      command::Direct{Json{{"action", "publish"}, {"channel", channel}, {"data", std::move(data)}, {"token", token}}});
}

void watch_channel(Handle& handle, const std::string& channel, ErrorListener callback) {
  handle.on_error(channel, std::move(callback));
}

// ---------------------------------------------------------------- the connection task

namespace {

// The parts of the address in the form that the resolver, the TLS check and the handshake need. An
// IPv6 host is held without brackets, so "[::1]" is kept as "::1" and ws_handshake puts the
// brackets back.
struct Address {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

// A ws or wss address read as browsers read it; none for another scheme or with user information.
std::optional<Address> parse_address(const std::string& url) {
  auto u = api::parse_web_url(url);
  if (!u || (u->scheme != "ws" && u->scheme != "wss")) return std::nullopt;
  if (!u->username.empty() || u->password || u->host.empty()) return std::nullopt;
  Address a;
  a.tls = u->scheme == "wss";
  // The resolver takes an IPv6 address without its brackets.
  a.host = u->host_kind == api::HostKind::ipv6 ? u->host.substr(1, u->host.size() - 2) : u->host;
  // Without a port in the address the scheme decides: 443 for wss, 80 for ws.
  a.port = u->port ? std::to_string(*u->port) : std::string(a.tls ? "443" : "80");
  a.target = u->path.empty() ? "/" : u->path;
  if (u->query) a.target += "?" + *u->query;
  return a;
}

// The pointer leads into o and is good only while o lives unchanged. Null stands for both a
// missing key and a value that is not an object, so lookups can be chained without a type check
// first.
const Json* member(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A non-negative whole number.
std::optional<std::uint64_t> non_negative(const Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart, so both forms are read: 7 passes in
  // either, while -1 and 7.0 give none.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::int64_t> whole_i64(const Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    // A larger value would turn negative in the cast: 9223372036854775808 gives none,
    // 9223372036854775807 passes.
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  return v->get<std::int64_t>();
}

std::int64_t unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 reads as zero, so this source gives the machine no negative time.
  return ms < 0 ? 0 : ms;
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The pool of the channels made without one of the runtime's (tests, tools):
// the process's pool of the caller's network namespace, made by the first
// channel spawned there, so that its sockets open where the channel was asked
// for (and its token requests, whose threads it starts). Never destroyed:
// channels may outlive static destruction.
runtime::Executor shared_pool() {
  static auto* mutex = new std::mutex;
  static auto* pools = new std::map<std::pair<std::uint64_t, std::uint64_t>, runtime::TaskPool*>;
  std::lock_guard lock(*mutex);
  // Looking up a new namespace inserts a null pointer, which the next line fills. The lock covers
  // both steps, so two channels spawned together there share one pool.
  auto& pool = (*pools)[net_namespace()];
  if (!pool) pool = new runtime::TaskPool(4);
  return pool->executor();
}

// Handlers of sockets and timers hold a shared pointer to this object, so it lives until the last
// of them has run, and its destructor marks the true end. Its own fields are touched on the strand
// and need no lock; only what lies in channel_ is shared with other threads.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Channel> channel, std::string url, Options options)
      : mark_(),
        channel_(std::move(channel)),
        url_(std::move(url)),
        options_(std::move(options)),
        pool_(options_.executor ? *options_.executor : shared_pool()),
        strand_(asio::make_strand(pool_)),
        ssl_(asio::ssl::context::tls_client),
        wait_(strand_),
        ticker_(strand_),
        resolver_(strand_) {
    // A given ca_file takes the place of the system's default trust paths and is not added to
    // them.
    if (options_.ca_file) {
      boost::system::error_code ec;
      ssl_.load_verify_file(*options_.ca_file, ec);
    } else {
      ssl_.set_default_verify_paths();
    }
    ssl_.set_verify_mode(asio::ssl::verify_peer);
  }

  // The end, once the last of the task's work has let go of it: status
  // down, the queue closed, the task counted out.
  ~Connection() {
    {
      std::lock_guard lock(channel_->mutex);
      channel_->closed = true;
      channel_->queue.clear();
      channel_->wake = nullptr;
    }
    // set_up takes the mutex itself, and the mutex is not recursive, so the block above must have
    // released it.
    channel_->set_up(false);
    std::lock_guard lock(channel_->mutex);
    // Set last, and signalled even when up was already false, so that a waiter in wait_status does
    // not sit out its full time.
    channel_->ended = true;
    channel_->changed.notify_all();
  }

  // Starts the task on its strand; the first attempt is immediate.
  void start() {
    {
      std::lock_guard lock(channel_->mutex);
      // The channel holds wake and the connection holds the channel, so a strong pointer here
      // would form a cycle and the destructor would never run.
      std::weak_ptr<Connection> self = shared_from_this();
      channel_->wake = [self, strand = strand_] {
        // Posted rather than run in place: a listener that uses the handle during a drain only
        // queues its command and does not enter drain a second time.
        asio::post(strand, [self] {
          if (auto s = self.lock()) s->drain();
        });
      };
    }
    asio::post(strand_, [self = shared_from_this()] {
      // Due at once, so the first tick follows directly after the first successful connection.
      self->next_tick_ = std::chrono::steady_clock::now();
      self->wait_then_connect(std::chrono::milliseconds(0));
    });
  }

 private:
  // The path is waiting, connecting, connected and back to waiting after a failure or a loss.
  // ended can be entered from the other phases and is not left again.
  enum class Phase { waiting, connecting, connected, ended };

  // ---- 1. waiting before an attempt, serving the queue
  void wait_then_connect(std::chrono::milliseconds delay) {
    phase_ = Phase::waiting;
    wait_.expires_after(delay);
    wait_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A cancelled timer reports an error, but one that had already expired when end() ran
      // reports success, so the phase has to be checked as well.
      if (ec || self->phase_ != Phase::waiting) return;
      self->connect();
    });
    // Commands that arrived while connecting were left in the queue and their wakes are spent, so
    // without this drain they would wait for the next push.
    drain();
  }

  // ---- 2. one attempt, bounded by the stream's own time limit, Close served meanwhile
  void connect() {
    phase_ = Phase::connecting;
    ++attempt_;
    auto address = parse_address(url_);
    // Treated like any failed attempt: the machine hears of it and another try follows after the
    // delay, with the queue served in between.
    if (!address) return connect_failed("the address is not a ws or wss address");
    address_ = *address;
    // At most one of the two streams exists at a time. Later branches tell TLS from plain by which
    // pointer is set.
    plain_.reset();
    tls_.reset();
    if (address_.tls) {
      tls_ = std::make_unique<TlsWs>(strand_, ssl_);
    } else {
      plain_ = std::make_unique<PlainWs>(strand_);
    }
    // One limit from here to the end of the WebSocket handshake.
    lowest().expires_after(options_.connect_timeout);
    // Handlers keep the number of their attempt. If attempt 3 has failed and attempt 4 is running,
    // a late handler of 3 sees the mismatch and leaves the new streams alone.
    const unsigned attempt = attempt_;
    resolver_.async_resolve(address_.host, address_.port,
                            [self = shared_from_this(), attempt](beast::error_code ec, tcp::resolver::results_type r) {
                              if (self->attempt_ != attempt || self->phase_ != Phase::connecting) return;
                              if (ec) return self->connect_failed(self->error_text(ec));
                              close_on_exec::async_connect(
                                  self->lowest(), r, [self, attempt](beast::error_code ec2, const tcp::endpoint&) {
                                    if (self->attempt_ != attempt || self->phase_ != Phase::connecting) return;
                                    if (ec2) return self->connect_failed(self->error_text(ec2));
                                    self->tls_handshake(attempt);
                                  });
                            });
    drain();
  }

  // One of the streams must exist, or this dereferences null; abort_socket checks that before
  // calling.
  beast::tcp_stream& lowest() {
    if (tls_) return beast::get_lowest_layer(*tls_);
    return beast::get_lowest_layer(*plain_);
  }

  // Pending operations then finish with an error, and their handlers return quietly because end()
  // has changed the phase by that time.
  void abort_socket() {
    resolver_.cancel();
    if (tls_ || plain_) lowest().close();
  }

  std::string error_text(const beast::error_code& ec) const {
    // The time-out names the connect limit, so this text suits only the steps before the
    // connection is open; lost() uses the plain message.
    if (ec == beast::error::timeout)
      return "timed out after " + std::to_string(options_.connect_timeout.count()) + " ms";
    return ec.message();
  }

  void tls_handshake(unsigned attempt) {
    if (!tls_) return ws_handshake(attempt);
    // The name is sent in the handshake so that a server with several hosts can choose its
    // certificate. It has to be set before the handshake starts.
    if (!SSL_set_tlsext_host_name(tls_->next_layer().native_handle(), address_.host.c_str()))
      return connect_failed("cannot set the server name");
    // verify_peer alone checks the chain of trust; this callback also ties the certificate to the
    // host that was asked for.
    tls_->next_layer().set_verify_callback(asio::ssl::host_name_verification(address_.host));
    tls_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                       [self = shared_from_this(), attempt](beast::error_code ec) {
                                         if (self->attempt_ != attempt || self->phase_ != Phase::connecting) return;
                                         if (ec) return self->connect_failed(self->error_text(ec));
                                         self->ws_handshake(attempt);
                                       });
  }

  void ws_handshake(unsigned attempt) {
    auto done = [self = shared_from_this(), attempt](beast::error_code ec) {
      if (self->attempt_ != attempt || self->phase_ != Phase::connecting) return;
      if (ec) return self->connect_failed(self->error_text(ec));
      self->opened();
    };
    // The Host value carries the port even when it is the default: "::1" and "443" give
    // "[::1]:443".
    std::string host = address_.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    host += ":" + address_.port;
    if (tls_) {
      tls_->async_handshake(host, address_.target, done);
    } else {
      plain_->async_handshake(host, address_.target, done);
    }
  }

  void connect_failed(const std::string& why) {
    log::debug(target, "realtime: connect failed (" + why + ")");
    plain_.reset();
    tls_.reset();
    // The machine steps before the delay is taken, because its reconnect effect is what sets the
    // delay that take_delay reads.
    run_session(Json{{"type", "closed"}});
    if (phase_ == Phase::ended) return;
    wait_then_connect(take_delay());
  }

  // A delay serves once. After an effect of 4000 the next wait is 4000 ms, and a later failure
  // without a reconnect effect waits 1000 ms.
  std::chrono::milliseconds take_delay() {
    auto d = reconnect_delay_.value_or(std::chrono::milliseconds(1000));
    reconnect_delay_.reset();
    return d;
  }

  // ---- 3, 4. connected
  void opened() {
    // Set before the open event, since send effects are dropped in any other phase.
    phase_ = Phase::connected;
    // From here the WebSocket stream keeps the time: its pings after half the
    // idle time, the end after all of it (also of a close that the service
    // leaves unfinished), and the bound of a closing handshake.
    lowest().expires_never();
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = options_.close_timeout;
    limits.idle_timeout = options_.idle_timeout;
    limits.keep_alive_pings = true;
    auto setup = [&limits](auto& ws) {
      ws.set_option(limits);
      ws.text(true);
    };
    if (tls_) {
      setup(*tls_);
    } else {
      setup(*plain_);
    }
    run_session(Json{{"type", "open"}});
    if (phase_ != Phase::connected) return;
    // Reading begins after the open step, so the machine sees open before the first frame of this
    // connection.
    read();
    schedule_tick();
    // Serves what drain left in the queue while the attempt was under way.
    drain();
  }

  void schedule_tick() {
    // The due time outlasts a connection. With a tick of 10 s and the next one due at 110, a
    // reconnect at 104 waits 6 s, and one at 115 ticks at once.
    ticker_.expires_at(next_tick_);
    const unsigned attempt = attempt_;
    ticker_.async_wait([self = shared_from_this(), attempt](beast::error_code ec) {
      if (ec || self->phase_ != Phase::connected || self->attempt_ != attempt) return;
      self->next_tick_ = std::chrono::steady_clock::now() + self->options_.tick;
      self->run_session(Json{{"type", "tick"}});
      if (self->phase_ == Phase::connected && self->attempt_ == attempt) self->schedule_tick();
    });
  }

  void read() {
    const unsigned attempt = attempt_;
    auto done = [self = shared_from_this(), attempt](beast::error_code ec, std::size_t) {
      if (self->attempt_ != attempt || self->phase_ != Phase::connected) return;
      if (ec) return self->lost(ec);
      const bool text = self->tls_ ? self->tls_->got_text() : self->plain_->got_text();
      std::string data = beast::buffers_to_string(self->buffer_.data());
      // The message is copied out and the buffer emptied before it is handled, so the next read
      // starts clean. Binary messages are consumed too, but not passed on.
      self->buffer_.consume(self->buffer_.size());
      if (text) self->frame(data);
      // The next read starts only after the frame is handled, which keeps frames in order.
      if (self->phase_ == Phase::connected && self->attempt_ == attempt) self->read();
    };
    if (tls_) {
      tls_->async_read(buffer_, done);
    } else {
      plain_->async_read(buffer_, done);
    }
  }

  void frame(const std::string& text) {
    // Nested past the depth limit, or not JSON: not a frame of the service.
    auto parsed = core_wasm::parse_json(text);
    if (!parsed) return;
    Json value = std::move(*parsed);
    // Error listeners are called here directly, ahead of the machine, which still gets the frame
    // afterwards. A frame for channel "a" with the data code "denied" gives its listeners
    // "denied"; without a string code they get "error".
    if (const Json* ev = member(value, "event"); ev && ev->is_string() && *ev == "error") {
      const Json* ch = member(value, "channel");
      if (ch && ch->is_string()) {
        auto it = error_listeners_.find(ch->get<std::string>());
        if (it != error_listeners_.end()) {
          std::string code = "error";
          if (const Json* d = member(value, "data"))
            if (const Json* c = member(*d, "code"); c && c->is_string()) code = c->get<std::string>();
          for (const auto& l : it->second) l(code);
        }
      }
    }
    run_session(Json{{"frame", std::move(value)}, {"type", "frame"}});
  }

  // A close, the end of the stream, a read error or a time-out: the socket is
  // closed by now (the stream closes it on each of these).
  void lost(const beast::error_code& ec) {
    log::debug(target, "realtime: the socket ended (" + ec.message() + ")");
    ticker_.cancel();
    // Frames not yet written belong to the lost connection and are not carried over to the next
    // one.
    writes_.clear();
    writing_ = false;
    plain_.reset();
    tls_.reset();
    // Leaving connected before the closed event makes any send effect of that step a no-op, as
    // there is no stream left to write to.
    phase_ = Phase::waiting;
    run_session(Json{{"type", "closed"}});
    if (phase_ == Phase::ended) return;
    wait_then_connect(take_delay());
  }

  // ---- 5. writing, in order
  void write(std::string text, const char* failure) {
    if (phase_ != Phase::connected) return;
    // The text must stay in place until its write completes, because the socket's buffer only
    // points to it. Adding to the end of a deque does not move the elements already there.
    writes_.push_back({std::move(text), failure});
    // A WebSocket stream takes one write at a time, so later texts wait and are started from the
    // completion of the one before.
    if (!writing_) write_next();
  }

  void write_next() {
    if (writes_.empty() || phase_ != Phase::connected) {
      writing_ = false;
      return;
    }
    writing_ = true;
    const unsigned attempt = attempt_;
    auto done = [self = shared_from_this(), attempt](beast::error_code ec, std::size_t) {
      // Without this check a late completion from an old connection would remove the front text of
      // the new one.
      if (self->attempt_ != attempt) return;
      if (ec && !self->writes_.empty()) log::debug(target, self->writes_.front().second);
      if (!self->writes_.empty()) self->writes_.pop_front();
      if (ec) {
        self->writing_ = false;
        return;
      }
      self->write_next();
    };
    if (tls_) {
      tls_->async_write(asio::buffer(writes_.front().first), done);
    } else {
      plain_->async_write(asio::buffer(writes_.front().first), done);
    }
  }

  // ---- 6. the stop
  void end() {
    if (phase_ == Phase::connected) {
      // A close message on the socket, then drop it; the stream bounds the
      // handshake (close_timeout), and the task lasts until it is done.
      auto keep = std::make_shared<std::pair<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>>>(std::move(plain_),
                                                                                                std::move(tls_));
      // The handler owns the stream until the close has finished, and holding self keeps the task
      // counted for just as long.
      auto closed = [keep, self = shared_from_this()](beast::error_code) {};
      if (keep->second) {
        keep->second->async_close(websocket::close_code::normal, closed);
      } else if (keep->first) {
        keep->first->async_close(websocket::close_code::normal, closed);
      }
    } else if (phase_ == Phase::connecting) {
      abort_socket();
    }
    // Handlers that were already queued with success cannot be cancelled; they see this phase and
    // stop.
    phase_ = Phase::ended;
    wait_.cancel();
    ticker_.cancel();
    resolver_.cancel();
    {
      std::lock_guard lock(channel_->mutex);
      // From here push returns false, and commands queued behind the Close are discarded.
      channel_->closed = true;
      channel_->queue.clear();
    }
    channel_->set_up(false);
  }

  // The queue: every command in order; while connecting only a Close is served.
  void drain() {
    for (;;) {
      if (phase_ == Phase::ended) return;
      std::optional<Command> next;
      {
        std::lock_guard lock(channel_->mutex);
        if (channel_->queue.empty()) return;
        if (phase_ == Phase::connecting) {
          bool closing = false;
          // A Close overtakes the rest only in this phase: a queue of Subscribe and Close drops
          // the Subscribe and stops at once, whereas in the other phases the Subscribe is carried
          // out first.
          for (const auto& c : channel_->queue) closing = closing || std::holds_alternative<command::Close>(c);
          if (!closing) return;
          channel_->queue.clear();
          next = command::Close{};
        } else {
          // Taken out under the lock but carried out after it, because listeners may push commands
          // and would otherwise block on the same mutex.
          next = std::move(channel_->queue.front());
          channel_->queue.pop_front();
        }
      }
      if (!on_command(std::move(*next))) {
        end();
        return;
      }
    }
  }

  // Carries out one command; false to stop.
  bool on_command(Command c) {
    return std::visit(
        [&](auto& cmd) -> bool {
          using T = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<T, command::Subscribe>) {
            const bool priv = cmd.token_provider.has_value();
            // The provider and callback are stored before the step, since its effects may ask for
            // a token or deliver to this id right away.
            if (cmd.token_provider) token_providers_[cmd.id] = std::move(*cmd.token_provider);
            on_message_[cmd.id] = std::move(cmd.on_message);
            run_session(Json{{"channel", cmd.channel}, {"id", cmd.id}, {"private", priv}, {"type", "subscribe"}});
          } else if constexpr (std::is_same_v<T, command::Unsubscribe>) {
            // The opposite order to Subscribe: effects of this last step can still find the
            // provider and callback.
            run_session(Json{{"id", cmd.id}, {"type", "unsubscribe"}});
            token_providers_.erase(cmd.id);
            on_message_.erase(cmd.id);
          } else if constexpr (std::is_same_v<T, command::Publish>) {
            run_session(Json{{"channel", cmd.channel}, {"data", std::move(cmd.data)}, {"type", "publish"}});
          } else if constexpr (std::is_same_v<T, command::Token>) {
            // The id and gen go back just as ask_token gave them, so the machine can match the
            // answer to its request. A null token reports that none was obtained.
            run_session(Json{{"gen", cmd.gen},
                             {"id", cmd.id},
                             {"token", cmd.token ? Json(*cmd.token) : Json(nullptr)},
                             {"type", "token"}});
          } else if constexpr (std::is_same_v<T, command::Event>) {
            run_session(std::move(cmd.event));
          } else if constexpr (std::is_same_v<T, command::OnPresence>) {
            // Listeners add up for a channel and are called in the order they were added.
            presence_listeners_[cmd.channel].push_back(std::move(cmd.listener));
          } else if constexpr (std::is_same_v<T, command::OnError>) {
            error_listeners_[cmd.channel].push_back(std::move(cmd.listener));
          } else if constexpr (std::is_same_v<T, command::Direct>) {
            // Bypasses the machine and goes straight to the write queue, or nowhere when not
            // connected.
            if (phase_ == Phase::connected)
              write(cmd.frame.dump(), "realtime: a direct publish failed; the read side will see the close");
          } else if constexpr (std::is_same_v<T, command::Close>) {
            return false;
          }
          return phase_ != Phase::ended;
        },
        c);
  }

  // Time is handed to the machine as an input, so a clock given in the options controls what it
  // sees.
  std::int64_t now_ms() const { return options_.clock ? options_.clock() : unix_ms(); }

  // One step of the machine and its effects.
  void run_session(Json event) {
    // Taken before the event is moved away, for the warning below.
    const std::string event_text = event.dump();
    auto answer = core_wasm::call_op("realtime.step",
                                     Json{{"event", std::move(event)}, {"now", now_ms()}, {"state", state_}});
    // A refused event leaves state_ as it was, for the request carried only a copy, and the next
    // event continues from there.
    if (!answer) {
      log::warn(target, "realtime: the core refused " + runtime::log_safe(event_text) + ": " +
                            runtime::log_safe(answer.error()));
      return;
    }
    Json& out = *answer;
    // A missing state becomes null, the same value as before the first step.
    state_ = out.contains("state") ? std::move(out["state"]) : Json(nullptr);
    Json effects = out.contains("effects") ? std::move(out["effects"]) : Json(nullptr);
    if (!effects.is_array()) return;
    for (Json& e : effects) {
      const Json* type = member(e, "type");
      // A malformed effect is skipped on its own, and those after it still run in order.
      if (!type || !type->is_string()) continue;
      const std::string& t = type->get_ref<const std::string&>();
      if (t == "log") {
        const Json* m = member(e, "message");
        // The core's words around the service's own (a channel, an error code).
        std::string message = runtime::log_safe(m && m->is_string() ? m->get_ref<const std::string&>() : std::string());
        const Json* level = member(e, "level");
        if (level && level->is_string() && *level == "warn") {
          log::warn(target, std::move(message));
        } else {
          log::debug(target, std::move(message));
        }
      } else if (t == "send") {
        const Json* f = member(e, "frame");
        if (phase_ == Phase::connected)
          write(f ? f->dump() : std::string("null"), "realtime: a send failed; the read side will see the close");
      } else if (t == "status") {
        const Json* up = member(e, "up");
        // Anything but a real true counts as down.
        channel_->set_up(up && up->is_boolean() && up->get<bool>());
      } else if (t == "deliver") {
        const Json* ids = member(e, "ids");
        if (!ids || !ids->is_array()) continue;
        const Json* data = member(e, "data");
        for (const Json& id : *ids) {
          auto n = non_negative(&id);
          if (!n) continue;
          // An id may have been unsubscribed, so a missing entry is passed over. The map does not
          // change during the callback, because a subscribe or unsubscribe made there is only
          // queued.
          auto it = on_message_.find(*n);
          if (it != on_message_.end() && it->second) it->second(data ? *data : Json(nullptr));
        }
      } else if (t == "presence") {
        const Json* ch = member(e, "channel");
        if (!ch || !ch->is_string()) continue;
        auto it = presence_listeners_.find(ch->get<std::string>());
        if (it == presence_listeners_.end()) continue;
        // Fields that are absent or of the wrong type keep their defaults, and the listeners are
        // still called.
        PresenceEvent pe;
        if (const Json* k = member(e, "kind"); k && k->is_string()) pe.kind = k->get<std::string>();
        if (const Json* u = member(e, "user_id"); u && u->is_string()) pe.user_id = u->get<std::string>();
        if (const Json* m = member(e, "metadata")) pe.metadata = *m;
        pe.ts = whole_i64(member(e, "ts"));
        for (const auto& l : it->second) l(pe);
      } else if (t == "ask_token") {
        auto id = non_negative(member(e, "id"));
        auto gen = whole_i64(member(e, "gen"));
        if (!id || !gen) continue;
        auto it = token_providers_.find(*id);
        if (it == token_providers_.end()) continue;
        // The provider is passed by value, so the request can go on after an unsubscribe has
        // erased the entry.
        ask_token_task(it->second, *id, *gen);
      } else if (t == "reconnect") {
        auto d = whole_i64(member(e, "delay_ms"));
        // Only remembered here and used by the next take_delay: 0 reconnects without a pause,
        // while -5 or a missing value gives 1000 ms.
        reconnect_delay_ = std::chrono::milliseconds(d && *d >= 0 ? *d : 1000);
      }
    }
  }

  // A token request, on a thread of its own: it waits on the service (up to
  // a request's time-out), and neither the channel nor another request may
  // wait behind it. Its answer comes back through the queue; without a thread
  // the answer is none at once, which the machine asks again later.
  void ask_token_task(TokenProvider provider, std::uint64_t id, std::int64_t gen) {
    // A slow request does not keep the channel alive; if the channel is gone when the answer
    // comes, the answer is dropped.
    std::weak_ptr<Channel> weak = channel_;
    // The mark is made before the thread starts, so wait_for_tasks cannot see zero between the
    // two. If no thread can be made, the mark goes with the discarded request.
    auto request = [provider = std::move(provider), id, gen, weak, mark = std::make_shared<TaskMark>()] {
      std::optional<std::string> token;
      try {
        token = provider();
      } catch (...) {
        token.reset();
      }
      if (auto ch = weak.lock()) (void)ch->push(command::Token{id, gen, std::move(token)});
    };
    try {
      std::thread([request = std::move(request)] {
        // Linux limits a thread name to 15 characters; this one has 11.
        pthread_setname_np(pthread_self(), "bx-rt-token");
        request();
      }).detach();
    } catch (const std::system_error& e) {
      log::warn(target, std::string("realtime: no thread for a token request (") + e.what() + ")");
      (void)channel_->push(command::Token{id, gen, std::nullopt});
    }
  }

  // Counts the task for its life, until the last of its work has let go of
  // it (first here: it goes last).
  TaskMark mark_;
  std::shared_ptr<Channel> channel_;
  std::string url_;
  Options options_;
  // Members are initialised in the order declared here: the pool comes from options_, the strand
  // from the pool, and the timers and resolver from the strand. Moving one ahead of what it needs
  // would use an object not yet built.
  runtime::Executor pool_;
  asio::strand<runtime::Executor> strand_;
  asio::ssl::context ssl_;
  asio::steady_timer wait_;
  asio::steady_timer ticker_;
  tcp::resolver resolver_;
  std::unique_ptr<PlainWs> plain_;
  std::unique_ptr<TlsWs> tls_;
  beast::flat_buffer buffer_;
  Address address_;
  Phase phase_ = Phase::waiting;
  unsigned attempt_ = 0;
  std::chrono::steady_clock::time_point next_tick_;
  std::optional<std::chrono::milliseconds> reconnect_delay_;
  std::deque<std::pair<std::string, const char*>> writes_;
  bool writing_ = false;
  // Kept between steps and passed back unread; its layout belongs to the core.
  Json state_;
  // These maps outlast a reconnect, so subscribers and listeners need not register again.
  std::map<std::uint64_t, TokenProvider> token_providers_;
  std::map<std::uint64_t, MessageCallback> on_message_;
  std::map<std::string, std::vector<PresenceListener>> presence_listeners_;
  std::map<std::string, std::vector<ErrorListener>> error_listeners_;
};

}  // namespace

std::shared_ptr<Handle> spawn(const std::string& base, const std::string& client_id, Options options) {
  auto channel = std::make_shared<Channel>();
  auto connection = std::make_shared<Connection>(channel, socket_url(base, client_id), std::move(options));
  // A separate call because shared_from_this needs an owner, which does not exist inside the
  // constructor. After it the posted handler keeps the connection alive, and the local pointer can
  // go.
  connection->start();
  return std::make_shared<Handle>(channel);
}

}  // namespace bx_player::realtime
