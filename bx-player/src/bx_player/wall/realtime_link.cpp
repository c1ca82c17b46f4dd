/*
 * Runs the link to a realtime channel and feeds what arrives there to the main loop. A start
 * claims a new run under the shared mutex and gives a detached thread its own copy of the link;
 * that thread asks the service for the channel and token, waits longer after each failure, then
 * subscribes and joins presence. Copies of a link share one `Shared`, and the run number tells a
 * connector whether its start is still the current one. Publishing and the reported state depend
 * on the channel name stored there, which a stop takes away again.
 */
#include "bx_player/wall/realtime_link.hpp"

#include <thread>

#include "bx_player/loop/events.hpp"

namespace bx_player::runtime {

namespace {

// Gives the text at "realtime" and then `key`; an answer of another shape gives none, so callers
// need no checks of their own.
std::optional<std::string> realtime_text(const Json& answer, std::string_view key) {
  if (!answer.is_object()) return std::nullopt;
  auto rt = answer.find("realtime");
  if (rt == answer.end() || !rt->is_object()) return std::nullopt;
  auto v = rt->find(key);
  if (v == rt->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Read at most once: the token that came with the channel.
struct TokenSlot {
  std::mutex mutex;
  std::optional<std::string> token;
};

// The first call hands out the token from the slot, later calls ask the service again. The slot's
// lock is released before that request, so a slow answer does not hold it.
realtime::TokenProvider realtime_token_provider(api::ApiClient api, std::shared_ptr<TokenSlot> slot) {
  return [api = std::move(api), slot = std::move(slot)]() -> std::optional<std::string> {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->token) {
        std::optional<std::string> first = std::move(slot->token);
        // A moved-from optional still counts as holding a value; without the reset the next call
        // would hand out the moved-from text.
        slot->token.reset();
        return first;
      }
    }
    auto answer = api.sync_token();
    if (!answer) return std::nullopt;
    return realtime_text(*answer, "token");
  };
}

// Whether the link still runs that run (read under its mutex).
bool realtime_run_current(const RealtimeLink::Shared& shared, std::uint64_t run) {
  return shared.started && shared.run == run;
}

}  // namespace

std::int64_t connector_wait_ms(std::int64_t attempt) {
  // The clamp keeps the shift between 0 and 6. Attempt 0 waits 5000 ms, attempt 3 waits 40000, and
  // attempt 6 would give 320000, which the cap cuts to 300000.
  const std::int64_t k = std::clamp<std::int64_t>(attempt, 0, 6);
  return std::min<std::int64_t>(5000LL << k, 300000);
}

std::optional<RealtimeLink> begin_realtime_run(RealtimeLink& link) {
  std::lock_guard lock(link.shared->mutex);
  if (link.shared->started.exchange(true)) return std::nullopt;
  RealtimeLink copy = link;
  // The copy shares `shared` with the link but keeps this run number, so a later start or stop
  // makes the two differ.
  copy.run = ++link.shared->run;
  return copy;
}

void spawn_realtime_connector(RealtimeLink& link) {
  auto copy = begin_realtime_run(link);
  if (!copy) return;
  // The thread owns its copy and is not joined, so it may outlive the link; the run check is what
  // ends it.
  std::thread([copy = std::move(*copy)]() mutable { connect_realtime(std::move(copy)); }).detach();
}

void stop_realtime_link(RealtimeLink& link) {
  std::optional<std::string> channel;
  std::optional<std::uint64_t> subscription;
  {
    std::lock_guard lock(link.shared->mutex);
    // A connector still waiting for the service sees another run and subscribes nothing.
    link.shared->started = false;
    ++link.shared->run;
    // Both values are taken out under the lock and used after it is released. A second stop finds
    // neither, so nothing is left or unsubscribed twice.
    channel = std::move(link.shared->channel);
    link.shared->channel.reset();
    subscription = std::move(link.shared->subscription);
    link.shared->subscription.reset();
  }
  if (!link.realtime) return;
  if (channel && !link.user_id.empty())
    (void)link.realtime->send(realtime::command::Event{Json{{"channel", *channel}, {"type", "presence_leave"}}});
  if (subscription) link.realtime->unsubscribe(*subscription);
}

void publish_on_stage_channel(RealtimeLink& link, const Json& message) {
  std::optional<std::string> channel;
  {
    std::lock_guard lock(link.shared->mutex);
    channel = link.shared->channel;
  }
  if (channel && link.realtime) link.realtime->publish(*channel, message);
}

std::string realtime_transport_state(const RealtimeLink& link) {
  if (!link.shared->started) return "off";
  bool subscribed;
  {
    std::lock_guard lock(link.shared->mutex);
    subscribed = link.shared->channel.has_value();
  }
  return subscribed && link.realtime && link.realtime->up() ? "up" : "down";
}

void connect_realtime(RealtimeLink link) {
  // Whether the link still runs the run this connector was started for.
  auto ours = [shared = link.shared, run = link.run] {
    std::lock_guard lock(shared->mutex);
    return realtime_run_current(*shared, run);
  };
  auto wait = link.wait;
  if (!wait)
    wait = [ours](std::chrono::milliseconds ms) {
      // The steady clock keeps the wait independent of wall clock changes, and the 100 ms steps
      // let a stop cut even a 300000 ms wait short.
      const auto until = std::chrono::steady_clock::now() + ms;
      while (ours() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
  for (std::int64_t attempt = 0;; ++attempt) {
    if (!ours()) return;
    auto answer = link.api.sync_token();
    if (!answer) {
      wait(std::chrono::milliseconds(connector_wait_ms(attempt)));
      continue;
    }
    auto channel = realtime_text(*answer, "channel");
    if (!channel) return;  // not retried: the link stays started until it is stopped
    auto slot = std::make_shared<TokenSlot>();
    slot->token = realtime_text(*answer, "token");
    if (!link.realtime) return;
    // The handle only queues what it is asked, so the lock is held across:
    // a stop sees either nothing done, or the subscription and the channel
    // to undo.
    std::lock_guard lock(link.shared->mutex);
    // The run may have ended during the request, so it is checked again, under the same lock that
    // covers the subscription.
    if (!realtime_run_current(*link.shared, link.run)) return;
    link.shared->subscription = link.realtime->subscribe(
        *channel, realtime_token_provider(link.api, slot),
        [events = link.events](const Json& message) { channel_data_callback(events, message); });
    if (!link.user_id.empty()) {
      realtime::presence_join_command(*link.realtime, *channel, link.user_id, Json{{"v", 1}}, std::nullopt);
      link.realtime->on_presence(*channel, [user = link.user_id, events = link.events](const realtime::PresenceEvent& e) {
        presence_leave_callback(user, events, e);
      });
    }
    // From here on messages can be published and the state can become "up".
    link.shared->channel = *channel;
    return;
  }
}

void channel_data_callback(const EventSender& events, const Json& message) {
  if (!message.is_object()) return;
  auto v = message.find("v");
  auto t = message.find("t");
  // The integer test comes before the read, so a "v" of 1.0 or a text "1" is refused rather than
  // converted.
  if (v == message.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return;
  if (t == message.end() || !t->is_string()) return;
  (void)events.send(RealtimeMessage{message, "realtime"});
}

void presence_leave_callback(const std::string& user_id, const EventSender& events,
                             const realtime::PresenceEvent& event) {
  // This screen's own leave is dropped, as is one without a user id, since neither tells of a
  // departed peer.
  if (event.kind != "leave" || event.user_id.empty() || event.user_id == user_id) return;
  (void)events.send(PresenceLeave{event.user_id, "realtime"});
}

}  // namespace bx_player::runtime
