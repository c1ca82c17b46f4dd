#pragma once
// The local sensor endpoint's listener: one acceptor per private address of
// this machine, all at one port, on the endpoint's event loop; each connection
// on a strand of its own.
//
// A connection waits for its request head among at most 128 (within the 5 s
// deadline of the request), and holds one of the 8 places of the requests
// being handled only once its head is in: connections that send nothing, from
// however many addresses, never keep a sensor's request out of a place. When
// the 128 are taken, the one that has waited longest gives its room to the
// newcomer. One address holds at most 8 connections in all: its ninth gets
// the busy answer at once.
//
// A head that finds a place free takes it. A head that finds the 8 taken
// while its body is still to come reads its body meanwhile, among the 128,
// and asks again once its request is whole: only a whole request makes
// another give its place up, so that a request seated while its body comes
// at a local network's pace keeps its place against newcomers. That pace:
// after a grace of 250 ms from taking its place, 2 KiB a second or more (so
// 8 KiB arrive well within the deadline). A whole request of an address
// that holds none of the places takes the place of the request furthest
// behind that pace, else of the oldest request not yet admitted of an
// address that holds two places or more (one host that reopens every
// connection it loses cannot keep the others out). When no place is to be
// had, it waits for one, asking every 25 ms, up to 1 s; then it gets the
// busy answer.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bx_player/sensors/local_sensors/admission.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "bx_player/sensors/sensor_http/streams.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::sensor_http {

using local_sensors::Address;

inline constexpr std::size_t max_connections = 8;
inline constexpr std::size_t max_waiting_heads = 128;
// The pace of a body that keeps its place: begun within the grace, then at
// least this many bytes a second.
inline constexpr std::chrono::milliseconds body_grace{250};
inline constexpr std::uint64_t body_pace_bytes_per_s = 2048;
// How long a whole request waits for a place, and how often it asks.
inline constexpr std::chrono::milliseconds place_wait{1000};
inline constexpr std::chrono::milliseconds place_retry{25};
inline constexpr const char* busy_body =
    R"({"code":"rate_limited","message":"This screen is busy. Try again in a moment."})";
inline constexpr std::uint16_t port_window = 20;

// The admission state behind the endpoint's one lock.
struct LockedAdmission {
  std::mutex lock;
  local_sensors::AdmissionState state;
};

// Hands a taken reading to the runtime's main loop without blocking; gives
// the waiting end of the runtime's one-shot answer (broken when the runtime
// drops it).
using ReadingSink = std::function<std::future<core_wasm::Json>(local_sensors::AcceptedReading)>;

// What this screen knows of its wall, read by the input upgrade check.
struct InputView {
  bool leads = false;
  std::optional<std::string> leader_url;
};

class StreamHub;
// A hub whose threads start with its first stream.
std::shared_ptr<StreamHub> new_stream_hub();

// The endpoint's state that outlives listeners.
struct SensorEndpoint {
  std::shared_ptr<std::mutex> view_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<InputView>> view = std::make_shared<std::optional<InputView>>();
  std::shared_ptr<std::atomic<std::uint64_t>> next_stream_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<const InputSink> input = std::make_shared<const InputSink>();
  std::shared_ptr<StreamTable> streams = std::make_shared<StreamTable>();
  std::shared_ptr<BoothSlot> booth = std::make_shared<BoothSlot>();
  // The streams' event loop, started with the first stream.
  std::shared_ptr<StreamHub> hub = new_stream_hub();
};

SensorEndpoint server_state();
// The endpoint whose streams hand their input to the sink.
SensorEndpoint server_state(InputSink input);
void set_view(const SensorEndpoint& endpoint, std::optional<InputView> view);
std::optional<InputView> read_view(const SensorEndpoint& endpoint);

// What every acceptor and connection shares.
struct ServeContext {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<LockedAdmission> admission;
  std::shared_ptr<std::atomic<std::int64_t>> clock_offset;
  ReadingSink readings;
  std::shared_ptr<std::atomic<std::size_t>> connections;
  SensorEndpoint endpoint;
  std::vector<std::string> hosts;  // "10.77.0.1:47772", "[fd77::1]:47772"
};

// "address:port", an IPv6 address in brackets.
std::string host_text(const Address& address, std::uint16_t port);

class SensorAcceptor;
class ConnectionRoom;

// What a connection's ask for a place gives: it holds one now; there is none
// for it now; or it gave its room up meanwhile (its socket is being shut).
enum class SeatAnswer { taken, none, gone };

// What the listener and one connection it handles tell each other. The
// connection asks for one of the places once its head is in, and again once
// its request is whole (`seat`, told whether it is whole: only a whole
// request makes another give its place up); it tells how much of its body
// it declared and has received, by which the listener judges its pace; and
// it marks when its request passed the admission checks (a reading taken, an
// input stream admitted). Until then the listener may make it give its room
// to a newcomer, and marks it given up before it shuts its socket.
struct ConnectionTicket {
  std::atomic<bool> admitted{false};
  std::atomic<bool> given_up{false};
  std::atomic<std::uint64_t> body_declared{0};
  std::atomic<std::uint64_t> body_received{0};
  std::function<SeatAnswer(bool whole)> seat;
};

class SensorListener {
 public:
  SensorListener(std::vector<Address> addresses, std::vector<std::shared_ptr<SensorAcceptor>> acceptors,
                 std::shared_ptr<StreamHub> hub, std::shared_ptr<std::atomic<bool>> running, std::uint16_t port,
                 std::vector<std::string> hosts);
  ~SensorListener();
  SensorListener(const SensorListener&) = delete;
  SensorListener& operator=(const SensorListener&) = delete;

  // Stops accepting: when it returns, the port is free on every address.
  // Connections under way run to their end; streams close with 1001.
  void stop();
  const std::vector<Address>& addresses() const { return addresses_; }
  std::uint16_t port() const { return port_; }
  const std::vector<std::string>& hosts() const { return hosts_; }
  std::size_t acceptor_count() const { return acceptors_.size(); }

 private:
  std::vector<Address> addresses_;
  std::vector<std::shared_ptr<SensorAcceptor>> acceptors_;
  std::shared_ptr<StreamHub> hub_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::uint16_t port_;
  std::vector<std::string> hosts_;
};

struct ListenError {
  std::string text;
};

// Binds every private-range address of the list at the first port of the
// window that is free on all of them and starts accepting.
std::variant<std::unique_ptr<SensorListener>, ListenError> listen_on_lan(
    const std::vector<Address>& addresses, std::uint16_t port, std::shared_ptr<LockedAdmission> admission,
    std::shared_ptr<std::atomic<std::int64_t>> clock_offset, ReadingSink readings, SensorEndpoint endpoint);

// Handles one accepted connection on its socket's strand (the request
// handler); `done` runs on that strand once the connection was answered and
// closed, closed silently or became an input stream.
void serve_connection(boost::asio::ip::tcp::socket socket, const Address& peer, const ServeContext& context,
                      std::function<void()> done, std::shared_ptr<ConnectionTicket> ticket = nullptr);

// The request handler on a connected socket, waited for: adopts `fd` and
// serves it on a strand of the endpoint's event loop.
void handle_connection(int fd, const Address& peer, const ServeContext& context);

}  // namespace bx_player::sensor_http
