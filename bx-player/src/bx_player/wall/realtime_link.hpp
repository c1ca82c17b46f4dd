#pragma once
// The link to the stage's own realtime channel, over which the screens of a
// wall and the service exchange messages: the connector that asks the
// service for the channel and its token and subscribes, the token provider
// of the private channel, the callbacks that hand channel messages and
// departures to the main loop, and the "realtime" transport of wall sync.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bx_player/api/client.hpp"
#include "bx_player/api/realtime_channel.hpp"
#include "bx_player/loop/channel.hpp"
#include "bx_player/wall/sync.hpp"

namespace bx_player::runtime {

struct RealtimeLink {
  api::ApiClient api;
  std::string user_id;  // this screen's presence user id; empty: no presence
  std::shared_ptr<realtime::Handle> realtime;
  EventSender events;
  struct Shared {
    std::mutex mutex;
    std::optional<std::string> channel;
    std::optional<std::uint64_t> subscription;
    std::atomic<bool> started{false};
    // Counts starts and stops (under `mutex`): a connector acts only while the
    // count is still the one it was started with.
    std::uint64_t run = 0;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  // The run of the link this copy's connector belongs to.
  std::uint64_t run = 0;
  // The connector's wait between tries; returns early when the link stops.
  // The default sleeps in short steps, watching `started`.
  std::function<void(std::chrono::milliseconds)> wait;
};

// The connector's wait after the attempt-th failed try: min(5000 * 2^min(attempt, 6), 300000) ms.
std::int64_t connector_wait_ms(std::int64_t attempt);

// Sets `started` and gives the copy of the link that this run's connector
// works with; none when the link was started already.
std::optional<RealtimeLink> begin_realtime_run(RealtimeLink& link);
// Starts the connector of a new run on a thread of its own; nothing when already started.
void spawn_realtime_connector(RealtimeLink& link);
// Clears `started`, leaves presence, unsubscribes, forgets the channel.
void stop_realtime_link(RealtimeLink& link);
// Publishes on the stage channel; nothing while there is none.
void publish_on_stage_channel(RealtimeLink& link, const Json& message);
// "off" while not started, "up" while the channel is up and subscribed, else "down".
std::string realtime_transport_state(const RealtimeLink& link);
// The connector of the link's run: the channel and its first token from the
// service, then the subscription and the presence. A stop (or a stop and a new
// start) while it waits for the service leaves it nothing to do.
void connect_realtime(RealtimeLink link);

// Messages of version 1 with a text "t" go to the main loop as peer messages.
void channel_data_callback(const EventSender& events, const Json& message);
// Another screen's presence leave goes to the main loop as a peer that left.
void presence_leave_callback(const std::string& user_id, const EventSender& events,
                             const realtime::PresenceEvent& event);

// The stage channel link as wall sync's "realtime" transport.
class RealtimeTransport : public sync::Transport {
 public:
  explicit RealtimeTransport(RealtimeLink link) : link_(std::move(link)) {}
  std::string name() const override { return "realtime"; }
  std::string state() const override { return realtime_transport_state(link_); }
  void start() override { spawn_realtime_connector(link_); }
  void send(const Json& message) override { publish_on_stage_channel(link_, message); }
  void stop() override { stop_realtime_link(link_); }
  RealtimeLink& link() { return link_; }

 private:
  RealtimeLink link_;
};

}  // namespace bx_player::runtime
