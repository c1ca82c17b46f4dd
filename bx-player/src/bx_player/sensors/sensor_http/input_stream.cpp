#include "bx_player/sensors/sensor_http/input_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>

#include "bx_player/wire/signatures.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/clock.hpp"
#include "bx_player/sensors/sensor_http/reply.hpp"
#include "bx_player/base/time.hpp"

namespace bx_player::sensor_http {

namespace websocket = boost::beast::websocket;

class InputStreamSession : public std::enable_shared_from_this<InputStreamSession> {
 public:
  InputStreamSession(StreamWebSocket ws, StreamContext context)
      : ws_(std::move(ws)),
        context_(std::move(context)),
        tick_(ws_.get_executor()),
        limit_(context_.booth ? booth_message_max : stream_message_max) {
    receive_mac_key_ = context_.key;
    send_mac_ = input_stream::StreamMac{context_.key, 0, true};
    // The stream never reaches back to the loop that runs it.
    context_.endpoint.hub.reset();
  }

  // Any thread: queues the message for the strand; false once the stream ended.
  bool queue(Outgoing message) {
    {
      std::lock_guard hold(queue_lock_);
      if (queue_closed_) return false;
      queued_.push_back(std::move(message));
    }
    boost::asio::post(ws_.get_executor(), [self = shared_from_this()] { self->drain(); });
    return true;
  }

  void start() {
    boost::asio::post(ws_.get_executor(), [self = shared_from_this()] { self->begin(); });
  }

 private:
  static std::int64_t mono_now() { return static_cast<std::int64_t>(runtime::uptime_ms()); }

  void begin() {
    if (context_.booth)
      forward_booth_event(context_.endpoint, BoothAttached{context_.sensor_id, context_.target, true});
    boost::system::error_code ignored;
    ws_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // Oversize messages are caught by the bounded reads below, so that they
    // close with 1008 and not the WebSocket layer's own code.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind != websocket::frame_type::close) last_data_ms_ = mono_now();
    });
    hooks_ = booth_hooks(context_.endpoint);
    last_data_ms_ = mono_now();
    started_ = true;
    drain();
    if (closing_ || ended_) return;
    arm_tick();
    read_next();
  }

  // ---- Queued messages ----

  void drain() {
    if (!started_ || ended_) return;
    for (;;) {
      Outgoing message;
      {
        std::lock_guard hold(queue_lock_);
        if (queued_.empty()) return;
        message = std::move(queued_.front());
        queued_.pop_front();
      }
      if (closing_) continue;
      if (auto* close = std::get_if<StreamClose>(&message)) {
        close_stream(close->code);
      } else if (auto* session = std::get_if<StreamSession>(&message)) {
        send_body(input_stream::ack_json(input_stream::Session{session->open}));
      } else if (auto* booth = std::get_if<StreamBooth>(&message)) {
        if (!context_.booth) continue;
        if (booth->message.is_object() && booth->message.value("t", "") == "booth_preview") {
          const auto on = booth->message.find("on");
          previews_wanted_ = on != booth->message.end() && on->is_boolean() && on->get<bool>();
        }
        send_body(booth->message.dump());
      }
    }
  }

  // ---- Writes ----

  void send_body(const std::string& body) {
    // The count grows with every frame made, sent or not.
    std::string text = input_stream::mac_outgoing(send_mac_, body);
    if (closing_ || ended_) return;
    writes_.push_back(std::move(text));
    if (!writing_) write_next();
  }

  void write_next() {
    if (writes_.empty() || closing_ || ended_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(writes_.front()),
                    [self = shared_from_this()](boost::system::error_code, std::size_t) {
                      // A failed send shows up on the next read.
                      if (!self->writes_.empty()) self->writes_.pop_front();
                      self->write_next();
                    });
  }

  // ---- The acknowledgement, stop and silence timer ----

  void arm_tick() {
    tick_.expires_after(std::chrono::milliseconds(stream_ack_every_ms));
    tick_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closing_ || self->ended_) return;
      self->on_tick();
    });
  }

  void on_tick() {
    if (!context_.running || !context_.running->load()) return close_stream(1001);
    if (mono_now() - last_data_ms_ > stream_idle_ms) return close_stream(1001);
    if (last_seq_ && (!acked_ || *acked_ != *last_seq_)) {
      acked_ = *last_seq_;
      send_body(input_stream::ack_json(input_stream::Ack{*last_seq_, lag_ms_}));
    }
    arm_tick();
  }

  // ---- Reads ----

  void read_next() {
    if (closing_ || ended_) return;
    const std::size_t room = limit_ + 1 - std::min(buffer_.size(), limit_);
    ws_.async_read_some(buffer_, room, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(boost::system::error_code ec) {
    if (ended_) return;
    if (ec) {
      // A close under way finishes the stream itself; otherwise the device
      // closed or broke the connection: no Close frame of ours.
      if (!closing_) finish();
      return;
    }
    if (buffer_.size() > limit_) return close_stream(1008);
    if (!ws_.is_message_done()) return read_next();
    const auto data = buffer_.cdata();
    const std::string_view payload(static_cast<const char*>(data.data()), data.size());
    const bool text = ws_.got_text();
    if (text ? take_text(payload) : take_binary(payload)) {
      buffer_.consume(buffer_.size());
      read_next();
    }
  }

  // Gives false when the stream is closing.
  bool take_text(std::string_view text) {
    last_data_ms_ = mono_now();
    const auto checked = input_stream::check_frame_mac(receive_mac_key_, false, received_, text);
    if (!std::holds_alternative<std::string_view>(checked)) return close_stream(1008), false;
    ++received_;
    const std::string_view body = std::get<std::string_view>(checked);
    if (context_.booth && hooks_is_booth_message(hooks_, body)) {
      auto message = hooks_parse_camera_message(hooks_, body);
      if (!std::holds_alternative<core_wasm::Json>(message)) return close_stream(1008), false;
      forward_booth_event(context_.endpoint, BoothMessage{context_.sensor_id, context_.target,
                                                          std::get<core_wasm::Json>(std::move(message))});
      return true;
    }
    auto parsed = input_stream::parse_frame(body);
    if (!std::holds_alternative<input_stream::StreamFrame>(parsed)) return close_stream(1008), false;
    auto& frame = std::get<input_stream::StreamFrame>(parsed);
    // The budget is keyed by the converted event's pointer (1 to 8, else 0),
    // so cycling raw ids neither grows the budgets nor escapes them.
    if (!budgets_.allow(frame, mono_now())) return close_stream(1008), false;
    const std::int64_t server_now = static_cast<std::int64_t>(runtime::now_unix_ms()) +
                                    (context_.clock_offset ? context_.clock_offset->load() : 0);
    const auto gate = input_stream::frame_gate(frame, server_now, last_seq_);
    switch (gate.gate) {
      case input_stream::Gate::old: return true;
      case input_stream::Gate::late: last_seq_ = gate.last_seq; return true;
      case input_stream::Gate::take:
        last_seq_ = gate.last_seq;
        lag_ms_ = gate.lag_ms;
        break;
      case input_stream::Gate::ping: break;
    }
    const InputSink& sink = *context_.endpoint.input;
    if (sink) sink(StreamFrameInput{std::move(frame), context_.sensor_id, context_.target, context_.id, lag_ms_});
    return true;
  }

  bool take_binary(std::string_view payload) {
    if (!context_.booth) return close_stream(1008), false;
    last_data_ms_ = mono_now();
    auto opened = hooks_open_preview(hooks_, receive_mac_key_, "s2r", received_, payload);
    if (!std::holds_alternative<std::vector<std::uint8_t>>(opened)) return close_stream(1008), false;
    ++received_;
    const std::int64_t now = mono_now();
    if (!window_start_ || now - *window_start_ >= 1000) {
      window_start_ = now;
      window_count_ = 1;
    } else {
      ++window_count_;
    }
    if (window_count_ > previews_per_window) return close_stream(1008), false;
    if (previews_wanted_) {
      forward_booth_event(context_.endpoint,
                          BoothPreview{context_.sensor_id, context_.target,
                                       std::make_shared<const std::vector<std::uint8_t>>(
                                           std::get<std::vector<std::uint8_t>>(std::move(opened)))});
    }
    return true;
  }

  // ---- The end ----

  void close_stream(std::uint16_t code) {
    if (closing_ || ended_) return;
    closing_ = true;
    tick_.cancel();
    ws_.async_close(websocket::close_reason(code), [self = shared_from_this()](boost::system::error_code) {
      self->finish();
    });
  }

  void finish() {
    if (ended_) return;
    ended_ = true;
    {
      std::lock_guard hold(queue_lock_);
      queue_closed_ = true;
      queued_.clear();
    }
    tick_.cancel();
    boost::system::error_code ignored;
    ws_.next_layer().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    {
      auto& table = *context_.endpoint.streams;
      std::lock_guard hold(table.lock);
      const auto it = table.entries.find(StreamKey{context_.sensor_id, context_.target});
      if (it != table.entries.end() && it->second.id == context_.id) table.entries.erase(it);
    }
    if (context_.booth)
      forward_booth_event(context_.endpoint, BoothAttached{context_.sensor_id, context_.target, false});
    log::info(log_target, "input stream " + std::to_string(context_.id) + " closed");
    const InputSink& sink = *context_.endpoint.input;
    if (sink) sink(StreamClosed{context_.sensor_id, context_.target, context_.id});
  }

  StreamWebSocket ws_;
  StreamContext context_;
  boost::asio::steady_timer tick_;
  const std::size_t limit_;
  BoothHooks hooks_;
  boost::beast::flat_buffer buffer_;

  std::mutex queue_lock_;
  std::deque<Outgoing> queued_;
  bool queue_closed_ = false;

  // Strand-only state.
  bool started_ = false;
  bool closing_ = false;
  bool ended_ = false;
  std::string receive_mac_key_;
  std::uint64_t received_ = 0;
  input_stream::StreamMac send_mac_;
  std::deque<std::string> writes_;
  bool writing_ = false;
  std::optional<std::int64_t> last_seq_;
  std::int64_t lag_ms_ = 0;
  std::optional<std::int64_t> acked_;
  bool previews_wanted_ = false;
  std::optional<std::int64_t> window_start_;
  int window_count_ = 0;
  input_stream::PointerBuckets budgets_;
  std::int64_t last_data_ms_ = 0;
};

OutgoingSender InputStreamHandle::sender() const {
  return [weak = std::weak_ptr<InputStreamSession>(session_)](Outgoing message) {
    const auto session = weak.lock();
    return session && session->queue(std::move(message));
  };
}

void InputStreamHandle::start() { session_->start(); }

InputStreamHandle make_input_stream(StreamWebSocket ws, StreamContext context) {
  return InputStreamHandle(std::make_shared<InputStreamSession>(std::move(ws), std::move(context)));
}

}  // namespace bx_player::sensor_http
