#pragma once
// The hello listener of a sensing computer: a second receiver on the wall's
// multicast group (thread "bx-lan-hello") that checks each screen's hello
// against the receiving screens of the targets this computer senses for and
// records the input address of every screen it trusts, with the time its
// last hello arrived. The input links read those addresses before they try
// the addresses the service listed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bx_player/wire/hello.hpp"

namespace bx_player::lan {

// The hellos heard, by device id, under their lock.
struct HelloTable {
  std::mutex lock;
  input_stream::LanPeers peers;
};
// The targets whose screens the listener looks for, under their lock.
struct HelloTargets {
  std::mutex lock;
  std::vector<input_stream::HelloTarget> targets;
};

// Called on the listener thread, with no lock held, whenever a datagram
// changed the entry of a device: the device id and its entry as it now stands.
using HelloHeard = std::function<void(const std::string& device, const input_stream::LanPeer& peer)>;

// A running listener; dropping it wakes its thread, which leaves the group,
// and waits for it: `heard` is not called after that. The socket closes when
// both have let it go.
struct HelloListener {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<HelloTable> hellos = std::make_shared<HelloTable>();
  std::shared_ptr<HelloTargets> targets = std::make_shared<HelloTargets>();
  std::uint16_t port = 0;
  std::shared_ptr<int> socket;  // shared with the listener thread; closed once both let go
  std::thread thread;  // the listener thread

  HelloListener() = default;
  HelloListener(const HelloListener&) = delete;
  HelloListener& operator=(const HelloListener&) = delete;
  ~HelloListener();
};

// Binds the port, joins the group and starts the thread; none when the port
// cannot be bound (logged). `clock_offset` gives the offset to the service's
// clock added to the wall clock for the freshness check of each hello.
std::unique_ptr<HelloListener> start_hello_listener(std::uint16_t port, std::function<std::int64_t()> clock_offset,
                                                    HelloHeard heard = {});
// Replaces the targets looked for and forgets every hello heard.
void reset_peers(HelloListener& listener, std::vector<input_stream::HelloTarget> targets);

}  // namespace bx_player::lan
