/*
 * Runs a small channel server over WebSocket, plain or with TLS, on a loop thread of its own. An
 * accepted socket becomes a session that reads the upgrade request, then feeds each text frame to
 * one dispatcher, which checks tokens, keeps subscriptions and presence, and broadcasts to other
 * sessions. Calls from the test that touch sockets are posted to the loop; the others read or
 * change shared fields under a mutex. The test waits for effects with wait_for, since nearly
 * everything here happens asynchronously.
 */
#include "support/fake_realtime.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include "support/fake_cloud.hpp"

namespace bx_player::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using core_wasm::Json;

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_private(const std::string& channel) { return channel.rfind("private-", 0) == 0; }

// One client connection, on either stream kind.
struct Peer {
  virtual ~Peer() = default;
  virtual void send(std::string text) = 0;
  virtual void close() = 0;
  // Leaves the protocol: the bytes go out raw, then the connection stays open, read and never answered.
  virtual void break_with(std::string bytes) = 0;
  // Both containers are changed and read under the mutex of Impl, which also guards the set of
  // peers.
  std::set<std::string> channels;
  std::map<std::string, std::string> members;  // channel -> user id
};

}  // namespace

// Owned by shared pointer because the loop thread, posted work and sessions hold on to it. Socket
// operations and the write queues have no lock and belong to the loop thread; the mutex guards the
// fields that the test's threads see as well.
struct FakeRealtime::Impl : std::enable_shared_from_this<FakeRealtime::Impl> {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> tls;
  std::string ca_path;
  std::string address;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, std::string> tokens;  // token -> channel
  std::size_t grants = 0;
  bool hold = false;
  // Connections taken while holding: the client is connected at TCP level but gets no handshake.
  // Keeping the socket here is what keeps it open, and it is not started later when holding ends.
  std::vector<std::shared_ptr<tcp::socket>> held;
  // Holds sessions only from a finished WebSocket handshake until they leave. The list below also
  // covers those still in a handshake, which have to be closed at the end too.
  std::set<std::shared_ptr<Peer>> peers;  // open connections
  std::vector<std::weak_ptr<Peer>> all;   // every session, for the end
  std::size_t open = 0;
  std::size_t accepted = 0;
  std::vector<std::string> cids;
  std::vector<Json> received;
  std::uint64_t next_token = 1;
  bool deaf = false;
  std::size_t broken_ended = 0;
  std::size_t websocket_pings = 0;

  void notify() { changed.notify_all(); }

  void accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      // Any accept error ends the chain, which is how closing the acceptor in the destructor stops
      // it.
      if (ec) return;
      bool holding;
      {
        std::lock_guard lock(self->mutex);
        ++self->accepted;
        holding = self->hold;
        if (holding) self->held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      }
      self->notify();
      if (!holding) {
        if (self->tls) {
          self->start_session<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket));
        } else {
          self->start_session<websocket::stream<beast::tcp_stream>>(std::move(socket));
        }
      }
      self->accept();
    });
  }

  template <class Ws>
  struct Session : Peer, std::enable_shared_from_this<Session<Ws>> {
    // A session in the peer set and Impl keep each other alive; the cycle is cut when the peer
    // leaves or the destructor clears the set.
    std::shared_ptr<Impl> impl;
    Ws ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    std::deque<std::string> out;
    // True while an async_write is under way. A WebSocket stream allows one write at a time, so
    // further texts wait in the queue.
    bool writing = false;
    // Set once, on close or break, and never reset; from then on the stream is neither read nor
    // written as WebSocket.
    bool gone = false;

    Session(std::shared_ptr<Impl> i, tcp::socket socket, asio::ssl::context* ctx)
        : impl(std::move(i)), ws(make(std::move(socket), ctx)) {}

    static Ws make(tcp::socket socket, asio::ssl::context* ctx) {
      // The context pointer is null for a plain server and is dereferenced only in the TLS branch.
      if constexpr (std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
        return Ws(std::move(socket));
      } else {
        return Ws(std::move(socket), *ctx);
      }
    }

    void start() {
      if constexpr (std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
        read_request();
      } else {
        ws.next_layer().async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
          if (!ec) self->read_request();
        });
      }
    }

    void read_request() {
      // The upgrade request is read by hand, not by the stream, so that its target is still there
      // for the client id.
      http::async_read(ws.next_layer(), buffer, request, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->ws.async_accept(self->request, [self](beast::error_code ec2) {
          if (ec2) return;
          std::string target(self->request.target());
          std::string cid;
          // Takes everything after "cid=" undecoded: "/realtime?cid=a1" gives "a1", but
          // "/realtime?cid=a1&v=2" gives "a1&v=2". Without it an empty id is recorded, so the list
          // has one entry per handshake.
          if (auto q = target.find("cid="); q != std::string::npos) cid = target.substr(q + 4);
          {
            std::lock_guard lock(self->impl->mutex);
            self->impl->peers.insert(self);
            ++self->impl->open;
            self->impl->cids.push_back(cid);
          }
          self->impl->notify();
          // The stream answers every ping itself; this only counts them.
          self->ws.control_callback([impl = self->impl.get()](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::ping) return;
            {
              std::lock_guard lock(impl->mutex);
              ++impl->websocket_pings;
            }
            impl->notify();
          });
          self->read();
        });
      });
    }

    void read() {
      ws.async_read(buffer, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        if (self->gone) return;  // closed, or broken: the socket is no longer the stream's
        if (ec) return self->closed();
        std::string text = beast::buffers_to_string(self->buffer.data());
        self->buffer.consume(self->buffer.size());
        // Parsing without exceptions turns malformed text into a discarded value, which is
        // recorded as received and then ignored because it is not an object.
        self->impl->on_frame(self, Json::parse(text, nullptr, false));
        self->read();
      });
    }

    void send(std::string text) override {
      if (gone) return;
      out.push_back(std::move(text));
      if (!writing) write_next();
    }
    void write_next() {
      if (out.empty() || gone) {
        writing = false;
        return;
      }
      writing = true;
      ws.text(true);
      // The buffer only refers to the front text, so that stays queued until the write completes.
      // Appending to a deque leaves references to its elements valid.
      ws.async_write(asio::buffer(out.front()), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        if (!self->out.empty()) self->out.pop_front();
        // A failed write stops the queue without reporting the peer as gone; that is left to the
        // pending read, which sees the error as well.
        if (ec) {
          self->writing = false;
          return;
        }
        self->write_next();
      });
    }
    void close() override {
      // Ends the TCP connection with no WebSocket close frame, as a lost link would. The pending
      // read then fails and does the bookkeeping through closed().
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws).socket().close(ec);
    }
    void closed() {
      if (gone) return;
      gone = true;
      impl->left(this->shared_from_this());
    }

    // Broken: out of the channel at once; the pending reads and writes of the
    // WebSocket stream end (cancelled), and from here the socket is the fake's alone.
    std::string raw;
    char sink[4096];
    void break_with(std::string bytes) override {
      if (gone) return;
      // Set before the cancel, so that the cancelled read returns early and does not take the peer
      // out as an ordinary close.
      gone = true;
      impl->left(this->shared_from_this());
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().cancel(ec);
      // Kept in a member because the write refers to the bytes until it completes.
      raw = std::move(bytes);
      // Written one layer below the WebSocket stream, so the bytes carry no framing; on a TLS
      // connection they are still encrypted.
      asio::async_write(ws.next_layer(), asio::buffer(raw),
                        [self = this->shared_from_this()](beast::error_code, std::size_t) { self->discard(); });
    }
    // Reads whatever the client sends (its close, its pings) until it ends the connection.
    void discard() {
      ws.next_layer().async_read_some(asio::buffer(sink), [self = this->shared_from_this()](beast::error_code ec,
                                                                                            std::size_t) {
        if (!ec) return self->discard();
        {
          std::lock_guard lock(self->impl->mutex);
          // Counts broken connections whose end the fake has seen, so a test can tell that the
          // client gave up on one.
          ++self->impl->broken_ended;
        }
        self->impl->notify();
      });
    }
  };

  template <class Ws>
  void start_session(tcp::socket socket) {
    auto s = std::make_shared<Session<Ws>>(shared_from_this(), std::move(socket), tls ? &*tls : nullptr);
    {
      std::lock_guard lock(mutex);
      // A weak reference, so that the list does not keep finished sessions alive.
      all.push_back(s);
    }
    s->start();
  }

  bool token_ok(const std::string& channel, const Json& frame) {
    // Public channels need no token. A private one needs a token granted for exactly this channel,
    // which can be used again until the tokens expire.
    if (!is_private(channel)) return true;
    auto t = frame.find("token");
    if (t == frame.end() || !t->is_string()) return false;
    std::lock_guard lock(mutex);
    auto it = tokens.find(t->get<std::string>());
    return it != tokens.end() && it->second == channel;
  }

  void broadcast(const std::string& channel, const Json& frame, const Peer* except) {
    broadcast_text(channel, frame.dump(), except);
  }

  void broadcast_text(const std::string& channel, const std::string& text, const Peer* except) {
    std::vector<std::shared_ptr<Peer>> to;
    {
      std::lock_guard lock(mutex);
      // Receivers are collected under the mutex and sent to after it is released; the shared
      // pointers keep them alive in between.
      for (const auto& p : peers)
        if (p.get() != except && p->channels.contains(channel)) to.push_back(p);
    }
    for (auto& p : to) p->send(text);
  }

  void refuse(const std::shared_ptr<Peer>& peer, const std::string& channel) {
    peer->send(Json{{"channel", channel}, {"event", "error"}, {"data", {{"code", "token_refused"}}}}.dump());
  }

  void on_frame(const std::shared_ptr<Peer>& peer, const Json& frame) {
    {
      std::lock_guard lock(mutex);
      // Recorded before any check, so frames() also shows frames that are ignored, refused or
      // malformed.
      received.push_back(frame);
    }
    // A waiting test may see a subscribe frame before the subscription is stored below. A
    // deliver() it then calls still reaches the peer, since its work is queued on this same loop
    // and runs after this handler.
    notify();
    if (!frame.is_object()) return;
    {
      std::lock_guard lock(mutex);
      // The JSON "ping" then goes unanswered too, while WebSocket pings are still answered by the
      // stream itself.
      if (deaf) return;
    }
    const std::string action = frame.value("action", "");
    const std::string channel = frame.value("channel", "");
    if (action == "ping") {
      peer->send(Json{{"event", "pong"}}.dump());
    } else if (action == "subscribe") {
      if (!token_ok(channel, frame)) return refuse(peer, channel);
      std::lock_guard lock(mutex);
      peer->channels.insert(channel);
    } else if (action == "unsubscribe") {
      std::lock_guard lock(mutex);
      peer->channels.erase(channel);
    } else if (action == "publish") {
      if (!token_ok(channel, frame)) return refuse(peer, channel);
      // The sender does not get its own message back, and it need not be subscribed to publish.
      broadcast(channel, Json{{"channel", channel}, {"event", "message"}, {"data", frame.value("data", Json())}},
                peer.get());
    } else if (action == "presence:join" || action == "presence:update") {
      if (!token_ok(channel, frame)) return refuse(peer, channel);
      const std::string user = frame.value("userId", "");
      {
        std::lock_guard lock(mutex);
        // The user id is remembered so that a leave can be announced later, even when the
        // connection simply drops. An update without a join counts as one.
        peer->members[channel] = user;
      }
      broadcast(channel,
                Json{{"channel", channel}, {"event", action}, {"userId", user},
                     {"metadata", frame.value("metadata", Json())}, {"ts", now_ms()}},
                peer.get());
    } else if (action == "presence:leave") {
      std::string user;
      {
        std::lock_guard lock(mutex);
        auto it = peer->members.find(channel);
        // Leaving a channel never joined is silently ignored, and no token is asked for.
        if (it == peer->members.end()) return;
        user = it->second;
        peer->members.erase(it);
      }
      broadcast(channel, Json{{"channel", channel}, {"event", "presence:leave"}, {"userId", user}, {"ts", now_ms()}},
                peer.get());
    }
  }

  void left(const std::shared_ptr<Peer>& peer) {
    std::map<std::string, std::string> members;
    {
      std::lock_guard lock(mutex);
      // Makes a second call harmless. It also silences the shutdown: the destructor empties the
      // set first, so no leave events go out as its sessions close.
      if (!peers.erase(peer)) return;
      --open;
      members = peer->members;
    }
    notify();
    // A peer that goes without leaving is announced as having left each channel it had joined,
    // here after its removal from the set.
    for (const auto& [channel, user] : members)
      broadcast(channel, Json{{"channel", channel}, {"event", "presence:leave"}, {"userId", user}, {"ts", now_ms()}},
                peer.get());
  }
};

FakeRealtime::FakeRealtime() : FakeRealtime(Options{}) {}

FakeRealtime::FakeRealtime(Options options) : impl_(std::make_shared<Impl>()) {
  if (options.tls) {
    TestCertificate cert = make_test_certificate();
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(cert.cert_pem));
    impl_->tls->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    // Process id and object address keep the file names of fakes alive at the same time apart. The
    // client reads the certificate from this file to trust the server.
    impl_->ca_path = (std::filesystem::temp_directory_path() /
                      ("bx-fake-realtime-" + std::to_string(::getpid()) + "-" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(impl_.get())) + ".pem"))
                         .string();
    std::ofstream(impl_->ca_path) << cert.cert_pem;
  }
  impl_->address = options.address;
  // Port 0 lets the system pick a free port, which url() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address(options.address), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Must be queued before the thread starts, because run() returns at once when the loop has no
  // work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

FakeRealtime::~FakeRealtime() {
  // Every socket closed: the pending operations end with errors and let go of
  // their sessions, and the loop runs out of work.
  asio::post(impl_->ioc, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    std::vector<std::shared_ptr<Peer>> sessions;
    {
      std::lock_guard lock(impl->mutex);
      for (auto& w : impl->all)
        if (auto p = w.lock()) sessions.push_back(std::move(p));
      for (auto& h : impl->held) h->close(ec);
      impl->held.clear();
      impl->peers.clear();
    }
    for (auto& p : sessions) p->close();
  });
  // Returns once run() has no work left, so an operation still pending on an open socket would
  // block here.
  impl_->thread.join();
  if (!impl_->ca_path.empty()) std::filesystem::remove(impl_->ca_path);
}

std::string FakeRealtime::url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://" + impl_->address + ":" +
         std::to_string(impl_->acceptor.local_endpoint().port()) +
         "/realtime";
}
std::string FakeRealtime::ca_file() const { return impl_->ca_path; }

std::string FakeRealtime::grant(const std::string& channel) {
  std::lock_guard lock(impl_->mutex);
  std::string token = "tok-" + std::to_string(impl_->next_token++);
  impl_->tokens[token] = channel;
  ++impl_->grants;
  return token;
}
std::size_t FakeRealtime::grant_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->grants;
}
void FakeRealtime::expire_tokens() {
  std::lock_guard lock(impl_->mutex);
  // Affects later checks only: subscriptions already made stay and go on receiving.
  impl_->tokens.clear();
}

void FakeRealtime::serve_sync_token(FakeCloud& cloud, std::string channel) {
  // Every request mints a fresh token. The handler captures this object itself, not the shared
  // state, so it must outlive the requests the cloud serves on this route.
  cloud.route("GET", "/api/player/sync-token", [this, channel](const Recorded&) {
    return Reply::json({{"realtime", {{"channel", channel}, {"token", grant(channel)}}}});
  });
}

void FakeRealtime::deliver(const std::string& channel, const Json& data) {
  asio::post(impl_->ioc, [impl = impl_, channel, data] {
    // No peer is excepted and no token is checked, so each current subscriber gets it; with none,
    // the message is lost.
    impl->broadcast(channel, Json{{"channel", channel}, {"event", "message"}, {"data", data}}, nullptr);
  });
}

void FakeRealtime::deliver_text(const std::string& channel, std::string frame) {
  // Sent exactly as given, without the envelope of deliver(), so it may be something other than
  // valid JSON.
  asio::post(impl_->ioc, [impl = impl_, channel, frame = std::move(frame)] { impl->broadcast_text(channel, frame, nullptr); });
}

void FakeRealtime::drop_all() {
  asio::post(impl_->ioc, [impl = impl_] {
    std::set<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard lock(impl->mutex);
      // Copied so that the mutex is free during the loop: break_with() calls left(), which locks
      // it and erases from the set.
      peers = impl->peers;
    }
    for (auto& p : peers) p->close();
  });
}

void FakeRealtime::break_connections(std::string bytes) {
  asio::post(impl_->ioc, [impl = impl_, bytes = std::move(bytes)] {
    std::set<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard lock(impl->mutex);
      // The same copy as in drop_all(), needed here because the set shrinks while the loop runs.
      peers = impl->peers;
    }
    for (auto& p : peers) p->break_with(bytes);
  });
}

std::size_t FakeRealtime::broken_closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->broken_ended;
}

std::size_t FakeRealtime::websocket_pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->websocket_pings;
}

void FakeRealtime::ignore_frames(bool ignore) {
  std::lock_guard lock(impl_->mutex);
  impl_->deaf = ignore;
}

void FakeRealtime::hold_handshakes(bool hold) {
  std::lock_guard lock(impl_->mutex);
  // Applies to connections accepted from now on; turning it off does not revive those already
  // held.
  impl_->hold = hold;
}

std::size_t FakeRealtime::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}
std::size_t FakeRealtime::connects() const {
  std::lock_guard lock(impl_->mutex);
  // Counts accepted TCP connections, so held ones and failed handshakes are included, unlike in
  // connections().
  return impl_->accepted;
}
std::vector<std::string> FakeRealtime::client_ids() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cids;
}
std::vector<Json> FakeRealtime::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

bool FakeRealtime::wait_for(const std::function<bool()>& done, std::chrono::milliseconds within) const {
  const auto until = std::chrono::steady_clock::now() + within;
  std::unique_lock lock(impl_->mutex);
  while (true) {
    // The condition runs without the mutex because it will usually call accessors of this object,
    // which lock it themselves.
    lock.unlock();
    // Tested before the deadline, so even a wait of 0 ms checks once.
    if (done()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= until) return false;
    // Waits at most 20 ms at a time, which also covers a change signalled while the mutex was free
    // and conditions on state that notifies nobody, such as grant_count().
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace bx_player::testing
