/*
 * Serves HTTP with blocking calls: one thread accepts, each accepted connection gets a thread of
 * its own, and the io_context only backs the sockets and is never run. A connection thread records
 * its request and takes the path's next fault in one locked step, then works out the answer and
 * sends it without the lock. The test's calls meet those threads through the maps and flags of
 * Impl, and a single condition variable reports both progress to the test and releases to the held
 * answers. Shutdown depends on its order: raise the flag, wake and join the accepting thread, then
 * join the connections.
 */
#include "asset_server.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace bx_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct AssetServer::Impl {
  std::string address;
  asio::io_context io;
  // Built from io, so it must stay declared after it.
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;
  // Atomic because the accept, stall and pacing loops read it without the mutex.
  std::atomic<bool> stopping{false};
  std::atomic<bool> released{false};

  mutable std::mutex mutex;
  // Shared by waiters with different conditions (requests seen, holds reached, holds released), so
  // every signal is a notify_all and each waiter checks its own predicate.
  mutable std::condition_variable asked;
  std::map<std::string, std::string, std::less<>> bodies;
  std::map<std::string, std::deque<Fault>, std::less<>> faults;
  std::vector<SeenRequest> seen;
  std::map<std::string, std::size_t, std::less<>> held;  // answers of each path that reached their hold
  bool holds_released = false;                           // release_holds was called
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> connections;

  // Waits until the client goes away or the server lets stalls end.
  void stall(tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    while (!stopping && !released) {
      p.revents = 0;
      // The 20 ms timeout is what lets the loop notice the two flags, since nothing signals a
      // thread inside poll.
      int n = ::poll(&p, 1, 20);
      if (n > 0) {
        char c;
        if (::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;  // the client left
      }
    }
  }

  bool send(tcp::socket& socket, std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Holds an answer of the path until the test releases it, sending a byte of
  // `rest` each 100 ms meanwhile but never its last. False when the client left.
  bool hold(tcp::socket& socket, const std::string& path, std::string_view& rest) {
    std::unique_lock lock(mutex);
    // Counted even when holds are already released, and never lowered, so wait_held sees answers
    // that have since gone on.
    ++held[path];
    asked.notify_all();
    auto released = [&] { return stopping || holds_released; };
    while (!asked.wait_for(lock, std::chrono::milliseconds(100), released)) {
      // Keeps the last byte back: with 3 bytes left, two go out during the hold and the third
      // waits for the release.
      if (rest.size() < 2) continue;
      // The lock is dropped for the write, so a slow client cannot block the test's calls or other
      // connections.
      lock.unlock();
      const bool sent = send(socket, rest.substr(0, 1));
      lock.lock();
      if (!sent) return false;
      // `rest` belongs to the caller, which goes on after the bytes already sent here.
      rest.remove_prefix(1);
    }
    return true;
  }

  void serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    std::string path(request.target());
    std::optional<std::string> range;
    if (auto it = request.find("range"); it != request.end()) range = std::string(it->value());

    std::optional<std::string> body;
    Fault fault;
    {
      std::lock_guard lock(mutex);
      seen.push_back({path, range});
      asked.notify_all();
      if (auto it = bodies.find(path); it != bodies.end()) body = it->second;
      // A fault is used up by the request that meets it, even if the path has no body and the
      // answer is 404.
      if (auto it = faults.find(path); it != faults.end() && !it->second.empty()) {
        fault = it->second.front();
        it->second.pop_front();
      }
    }

    unsigned status = 200;
    std::string payload;
    std::string extra;
    if (!body) {
      status = 404;
      payload = "not found";
    } else if (fault.status) {
      status = *fault.status;
      payload = "status " + std::to_string(status);
      if (fault.location) extra = "Location: " + *fault.location + "\r\n";
    } else {
      const std::uint64_t size = body->size();
      std::optional<std::uint64_t> from;
      // Takes precedence over the client's range and over ignore_range.
      if (fault.range_from) {
        from = fault.range_from;
      } else if (range && !fault.ignore_range && range->starts_with("bytes=") && range->ends_with("-")) {
        // Drops the 6 characters of "bytes=" and the final dash: "bytes=100-" has 10 characters,
        // so 3 are kept, "100". A range with an end, such as "bytes=5-9", does not get here and is
        // answered with the whole body.
        from = std::stoull(range->substr(6, range->size() - 7));
      }
      // For a body of 300 bytes, from 299 gives "bytes 299-299/300" and one byte, while from 300
      // gives 416. An empty body has no valid start, so even 0 gives 416.
      if (from && *from >= size) {
        status = 416;
        extra = "Content-Range: bytes */" + std::to_string(size) + "\r\n";
      } else if (from) {
        status = 206;
        extra = "Content-Range: bytes " + std::to_string(*from) + "-" + std::to_string(size - 1) + "/" +
                std::to_string(size) + "\r\n";
        payload = body->substr(*from);
      } else {
        payload = *body;
      }
    }

    // With 10 bytes of payload, a delta of -3 announces and sends 7; a delta of 3 announces 13,
    // sends 10 and then stalls, leaving the client waiting for the other 3.
    std::int64_t announced = static_cast<std::int64_t>(payload.size()) + fault.length_delta.value_or(0);
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/octet-stream\r\n" +
                       "Content-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n" +
                       "Accept-Ranges: bytes\r\n" + extra + "\r\n";
    if (!send(socket, head)) return;

    std::string_view rest(payload);
    std::size_t limit = rest.size();
    if (fault.cut_after) limit = std::min(limit, *fault.cut_after);
    if (fault.stall_after) limit = std::min(limit, *fault.stall_after);
    if (fault.length_delta && *fault.length_delta < 0)
      limit = std::min<std::size_t>(limit, static_cast<std::size_t>(announced));
    // The limits are applied before the hold and the pacing, which therefore only ever see the
    // bytes that may be sent.
    rest = rest.substr(0, limit);
    if (fault.hold_after) {
      const std::size_t first = std::min(rest.size(), *fault.hold_after);
      if (!send(socket, rest.substr(0, first))) return;
      rest.remove_prefix(first);
      if (!hold(socket, path, rest)) return;
    }
    // What is left after a hold is paced as well. The flag is checked between pieces, so shutdown
    // waits for at most one more piece and its delay.
    if (fault.pace_bytes > 0) {
      while (!rest.empty() && !stopping) {
        auto piece = rest.substr(0, fault.pace_bytes);
        if (!send(socket, piece)) return;
        rest.remove_prefix(piece.size());
        std::this_thread::sleep_for(fault.pace_delay);
      }
    } else if (!send(socket, rest)) {
      return;
    }
    if (fault.stall_after || (fault.length_delta && *fault.length_delta > 0)) stall(socket);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  void accept_loop() {
    while (!stopping) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // The destructor's own connection ends here, so it is never served or recorded as a request.
      if (ec || stopping) return;
      std::lock_guard lock(mutex);
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
};

AssetServer::AssetServer(std::string address) : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  // Port 0 lets the system choose; the real port is read back once the socket is bound.
  tcp::endpoint endpoint(asio::ip::make_address(impl_->address), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, because the thread uses the acceptor as soon as it runs.
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

AssetServer::~AssetServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex, so a held answer cannot check its predicate just before the change and
    // then miss the notification.
    impl_->stopping = true;
    impl_->asked.notify_all();  // held answers end
  }
  boost::system::error_code ec;
  // Wake the accepting thread with one last connection.
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address(impl_->address), impl_->port), ec);
  }
  // After this join no connection can be added, so the list taken below is complete.
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    // Joined outside the lock, because a connection thread may still need the mutex to finish.
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t AssetServer::port() const { return impl_->port; }

std::string AssetServer::url(std::string_view path) const {
  return "http://" + impl_->address + ":" + std::to_string(impl_->port) + std::string(path);
}

void AssetServer::put(std::string path, std::string body) {
  std::lock_guard lock(impl_->mutex);
  // Must come before the next line, which moves `path` away. Faults for a path are therefore
  // queued after its put.
  impl_->faults.erase(path);
  impl_->bodies[std::move(path)] = std::move(body);
}

void AssetServer::fault(const std::string& path, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[path].push_back(fault);
}

std::vector<SeenRequest> AssetServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<SeenRequest> AssetServer::requests(std::string_view path) const {
  std::vector<SeenRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

bool AssetServer::wait_requests(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Requests already recorded count, so a call made late returns at once. A request is recorded
  // before its answer is sent, so true does not mean the client has it.
  return impl_->asked.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                                  [&](const SeenRequest& r) { return r.path == path; })) >= n;
  });
}

// Stays set, so later stalls end at once too; the polling in stall needs no notification.
void AssetServer::release_stalls() { impl_->released = true; }

bool AssetServer::wait_held(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->asked.wait_for(lock, limit, [&] {
    auto it = impl_->held.find(path);
    return it != impl_->held.end() && it->second >= n;
  });
}

void AssetServer::release_holds() {
  std::lock_guard lock(impl_->mutex);
  impl_->holds_released = true;
  impl_->asked.notify_all();
}

std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  // The state depends only on the seed, so equal arguments give equal bytes and a shorter result
  // is a prefix of a longer one. Adding 1 keeps seed 0 from giving a zero state, which the shifts
  // and xors below would never leave.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (seed + 1);
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace bx_test
