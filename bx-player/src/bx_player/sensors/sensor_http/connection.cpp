// The request handler of one connection of the local sensor endpoint, on the
// connection's strand: a peer check before anything is read, one request
// within a 5 s deadline (head and body; the listener's place is asked for
// once the head is in and, when none was free, again once the request is
// whole), then one answer, or the switch to an input stream that goes on on
// the same strand.

#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <limits>
#include <optional>

#include "bx_player/wall/lan.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/clock.hpp"
#include "bx_player/sensors/sensor_http/input_stream.hpp"
#include "bx_player/sensors/sensor_http/listener.hpp"
#include "bx_player/sensors/sensor_http/stream_hub.hpp"
#include "bx_player/sensors/sensor_http/reply.hpp"
#include "bx_player/sensors/sensor_http/upgrade.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::sensor_http {

namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using ConnClock = std::chrono::steady_clock;

inline constexpr std::size_t conn_head_limit = 8192;
inline constexpr auto conn_deadline = std::chrono::seconds(5);
inline constexpr auto conn_answer_wait = std::chrono::seconds(2);
// The runtime's answer is looked for at once, then after 1, 2, 4 and every 8 ms.
inline constexpr auto conn_answer_poll_max = std::chrono::milliseconds(8);
inline constexpr const char* conn_readings_path = "/bx/v1/sensors/readings";

const char* const conn_timeout_body = R"({"code":"timeout","message":"The request took too long to arrive."})";
const char* const conn_not_lan_body = R"({"code":"not_lan","message":"Local readings come from the venue network only."})";
const char* const conn_streams_full_body =
    R"({"code":"rate_limited","message":"This screen takes no more input streams."})";

std::int64_t conn_now_ms(const ServeContext& context) {
  return core_wasm::arith::sat_add(static_cast<std::int64_t>(runtime::now_unix_ms()), context.clock_offset->load());
}

class SensorConnection : public std::enable_shared_from_this<SensorConnection> {
 public:
  SensorConnection(boost::asio::ip::tcp::socket socket, const Address& peer, ServeContext context,
                   std::function<void()> done, std::shared_ptr<ConnectionTicket> ticket)
      : socket_(std::move(socket)),
        peer_(peer),
        context_(std::move(context)),
        done_(std::move(done)),
        ticket_(std::move(ticket)),
        deadline_(socket_.get_executor()),
        place_timer_(socket_.get_executor()),
        answer_timer_(socket_.get_executor()) {
    // Handlers on the loop never hold the loop itself.
    context_.endpoint.hub.reset();
  }

  void start() {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->begin(); });
  }

 private:
  void begin() {
    if (!local_sensors::is_lan_address(peer_)) return reply(403, conn_not_lan_body);
    reading_ = true;
    deadline_.expires_after(conn_deadline);
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->on_deadline(ec); });
    // The head, through Beast's parser: a head over 8192 bytes, a malformed
    // Content-Length or any other fault of the head ends the connection
    // silently. The body is read here, not by the parser.
    parser_.header_limit(conn_head_limit);
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_.eager(false);
    http::async_read_header(socket_, buffer_, parser_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                   std::size_t) {
      self->on_head(ec);
    });
  }

  void on_deadline(boost::system::error_code ec) {
    if (ec || !reading_) return;
    timed_out_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    // A piece of the head that arrived just as the deadline passed is already
    // on its way to the head reader, which then reads on: cancel again, every
    // 50 ms, until the reader has given up and the 408 went out.
    deadline_.expires_after(std::chrono::milliseconds(50));
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code e) { self->on_deadline(e); });
  }

  // The request is read (or given up): the deadline no longer runs.
  void stop_reading() {
    reading_ = false;
    deadline_.cancel();
  }

  void on_head(boost::system::error_code ec) {
    if (timed_out_) return stop_reading(), reply(408, conn_timeout_body);
    if (ec) return stop_reading(), close_silently();
    const auto& head = parser_.get();
    request_.method = std::string(head.method_string());
    request_.path = std::string(head.target());
    request_.peer = peer_;
    for (const auto& field : head) {
      headers_.emplace_back(core_wasm::text::ascii_lower(field.name_string()), std::string(field.value()));
    }
    if (request_.method == "GET" && request_.path == input_stream::input_path) {
      stop_reading();
      return when_placed(&SensorConnection::upgrade_route);
    }
    request_.content_type = header("content-type");
    request_.kid = header("x-bx-kid");
    request_.timestamp = header("x-bx-timestamp");
    request_.signature = header("x-bx-signature");
    declared_ = parser_.content_length().value_or(0);
    if (declared_ > local_sensors::reading_max_bytes) {
      request_.too_large = true;
    } else if (!header("transfer-encoding") && request_.method == "POST" && request_.path == conn_readings_path) {
      // What the parser read past the head is the body's start.
      request_.body = boost::beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (request_.body.size() >= declared_) return body_read();
      // A place now if one is free; else the body is read meanwhile, and
      // the place asked for again once the request is whole.
      if (ticket_ && ticket_->seat) {
        ticket_->body_received = request_.body.size();
        ticket_->body_declared = declared_;
        switch (ticket_->seat(false)) {
          case SeatAnswer::taken: placed_ = true; break;
          case SeatAnswer::none: break;
          case SeatAnswer::gone: return stop_reading(), close_silently();
        }
      }
      return read_body();
    }
    stop_reading();
    when_placed(&SensorConnection::readings_route);
  }

  // The whole request is handled only in one of the listener's places: asked
  // for now, and while none is to be had every 25 ms, up to 1 s; then the
  // busy answer.
  void when_placed(void (SensorConnection::*route)()) {
    if (placed_ || !ticket_ || !ticket_->seat) return (this->*route)();
    switch (ticket_->seat(true)) {
      case SeatAnswer::taken:
        placed_ = true;
        return (this->*route)();
      case SeatAnswer::gone:
        return close_silently();
      case SeatAnswer::none:
        break;
    }
    const auto now = ConnClock::now();
    if (!place_wait_until_) place_wait_until_ = now + place_wait;
    if (now >= *place_wait_until_) return reply(429, busy_body);
    place_timer_.expires_after(std::min<ConnClock::duration>(place_retry, *place_wait_until_ - now));
    place_timer_.async_wait([self = shared_from_this(), route](boost::system::error_code) {
      if (!self->finished_) self->when_placed(route);
    });
  }

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers_) {
      if (n == name) return v;
    }
    return std::nullopt;
  }

  void read_body() {
    if (request_.body.size() >= declared_) return body_read();
    const std::size_t room = std::min<std::size_t>(scratch_.size(), static_cast<std::size_t>(declared_) - request_.body.size());
    socket_.async_read_some(boost::asio::buffer(scratch_.data(), room),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->request_.body.append(self->scratch_.data(), n);
                              if (self->ticket_) self->ticket_->body_received = self->request_.body.size();
                              if (self->timed_out_) return self->stop_reading(), self->reply(408, conn_timeout_body);
                              // A peer that stops sending early gives the body it sent
                              // (not a connection that gave its place up).
                              if (ec == boost::asio::error::eof && !self->given_up()) return self->body_read();
                              if (ec) return self->stop_reading(), self->close_silently();
                              self->read_body();
                            });
  }

  void body_read() {
    if (request_.body.size() > declared_) request_.body.resize(static_cast<std::size_t>(declared_));
    stop_reading();
    when_placed(&SensorConnection::readings_route);
  }

  // ---- The readings route ----

  void readings_route() {
    const auto mono_ms = static_cast<std::int64_t>(runtime::uptime_ms());
    std::variant<local_sensors::AcceptedReading, Refusal> outcome;
    {
      std::lock_guard hold(context_.admission->lock);
      outcome = local_sensors::handle_readings(context_.admission->state, request_, conn_now_ms(context_), mono_ms);
    }
    if (auto* refusal = std::get_if<Refusal>(&outcome)) {
      log_refusal("local sensor reading", *refusal, mono_ms);
      return reply(refusal->status, refusal_json(*refusal));
    }
    auto reading = std::get<local_sensors::AcceptedReading>(std::move(outcome));
    mark_admitted();
    accepted_at_ = reading.at;
    if (context_.readings) answer_ = context_.readings(std::move(reading));
    answer_until_ = ConnClock::now() + conn_answer_wait;
    answer_step_ = std::chrono::milliseconds(1);
    look_for_answer();
  }

  // Waits for the runtime's answer without holding the loop: looks at once,
  // then on a short timer, up to 2 s.
  void look_for_answer() {
    const bool ready = answer_.valid() && answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    const auto now = ConnClock::now();
    if (ready || !answer_.valid() || now >= answer_until_) return answer_reading();
    answer_timer_.expires_after(std::min<ConnClock::duration>(answer_step_, answer_until_ - now));
    answer_step_ = std::min<ConnClock::duration>(answer_step_ * 2, conn_answer_poll_max);
    answer_timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->look_for_answer(); });
  }

  void answer_reading() {
    std::string body;
    if (answer_.valid() && answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      try {
        body = answer_.get().dump();
      } catch (...) {
        body.clear();  // the runtime dropped its end
      }
    }
    if (body.empty()) {
      core_wasm::Json queued = core_wasm::Json::object();
      queued["at"] = accepted_at_;
      queued["ok"] = true;
      queued["relayed"] = 0;
      queued["reported"] = "queued";
      body = queued.dump();
    }
    reply(202, body);
  }

  // ---- The input route ----

  // Refusals are answered with their exact bodies; an admitted upgrade
  // becomes an input stream.
  void upgrade_route() {
    const auto mono_ms = static_cast<std::int64_t>(runtime::uptime_ms());
    const auto view = read_view(context_.endpoint);
    std::vector<std::string> caps;
    if (has_booth_sink(context_.endpoint)) caps.emplace_back("booth");
    const input_stream::UpgradeRequest request{peer_, request_.method, request_.path, headers_};
    std::variant<input_stream::Admitted, Refusal> outcome;
    {
      std::lock_guard hold(context_.admission->lock);
      outcome = route_upgrade(context_.admission->state, request, context_.hosts, caps, conn_now_ms(context_), mono_ms,
                              view);
    }
    if (auto* admitted = std::get_if<input_stream::Admitted>(&outcome)) return switch_to_stream(std::move(*admitted));
    const auto& refusal = std::get<Refusal>(outcome);
    log_refusal("input stream", refusal, mono_ms);
    // "not_leader" always names the leader, null when it is not known.
    lan::LeaderRefusal body{refusal.code, refusal.message, std::nullopt};
    if (refusal.code == "not_leader") body.leader_url = refusal.leader_url;
    reply(refusal.status, lan::leader_url_json(body));
  }

  // The 101 answer with the screen's proof and granted caps, a stream id,
  // the stream table entry (a stream of the same sensor and target is closed
  // with 4000) and the stream, on this connection's strand.
  void switch_to_stream(input_stream::Admitted admitted) {
    const StreamKey key{admitted.sensor_id, admitted.target};
    {
      std::lock_guard hold(context_.endpoint.streams->lock);
      const auto& entries = context_.endpoint.streams->entries;
      if (!entries.count(key) && entries.size() >= StreamTable::max_streams) return reply(429, conn_streams_full_body);
    }
    mark_admitted();
    auto ws = std::make_shared<StreamWebSocket>(std::move(socket_));
    ws->set_option(websocket::stream_base::decorator(
        [proof = admitted.proof, caps = admitted.caps](websocket::response_type& answer) {
          // The answer's lines in the screen's own order and spelling.
          const std::string accept(answer[http::field::sec_websocket_accept]);
          answer.erase(http::field::upgrade);
          answer.erase(http::field::connection);
          answer.erase(http::field::sec_websocket_accept);
          answer.insert(http::field::upgrade, "websocket");
          answer.insert(http::field::connection, "Upgrade");
          answer.insert(http::field::sec_websocket_accept, accept);
          answer.insert("X-BX-Proof", proof);
          if (!caps.empty()) answer.insert("X-BX-Caps", caps);
        }));
    // The id is taken before the 101 goes out: of two devices, the one
    // answered first holds the lower id.
    const std::uint64_t id = context_.endpoint.next_stream_id->fetch_add(1);
    ws->async_accept(parser_.get(), [self = shared_from_this(), ws, id, admitted = std::move(admitted)](
                                        boost::system::error_code ec) mutable {
      if (ec) {
        boost::system::error_code ignored;
        ws->next_layer().close(ignored);
        return self->finish();
      }
      self->start_stream(std::move(*ws), id, std::move(admitted));
    });
  }

  void start_stream(StreamWebSocket ws, std::uint64_t id, input_stream::Admitted admitted) {
    const StreamKey key{admitted.sensor_id, admitted.target};
    // The input threads may finish two handshakes out of order: a stream
    // answered after this one may hold the entry already. Then this one is
    // the replaced stream: it closes with 4000 and leaves the entry (and the
    // booth's attachment) to the newer one.
    std::optional<InputStreamHandle> handle;
    OutgoingSender replaced;
    bool superseded = false;
    {
      std::lock_guard hold(context_.endpoint.streams->lock);
      auto& entries = context_.endpoint.streams->entries;
      const auto held = entries.find(key);
      superseded = held != entries.end() && held->second.sender && held->second.id > id;
      const bool booth = caps_have_booth(admitted.caps) && !superseded;
      StreamContext stream{admitted.sensor_id, admitted.target, context_.endpoint, context_.clock_offset,
                           context_.running,   id,               admitted.session_key, booth};
      handle.emplace(make_input_stream(std::move(ws), std::move(stream)));
      if (!superseded) {
        auto& entry = entries[key];
        replaced = std::move(entry.sender);
        entry = StreamEntry{handle->sender(), admitted.kid, id, booth};
      }
    }
    if (replaced) replaced(StreamClose{4000});
    if (superseded) handle->sender()(StreamClose{4000});
    // The key may have changed or gone since the admission.
    bool key_held = false;
    {
      std::lock_guard hold(context_.admission->lock);
      for (const auto& sender : input_senders(context_.admission->state)) {
        if (sender.sensor_id == admitted.sensor_id && sender.kid == admitted.kid) key_held = true;
      }
    }
    if (!key_held && !superseded) handle->sender()(StreamClose{4401});
    log::info(log_target, "input stream " + std::to_string(id) + " open from " + address_text(peer_) + " for " +
                              admitted.target);
    if (const InputSink& sink = *context_.endpoint.input) sink(StreamOpened{admitted.sensor_id, admitted.target, id});
    handle->start();
    finish();
  }

  // ---- The end ----

  void log_refusal(const char* what, const Refusal& refusal, std::int64_t mono_ms) {
    bool log_it = false;
    {
      std::lock_guard hold(context_.admission->lock);
      log_it = local_sensors::should_log_refusal(context_.admission->state, refusal.code, mono_ms);
    }
    if (log_it) {
      log::warn(log_target, std::string(what) + " from " + address_text(peer_) + " refused: " + refusal.code + " (" +
                                std::to_string(refusal.status) + ")");
    }
  }

  void reply(std::uint16_t status, std::string_view body) {
    reply_and_close(std::move(socket_), status, body, [self = shared_from_this()] { self->finish(); });
  }

  // The listener's ticket: an admitted request keeps its place.
  void mark_admitted() {
    if (ticket_) ticket_->admitted = true;
  }
  bool given_up() const { return ticket_ && ticket_->given_up; }

  void close_silently() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    finish();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    place_timer_.cancel();
    answer_timer_.cancel();
    if (auto done = std::move(done_)) done();
  }

  boost::asio::ip::tcp::socket socket_;
  const Address peer_;
  ServeContext context_;
  std::function<void()> done_;
  std::shared_ptr<ConnectionTicket> ticket_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer place_timer_;
  boost::asio::steady_timer answer_timer_;
  boost::beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  std::array<char, 4096> scratch_{};
  local_sensors::ReadingRequest request_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::uint64_t declared_ = 0;
  bool reading_ = false;
  bool timed_out_ = false;
  bool finished_ = false;
  bool placed_ = false;  // it holds one of the listener's places
  std::optional<ConnClock::time_point> place_wait_until_;
  std::future<core_wasm::Json> answer_;
  ConnClock::time_point answer_until_{};
  ConnClock::duration answer_step_{};
  std::int64_t accepted_at_ = 0;
};

}  // namespace

void serve_connection(boost::asio::ip::tcp::socket socket, const Address& peer, const ServeContext& context,
                      std::function<void()> done, std::shared_ptr<ConnectionTicket> ticket) {
  std::make_shared<SensorConnection>(std::move(socket), peer, context, std::move(done), std::move(ticket))->start();
}

void handle_connection(int fd, const Address& peer, const ServeContext& context) {
  if (!context.endpoint.hub) {
    ::close(fd);
    return;
  }
  boost::asio::ip::tcp::socket socket(boost::asio::make_strand(context.endpoint.hub->context()));
  boost::system::error_code ec;
  socket.assign(peer.v6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // A promise dropped unkept (the loop went) ends the wait as well.
  auto finished = std::make_shared<std::promise<void>>();
  auto waited = finished->get_future();
  serve_connection(std::move(socket), peer, context, [finished] { finished->set_value(); });
  finished.reset();
  waited.wait();
}

}  // namespace bx_player::sensor_http
