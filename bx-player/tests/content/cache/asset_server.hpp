#pragma once
// A loopback asset server for the cache's tests: real HTTP/1.1 on 127.0.0.1
// (or another address of its namespace) at a port the system picks, one request per connection. Each path serves a
// body with byte ranges ("bytes=N-"), and a test can queue faults that the
// next requests of that path meet, one per request, in order: a status, a
// redirect, a body cut or stalled after some bytes, a lying content-length, a part answer
// that starts elsewhere, a slow body, or a body held after some bytes until the
// test lets it go on.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx_test {

struct Fault {
  std::optional<unsigned> status;              // answer this status with a short body
  std::optional<std::string> location;         // with status: a Location header
  bool ignore_range = false;                   // answer 200 with the whole body
  std::optional<std::uint64_t> range_from;     // answer 206 from this byte whatever was asked
  std::optional<std::size_t> cut_after;        // send this many body bytes, then close
  std::optional<std::size_t> stall_after;      // send this many body bytes, then send nothing more
  std::optional<std::size_t> hold_after;       // send this many body bytes, then the rest once released
  std::optional<std::int64_t> length_delta;    // announce the body's length plus this
  std::size_t pace_bytes = 0;                  // with pace_delay: send the body in such pieces
  std::chrono::milliseconds pace_delay{0};
};

inline Fault status_fault(unsigned status) { Fault f; f.status = status; return f; }
inline Fault redirect_fault(std::string location, unsigned status = 302) {
  Fault f; f.status = status; f.location = std::move(location); return f;
}
inline Fault whole_body_fault() { Fault f; f.ignore_range = true; return f; }
inline Fault range_from_fault(std::uint64_t from) { Fault f; f.range_from = from; return f; }
inline Fault cut_fault(std::size_t after) { Fault f; f.cut_after = after; return f; }
inline Fault stall_fault(std::size_t after) { Fault f; f.stall_after = after; return f; }
// Sends `after` bytes of the body, then holds the rest until the test calls
// release_holds(). Meanwhile it sends one byte of the rest each 100 ms, so that
// the client never gives the transfer up as stalled, however long the test
// takes, and the transfer cannot end before the test's word.
inline Fault hold_fault(std::size_t after) { Fault f; f.hold_after = after; return f; }
inline Fault length_fault(std::int64_t delta) { Fault f; f.length_delta = delta; return f; }
inline Fault pace_fault(std::size_t bytes, std::chrono::milliseconds delay) {
  Fault f; f.pace_bytes = bytes; f.pace_delay = delay; return f;
}

struct SeenRequest {
  std::string path;
  std::optional<std::string> range;
};

class AssetServer {
 public:
  // Listens on that address of the network namespace it is made in.
  explicit AssetServer(std::string address = "127.0.0.1");
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  std::string url(std::string_view path) const;
  std::uint16_t port() const;
  // Serves the body at the path (replacing what was there and its faults).
  void put(std::string path, std::string body);
  // Queues a fault for the next request of the path.
  void fault(const std::string& path, Fault fault);
  // Every request this server read, in order.
  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests(std::string_view path) const;
  // Waits until the path was asked for `n` times (true), or the time is up.
  bool wait_requests(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const;
  // Lets every stalled answer end (its connection closes).
  void release_stalls();
  // Waits until `n` answers of the path reached their hold (true), or the time is up.
  bool wait_held(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const;
  // Lets every held answer send the rest of its body; answers to come hold no more.
  void release_holds();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bytes that do not repeat in short periods (a counter mixed into each block).
std::string pattern_bytes(std::size_t n, unsigned seed = 1);

}  // namespace bx_test
