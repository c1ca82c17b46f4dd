#pragma once
// Two network namespaces joined by a veth pair: the screen's (10.77.0.1/24,
// fd77::1/64) and a client's (10.77.0.2/24, fd77::2/64). Made with `ip`,
// removed when the lab goes; without the right to make them, `error()` says why.
// Threads enter them with bx_test::NetnsLab::run_in.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "wall/lan/netns.hpp"
#include "bx_player/sensors/local_sensors/keys.hpp"

namespace sensor_http_lab {

class PairLab {
 public:
  PairLab() {
    const std::string tag = std::to_string(::getpid() % 100000);
    screen_ = "bxs" + tag + "-a";
    client_ = "bxs" + tag + "-b";
    if (std::system("ip -V >/dev/null 2>&1") != 0) {
      error_ = "the ip tool is missing";
      return;
    }
    if (!run("ip netns add " + screen_)) {
      error_ = "cannot make network namespaces here (ip netns add failed; root and CAP_SYS_ADMIN are needed)";
      return;
    }
    made_screen_ = true;
    made_client_ = run("ip netns add " + client_);
    ok_ = made_client_ && run("ip -n " + screen_ + " link add eth0 type veth peer name eth0 netns " + client_) &&
          run("ip -n " + screen_ + " addr add 10.77.0.1/24 dev eth0") &&
          run("ip -n " + screen_ + " addr add fd77::1/64 dev eth0 nodad") &&
          run("ip -n " + client_ + " addr add 10.77.0.2/24 dev eth0") &&
          run("ip -n " + client_ + " addr add fd77::2/64 dev eth0 nodad") &&
          run("ip -n " + screen_ + " link set eth0 up") && run("ip -n " + client_ + " link set eth0 up") &&
          run("ip -n " + screen_ + " link set lo up") && run("ip -n " + client_ + " link set lo up");
    if (!ok_) error_ = "setting up the test network failed";
  }
  ~PairLab() {
    if (made_client_) run("ip netns del " + client_);
    if (made_screen_) run("ip netns del " + screen_);
  }
  PairLab(const PairLab&) = delete;
  PairLab& operator=(const PairLab&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& screen() const { return screen_; }
  const std::string& client() const { return client_; }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  std::string screen_;
  std::string client_;
  bool ok_ = false;
  bool made_screen_ = false;
  bool made_client_ = false;
  std::string error_;
};

// A connected TCP socket to address:port (IPv4 or IPv6 text), or -1.
inline int connect_to(const std::string& address, unsigned port) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    family = AF_INET6;
    auto& s6 = reinterpret_cast<sockaddr_in6&>(sa);
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &s6.sin6_addr);
    len = sizeof s6;
  } else {
    auto& s4 = reinterpret_cast<sockaddr_in&>(sa);
    s4.sin_family = AF_INET;
    s4.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &s4.sin_addr);
    len = sizeof s4;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Everything the peer sends until it closes (or 10 s of silence).
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Sensor keys of one sensor "s1" (key id "k1") that posts readings with a field "n".
inline bx_player::local_sensors::Keys one_sensor_keys() {
  bx_player::local_sensors::SensorKey k;
  k.sensor_id = "s1";
  k.key = "door";
  k.kind = "count";
  k.collection_id = "c1";
  k.fields = {{"n", "number"}};
  k.kid = "k1";
  k.secret = "c2VjcmV0";
  return bx_player::local_sensors::Keys{1, "v1", "dev-1", {k}};
}

}  // namespace sensor_http_lab
