/*
 * Runs a small WebSocket server on the loopback address, on a thread of its own, for one page at a
 * time. A connection goes from `accept` through `handshake`, which checks the request, into a
 * LinkSession; once open, that session becomes the current client and a LinkChannel for it is
 * given to the attach handler. Text from the page is parsed as JSON and handed to the message
 * handler. Sends from other threads are posted to the io thread, where the session queues and
 * writes them. `stop` closes everything on that thread and then joins it, unless it is itself
 * running there.
 */
#include "brastelline_desktop/media/booth_link.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "bx_player/base/close_on_exec.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"

namespace brastelline_desktop::booth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Pointer messages are small: anything larger is not the page talking.
constexpr std::size_t kBoothLinkMessageMax = 64 * 1024;
// The kind byte of a preview picture frame.
constexpr unsigned char kBoothLinkPreviewKind = 1;

class LinkSession;

}  // namespace

// Handlers on the io thread hold the link by a plain pointer: the link outlives
// its thread (stop joins it), and the sessions die with the io context.
struct BoothLink::Impl : std::enable_shared_from_this<BoothLink::Impl> {
  LinkOptions options;
  Handlers handlers;
  std::string token;
  // Declared before the acceptor and the session lists, so it is built before them and destroyed
  // after them; the acceptor needs it for its whole life.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  // Set before the io thread starts and not changed after, so it is read without the mutex, which
  // guards `stopped`.
  std::uint16_t port = 0;
  std::mutex mutex;
  bool stopped = false;
  // The one client, and every session made (io thread only).
  std::shared_ptr<LinkSession> current;
  // Weak, because a session is kept alive by its own pending operations. The list lets `stop`
  // reach those too that are not yet open or no longer current.
  std::vector<std::weak_ptr<LinkSession>> sessions;

  void accept();
  void handshake(std::shared_ptr<beast::tcp_stream> stream);
  void refuse(std::shared_ptr<beast::tcp_stream> stream, http::status status);
};

namespace {

// One WebSocket connection. Each pending operation holds a shared pointer to the session, so it
// lives as long as something is under way and is freed after its last handler.
class LinkSession : public std::enable_shared_from_this<LinkSession> {
 public:
  LinkSession(BoothLink::Impl* link, beast::tcp_stream stream) : link_(link), ws_(std::move(stream)) {}

  void start(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kBoothLinkMessageMax);
    // A picture goes as one frame in one write, sent at once: in 4 KB
    // fragments, each small write after the first waited for the page's ACK.
    ws_.auto_fragment(false);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // Until this is set `write_next` holds back, so whatever was queued during the handshake
      // goes out with the call below.
      self->open_ = true;
      self->attached();
      self->read();
      self->write_next();
    });
  }

  // On the io thread.
  void enqueue(bool binary, std::string bytes) {
    if (closed_) return;
    if (binary && is_preview(bytes)) {
      // A newer preview replaces one still waiting: the page would only draw
      // it to replace it, and a slow page would show ever older pictures.
      auto waiting = queue_.begin() + (writing_ ? 1 : 0);
      // While a write is under way the front item is skipped: `async_write` still reads its bytes.
      // Two waiting previews cannot pile up, but frames of other kinds and texts keep their
      // places.
      queue_.erase(std::remove_if(waiting, queue_.end(),
                                  [](const auto& item) { return item.first && is_preview(item.second); }),
                   queue_.end());
    }
    if (binary) {
      // The count includes a frame being written. With a limit of 2 and two frames in the queue, a
      // third is dropped, while a text would still be added.
      std::size_t frames = 0;
      for (const auto& item : queue_) frames += item.first ? 1 : 0;
      if (frames >= link_->options.max_queued) return;  // a slow page misses pictures, never states
    }
    // Appending to a deque leaves its elements where they are, so the buffer of a running write
    // stays valid.
    queue_.emplace_back(binary, std::move(bytes));
    write_next();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    // Before the handshake is done there is no WebSocket to say goodbye on, so the socket is
    // closed directly; afterwards the page gets a proper close frame.
    if (!open_) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
  }

  bool closed() const { return closed_; }

  // A picture frame of the live preview (its first byte is the kind).
  static bool is_preview(const std::string& frame) {
    // More than five bytes means the picture header and at least one byte of image after it.
    return frame.size() > 5 && static_cast<unsigned char>(frame[0]) == kBoothLinkPreviewKind;
  }

  // At the link's end: every pending operation ends at once.
  void hard_close() {
    closed_ = true;
    queue_.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  // Defined further down, since it creates a LinkChannel, which is declared after this class.
  void attached();

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->gone();
        return;
      }
      // Binary messages and text that is not valid JSON are skipped without ending the connection.
      if (self->ws_.got_text() && !self->closed_) {
        auto parsed = core_wasm::parse_json(beast::buffers_to_string(self->buffer_.data()));
        if (parsed && self->link_->handlers.on_message) self->link_->handlers.on_message(*parsed);
      }
      // `async_read` appends to the buffer, so without this the next message would be parsed
      // together with this one.
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  // Beast allows one write at a time on a stream. `writing_` enforces that, and each finished
  // write starts the next, so items leave in queue order.
  void write_next() {
    if (!open_ || writing_ || queue_.empty() || closed_) return;
    writing_ = true;
    // The text or binary mode belongs to the stream, not to the message, so it is set anew before
    // each write.
    ws_.binary(queue_.front().first);
    ws_.async_write(asio::buffer(queue_.front().second), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (!self->queue_.empty()) self->queue_.pop_front();
      if (ec) {
        self->gone();
        return;
      }
      self->write_next();
    });
  }

  void gone() {
    closed_ = true;
    queue_.clear();
    // A replaced session may end long after its successor attached; the comparison keeps it from
    // clearing the newer client.
    if (link_->current.get() == this) link_->current.reset();
  }

  BoothLink::Impl* link_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  // `first` is true for a binary item, false for text.
  std::deque<std::pair<bool, std::string>> queue_;
  bool open_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

// The page's end as the booth view holds it: sends are handed to the io thread.
class LinkChannel : public Channel {
 public:
  // Both pointers are weak, so a channel still held by the booth view keeps neither the link nor a
  // dead session alive.
  LinkChannel(std::weak_ptr<BoothLink::Impl> link, std::weak_ptr<LinkSession> session)
      : link_(std::move(link)), session_(std::move(session)) {}

  bool send_binary(std::string bytes) override { return send(true, std::move(bytes)); }
  bool send_text(std::string text) override { return send(false, std::move(text)); }

 private:
  // True means that the bytes were handed to the io thread, not that they were sent: `enqueue` may
  // still drop a picture.
  bool send(bool binary, std::string bytes) {
    auto link = link_.lock();
    auto session = session_.lock();
    if (!link || !session || session->closed()) return false;
    asio::post(link->ioc, [session, binary, bytes = std::move(bytes)]() mutable {
      session->enqueue(binary, std::move(bytes));
    });
    return true;
  }

  std::weak_ptr<BoothLink::Impl> link_;
  std::weak_ptr<LinkSession> session_;
};

void LinkSession::attached() {
  // One client: a new page replaces the former one, as a new attach does.
  if (link_->current && link_->current.get() != this) link_->current->close();
  // Set before the handler is told, so the former session, when it ends, finds itself no longer
  // current. The handler runs on the io thread.
  link_->current = shared_from_this();
  if (link_->handlers.on_attach) {
    link_->handlers.on_attach(std::make_shared<LinkChannel>(link_->weak_from_this(), weak_from_this()));
  }
}

}  // namespace

void BoothLink::Impl::accept() {
  bx_player::close_on_exec::async_accept(acceptor, ioc.get_executor(), [self = this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // A closed acceptor ends the loop here. After another error the link goes on accepting, so
      // one failed connection does not end the service.
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      self->accept();
      return;
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    self->handshake(stream);
    // The next client is awaited at once, while this one's handshake is still running, so a slow
    // client does not hold up others.
    self->accept();
  });
}

void BoothLink::Impl::handshake(std::shared_ptr<beast::tcp_stream> stream) {
  // Limits how long a client may take to send its request; on expiry the read fails and the socket
  // is closed.
  stream->expires_after(options.handshake_timeout);
  auto buffer = std::make_shared<beast::flat_buffer>();
  auto parser = std::make_shared<http::request_parser<http::string_body>>();
  parser->header_limit(8 * 1024);
  // An upgrade request carries no body, so any body makes the read fail.
  parser->body_limit(0);
  http::async_read(*stream, *buffer, *parser,
                   [self = this, stream, buffer, parser](beast::error_code ec, std::size_t) {
                     if (ec) {
                       beast::error_code ignored;
                       stream->socket().close(ignored);
                       return;
                     }
                     auto request = parser->release();
                     if (!websocket::is_upgrade(request)) {
                       self->refuse(stream, http::status::bad_request);
                       return;
                     }
                     // The whole target must match, both slashes included. Together with the
                     // checks around it this gives 400 for no upgrade, 404 for a wrong path and
                     // 403 for a wrong origin.
                     if (std::string(request.target()) != "/" + self->token + "/") {
                       self->refuse(stream, http::status::not_found);
                       return;
                     }
                     auto origin = request.find(http::field::origin);
                     // A request without an Origin header is refused like one with a different
                     // value.
                     if (origin == request.end() || std::string(origin->value()) != self->options.origin) {
                       bx_player::log::warn(log_target, "booth: link refused a client of another origin");
                       self->refuse(stream, http::status::forbidden);
                       return;
                     }
                     // The WebSocket stream brings its own timeouts, set in `start`, and Beast
                     // wants the timer of the stream below turned off before that.
                     stream->expires_never();
                     auto session = std::make_shared<LinkSession>(self, std::move(*stream));
                     // Cleared of dead entries at each new client, so a page that reconnects often
                     // does not make the list grow without end.
                     std::erase_if(self->sessions, [](const std::weak_ptr<LinkSession>& s) { return s.expired(); });
                     self->sessions.push_back(session);
                     session->start(std::move(request));
                   });
}

void BoothLink::Impl::refuse(std::shared_ptr<beast::tcp_stream> stream, http::status status) {
  // The 11 stands for HTTP/1.1. The write handler holds the response and the stream, since both
  // must outlive this function until the write is done.
  auto response = std::make_shared<http::response<http::string_body>>(status, 11);
  response->set(http::field::connection, "close");
  response->prepare_payload();
  http::async_write(*stream, *response, [stream, response](beast::error_code, std::size_t) {
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
  });
}

core_wasm::Result<std::shared_ptr<BoothLink>> BoothLink::start(LinkOptions options, Handlers handlers) {
  using R = core_wasm::Result<std::shared_ptr<BoothLink>>;
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->handlers = std::move(handlers);
  impl->token = bx_player::random_hex(16);
  beast::error_code ec;
  // Port 0 lets the system choose a free one, which is read back once the acceptor listens.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  ec = bx_player::close_on_exec::open_acceptor(impl->acceptor, endpoint.protocol());
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // No thread exists yet at this point, so a failed start leaves nothing to join.
  if (ec) return R::failure("booth link: cannot listen on 127.0.0.1: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  // Comes before the thread starts: `run` returns as soon as its context has no work, and the
  // pending accept is that work.
  impl->accept();
  // The thread holds the Impl by a shared pointer, so it stays valid even if the BoothLink is
  // destroyed first.
  impl->thread = std::thread([impl] {
    pthread_setname_np(pthread_self(), "bx-booth-link");
    impl->ioc.run();
  });
  return std::shared_ptr<BoothLink>(new BoothLink(impl));
}

BoothLink::~BoothLink() { stop(); }

std::uint16_t BoothLink::port() const { return impl_->port; }

std::string BoothLink::address() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/" + impl_->token + "/";
}

void BoothLink::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // A second call returns at once, so the destructor can follow an explicit `stop`.
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  auto impl = impl_;
  // The acceptor and the sessions belong to the io thread, so they are closed there and not from
  // the caller.
  asio::post(impl->ioc, [impl] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& weak : impl->sessions) {
      if (auto session = weak.lock()) session->hard_close();
    }
    impl->sessions.clear();
    impl->current.reset();
  });
  // Posted second, so it runs after the closing above; it makes `run` return even if handlers are
  // still waiting.
  asio::post(impl->ioc, [impl] { impl->ioc.stop(); });
  if (impl->thread.joinable()) {
    // A thread cannot join itself. When a handler on the io thread leads here it is detached
    // instead, and the Impl it holds lives until it ends.
    if (impl->thread.get_id() == std::this_thread::get_id()) {
      impl->thread.detach();
      return;
    }
    impl->thread.join();
  }
  // The aborted operations hand back what they hold.
  impl->ioc.restart();
  // A stopped context runs nothing until it is restarted. This poll then runs the aborted handlers
  // on the calling thread, so that they release the sessions and streams they hold.
  impl->ioc.poll();
}

}  // namespace brastelline_desktop::booth
