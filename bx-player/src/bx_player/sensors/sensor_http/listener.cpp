#include "bx_player/sensors/sensor_http/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>

#include "bx_player/base/close_on_exec.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/sensors/sensor_http/reply.hpp"
#include "bx_player/sensors/sensor_http/stream_hub.hpp"

namespace bx_player::sensor_http {

namespace {

void listener_close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Binds and listens on one address; gives the socket or -1 with `error` set.
int listener_bind_one(const Address& address, std::uint16_t port, std::string& error) {
  const int fd = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = 0;
  if (address.v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, address.bytes.data(), 16);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, address.bytes.data(), 4);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc == 0) rc = ::listen(fd, 64);
  if (rc == 0) rc = ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (rc != 0) {
    error = address_text(address) + " port " + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

Address listener_peer_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  Address a;
  const auto address = endpoint.address();
  if (address.is_v6()) {
    a.v6 = true;
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(a.bytes.data(), bytes.data(), 16);
  } else {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(a.bytes.data(), bytes.data(), 4);
  }
  return a;
}

}  // namespace

// The connections of one listener: those that wait for their request head,
// or read their body while the places are taken (at most 128), and those
// whose request is being handled (the 8 places). Shared by its acceptors.
class ConnectionRoom {
 public:
  // One connection: its peer, and how to make it give its room up.
  struct Place {
    Address peer;
    int fd = -1;
    boost::asio::any_io_executor strand;  // the connection's own
    std::shared_ptr<ConnectionTicket> ticket;
    std::shared_ptr<bool> finished;  // on that strand: its socket is closed
    std::chrono::steady_clock::time_point seated_at{};  // when it took its place
  };

  // Room to wait for its head, or none (it gets the busy answer): none for
  // an address that holds 8 connections already. When 128 wait, the one that
  // has waited longest gives its room up; it is shut on its strand.
  std::optional<std::uint64_t> enter(Place place) {
    std::optional<Place> given_up;
    std::uint64_t id = 0;
    {
      std::lock_guard hold(lock_);
      if (held_[place.peer] >= max_connections) return std::nullopt;
      if (waiting_.size() >= max_waiting_heads) {
        // In order of arrival: the first waits longest.
        given_up = std::move(waiting_.begin()->second);
        forget(waiting_, waiting_.begin());
      }
      id = next_++;
      ++held_[place.peer];
      waiting_.emplace(id, std::move(place));
    }
    if (given_up) give_up(std::move(*given_up));
    return id;
  }

  // Its head is in, or its whole request: whether it holds one of the
  // places now. A free place it takes. When the 8 are taken, only a whole
  // request of an address that holds none of them takes the place of
  // another (`to_give_up`), which is shut on its strand.
  SeatAnswer seat(std::uint64_t id, bool whole) {
    std::optional<Place> given_up;
    {
      std::lock_guard hold(lock_);
      const auto it = waiting_.find(id);
      if (it == waiting_.end()) return SeatAnswer::gone;  // it gave its room up meanwhile
      const auto now = std::chrono::steady_clock::now();
      if (places_.size() >= max_connections) {
        if (!whole) return SeatAnswer::none;
        const auto victim = to_give_up(it->second.peer, now);
        if (victim == places_.end()) return SeatAnswer::none;
        given_up = std::move(victim->second);
        forget(places_, victim);
      }
      it->second.seated_at = now;
      places_.emplace(id, std::move(it->second));
      waiting_.erase(it);
    }
    if (given_up) give_up(std::move(*given_up));
    return SeatAnswer::taken;
  }

  void leave(std::uint64_t id) {
    std::lock_guard hold(lock_);
    if (const auto it = waiting_.find(id); it != waiting_.end()) forget(waiting_, it);
    if (const auto it = places_.find(id); it != places_.end()) forget(places_, it);
  }

 private:
  using Places = std::map<std::uint64_t, Place>;  // by order of arrival

  // How far a seated request's body is behind the pace that keeps a place:
  // after the grace from its seat, the minimum rate. An admitted request, one
  // whose body is whole and one that reads none are never behind.
  static std::chrono::microseconds behind_pace(const Place& place, std::chrono::steady_clock::time_point now) {
    const auto& ticket = *place.ticket;
    const std::uint64_t received = ticket.body_received.load();
    if (ticket.admitted || received >= ticket.body_declared.load()) return {};
    const auto due = place.seated_at + body_grace +
                     std::chrono::microseconds(received * 1'000'000 / body_pace_bytes_per_s);
    return now > due ? std::chrono::duration_cast<std::chrono::microseconds>(now - due) : std::chrono::microseconds{};
  }

  // The place a whole request of `peer` may take when the 8 are taken, or
  // the end: none while its address holds one. The request furthest behind
  // the pace gives its place up; else the oldest request not yet admitted of
  // the address that holds most, when that holds two or more; a request on
  // pace of an address that holds one keeps its place.
  Places::iterator to_give_up(const Address& peer, std::chrono::steady_clock::time_point now) {
    std::map<Address, std::size_t> seated;
    for (const auto& [_, p] : places_) ++seated[p.peer];
    if (seated.count(peer)) return places_.end();
    auto furthest = places_.end();
    std::chrono::microseconds most_behind{};
    for (auto p = places_.begin(); p != places_.end(); ++p) {
      if (const auto behind = behind_pace(p->second, now); behind > most_behind) {
        most_behind = behind;
        furthest = p;
      }
    }
    if (furthest != places_.end()) return furthest;
    std::size_t most = 0;
    for (const auto& [_, count] : seated) most = std::max(most, count);
    if (most < 2) return places_.end();
    // In order of arrival: the first that fits is the oldest.
    for (auto p = places_.begin(); p != places_.end(); ++p) {
      if (seated[p->second.peer] == most && !p->second.ticket->admitted) return p;
    }
    return places_.end();
  }

  void forget(Places& from, Places::iterator it) {
    const auto count = held_.find(it->second.peer);
    if (count != held_.end() && --count->second == 0) held_.erase(count);
    from.erase(it);
  }

  // On the connection's strand, where its socket is closed: while it is
  // still open and its request not admitted, both ways are shut, so that
  // whatever it waits for (its head, the rest of the request, the peer
  // taking a refusal) ends, and the connection ends with it.
  static void give_up(Place place) {
    boost::asio::post(place.strand, [place] {
      if (*place.finished || place.ticket->admitted) return;
      place.ticket->given_up = true;
      ::shutdown(place.fd, SHUT_RDWR);
    });
  }

  std::mutex lock_;
  Places waiting_;
  Places places_;
  std::map<Address, std::size_t> held_;  // connections of each address, in both
  std::uint64_t next_ = 0;
};

// The accepting loop of one bound address, on a strand of the endpoint's loop.
class SensorAcceptor : public std::enable_shared_from_this<SensorAcceptor> {
 public:
  SensorAcceptor(boost::asio::io_context& io, int fd, bool v6, ServeContext context,
                 std::shared_ptr<ConnectionRoom> room)
      : io_(io), acceptor_(boost::asio::make_strand(io)), context_(std::move(context)), room_(std::move(room)) {
    boost::system::error_code ec;
    acceptor_.assign(v6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd, ec);
    if (ec) ::close(fd);
  }

  void start() {
    boost::asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->accept_next(); });
  }

  // Closes the acceptor on its strand; gives once it is closed.
  std::future<void> close() {
    auto closed = std::make_shared<std::promise<void>>();
    auto out = closed->get_future();
    boost::asio::post(acceptor_.get_executor(), [self = shared_from_this(), closed] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      closed->set_value();
    });
    return out;
  }

 private:
  void accept_next() {
    if (!acceptor_.is_open() || !context_.running->load()) return;
    close_on_exec::async_accept(acceptor_, boost::asio::make_strand(io_), [self = shared_from_this()](
                                                              boost::system::error_code ec,
                                                              boost::asio::ip::tcp::socket socket) {
      self->on_accept(ec, std::move(socket));
    });
  }

  void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
    if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or a connection gone before it was taken: try
      // again shortly rather than spin.
      auto pause = std::make_shared<boost::asio::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(200));
      pause->async_wait([self = shared_from_this(), pause](boost::system::error_code) { self->accept_next(); });
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    const auto peer = listener_peer_address(socket.remote_endpoint(ignored));
    auto ticket = std::make_shared<ConnectionTicket>();
    auto finished = std::make_shared<bool>(false);
    const auto place = room_->enter({peer, socket.native_handle(), socket.get_executor(), ticket, finished});
    if (!place) {
      reply_and_close(std::move(socket), 429, busy_body, nullptr);
    } else {
      // Weakly: the room holds the ticket.
      ticket->seat = [weak = std::weak_ptr<ConnectionRoom>(room_), id = *place](bool whole) {
        const auto room = weak.lock();
        return room ? room->seat(id, whole) : SeatAnswer::gone;
      };
      context_.connections->fetch_add(1);
      serve_connection(
          std::move(socket), peer, context_,
          [room = room_, id = *place, finished, connections = context_.connections] {
            *finished = true;
            room->leave(id);
            connections->fetch_sub(1);
          },
          ticket);
    }
    accept_next();
  }

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  ServeContext context_;
  std::shared_ptr<ConnectionRoom> room_;
};

SensorEndpoint server_state() { return SensorEndpoint{}; }

SensorEndpoint server_state(InputSink input) {
  SensorEndpoint endpoint;
  endpoint.input = std::make_shared<const InputSink>(std::move(input));
  return endpoint;
}

void set_view(const SensorEndpoint& endpoint, std::optional<InputView> view) {
  std::lock_guard hold(*endpoint.view_lock);
  *endpoint.view = std::move(view);
}

std::optional<InputView> read_view(const SensorEndpoint& endpoint) {
  std::lock_guard hold(*endpoint.view_lock);
  return *endpoint.view;
}

std::string host_text(const Address& address, std::uint16_t port) {
  const std::string text = address_text(address);
  return (address.v6 ? "[" + text + "]" : text) + ":" + std::to_string(port);
}

SensorListener::SensorListener(std::vector<Address> addresses, std::vector<std::shared_ptr<SensorAcceptor>> acceptors,
                               std::shared_ptr<StreamHub> hub, std::shared_ptr<std::atomic<bool>> running,
                               std::uint16_t port, std::vector<std::string> hosts)
    : addresses_(std::move(addresses)),
      acceptors_(std::move(acceptors)),
      hub_(std::move(hub)),
      running_(std::move(running)),
      port_(port),
      hosts_(std::move(hosts)) {}

SensorListener::~SensorListener() { stop(); }

void SensorListener::stop() {
  running_->store(false);
  std::vector<std::future<void>> closing;
  for (const auto& acceptor : acceptors_) closing.push_back(acceptor->close());
  for (auto& closed : closing) closed.wait();
  acceptors_.clear();
}

std::variant<std::unique_ptr<SensorListener>, ListenError> listen_on_lan(
    const std::vector<Address>& addresses, std::uint16_t port, std::shared_ptr<LockedAdmission> admission,
    std::shared_ptr<std::atomic<std::int64_t>> clock_offset, ReadingSink readings, SensorEndpoint endpoint) {
  std::vector<Address> kept;
  for (const auto& a : addresses) {
    if (local_sensors::is_lan_address(a)) kept.push_back(a);
  }
  if (kept.empty()) return ListenError{"no private-range address on this machine"};
  const unsigned end = std::min<unsigned>(unsigned{port} + port_window, 65535);
  std::string last_error;
  for (unsigned p = port; p < end; ++p) {
    std::vector<int> fds;
    for (const auto& a : kept) {
      const int fd = listener_bind_one(a, static_cast<std::uint16_t>(p), last_error);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (fds.size() != kept.size()) {
      for (int fd : fds) listener_close_fd(fd);
      continue;
    }
    const auto bound = static_cast<std::uint16_t>(p);
    auto hub = endpoint.hub;
    if (!hub) {
      for (int fd : fds) listener_close_fd(fd);
      return ListenError{"the endpoint has no event loop"};
    }
    ServeContext context;
    context.running = std::make_shared<std::atomic<bool>>(true);
    context.admission = std::move(admission);
    context.clock_offset = std::move(clock_offset);
    context.readings = std::move(readings);
    context.connections = std::make_shared<std::atomic<std::size_t>>(0);
    context.endpoint = std::move(endpoint);
    // Handlers on the loop never hold the loop itself: the listener does.
    context.endpoint.hub.reset();
    for (const auto& a : kept) context.hosts.push_back(host_text(a, bound));
    boost::asio::io_context& io = hub->context();
    std::vector<std::shared_ptr<SensorAcceptor>> acceptors;
    auto room = std::make_shared<ConnectionRoom>();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      auto acceptor = std::make_shared<SensorAcceptor>(io, fds[i], kept[i].v6, context, room);
      acceptor->start();
      acceptors.push_back(std::move(acceptor));
    }
    return std::make_unique<SensorListener>(kept, std::move(acceptors), std::move(hub), context.running, bound,
                                            context.hosts);
  }
  return ListenError{last_error.empty() ? std::string("no port") : last_error};
}

}  // namespace bx_player::sensor_http
