/*
 * Runs one background thread that receives multicast datagrams, gives those holding a JSON object
 * with a text "device" to read_lan_frame, and reports a changed entry of that device through the
 * callback. The thread has its own shared_ptr copies of the socket, the running flag and both
 * tables, so these outlive the listener object if the thread does. Other threads change the tables
 * through reset_peers; each table has its own lock, and neither side holds both at once.
 */
#include "bx_player/wall/hello_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "bx_player/wall/lan.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/clock.hpp"
#include "core_wasm/base/arith.hpp"

namespace bx_player::lan {
namespace {

constexpr std::string_view hello_listener_log = "bx_player::lan";
constexpr std::chrono::seconds hello_rejoin_after{15};

// What a device's entry looks like to the links: its address and its last arrival.
bool hello_entry_changed(const input_stream::LanPeer* before, const input_stream::LanPeer& after) {
  // The arrival time counts too, so a repeated hello from an unchanged address is still reported
  // once its seen_ms differs.
  return before == nullptr || before->url != after.url || before->seen_ms != after.seen_ms;
}

void hello_listener_loop(std::shared_ptr<int> socket, std::shared_ptr<std::atomic<bool>> running,
                         std::shared_ptr<HelloTable> hellos,
                         std::shared_ptr<HelloTargets> targets, std::function<std::int64_t()> clock_offset,
                         HelloHeard heard) {
  ::pthread_setname_np(::pthread_self(), "bx-lan-hello");
  // The set belongs to this thread alone; the mutex is here because refresh_interfaces and
  // leave_group also serve Lan, whose set is shared between threads.
  std::mutex joined_mutex;
  std::set<std::string> joined;
  (void)refresh_interfaces(*socket, joined_mutex, joined);
  auto last_join = std::chrono::steady_clock::now();
  std::vector<char> buffer(receive_buffer_bytes, 0);
  while (running->load()) {
    if (std::chrono::steady_clock::now() - last_join > hello_rejoin_after) {
      (void)refresh_interfaces(*socket, joined_mutex, joined);
      last_join = std::chrono::steady_clock::now();
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(*socket, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    // MSG_TRUNC makes recvfrom return the datagram's full length even when the buffer held only
    // part of it, so a larger length marks a cut datagram, which is dropped whole. A receive
    // timeout gives -1 and goes back to test the flag.
    if (n <= 0 || static_cast<std::size_t>(n) > buffer.size()) continue;
    if (!running->load()) break;
    auto parsed = core_wasm::parse_json(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!parsed || !parsed->is_object()) continue;
    Json message = std::move(*parsed);
    auto device_member = message.find("device");
    // Tested before get below, which throws on anything but a text; an exception leaving the
    // thread function would end the process.
    if (device_member == message.end() || !device_member->is_string()) continue;
    const std::string device = device_member->get<std::string>();
    local_sensors::Address sender;
    std::memcpy(sender.bytes.data(), &from.sin_addr, 4);
    const std::int64_t now =
        core_wasm::arith::sat_add(static_cast<std::int64_t>(runtime::now_unix_ms()), clock_offset ? clock_offset() : 0);
    std::vector<input_stream::HelloTarget> looked_for;
    {
      std::lock_guard lock(targets->lock);
      looked_for = targets->targets;
    }
    std::optional<input_stream::LanPeer> changed;
    {
      std::lock_guard lock(hellos->lock);
      auto before = hellos->peers.find(device);
      // A copy, because read_lan_frame works on the same table and a reference would show the new
      // values on both sides of the comparison.
      std::optional<input_stream::LanPeer> old;
      if (before != hellos->peers.end()) old = before->second;
      input_stream::read_lan_frame(hellos->peers, message, sender, looked_for, now,
                                   static_cast<std::int64_t>(runtime::uptime_ms()));
      auto after = hellos->peers.find(device);
      if (after != hellos->peers.end() && hello_entry_changed(old ? &*old : nullptr, after->second))
        changed = after->second;
    }
    // Called with a copy after the lock is released, so the callback may itself call reset_peers
    // without a deadlock.
    if (changed && heard) heard(device, *changed);
  }
  leave_group(*socket, joined_mutex, joined);
}

}  // namespace

std::unique_ptr<HelloListener> start_hello_listener(std::uint16_t port, std::function<std::int64_t()> clock_offset,
                                                    HelloHeard heard) {
  auto opened = open_group_socket(port);
  if (auto* error = std::get_if<std::string>(&opened)) {
    log::warn(hello_listener_log, "lan: cannot listen for hellos on " + std::to_string(port) + ": " + *error);
    return nullptr;
  }
  auto listener = std::make_unique<HelloListener>();
  listener->port = port;
  listener->socket = own_socket(std::get<int>(opened));
  // If no thread can be started, the destructor finds nothing to join and the last owner of the
  // socket closes it.
  try {
    listener->thread = std::thread(hello_listener_loop, listener->socket, listener->running, listener->hellos,
                                   listener->targets, std::move(clock_offset), std::move(heard));
  } catch (const std::system_error& e) {
    log::warn(hello_listener_log, std::string("lan: no hello listener thread: ") + e.what());
    return nullptr;
  }
  return listener;
}

HelloListener::~HelloListener() {
  *running = false;
  if (!thread.joinable()) return;
  // Held here as well, the socket is still open, whatever the thread has seen.
  (void)::shutdown(*socket, SHUT_RD);
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();  // dropped from its own callback: it ends after this datagram
  else
    thread.join();
}

void reset_peers(HelloListener& listener, std::vector<input_stream::HelloTarget> targets) {
  {
    std::lock_guard lock(listener.targets->lock);
    listener.targets->targets = std::move(targets);
  }
  std::lock_guard lock(listener.hellos->lock);
  listener.hellos->peers.clear();
}

}  // namespace bx_player::lan
