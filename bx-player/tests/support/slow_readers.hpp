#pragma once
// Hosts that read a server's answers slowly: from each of their addresses a
// few connections, each asking for one target and taking 16 bytes of its
// answer at every turn; a connection the server ends is opened again at the
// next turn. They run on a thread of their own, in a network namespace when
// one is named, until they go.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wall/lan/netns.hpp"

namespace bx_test {

struct SlowReading {
  int per_address = 1;
  std::chrono::milliseconds turn = std::chrono::seconds(2);
  // The connections' receive buffer in bytes (0: the system's).
  int receive_buffer = 0;
};

class SlowReaders {
 public:
  // Reads `target` of host:port (IPv4) from the addresses `from`, in the
  // namespace `netns` (empty: the calling thread's).
  SlowReaders(const std::string& netns, std::vector<std::string> from, std::string host, std::uint16_t port,
              std::string target, SlowReading how = {})
      : from_(std::move(from)), host_(std::move(host)), port_(port), target_(std::move(target)), how_(how) {
    auto start = [this] { thread_ = std::thread([this] { run(); }); };
    if (netns.empty()) {
      start();
    } else {
      NetnsLab::run_in(netns, start);
    }
  }
  ~SlowReaders() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  SlowReaders(const SlowReaders&) = delete;
  SlowReaders& operator=(const SlowReaders&) = delete;

  int turns() const { return turns_; }
  // Connections that were being answered at the last turn.
  int answered() const { return answered_; }

 private:
  int open_one(const std::string& from) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (how_.receive_buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &how_.receive_buffer, sizeof how_.receive_buffer);
    }
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::inet_pton(AF_INET, host_.c_str(), &remote.sin_addr);
    remote.sin_port = htons(port_);
    const std::string ask = "GET " + target_ + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void run() {
    std::vector<std::pair<std::string, int>> held;
    for (const auto& from : from_) {
      for (int i = 0; i < how_.per_address; ++i) held.emplace_back(from, -1);
    }
    while (!stop_) {
      int answered = 0;
      for (auto& [from, fd] : held) {
        if (fd >= 0) {
          char bytes[16];
          const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
          if (n > 0) {
            ++answered;
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
          ::close(fd);  // ended by the server
        }
        fd = open_one(from);
      }
      answered_ = answered;
      ++turns_;
      // In pieces, so that a stop is seen soon.
      const auto next = std::chrono::steady_clock::now() + how_.turn;
      while (!stop_ && std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(100), next - std::chrono::steady_clock::now()));
      }
    }
    for (auto& [from, fd] : held) {
      if (fd >= 0) ::close(fd);
    }
  }

  const std::vector<std::string> from_;
  const std::string host_;
  const std::uint16_t port_;
  const std::string target_;
  const SlowReading how_;
  std::atomic<bool> stop_{false};
  std::atomic<int> turns_{0}, answered_{0};
  std::thread thread_;
};

}  // namespace bx_test
