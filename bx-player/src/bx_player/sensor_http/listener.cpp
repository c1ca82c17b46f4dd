#include "bx_player/sensor_http/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "bx_player/log.hpp"
#include "bx_player/sensor_http/reply.hpp"

namespace bx_player::sensor_http {

namespace {

void listener_close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Binds and listens on one address; gives the socket or -1 with `error` set.
int listener_bind_one(const Address& address, std::uint16_t port, std::string& error) {
  const int fd = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

Address listener_peer_address(const sockaddr_storage& sa) {
  Address a;
  if (sa.ss_family == AF_INET6) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, 16);
  } else {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, 4);
  }
  return a;
}

void listener_busy_answer(int fd) {
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  write_reply(fd, 429, R"({"code":"rate_limited","message":"This screen is busy. Try again in a moment."})");
  ::close(fd);
}

void listener_serve(int listen_fd, ServeContext context) {
  using namespace std::chrono_literals;
  while (context.running->load()) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        std::this_thread::sleep_for(50ms);
      } else {
        std::this_thread::sleep_for(200ms);
      }
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const Address peer = listener_peer_address(sa);
    if (context.connections->fetch_add(1) >= max_connections) {
      context.connections->fetch_sub(1);
      // The busy answer lingers up to 300 ms: off the accepting thread, so
      // the next connection is taken at once.
      try {
        std::thread(listener_busy_answer, fd).detach();
      } catch (...) {
        ::close(fd);
      }
      continue;
    }
    try {
      std::thread([fd, peer, ctx = context] {
        ::pthread_setname_np(::pthread_self(), "bx-sensors-conn");
        handle_connection(fd, peer, ctx);
        ctx.connections->fetch_sub(1);
      }).detach();
    } catch (...) {
      context.connections->fetch_sub(1);
      ::close(fd);
    }
  }
  ::close(listen_fd);
}

}  // namespace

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

SensorListener::SensorListener(std::vector<Address> addresses, std::vector<std::thread> threads,
                               std::shared_ptr<std::atomic<bool>> running, std::uint16_t port,
                               std::vector<std::string> hosts)
    : addresses_(std::move(addresses)),
      threads_(std::move(threads)),
      running_(std::move(running)),
      port_(port),
      hosts_(std::move(hosts)) {}

SensorListener::~SensorListener() { stop(); }

void SensorListener::stop() {
  running_->store(false);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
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
    ServeContext context;
    context.running = std::make_shared<std::atomic<bool>>(true);
    context.admission = std::move(admission);
    context.clock_offset = std::move(clock_offset);
    context.readings = std::move(readings);
    context.connections = std::make_shared<std::atomic<std::size_t>>(0);
    context.endpoint = std::move(endpoint);
    for (const auto& a : kept) context.hosts.push_back(host_text(a, bound));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const std::string name = ("bx-sensors-" + address_text(kept[i])).substr(0, 15);
      try {
        threads.emplace_back([fd = fds[i], context, name] {
          ::pthread_setname_np(::pthread_self(), name.c_str());
          listener_serve(fd, context);
        });
      } catch (...) {
        listener_close_fd(fds[i]);
      }
    }
    return std::make_unique<SensorListener>(kept, std::move(threads), context.running, bound, context.hosts);
  }
  return ListenError{last_error.empty() ? std::string("no port") : last_error};
}

}  // namespace bx_player::sensor_http
