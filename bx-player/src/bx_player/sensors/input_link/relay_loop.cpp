/*
 * Carries one link's frames through the service while the link task reports no LAN path. The link
 * task's input arrives on the relay channel; while the path is engaged each frame is either
 * published directly or queued, and a sending pass posts queued frames as one batch at a time.
 * Answers come back through a second channel, so the loop's own coroutine alone changes the queues
 * and pacing fields. The path state is shared with others and is written under its lock. When
 * neither channel has anything to take, the loop sleeps on the wake timer, which a new answer
 * cancels.
 */
#include "bx_player/sensors/input_link/relay_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bx_player/base/helpers.hpp"
#include "bx_player/wire/frames.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/clock.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::input_link {

namespace asio = boost::asio;

// Gives out a mutable reference, but a loop copies the values when it is constructed, so a change
// reaches only loops made afterwards.
RelayPauses& relay_pauses() {
  static RelayPauses pauses;
  return pauses;
}

std::shared_ptr<SendBudget> make_send_budget(std::int64_t now_ms) {
  auto b = std::make_shared<SendBudget>();
  b->refilled_at = now_ms;
  return b;
}

// Maps an error to a status text and a wait in seconds. A 404 waits 60, a 500 waits 5, and a
// status of 0 or below, meaning no answer, waits 2.
std::pair<std::string, std::int64_t> refusal_text(const api::ApiError& error) {
  // Accepts whole numbers only: a retry_after_s of 2.5 or "3" counts as absent.
  auto whole_retry = [](const Json& o) -> std::optional<std::int64_t> {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find("retry_after_s");
    if (it == o.end() || !(it->is_number_integer() || it->is_number_unsigned())) return std::nullopt;
    return it->get<std::int64_t>();
  };
  const auto s = error.status;
  if (s == 400 || s == 403 || s == 404 || s == 413)
    return {"refused (" + std::to_string(s) + " " + error.code + ")", 60};
  if (s == 429) {
    // The wait may stand at the top of the detail or one level down under "details"; the top one
    // wins, and 5 s applies when neither holds a whole number.
    auto retry = whole_retry(error.detail);
    if (!retry && error.detail.is_object())
      if (auto d = error.detail.find("details"); d != error.detail.end()) retry = whole_retry(*d);
    return {"the server's frame rate was reached", retry.value_or(5)};
  }
  if (s >= 1) return {std::to_string(s) + " " + error.code, 5};
  return {"the server is not reachable", 2};
}

// Dropping an entry older than 1 s changes no later result, since the throttle spans only 16 ms.
bool throttle_pruned(input_stream::ThrottleMap& map, const input_stream::StreamFrame& frame, std::int64_t now_ms) {
  bool pass = input_stream::pointer_throttle(map, frame, now_ms);
  // The map would otherwise keep one entry per kind and pointer for the link's life.
  if (pass) std::erase_if(map, [&](const auto& e) { return now_ms - e.second > 1000; });
  return pass;
}

namespace detail {

constexpr auto relay_tuple = asio::as_tuple(asio::use_awaitable);

// What a finished post brings back: the answer plus what send_done needs to judge it, because the
// loop may have moved on meanwhile.
struct SendDone {
  std::vector<std::string> frames;
  api::ApiResult<Json> answer = api::ApiError{};
  // The loop's generation when the batch was posted; a different one on return marks the answer as
  // stale.
  std::uint64_t generation = 0;
  std::int64_t started_ms = 0;
  // True when the batch came from resend_, so that a requeue puts it back into the queue it left.
  bool resend = false;
};
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, SendDone)>;

bool relay_is_facts(const input_stream::StreamFrame& f) { return std::holds_alternative<input_stream::Facts>(f); }
bool relay_is_ping(const input_stream::StreamFrame& f) { return std::holds_alternative<input_stream::Ping>(f); }


class RelayLoop {
 public:
  RelayLoop(LinkConfig config, std::shared_ptr<RelayChannel> relay, std::shared_ptr<WakeTimer> wake,
            std::shared_ptr<Locked<CloudPathState>> state)
      : cfg_(std::move(config)),
        relay_(std::move(relay)),
        wake_(std::move(wake)),
        state_(std::move(state)),
        budget_(cfg_.send_budget ? cfg_.send_budget : make_send_budget(wall())),
        fresh_(budget_),
        resend_(budget_),
        pauses_(relay_pauses()) {}

  // Each turn handles one thing and starts over, so input keeps its priority over answers and the
  // loop sleeps only after finding both channels empty.
  asio::awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    done_ = std::make_shared<DoneChannel>(ex, 16);
    for (;;) {
      // Input from the link task first, then answers of the service, each taken without waiting.
      std::optional<RelayInput> input;
      relay_->try_receive([&](boost::system::error_code ec, RelayInput in) {
        if (!ec) input = std::move(in);
      });
      if (input) {
        if (auto* n = std::get_if<relay_input::NoLanPath>(&*input)) {
          no_lan_path(n->on);
        } else if (!frame(std::get<relay_input::Frame>(*input).text, wall())) {
          continue;
        }
        sending_pass(wall());
        continue;
      }
      // Tested only after the receive found nothing, so items put on the channel before it closed
      // are still handled.
      if (!relay_->is_open()) break;
      std::optional<SendDone> done;
      done_->try_receive([&](boost::system::error_code ec, SendDone d) {
        if (!ec) done = std::move(d);
      });
      if (done) {
        if (send_done(std::move(*done), wall())) sending_pass(wall());
        continue;
      }
      sending_pass(wall());
      // Without the service path there is nothing to pace: sleep until the link task hands something over.
      if (cloud_)
        wake_->expires_after(std::chrono::milliseconds(wait_ms(wall())));
      else
        wake_->expires_at(WakeTimer::time_point::max());
      // A cancelled wait comes back as an error code instead of an exception, and like an expiry
      // it just starts the next turn.
      co_await wake_->async_wait(relay_tuple);
    }
    // An answer that arrives later fails its try_send and is dropped.
    done_->close();
  }

 private:
  static std::int64_t wall() { return std::max<std::int64_t>(0, static_cast<std::int64_t>(runtime::now_unix_ms())); }

  // Milliseconds until the next look, from 1 to 100. A retry 60000 ms away still gives 100;
  // waiting frames give 20; an idle path whose last send was 4950 ms ago gives 50 with the default
  // ping pause.
  std::int64_t wait_ms(std::int64_t now) const {
    if (!cloud_ || in_flight_) return 100;
    if (retry_at_ > now) return std::clamp<std::int64_t>(retry_at_ - now, 1, 100);
    if (!fresh_.items().empty() || !resend_.items().empty()) return 20;
    return std::clamp<std::int64_t>(last_sent_ + pauses_.ping_after_ms - now, 1, 100);
  }

  // Switches the service path on or off. A repeated report changes nothing, so it cannot empty the
  // queues or cut a retry wait short.
  void no_lan_path(bool on) {
    if (on == cloud_) return;
    cloud_ = on;
    // in_flight_ is left alone here: a post of the old generation is still out, and its answer
    // clears the flag.
    ++generation_;
    retry_at_ = 0;
    // Frames queued before the switch are discarded with the old queues; the new ones keep the
    // same budget, so switching does not reset the pacing.
    fresh_ = input_cloud::CloudQueue(budget_);
    resend_ = input_cloud::CloudQueue(budget_);
    {
      std::lock_guard g(state_->lock);
      state_->value = CloudPathState{std::nullopt, std::nullopt, on, false, false};
    }
    if (on)
      log::info(log_target,
                "sensing: no LAN path to " + runtime::log_safe(cfg_.target) + ", sending through the server");
  }

  void mark_direct(const std::string& message) {
    std::lock_guard g(state_->lock);
    auto& s = state_->value;
    // Logs only on the change to direct delivery, not once per frame.
    if (!(s.direct && s.delivering)) log::info(log_target, message);
    s.last_error.reset();
    s.engaged = s.delivering = s.direct = true;
  }

  // A frame from the link task; false when the turn ends without a sending pass.
  bool frame(std::string text, std::int64_t now) {
    // With a LAN path the frame is dropped here; the pass that follows returns at once.
    if (!cloud_) return true;
    auto parsed = input_stream::parse_frame(text);
    auto* f = std::get_if<input_stream::StreamFrame>(&parsed);
    bool transient = !f || input_stream::is_droppable(*f);
    // Publishes directly only while nothing waits in fresh_, so a new frame cannot overtake older
    // ones. Pings and unreadable text go to the queue instead.
    if (f && !relay_is_ping(*f) && cfg_.direct_publisher && fresh_.items().empty()) {
      if (!throttle_pruned(throttle_, *f, now)) return false;
      if ((*cfg_.direct_publisher)(text)) {
        last_sent_ = now;
        mark_direct("sensing: frames for " + cfg_.target + " go straight onto its realtime channel");
        // Facts published directly are also queued for a batch through the service; resend_ is
        // served only once fresh_ is empty.
        if (relay_is_facts(*f)) input_cloud::queue_push(resend_, text, false);
        return false;
      }
      std::lock_guard g(state_->lock);
      state_->value.direct = false;
    }
    input_cloud::queue_push(fresh_, std::move(text), transient);
    return true;
  }

  // Publishes waiting frames in order until one is not accepted; that one and those behind it stay
  // queued for a batch.
  void drain_direct(std::int64_t now) {
    std::size_t count = 0;
    while (!fresh_.items().empty()) {
      // A copy, because pop_front replaces the queue and a reference into it would dangle.
      std::string text = fresh_.items().front().text;
      auto parsed = input_stream::parse_frame(text);
      auto* f = std::get_if<input_stream::StreamFrame>(&parsed);
      if (!f || relay_is_ping(*f)) {
        // A ping or unreadable item is dropped when something follows it: of a ping and a move,
        // only the move is published. Alone it stays and goes out in a batch.
        if (fresh_.items().size() > 1) {
          pop_front(fresh_);
          continue;
        }
        break;
      }
      if (!throttle_pruned(throttle_, *f, now)) {
        pop_front(fresh_);
        continue;
      }
      if (!(*cfg_.direct_publisher)(text)) break;
      pop_front(fresh_);
      ++count;
      if (relay_is_facts(*f)) input_cloud::queue_push(resend_, text, false);
    }
    if (count > 0) {
      last_sent_ = now;
      mark_direct("sensing: frames for " + cfg_.target + " go straight onto its realtime channel again (" +
                  std::to_string(count) + " waiting sent)");
    }
  }

  // The queue offers no removal of its first item: take it as a batch of one
  // would spend the budget, so rebuild the queue without it.
  void pop_front(input_cloud::CloudQueue& q) {
    input_cloud::CloudQueue rest(budget_);
    bool first = true;
    for (const auto& item : q.items()) {
      if (first) {
        first = false;
        continue;
      }
      rest.push(item.text, item.replaceable);
    }
    q = std::move(rest);
  }

  // Posts at most one batch, and none while another is out or a retry time is ahead. Calling it
  // too often is harmless.
  void sending_pass(std::int64_t now) {
    if (!cloud_ || in_flight_ || now < retry_at_) return;
    if (cfg_.direct_publisher) drain_direct(now);
    // last_sent_ starts at 0, so the first pass on an idle path sends a ping at once instead of
    // waiting out the pause.
    if (fresh_.items().empty() && resend_.items().empty() && now - last_sent_ >= pauses_.ping_after_ms) {
      auto at = core_wasm::arith::sat_add(now, cfg_.clock_offset->load());
      input_cloud::queue_push(fresh_, input_stream::frame_json(input_stream::Ping{at}), false);
    }
    bool resend = false;
    auto batch = input_cloud::queue_take(fresh_, now);
    if (batch.empty()) {
      // fresh_ still holds items but releases none now, so resend_ must wait too and cannot go
      // ahead of them.
      if (!fresh_.items().empty()) return;
      batch = input_cloud::queue_take(resend_, now);
      resend = true;
      if (batch.empty()) return;
    }
    last_sent_ = now;
    in_flight_ = true;
    auto body = input_cloud::frames_body(cfg_.sensor_id, cfg_.target, batch);
    // Weak references, so a post that is still out does not keep the loop's channel or timer alive
    // after the link has ended.
    std::weak_ptr<DoneChannel> done = done_;
    std::weak_ptr<WakeTimer> wake = wake_;
    auto generation = generation_;
    auto ex = done_->get_executor();
    (*cfg_.frame_poster)(std::move(body), [done, wake, ex, batch, generation, now, resend](api::ApiResult<Json> answer) {
      auto d = done.lock();
      if (!d || !d->try_send(boost::system::error_code{}, SendDone{batch, std::move(answer), generation, now, resend}))
        return;
      // The answer may come on any thread: the wake timer is touched on the link's own.
      asio::post(ex, [wake] {
        if (auto w = wake.lock()) w->cancel();
      });
    });
  }

  // False when the turn ends without a sending pass.
  bool send_done(SendDone done, std::int64_t now) {
    // Cleared before the generation test: a stale answer must free the slot as well, or no further
    // batch would ever be posted.
    in_flight_ = false;
    if (done.generation != generation_ || !cloud_) return false;
    std::lock_guard g(state_->lock);
    auto& s = state_->value;
    if (done.answer) {
      const Json& a = *done.answer;
      if (a.is_object())
        if (auto r = a.find("refused"); r != a.end() && r->is_array() && !r->empty())
          log::debug(log_target, "sensing: the server refused frames for " + runtime::log_safe(cfg_.target) + ": " +
                                     runtime::log_safe(r->dump()));
      s.lag_ms = now - done.started_ms;
      s.last_error.reset();
      s.engaged = s.delivering = true;
      return true;
    }
    auto [text, delay] = refusal_text(done.answer.error());
    if (done.answer.error().status == 429) {
      input_cloud::queue_hold(fresh_, now, delay);
    } else {
      input_cloud::queue_requeue(done.resend ? resend_ : fresh_, done.frames);
      // A 503 at 10000 ms gives a delay of 5 s, so the next pass that may post is at 15000.
      retry_at_ = now + delay * 1000;
    }
    // Compares with the state before it is overwritten below, so the same failure repeated is
    // logged once.
    if (s.delivering || s.last_error != text)
      log::warn(log_target, "sensing: frames for " + runtime::log_safe(cfg_.target) +
                                " through the server: " + runtime::log_safe(text));
    s.lag_ms.reset();
    s.last_error = text;
    s.engaged = true;
    s.delivering = s.direct = false;
    return true;
  }

  LinkConfig cfg_;
  std::shared_ptr<RelayChannel> relay_;
  std::shared_ptr<WakeTimer> wake_;
  std::shared_ptr<Locked<CloudPathState>> state_;
  // Declared before both queues, which are constructed from it; members initialise in declaration
  // order. It may be shared with other links through the config.
  std::shared_ptr<SendBudget> budget_;
  input_cloud::CloudQueue fresh_;
  input_cloud::CloudQueue resend_;
  input_stream::ThrottleMap throttle_;
  std::shared_ptr<DoneChannel> done_;
  RelayPauses pauses_;
  bool cloud_ = false;
  bool in_flight_ = false;
  std::uint64_t generation_ = 0;
  std::int64_t retry_at_ = 0;
  // Wall time of the last post or direct publish, not of its answer; the ping pause counts from
  // here.
  std::int64_t last_sent_ = 0;
};

}  // namespace detail

// Takes its arguments by value, so they stay alive in the coroutine while it is suspended; the
// loop object lives until run() returns.
asio::awaitable<void> relay_loop(LinkConfig config, std::shared_ptr<RelayChannel> relay,
                                 std::shared_ptr<WakeTimer> wake, std::shared_ptr<Locked<CloudPathState>> state) {
  auto loop = std::make_unique<detail::RelayLoop>(std::move(config), std::move(relay), std::move(wake),
                                                  std::move(state));
  co_await loop->run();
}

}  // namespace bx_player::input_link
