#include "bx_player/sensors/input_link/link_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bx_player/base/helpers.hpp"
#include "bx_player/sensors/input_link/facts.hpp"
#include "bx_player/wire/frames.hpp"
#include "bx_player/wire/signatures.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/clock.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::input_link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using std::chrono::milliseconds;

LinkPauses& link_pauses() {
  static LinkPauses pauses;
  return pauses;
}

milliseconds next_backoff(milliseconds previous, const LinkPauses& pauses) {
  return std::min(previous * 2, pauses.max_backoff);
}

namespace detail {

constexpr auto link_tuple = asio::as_tuple(asio::use_awaitable);

std::int64_t link_mono_ms() { return static_cast<std::int64_t>(runtime::uptime_ms()); }

// What the reader of an open stream hands to the task.
struct StreamRead {
  bool text = false;
  std::string data;
  bool ended = false;
  std::optional<unsigned> close_code;  // a close frame's code
};
using StreamReads = std::deque<StreamRead>;

struct StreamEnd {
  std::optional<unsigned> code;
};


class LinkTask {
 public:
  LinkTask(LinkConfig config, std::shared_ptr<LinkShared> shared, std::shared_ptr<RelayChannel> relay)
      : cfg_(std::move(config)), sh_(std::move(shared)), relay_(std::move(relay)), pauses_(link_pauses()) {
    backoff_ = pauses_.first_backoff;
  }

  asio::awaitable<void> run() {
    for (;;) {
      drain();
      if (!sh_->frames.is_open()) co_return;
      auto candidates = build_candidates(preferred_url_);
      if (candidates.empty()) {
        write_state(std::nullopt, std::string("no receiving screen found on the LAN"), "none", false);
        raise_lan_down(true);
        if (!co_await wait_draining(pauses_.idle)) co_return;
        continue;
      }
      auto candidate = candidates.front();
      auto result = co_await connect(candidate, cfg_.booth);
      if (!result) co_return;  // the channel closed while connecting
      if (cfg_.booth) {
        if (auto* r = std::get_if<Refused>(&*result); r && std::holds_alternative<refused::BadSignature>(*r)) {
          log::info(log_target, "sensing: " + runtime::log_safe(candidate.receiver.device_id) +
                                    " does not take signed caps; streaming without the booth back channel");
          result = co_await connect(candidate, false);
          if (!result) co_return;
        }
      }
      if (auto* r = std::get_if<Refused>(&*result)) {
        if (!co_await refusal(*r, candidate, candidates)) co_return;
        continue;
      }
      auto end = co_await stream(std::get<OpenStream>(std::move(*result)), candidate);
      if (!end) co_return;
      if (!co_await stream_ended(*end, candidate)) co_return;
    }
  }

  void finish() {
    if (relay_) relay_->close();
    if (sh_->relay_wake) sh_->relay_wake->cancel();
    // Nothing of the link may fire after this: the link can be gone before a handler runs.
    sh_->stream_deadline.cancel();
    sh_->link_bell.stop();
    sh_->stop_wake();
  }

 private:
  // ---------------------------------------------------------------- frames while there is no stream
  void to_relay(RelayInput input) {
    if (!relay_ || !relay_->is_open()) return;
    relay_->try_send(boost::system::error_code{}, std::move(input));
    if (sh_->relay_wake) sh_->relay_wake->cancel();
  }

  void handle_idle(SensedItem& item) {
    if (!relay_ || !lan_down_) return;
    if (auto* f = std::get_if<item::Frame>(&item)) {
      to_relay(relay_input::Frame{std::move(f->text)});
    } else if (auto* facts = std::get_if<item::Facts>(&item)) {
      to_relay(relay_input::Frame{std::move(facts->frame)});
    }
  }

  // The next item waiting on the frame channel, without waiting.
  std::optional<SensedItem> take_item() {
    std::optional<SensedItem> out;
    sh_->frames.try_receive([&](boost::system::error_code ec, SensedItem item) {
      if (!ec) out = std::move(item);
    });
    return out;
  }

  void drain() {
    while (auto item = take_item()) handle_idle(*item);
  }

  // Sleeps until `until` or until something is handed to the task.
  asio::awaitable<void> nap(std::chrono::steady_clock::time_point until) {
    co_await sh_->link_bell.sleep_until(until);
  }

  // Waits the pause while taking input; false when the frame channel closed.
  asio::awaitable<bool> wait_draining(milliseconds pause) {
    auto until = std::chrono::steady_clock::now() + pause;
    for (;;) {
      drain();
      if (!sh_->frames.is_open()) co_return false;
      if (std::chrono::steady_clock::now() >= until) co_return true;
      co_await nap(until);
    }
  }

  void set_lan_down(bool on) {
    if (lan_down_ == on) return;
    lan_down_ = on;
    sh_->via_cloud.store(on);
    to_relay(relay_input::NoLanPath{on});
  }
  void raise_lan_down(bool on) { set_lan_down(on); }

  void write_state(std::optional<std::string> peer, std::optional<std::string> detail, std::string transport,
                   bool keep_peer) {
    std::lock_guard g(sh_->state.lock);
    auto& s = sh_->state.value;
    if (!keep_peer) s.device_id = std::move(peer);
    s.detail = std::move(detail);
    s.transport = std::move(transport);
  }

  std::vector<sensing::ReceiverLink> build_candidates(const std::optional<std::string>& preferred) {
    std::lock_guard g(cfg_.lan->lock);
    return sensing::sort_targets(cfg_.receivers, cfg_.lan->peers, link_mono_ms(), preferred);
  }

  // ---------------------------------------------------------------- connecting
  // One connection attempt, run beside the frame channel: frames keep being taken
  // meanwhile, and a channel that closes cancels the attempt (none is returned). The
  // attempt reports through a slot and the wake timer, never through a race of
  // awaitables, which can report a cancelled loser as the winner and drop the result.
  asio::awaitable<std::optional<UpgradeResult>> connect(const sensing::ReceiverLink& c, bool offer_booth) {
    auto ex = co_await asio::this_coro::executor;
    auto result = std::make_shared<std::optional<UpgradeResult>>();
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ex,
                   signed_upgrade(c.url, c.receiver, cfg_.target, cfg_.clock_offset->load(), offer_booth,
                                  pauses_.upgrade_limit),
                   asio::bind_cancellation_slot(
                       cancel->slot(), [result, cancel, sh = sh_](std::exception_ptr e, UpgradeResult r) {
                         if (e) {
                           std::string text = "the attempt failed";
                           try {
                             std::rethrow_exception(e);
                           } catch (const std::exception& x) {
                             text = x.what();
                           } catch (...) {
                           }
                           *result = UpgradeResult{Refused{refused::Other{text}}};
                         } else {
                           *result = std::move(r);
                         }
                         sh->link_bell.ring();
                       }));
    bool cancelled = false;
    while (!*result) {
      drain();
      if (!sh_->frames.is_open() && !cancelled) {
        cancelled = true;
        cancel->emit(asio::cancellation_type::terminal);
        continue;
      }
      co_await nap(std::chrono::steady_clock::time_point::max());
    }
    if (cancelled) co_return std::nullopt;
    co_return std::move(**result);
  }

  asio::awaitable<bool> refusal(const Refused& r, const sensing::ReceiverLink& c,
                                const std::vector<sensing::ReceiverLink>& candidates) {
    std::string detail;
    if (auto* nl = std::get_if<refused::NotLeader>(&r)) {
      bool listed = nl->leader_url && std::any_of(candidates.begin(), candidates.end(), [&](const auto& x) {
                      return x.url == *nl->leader_url;
                    });
      if (nl->leader_url && !following_leader_ && *nl->leader_url != c.url && listed) {
        preferred_url_ = nl->leader_url;
        following_leader_ = true;
        co_return true;
      }
      detail = "another screen of the wall takes the input";
    } else if (std::holds_alternative<refused::BadSignature>(r)) {
      detail = "401 bad_signature";
    } else if (std::holds_alternative<refused::UnknownKey>(r)) {
      detail = "the screen does not know this key yet";
      emit(event::UnknownKey{});
    } else if (std::holds_alternative<refused::NotTarget>(r)) {
      detail = "the screen does not play this target";
    } else {
      detail = std::get<refused::Other>(r).text;
    }
    preferred_url_.reset();
    following_leader_ = false;
    write_state(c.receiver.device_id, detail, "none", false);
    raise_lan_down(true);
    bool open = co_await wait_draining(backoff_);
    backoff_ = next_backoff(backoff_, pauses_);
    co_return open;
  }

  void emit(LinkEvent e) {
    if (cfg_.on_event) cfg_.on_event(std::move(e));
  }

  // ---------------------------------------------------------------- streaming
  // Reads the stream into `out` until it ends, waking the task after each read.
  static asio::awaitable<void> read_stream(std::shared_ptr<WsStream> ws, std::shared_ptr<StreamReads> out,
                                           std::shared_ptr<LinkShared> shared) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, link_tuple);
      StreamRead r;
      if (ec) {
        r.ended = true;
        if (ec == websocket::error::closed && ws->reason().code != websocket::close_code::none)
          r.close_code = static_cast<unsigned>(ws->reason().code);
        out->push_back(std::move(r));
        shared->link_bell.ring();
        co_return;
      }
      r.text = ws->got_text();
      r.data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      out->push_back(std::move(r));
      shared->link_bell.ring();
    }
  }

  // Streams until the stream ends (its end) or the frame channel closes (none).
  asio::awaitable<std::optional<StreamEnd>> stream(OpenStream open, const sensing::ReceiverLink& c) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<WsStream> ws(std::move(open.ws));
    booth_channel_ = open.booth_channel;
    send_ = input_stream::StreamMac{open.session_key, 0, false};
    recv_ = input_stream::StreamMac{open.session_key, 0, true};
    url_ = c.url;
    receiver_ = c.receiver;
    set_lan_down(false);
    log::info(log_target, "sensing: streaming " + runtime::log_safe(cfg_.target) + " to " +
                              runtime::log_safe(c.receiver.device_id));
    backoff_ = pauses_.first_backoff;
    preferred_url_.reset();
    following_leader_ = false;
    write_state(c.receiver.device_id, std::nullopt, "lan", false);
    if (booth_channel_) {
      sh_->booth_up.store(true);
      emit(event::BoothChannel{cfg_.target, true});
    }
    auto reads = std::make_shared<StreamReads>();
    asio::co_spawn(ex, read_stream(ws, reads, sh_), asio::detached);
    // A write to a screen that stopped reading waits on TCP: once the link closes, it gets a deadline.
    sh_->drop_stream = [weak = std::weak_ptr<WsStream>(ws)] {
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*s).socket().close(ignored);
      }
    };
    sh_->arm_stream_deadline();
    auto now = std::chrono::steady_clock::now();
    auto next_ping_check = now, next_switch = now;
    last_sent_ = link_mono_ms();
    std::optional<StreamEnd> end;
    bool channel_closed = false;
    for (;;) {
      // One item from sensor mode, one message from the screen, then the clocks; a nap when all are quiet.
      bool busy = false;
      if (auto item = take_item()) {
        busy = true;
        if (!co_await send_item(*ws, *item)) {
          end = StreamEnd{};
          break;
        }
      } else if (!sh_->frames.is_open()) {
        channel_closed = true;
        co_await ws->async_close(websocket::close_reason{}, link_tuple);
        break;
      }
      if (!reads->empty()) {
        busy = true;
        StreamRead r = std::move(reads->front());
        reads->pop_front();
        if (r.ended) {
          end = StreamEnd{r.close_code};
          break;
        }
        if (r.text) {
          auto checked = input_stream::check_frame_mac(recv_.key, true, recv_.seq, r.data);
          if (std::holds_alternative<input_stream::MacError>(checked)) {
            websocket::close_reason why(websocket::close_code::policy_error);
            co_await ws->async_close(why, link_tuple);
            end = StreamEnd{};
            break;
          }
          ++recv_.seq;
          if (!co_await screen_message(*ws, std::get<std::string_view>(checked))) {
            end = StreamEnd{};
            break;
          }
        }
      }
      {
        auto t = std::chrono::steady_clock::now();
        if (t >= next_ping_check) {
          next_ping_check = t + milliseconds(1000);
          if (link_mono_ms() - last_sent_ >= pauses_.ping_after.count()) {
            auto at = core_wasm::arith::sat_add(static_cast<std::int64_t>(runtime::now_unix_ms()), cfg_.clock_offset->load());
            if (!co_await send_text(*ws, input_stream::frame_json(input_stream::Ping{at}))) {
              end = StreamEnd{};
              break;
            }
          }
        }
        if (t >= next_switch) {
          next_switch = t + pauses_.switch_check;
          auto list = build_candidates(std::nullopt);
          if (!list.empty() && list.front().fresh && c.fresh &&
              list.front().receiver.device_id < c.receiver.device_id) {
            co_await ws->async_close(websocket::close_reason{}, link_tuple);
            end = StreamEnd{4409};
            break;
          }
        }
      }
      if (!busy) co_await nap(std::min(next_ping_check, next_switch));
    }
    // The reader ends on the closed socket; it holds the stream and its queue itself.
    beast::get_lowest_layer(*ws).close();
    sh_->drop_stream = nullptr;
    if (channel_closed) co_return std::nullopt;
    co_return end;
  }

  asio::awaitable<bool> send_text(WsStream& ws, std::string_view body) {
    std::string text = input_stream::mac_outgoing(send_, body);
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), link_tuple);
    if (ec) co_return false;
    last_sent_ = link_mono_ms();
    co_return true;
  }

  asio::awaitable<bool> send_item(WsStream& ws, SensedItem& item) {
    if (auto* f = std::get_if<item::Frame>(&item)) co_return co_await send_text(ws, f->text);
    if (auto* facts = std::get_if<item::Facts>(&item)) {
      asio::post(sh_->facts_pool, [client = facts_client_, url = url_, receiver = receiver_, sensor = cfg_.sensor_id,
                               id = facts->id, values = facts->values, offset = cfg_.clock_offset->load()] {
        post_signed(url, receiver, sensor, id, values, offset, client);
      });
      co_return co_await send_text(ws, facts->frame);
    }
    if (auto* b = std::get_if<item::BoothText>(&item)) {
      if (!booth_channel_) co_return true;
      co_return co_await send_text(ws, b->text);
    }
    auto& p = std::get<item::BoothPreview>(item);
    if (!booth_channel_ || !cfg_.booth_hooks.seal_preview || !p.bytes) co_return true;
    auto sealed = cfg_.booth_hooks.seal_preview(send_.key, send_.seq, *p.bytes);
    if (!sealed) co_return true;
    ++send_.seq;
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(*sealed), link_tuple);
    if (ec) co_return false;
    last_sent_ = link_mono_ms();
    co_return true;
  }

  // A verified text frame from the screen; false when a reply could not be sent.
  asio::awaitable<bool> screen_message(WsStream& ws, std::string_view body) {
    if (booth_channel_ && cfg_.booth_hooks.take) {
      std::vector<std::string> replies;
      bool taken = cfg_.booth_hooks.take(body, [&](std::string text) { replies.push_back(std::move(text)); });
      for (auto& r : replies)
        if (!co_await send_text(ws, r)) co_return false;
      if (taken) co_return true;
    }
    auto message = input_stream::parse_stream_message(body);
    if (auto* m = std::get_if<input_stream::StreamMessage>(&message)) {
      if (auto* ack = std::get_if<input_stream::Ack>(m)) {
        std::lock_guard g(sh_->state.lock);
        sh_->state.value.lag_ms = ack->lag_ms;
      } else if (auto* s = std::get_if<input_stream::Session>(m)) {
        emit(event::Session{cfg_.target, s->open});
      }
    }
    co_return true;
  }

  asio::awaitable<bool> stream_ended(const StreamEnd& end, const sensing::ReceiverLink& c) {
    write_state(c.receiver.device_id, std::string("the stream ended"), "none", false);
    if (booth_channel_) {
      booth_channel_ = false;
      sh_->booth_up.store(false);
      emit(event::BoothChannel{cfg_.target, false});
    }
    milliseconds pause = pauses_.after_end;
    unsigned code = end.code.value_or(0);
    if (code == 4401) {
      emit(event::UnknownKey{});
      pause = pauses_.after_4401;
    } else if (code == 4403) {
      write_state(c.receiver.device_id, std::string("the screen does not play this target any more"), "none", false);
      pause = pauses_.after_4403;
    } else if (code == 4409) {
      pause = pauses_.after_4409;
    }
    if (code != 4409) raise_lan_down(true);
    co_return co_await wait_draining(pause);
  }

  LinkConfig cfg_;
  std::shared_ptr<LinkShared> sh_;
  std::shared_ptr<RelayChannel> relay_;
  LinkPauses pauses_;
  milliseconds backoff_;
  std::optional<std::string> preferred_url_;
  bool following_leader_ = false;
  bool lan_down_ = false;
  // while streaming
  bool booth_channel_ = false;
  input_stream::StreamMac send_;
  input_stream::StreamMac recv_;
  std::string url_;
  input_stream::Receiver receiver_;
  std::int64_t last_sent_ = 0;
  // facts posts run beside the stream (on the link's facts pool)
  api::HttpClient facts_client_ = facts_client();
};

}  // namespace detail

asio::awaitable<void> link_task(LinkConfig config, std::shared_ptr<LinkShared> shared,
                                std::shared_ptr<RelayChannel> relay) {
  auto task = std::make_unique<detail::LinkTask>(std::move(config), std::move(shared), std::move(relay));
  co_await task->run();
  task->finish();
}

}  // namespace bx_player::input_link
