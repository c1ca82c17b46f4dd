#pragma once
// Discovery of a wall on the venue network: `Lan` carries the wall's JSON
// messages over UDP multicast (239.77.70.1, port 47770, time-to-live 1) on
// every usable IPv4 interface, receives on a thread of its own ("bx-lan"),
// which `stop` (and so the destructor) ends and joins: once it returns the
// handler is called no more. It learns on the way where each peer's local HTTP server and signed input
// endpoint are. It is the "lan" transport of wall sync.
//
// While the wall holds hello keys, a peer counts only once its hello verified
// with one of them: until then its datagrams neither teach an address nor
// reach the wall. Without keys every datagram of the wall's group reaches the
// wall (its timing may come from any peer), but the address a peer names for
// its local HTTP server is only what that peer claims: it goes to
// `claimed_http`, never to `peer_http`, which holds verified peers alone.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <string>
#include <thread>
#include <vector>

#include "bx_player/wire/hello.hpp"
#include "bx_player/wall/sync.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::lan {

using core_wasm::Json;

inline constexpr const char* group_address = "239.77.70.1";
inline constexpr std::uint16_t lan_port = 47770;
inline constexpr std::size_t max_message_bytes = 8192;
inline constexpr std::size_t receive_buffer_bytes = 16384;

// Called on the receive thread for every accepted datagram; must not block.
using Handler = std::function<void(Json message, std::string transport)>;

// Devices remembered per table at most, as the wall-sync core keeps its peers:
// anyone on the LAN can make up device ids, so a new one past this pushes out
// the device heard from least recently.
inline constexpr std::size_t max_peers = 256;

// Device id -> what was last heard from it, at most max_peers.
template <class V>
class RecentTable {
 public:
  struct Slot {
    V value;
    std::uint64_t heard = 0;  // order of the last write
  };
  using Map = std::map<std::string, Slot, std::less<>>;

  void put(std::string_view device, V value) {
    auto it = slots_.find(device);
    if (it == slots_.end()) {
      if (slots_.size() >= max_peers)
        slots_.erase(std::min_element(slots_.begin(), slots_.end(), [](const auto& a, const auto& b) {
          return a.second.heard < b.second.heard;
        }));
      it = slots_.emplace(std::string(device), Slot{std::move(value), 0}).first;
    } else {
      it->second.value = std::move(value);
    }
    it->second.heard = ++clock_;
  }
  const V* find(std::string_view device) const {
    auto it = slots_.find(device);
    return it == slots_.end() ? nullptr : &it->second.value;
  }
  std::size_t size() const { return slots_.size(); }
  typename Map::const_iterator begin() const { return slots_.begin(); }
  typename Map::const_iterator end() const { return slots_.end(); }

 private:
  Map slots_;
  std::uint64_t clock_ = 0;
};

// A table shared with the receive thread: device id -> text.
struct PeerTable {
  mutable std::mutex mutex;
  RecentTable<std::string> entries;
  std::optional<std::string> get(std::string_view device) const;
};
struct KeyList {
  mutable std::mutex mutex;
  std::vector<input_stream::InputKey> keys;
};

// The "http:<port>" (or "input:<port>") entry of "caps" read as a port: digits
// with one optional leading "+", 1 to 65535; the first that reads wins.
std::optional<std::uint16_t> caps_port(const Json& message, std::string_view prefix);
// "http://<address>:<port>" from the "http:" capability.
std::optional<std::string> lan_caps(const Json& message, std::string_view address);
// "ws://<address>:<port>/bx/v1/input" from the "input:" capability.
std::optional<std::string> caps_route(const Json& message, std::string_view address);

// The interface addresses that can carry the wall: IPv4, not loopback, not link-local.
std::vector<std::string> usable_addresses(const std::vector<std::string>& all);

class Lan : public sync::Transport {
 public:
  Lan(std::string group, std::string device, std::uint16_t port, Handler handler);
  ~Lan() override;
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  std::string name() const override { return "lan"; }
  std::string state() const override;
  void start() override;
  void send(const Json& message) override;
  void stop() override;

  // The local HTTP servers of peers whose hellos verified with the wall's keys.
  std::shared_ptr<PeerTable> peer_http() const { return shared_->peer_http; }
  // The local HTTP servers that peers of a wall without keys name for themselves.
  std::shared_ptr<PeerTable> claimed_http() const { return shared_->claimed_http; }
  std::shared_ptr<PeerTable> receivers() const { return shared_->receivers; }
  std::shared_ptr<KeyList> hello_keys() const { return shared_->hello_keys; }
  // The interfaces on which the group is joined ("0.0.0.0": the default one).
  std::set<std::string> joined() const;

  // What the receive thread shares with the carrier.
  struct Shared {
    std::string group;
    std::string device;
    std::uint16_t port = lan_port;
    Handler handler;
    std::atomic<bool> started{false};
    std::atomic<bool> up{false};
    std::mutex joined_mutex;
    std::set<std::string> joined;
    std::shared_ptr<PeerTable> peer_http = std::make_shared<PeerTable>();
    std::shared_ptr<PeerTable> claimed_http = std::make_shared<PeerTable>();
    std::shared_ptr<PeerTable> receivers = std::make_shared<PeerTable>();
    std::shared_ptr<KeyList> hello_keys = std::make_shared<KeyList>();
  };

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex socket_mutex_;
  std::shared_ptr<int> socket_;  // the descriptor, closed when the last holder lets go
  std::shared_ptr<std::atomic<bool>> running_;  // the current receive thread's flag
  std::thread receiver_;                         // the current receive thread
};

// What the receive thread keeps of the peers it heard: per device the last
// sequence of a verified hello, and the address a verified peer speaks from.
struct ReceiveMemory {
  RecentTable<std::int64_t> last_seq;
  RecentTable<std::string> verified;
};
// Takes one datagram that came from `address` (IPv4 text): learns the peer's
// servers and hands the message on when it counts.
void take_datagram(Lan::Shared& shared, ReceiveMemory& memory, Json message, const std::string& address);

// A refusal of the signed input upgrade that names the wall leader: its
// address left out, present without a value, or a text.
struct LeaderRefusal {
  std::string code;
  std::string message;
  std::optional<std::optional<std::string>> leader_url;
};
// {"code", "leader_url", "message"} as compact JSON.
std::string leader_url_json(const LeaderRefusal& refusal);

// Joins the group on the current usable interfaces, forgets gone ones, and
// falls back to the default interface; gives the number of joined entries.
std::size_t refresh_interfaces(int socket, std::mutex& mutex, std::set<std::string>& joined);

// A UDP socket bound to the group's port on every address (address reuse on,
// time-to-live 1, loopback on, 500 ms receive timeout), or the system's error text.
std::variant<int, std::string> open_group_socket(std::uint16_t port);
// The socket's descriptor, closed when the last holder lets go: a thread and
// the one who stops it may both still use it, and the number is not reused
// under either.
std::shared_ptr<int> own_socket(int fd);
// Leaves the group on every joined interface (failures ignored) and empties the set.
void leave_group(int socket, std::mutex& mutex, std::set<std::string>& joined);

}  // namespace bx_player::lan
