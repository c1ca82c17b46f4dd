/*
 * Sends JSON messages as UDP datagrams to a multicast group, once per joined interface, and passes
 * accepted ones from other senders to a handler. Lan::start opens the socket, joins the group and
 * starts receive_loop, which parses each datagram for take_datagram; there the header, the signed
 * hello and the sender's address decide whether it goes on and which peer tables it updates.
 * Threads share their state through Lan::Shared, and the socket is held by shared_ptr, so a send
 * in progress keeps it open while stop lets it go.
 */
#include "bx_player/wall/lan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <variant>
#include <algorithm>

#include "bx_player/wire/addresses.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::lan {

namespace {

constexpr std::string_view target = "bx_player::lan";
constexpr std::chrono::seconds rejoin_after{15};

std::string errno_text(int e) { return std::strerror(e); }

// Text that inet_pton cannot read leaves the zeroed address, with no error reported, so callers
// pass only text known to be an IPv4 address.
in_addr to_addr(const std::string& text) {
  in_addr a{};
  ::inet_pton(AF_INET, text.c_str(), &a);
  return a;
}

bool membership(int fd, int option, const std::string& interface) {
  ip_mreq m{};
  m.imr_multiaddr = to_addr(group_address);
  m.imr_interface = to_addr(interface);
  return ::setsockopt(fd, IPPROTO_IP, option, &m, sizeof m) == 0;
}

// The IPv4 addresses of the interfaces (loopback is left out here already).
std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  for (const auto& a : input_stream::interface_addresses())
    if (!a.v6) out.push_back(local_sensors::address_text(a));
  return out;
}

// A bound UDP socket for the group's port, or the system's error text.
std::variant<int, std::string> open_socket(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_text(errno);
  auto fail = [&] {
    // Saved first, because close may overwrite errno and the caller would then get the wrong error
    // text.
    int e = errno;
    ::close(fd);
    return std::variant<int, std::string>(errno_text(e));
  };
  int one = 1;
  // Must come before bind to have an effect. It lets several sockets on this machine, such as a
  // Lan and a hello listener, bind the same port and each receive the group's datagrams.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
  // A TTL of 1 keeps the datagrams on the local network, since routers do not forward them. The
  // loop option also delivers them to group members on this same machine.
  unsigned char ttl = 1;
  unsigned char loop = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return fail();
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) return fail();
  // Zero seconds and 500000 microseconds: a silent network still lets the receive loops look at
  // their flag and their rejoin time about twice a second.
  timeval tv{0, 500000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail();
  return fd;
}

// A whole JSON integer within the signed 64-bit range.
std::optional<std::int64_t> integer_seq(const Json& m) {
  return core_wasm::integer_number(core_wasm::member(m, "seq"));
}

void receive_loop(std::shared_ptr<Lan::Shared> shared, std::shared_ptr<int> socket,
                  std::shared_ptr<std::atomic<bool>> running) {
  ::pthread_setname_np(::pthread_self(), "bx-lan");
  std::vector<char> buffer(receive_buffer_bytes, 0);
  auto last_join = std::chrono::steady_clock::now();
  ReceiveMemory memory;  // private to this thread
  while (running->load()) {
    if (std::chrono::steady_clock::now() - last_join > rejoin_after) {
      // The up flag is set anew at each refresh, so the reported state follows the interfaces as
      // they come and go.
      shared->up = refresh_interfaces(*socket, shared->joined_mutex, shared->joined) > 0;
      last_join = std::chrono::steady_clock::now();
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(*socket, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n <= 0 || static_cast<std::size_t>(n) > buffer.size()) continue;
    if (!running->load()) break;
    // Nested past the depth limit, or not JSON: dropped.
    auto message = core_wasm::parse_json(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!message) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    take_datagram(*shared, memory, std::move(*message), text);
  }
}

}  // namespace

// Runs on the receive thread, which alone uses `memory`, so that needs no lock. Each shared table
// is locked just for its own copy or write.
void take_datagram(Lan::Shared& shared, ReceiveMemory& memory, Json message, const std::string& address) {
  if (!input_stream::lan_hello_header(message, shared.group, shared.device)) return;
  const std::string device = message["device"].get<std::string>();

  std::vector<input_stream::InputKey> keys;
  {
    std::lock_guard lock(shared.hello_keys->mutex);
    // Copied so that the signature check runs without holding the lock.
    keys = shared.hello_keys->keys;
  }
  bool hello_ok = false;
  if (message["t"] == "hello") {
    const std::int64_t* last = memory.last_seq.find(device);
    const bool fresh =
        input_stream::seq_is_newer(last ? std::optional<std::int64_t>(*last) : std::nullopt, message);
    // The remembered seq moves on only after the signature has passed. With 7 remembered, a badly
    // signed hello numbered 1000 leaves the 7 in place, so the device's own 8 still counts as
    // newer.
    if (fresh && input_stream::check_signed_hello(message, keys)) {
      hello_ok = true;
      if (auto route = caps_route(message, address)) {
        if (auto seq = integer_seq(message)) memory.last_seq.put(device, *seq);
        std::lock_guard lock(shared.receivers->mutex);
        shared.receivers->entries.put(device, *route);
      }
    }
  }
  // With keys set, a good hello ties the device id to the address it came from, and a message of
  // whatever kind goes on only from that address. A device that moves is dropped until a good
  // hello arrives from its new address. Without keys this step is skipped.
  if (!keys.empty()) {
    if (hello_ok) memory.verified.put(device, address);
    const std::string* from = memory.verified.find(device);
    if (!from || *from != address) return;
  }
  // Only a verified peer's address is one content may come from; without
  // keys an address is what the sender says of itself, kept apart.
  if (auto base = lan_caps(message, address)) {
    PeerTable& table = keys.empty() ? *shared.claimed_http : *shared.peer_http;
    std::lock_guard lock(table.mutex);
    table.entries.put(device, *base);
  }
  // Last, because the message is moved away here. No lock is held, so the handler may call send or
  // stop.
  if (shared.handler) shared.handler(std::move(message), "lan");
}

// Returns a copy, since a pointer into the table would be good only while the lock is held.
std::optional<std::string> PeerTable::get(std::string_view device) const {
  std::lock_guard lock(mutex);
  const std::string* value = entries.find(device);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::uint16_t> caps_port(const Json& message, std::string_view prefix) {
  return input_stream::caps_port(message, prefix);
}

std::optional<std::string> lan_caps(const Json& message, std::string_view address) {
  auto a = local_sensors::parse_address(address);
  if (!a) return std::nullopt;
  return input_stream::lan_caps(message, *a);
}

std::optional<std::string> caps_route(const Json& message, std::string_view address) {
  auto a = local_sensors::parse_address(address);
  if (!a) return std::nullopt;
  return input_stream::caps_route(message, *a);
}

std::vector<std::string> usable_addresses(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const auto& a : all) {
    in_addr addr{};
    if (::inet_pton(AF_INET, a.c_str(), &addr) != 1) continue;
    const std::uint32_t h = ntohl(addr.s_addr);
    if ((h >> 24) == 127) continue;
    if ((h >> 16) == 0xA9FE) continue;  // 169.254.0.0/16
    out.push_back(a);
  }
  return out;
}

std::size_t refresh_interfaces(int socket, std::mutex& mutex, std::set<std::string>& joined) {
  const std::vector<std::string> current = usable_addresses(interface_addresses());
  std::lock_guard lock(mutex);
  std::erase_if(joined, [&](const std::string& a) {
    return std::find(current.begin(), current.end(), a) == current.end();
  });
  // Addresses already in the set are passed over, as the system refuses a second join of one group
  // on one interface. A failed join stays out of the set and is tried again at the next refresh.
  for (const auto& a : current)
    if (!joined.contains(a) && membership(socket, IP_ADD_MEMBERSHIP, a)) joined.insert(a);
  if (joined.empty() && membership(socket, IP_ADD_MEMBERSHIP, "0.0.0.0")) joined.insert("0.0.0.0");
  return joined.size();
}

Lan::Lan(std::string group, std::string device, std::uint16_t port, Handler handler)
    : shared_(std::make_shared<Shared>()) {
  shared_->group = std::move(group);
  shared_->device = std::move(device);
  shared_->port = port;
  shared_->handler = std::move(handler);
}

Lan::~Lan() { stop(); }

std::string Lan::state() const {
  if (!shared_->started) return "off";
  return shared_->up ? "up" : "down";
}

std::set<std::string> Lan::joined() const {
  std::lock_guard lock(shared_->joined_mutex);
  return shared_->joined;
}

void Lan::start() {
  // Only the first call goes on. The flag stays set when the bind fails, so a further start does
  // nothing until stop has cleared it.
  if (shared_->started.exchange(true)) return;
  auto opened = open_socket(shared_->port);
  if (auto* error = std::get_if<std::string>(&opened)) {
    log::warn(target, "lan: cannot bind " + std::to_string(shared_->port) + ": " + *error);
    return;
  }
  auto socket = own_socket(std::get<int>(opened));
  shared_->up = refresh_interfaces(*socket, shared_->joined_mutex, shared_->joined) > 0;
  auto running = std::make_shared<std::atomic<bool>>(true);
  // The socket, flag and thread are stored under one lock, so stop takes them together.
  std::lock_guard lock(socket_mutex_);
  socket_ = socket;
  running_ = running;
  try {
    receiver_ = std::thread(receive_loop, shared_, socket, running);
  } catch (const std::system_error& e) {
    log::debug(target, std::string("lan: no receive thread: ") + e.what());
  }
}

void Lan::send(const Json& message) {
  std::shared_ptr<int> socket;
  {
    std::lock_guard lock(socket_mutex_);
    socket = socket_;
  }
  if (!socket) return;
  std::string text;
  try {
    // Throws on text that is not valid UTF-8; such a message is dropped without a log line.
    text = message.dump();
  } catch (const Json::exception&) {
    return;
  }
  if (text.empty() || text.size() > max_message_bytes) {
    log::warn(target, "lan: message too large (" + std::to_string(text.size()) + " bytes)");
    return;
  }
  std::vector<std::string> interfaces;
  {
    std::lock_guard lock(shared_->joined_mutex);
    // Copied so that slow sends do not hold up a refresh on the receive thread, which needs the
    // same lock.
    interfaces.assign(shared_->joined.begin(), shared_->joined.end());
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(shared_->port);
  to.sin_addr = to_addr(group_address);
  // IP_MULTICAST_IF chooses the interface for the sendto that follows, so the pair must stay
  // together. With two interfaces joined, two datagrams go out; with none, nothing is sent. A
  // failure on one does not keep the rest from being tried.
  for (const auto& a : interfaces) {
    in_addr via = to_addr(a);
    (void)::setsockopt(*socket, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    if (::sendto(*socket, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      log::debug(target, "lan send via " + a + ": " + errno_text(errno));
  }
}

void Lan::stop() {
  shared_->started = false;
  shared_->up = false;
  std::shared_ptr<int> socket;
  std::shared_ptr<std::atomic<bool>> running;
  std::thread receiver;
  {
    // Moving the members out makes a second stop find no socket and return. The join further down
    // must happen outside this lock: the handler may be inside send, which waits for the same
    // mutex.
    std::lock_guard lock(socket_mutex_);
    socket = std::move(socket_);
    running = std::move(running_);
    receiver = std::move(receiver_);
  }
  // Cleared before the shutdown, so the woken thread finds the flag down and ends.
  if (running) *running = false;
  if (!socket) return;
  // Wakes the receive thread out of its wait at once (it would otherwise see
  // the flag within one receive timeout), then waits for it: whoever owns the
  // handler's target may drop it as soon as this returns.
  (void)::shutdown(*socket, SHUT_RD);
  if (receiver.joinable()) {
    if (receiver.get_id() == std::this_thread::get_id())
      receiver.detach();  // stopped from its own handler: it ends after this message
    else
      receiver.join();
  }
  // Comes after the join, when the receive thread can no longer refresh the set and join again.
  std::lock_guard lock(shared_->joined_mutex);
  for (const auto& a : shared_->joined) (void)membership(*socket, IP_DROP_MEMBERSHIP, a);
  shared_->joined.clear();
}

std::variant<int, std::string> open_group_socket(std::uint16_t port) { return open_socket(port); }

// Takes over an open descriptor: the last holder to let go closes it, so nobody else may close it.
std::shared_ptr<int> own_socket(int fd) {
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
}

// The socket must still be open here. The set is emptied even when a drop fails.
void leave_group(int socket, std::mutex& mutex, std::set<std::string>& joined) {
  std::lock_guard lock(mutex);
  for (const auto& a : joined) (void)membership(socket, IP_DROP_MEMBERSHIP, a);
  joined.clear();
}

std::string leader_url_json(const LeaderRefusal& refusal) {
  Json o{{"code", refusal.code}, {"message", refusal.message}};
  // Two nested optionals give three results: no outer value leaves "leader_url" out, an outer
  // value with nothing inside writes null, and a text is written as it is.
  if (refusal.leader_url) o["leader_url"] = *refusal.leader_url ? Json(**refusal.leader_url) : Json(nullptr);
  return o.dump();
}

}  // namespace bx_player::lan
