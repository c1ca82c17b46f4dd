/*
 * Runs a link on a thread of its own and gives the caller a handle to it. open_link builds the
 * shared state, spawns the coroutines on its io_context and starts the thread that runs them. The
 * handle then reaches those tasks only through that state: sending queues an item and wakes the
 * link task, and the status calls read what the tasks last stored.
 */
#include "bx_player/input_link/link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bx_player/input_link/link_task.hpp"
#include "bx_player/input_link/relay_loop.hpp"
#include "bx_player/input_link/shared.hpp"

namespace bx_player::input_link {

namespace asio = boost::asio;

LinkHandle::LinkHandle(std::string target, std::shared_ptr<LinkShared> shared)
    : target_(std::move(target)), shared_(std::move(shared)) {}

LinkHandle::~LinkHandle() {
  if (!shared_) return;
  // Closing comes first because join() waits for the io_context to run out of work.
  close();
  join();
}

bool LinkHandle::send(SensedItem item) {
  if (!shared_) return false;
  // try_send does not wait, so a full or closed channel gives false and the item is not queued.
  if (!shared_->frames.try_send(boost::system::error_code{}, std::move(item))) return false;
  // Woken only after the item is queued, so the task finds it when it looks.
  shared_->wake_link();
  return true;
}

void LinkHandle::close() {
  if (!shared_) return;
  shared_->frames.close();
  shared_->wake_closing();
}

void LinkHandle::join() {
  if (!shared_) return;
  auto& s = *shared_;
  // A thread cannot join itself, so a call from the link's own thread returns without waiting.
  if (s.thread.get_id() == std::this_thread::get_id()) return;
  std::call_once(s.joined, [&] {
    if (s.thread.joinable()) s.thread.join();
  });
}

InputLinkState LinkHandle::link_state() const { return shared_ ? shared_->state.get() : InputLinkState{}; }

std::optional<CloudPathState> LinkHandle::cloud_state() const {
  if (!shared_ || !shared_->cloud) return std::nullopt;
  return shared_->cloud->get();
}

LinkReport LinkHandle::status() const { return read_shared(link_state(), cloud_state()); }

bool LinkHandle::via_cloud() const { return shared_ && shared_->via_cloud.load(); }
bool LinkHandle::booth_up() const { return shared_ && shared_->booth_up.load(); }

LinkReport read_shared(const InputLinkState& lan, const std::optional<CloudPathState>& cloud) {
  LinkReport r{lan.lag_ms, lan.device_id, lan.detail, lan.transport};
  // The LAN reading stands alone unless the cloud path is engaged and the transport is not "lan".
  if (!cloud || lan.transport == "lan" || !cloud->engaged) return r;
  std::string detail = lan.detail.value_or("no LAN path");
  if (!cloud->delivering) {
    // For example, "timeout" with a last cloud error "refused" reads "timeout; cloud: refused".
    r.detail = cloud->last_error ? detail + "; cloud: " + *cloud->last_error : detail;
    return r;
  }
  r.lag_ms = cloud->lag_ms;
  r.transport = "cloud";
  r.detail = cloud->direct ? "through the server's realtime channel (" + detail + ")"
                           : "through the server, high latency (" + detail + ")";
  return r;
}

LinkHandle open_link(LinkConfig config) {
  // Copied now because config is moved into the link task below.
  std::string target = config.target;
  auto shared = std::make_shared<LinkShared>(config.frame_poster != nullptr);
  shared->close_grace = link_pauses().close_limit;
  std::shared_ptr<RelayChannel> relay;
  if (config.frame_poster) {
    relay = std::make_shared<RelayChannel>(shared->io, relay_channel_size);
    shared->relay_wake = std::make_shared<WakeTimer>(shared->io);
    asio::co_spawn(shared->io, relay_loop(config, relay, shared->relay_wake, shared->cloud), asio::detached);
  }
  asio::co_spawn(shared->io, link_task(std::move(config), shared, relay), asio::detached);
  shared->start_wake();
  // Started after the spawns, since run() returns as soon as it has no work.
  shared->thread = std::thread([s = shared.get()] { s->io.run(); });
  return LinkHandle(std::move(target), shared);
}

}  // namespace bx_player::input_link
