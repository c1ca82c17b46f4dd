// The request handler of one connection of the local sensor endpoint: a peer
// check before anything is read, one request within a 5 s deadline (head and
// body), then one answer.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <limits>

#include "bx_player/lan/lan.hpp"
#include "bx_player/log.hpp"
#include "bx_player/runtime/clock.hpp"
#include "bx_player/sensor_http/input_stream.hpp"
#include "bx_player/sensor_http/listener.hpp"
#include "bx_player/sensor_http/stream_hub.hpp"
#include "bx_player/sensor_http/reply.hpp"
#include "bx_player/sensor_http/upgrade.hpp"
#include "bx_player/time.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::sensor_http {

namespace {

namespace http = boost::beast::http;
using ConnClock = std::chrono::steady_clock;

// Most bytes taken by one receive; a longer head or body arrives over several rounds.
inline constexpr std::size_t conn_read_unit = 1024;
inline constexpr std::size_t conn_head_limit = 8192;
inline constexpr auto conn_deadline = std::chrono::seconds(5);
// Longest wait for the runtime's answer to a reading before the sensor is told that it is queued.
inline constexpr auto conn_answer_wait = std::chrono::seconds(2);
inline constexpr const char* conn_readings_path = "/bx/v1/sensors/readings";

// The end of the peer's input also counts as data, with nothing appended; the separate `ended`
// flag tells the two apart.
enum class ConnRead { data, timeout, failed };

// One receive of at most `room` bytes against the deadline.
ConnRead conn_receive(int fd, ConnClock::time_point deadline, std::string& into, std::size_t room, bool& ended) {
  const auto left = deadline - ConnClock::now();
  if (left <= ConnClock::duration::zero()) return ConnRead::timeout;
  // Rounded up because a zero SO_RCVTIMEO means no timeout at all: 0.4 ms left must become 1 ms,
  // not 0. With 1500 ms left the timeval is 1 s and 500000 us.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return ConnRead::failed;
  char buf[conn_read_unit];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, std::min(room, sizeof buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ConnRead::timeout;
    // A socket already shut down or disconnected is treated like an orderly end of input, so the
    // caller decides whether what it holds is enough.
    if (n < 0) return (errno == ESHUTDOWN || errno == ENOTCONN) ? (ended = true, ConnRead::data) : ConnRead::failed;
    if (n == 0) {
      ended = true;
      return ConnRead::data;
    }
    into.append(buf, static_cast<std::size_t>(n));
    return ConnRead::data;
  }
}

const char* const conn_timeout_body = R"({"code":"timeout","message":"The request took too long to arrive."})";

// Unix time shifted by the shared clock offset: 10000 ms with an offset of -250 gives 9750. The
// offset is loaded on each call, so a later correction takes effect at once.
std::int64_t conn_now_ms(const ServeContext& context) {
  return static_cast<std::int64_t>(runtime::now_unix_ms()) + context.clock_offset->load();
}

// Admits or refuses the reading under the admission lock, hands an accepted one to the runtime,
// and answers with the runtime's JSON or a "queued" stand-by answer. The caller keeps the
// descriptor and closes it.
void conn_readings_route(int fd, local_sensors::ReadingRequest request, const ServeContext& context) {
  const auto mono_ms = static_cast<std::int64_t>(runtime::uptime_ms());
  std::variant<local_sensors::AcceptedReading, Refusal> outcome;
  {
    // Held for the decision only; the reply and the wait for the runtime happen after release, so
    // a slow peer does not hold up other admissions.
    std::lock_guard hold(context.admission->lock);
    outcome = local_sensors::handle_readings(context.admission->state, request, conn_now_ms(context), mono_ms);
  }
  if (auto* refusal = std::get_if<Refusal>(&outcome)) {
    bool log_it = false;
    {
      // The lock is taken again because the decision whether to log also works on the shared
      // admission state. It is given the same monotonic time as the admission.
      std::lock_guard hold(context.admission->lock);
      log_it = local_sensors::should_log_refusal(context.admission->state, refusal->code, mono_ms);
    }
    if (log_it) {
      log::warn(log_target, "local sensor reading from " + address_text(request.peer) + " refused: " + refusal->code +
                                " (" + std::to_string(refusal->status) + ")");
    }
    // The peer gets its refusal whether or not the log line was suppressed.
    write_reply(fd, refusal->status, refusal_json(*refusal));
    return;
  }
  auto reading = std::get<local_sensors::AcceptedReading>(std::move(outcome));
  // Read before the reading is moved away, since the queued answer below needs it.
  const std::int64_t at = reading.at;
  std::future<core_wasm::Json> future;
  // Without a callback the future stays invalid, which leads to the queued answer.
  if (context.readings) future = context.readings(std::move(reading));
  std::string body;
  // The reading has already been handed over, so a slow runtime changes only the answer, not the
  // acceptance. An answer after 2.5 s is no longer looked at here.
  if (future.valid() && future.wait_for(conn_answer_wait) == std::future_status::ready) {
    try {
      body = future.get().dump();
    } catch (...) {
      body.clear();  // the runtime dropped its end
    }
  }
  // Reached when there is no callback, no answer in time, or an exception from the future. A
  // dumped JSON value is never empty text, so an empty body marks exactly these cases.
  if (body.empty()) {
    core_wasm::Json queued = core_wasm::Json::object();
    queued["at"] = at;
    queued["ok"] = true;
    queued["relayed"] = 0;
    queued["reported"] = "queued";
    body = queued.dump();
  }
  // Both kinds of answer carry 202.
  write_reply(fd, 202, body);
}

const char* const conn_streams_full_body =
    R"({"code":"rate_limited","message":"This screen takes no more input streams."})";

// Switches an admitted upgrade to an input stream: the 101 answer with the
// screen's proof and granted caps, a stream id, the stream table entry (a
// stream of the same sensor and target is closed with 4000) and the stream
// on its strand. Gives whether the socket now belongs to the stream.
bool conn_switch(int fd, const http::request<http::empty_body>& head, const input_stream::Admitted& admitted,
                 const Address& peer, const ServeContext& context) {
  namespace websocket = boost::beast::websocket;
  // One stream is kept per pair of sensor and target, so the same sensor may hold streams for
  // different targets.
  const StreamKey key{admitted.sensor_id, admitted.target};
  {
    std::lock_guard hold(context.endpoint.streams->lock);
    const auto& entries = context.endpoint.streams->entries;
    // A pair already in the table passes even when the table is full, because its new stream
    // replaces the old entry and the count does not grow.
    if (!entries.count(key) && entries.size() >= StreamTable::max_streams) {
      write_reply(fd, 429, conn_streams_full_body);
      return false;
    }
  }
  // Without a hub there is no I/O context to run a stream on; the caller then closes the
  // connection without an answer.
  if (!context.endpoint.hub) return false;
  StreamSocket socket(boost::asio::make_strand(context.endpoint.hub->context()));
  boost::system::error_code ec;
  // Ownership of the descriptor changes here. If assign fails, false leaves it with the caller;
  // after success every path returns true, as a second close could hit a number the system has
  // since given to another connection. The protocol must match the peer's address family.
  socket.assign(peer.v6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd, ec);
  if (ec) return false;
  StreamWebSocket ws(std::move(socket));
  ws.set_option(websocket::stream_base::decorator(
      [proof = admitted.proof, caps = admitted.caps](websocket::response_type& answer) {
        // The answer's lines in the screen's own order and spelling.
        const std::string accept(answer[http::field::sec_websocket_accept]);
        // Removing and inserting again puts these fields at the end in this order. The accept
        // value was copied first because erasing its field would destroy the text.
        answer.erase(http::field::upgrade);
        answer.erase(http::field::connection);
        answer.erase(http::field::sec_websocket_accept);
        answer.insert(http::field::upgrade, "websocket");
        answer.insert(http::field::connection, "Upgrade");
        answer.insert(http::field::sec_websocket_accept, accept);
        answer.insert("X-BX-Proof", proof);
        // The header is left out entirely when no caps were granted.
        if (!caps.empty()) answer.insert("X-BX-Caps", caps);
      }));
  // The head was already read from the socket by conn_handle, so accept gets the parsed request
  // and only has to answer it.
  ws.accept(head, ec);
  if (ec) return true;  // the socket is the stream's and closes with it
  const bool booth = caps_have_booth(admitted.caps);
  // The atomic increment gives connections handled at the same time different ids.
  const std::uint64_t id = context.endpoint.next_stream_id->fetch_add(1);
  StreamContext stream{admitted.sensor_id, admitted.target, context.endpoint, context.clock_offset,
                       context.running,    id,               admitted.session_key, booth};
  auto handle = make_input_stream(std::move(ws), std::move(stream));
  OutgoingSender replaced;
  {
    std::lock_guard hold(context.endpoint.streams->lock);
    auto& entry = context.endpoint.streams->entries[key];
    // Taken out before the entry is overwritten, or the old stream could no longer be told to
    // close. For a new pair, operator[] has just made an empty entry, hence the test before the
    // call.
    replaced = std::move(entry.sender);
    entry = StreamEntry{handle.sender(), admitted.kid, id, booth};
  }
  // Called after the table lock is released, so the old stream's sender never runs under it.
  if (replaced) replaced(StreamClose{4000});
  // The key may have changed or gone since the admission.
  bool key_held = false;
  {
    std::lock_guard hold(context.admission->lock);
    for (const auto& sender : input_senders(context.admission->state)) {
      // Sensor id and key id must both match: a sensor that now has another key counts as no
      // longer holding this one.
      if (sender.sensor_id == admitted.sensor_id && sender.kid == admitted.kid) key_held = true;
    }
  }
  // The 101 answer is already out, so a refusal can only be a WebSocket close. The stream is still
  // reported and started below.
  if (!key_held) handle.sender()(StreamClose{4401});
  log::info(log_target, "input stream " + std::to_string(id) + " open from " + address_text(peer) + " for " +
                            admitted.target);
  // The sink hears of the stream before start() is called, so the opening is reported ahead of
  // anything that starting it brings about.
  if (const InputSink& sink = *context.endpoint.input) sink(StreamOpened{admitted.sensor_id, admitted.target, id});
  handle.start();
  return true;
}

// The input route: refusals are answered with their exact bodies; an
// admitted upgrade becomes an input stream. Gives whether the socket now
// belongs to the stream.
bool conn_upgrade_route(int fd, const http::request<http::empty_body>& head, input_stream::UpgradeRequest request,
                        const ServeContext& context) {
  const auto mono_ms = static_cast<std::int64_t>(runtime::uptime_ms());
  // The view and the caps are gathered before the admission lock is taken, which keeps the locked
  // part down to the routing decision.
  const auto view = read_view(context.endpoint);
  std::vector<std::string> caps;
  // "booth" is offered only while something is there to take it.
  if (has_booth_sink(context.endpoint)) caps.emplace_back("booth");
  std::variant<input_stream::Admitted, Refusal> outcome;
  {
    std::lock_guard hold(context.admission->lock);
    outcome = route_upgrade(context.admission->state, request, context.hosts, caps, conn_now_ms(context), mono_ms, view);
  }
  auto* refusal = std::get_if<Refusal>(&outcome);
  if (refusal == nullptr) return conn_switch(fd, head, std::get<input_stream::Admitted>(outcome), request.peer, context);
  bool log_it = false;
  {
    std::lock_guard hold(context.admission->lock);
    log_it = local_sensors::should_log_refusal(context.admission->state, refusal->code, mono_ms);
  }
  if (log_it) {
    log::warn(log_target, "input stream from " + address_text(request.peer) + " refused: " + refusal->code + " (" +
                              std::to_string(refusal->status) + ")");
  }
  // "not_leader" always names the leader, null when it is not known.
  lan::LeaderRefusal body{refusal->code, refusal->message, std::nullopt};
  // For other codes the field stays empty even if the refusal carries an address.
  if (refusal->code == "not_leader") body.leader_url = refusal->leader_url;
  write_reply(fd, refusal->status, lan::leader_url_json(body));
  return false;
}

// Reads one request and answers it; returning without an answer closes the
// connection silently. Gives whether the socket became an input stream's.
bool conn_handle(int fd, const Address& peer, const ServeContext& context) {
  // Bounds each blocked send to 5 s, so a peer that stops reading cannot hold the handler forever.
  // It is set first because the 403 below is already a send.
  timeval send_timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  if (!local_sensors::is_lan_address(peer)) {
    write_reply(fd, 403, R"({"code":"not_lan","message":"Local readings come from the venue network only."})");
    return false;
  }
  // One fixed point in time for head and body together: a head that takes 3 s leaves 2 s for the
  // body, and sending byte by byte gains no extra time.
  const auto deadline = ConnClock::now() + conn_deadline;

  // The head, through Beast's parser: a head over 8192 bytes, a malformed
  // Content-Length or any other fault of the head ends the connection silently.
  http::request_parser<http::empty_body> parser;
  parser.header_limit(conn_head_limit);
  // The parser's own body limit would fail the head of an oversized request and end it silently.
  // Lifting it lets the request reach the size check below, which marks it as too large.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Makes the parser stop after the head, so body bytes received along with it stay in `buffer`
  // for the body loop.
  parser.eager(false);
  std::string buffer;
  bool ended = false;
  for (;;) {
    if (!buffer.empty()) {
      boost::beast::error_code ec;
      // The parser may consume only part of the input. The rest stays at the front of `buffer`,
      // the next receive appends to it, and the parser sees both together.
      const std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
      buffer.erase(0, used);
      // need_more only means that the head is still incomplete, so reading goes on.
      if (ec && ec != http::error::need_more) return false;
      if (parser.is_header_done()) break;
    }
    // Tested after parsing, so bytes that arrived before the peer closed still count; a head that
    // is incomplete by then gets no answer.
    if (ended) return false;
    switch (conn_receive(fd, deadline, buffer, conn_read_unit, ended)) {
      case ConnRead::timeout: write_reply(fd, 408, conn_timeout_body); return false;
      case ConnRead::failed: return false;
      case ConnRead::data: break;
    }
  }
  const auto& head = parser.get();
  local_sensors::ReadingRequest request;
  request.method = std::string(head.method_string());
  request.path = std::string(head.target());
  request.peer = peer;
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : head) {
    // Lower-cased names let the lookups below compare exactly, however the peer spelled them.
    headers.emplace_back(core_wasm::text::ascii_lower(field.name_string()), std::string(field.value()));
  }
  // When a header is repeated, its first occurrence is used.
  auto first = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  };

  // The whole request target is compared, so a query string makes it a different path. Anything
  // that does not match goes on to the readings route.
  if (request.method == "GET" && request.path == input_stream::input_path) {
    return conn_upgrade_route(fd, head, input_stream::UpgradeRequest{peer, request.method, request.path, std::move(headers)},
                              context);
  }

  request.content_type = first("content-type");
  request.kid = first("x-bx-kid");
  request.timestamp = first("x-bx-timestamp");
  request.signature = first("x-bx-signature");
  // A missing length counts as 0, so no further body bytes are read.
  const std::uint64_t declared = parser.content_length().value_or(0);
  if (declared > local_sensors::reading_max_bytes) {
    // The body is left unread; the flag alone carries the fact to the readings route.
    request.too_large = true;
  } else if (!first("transfer-encoding") && request.method == "POST" && request.path == conn_readings_path) {
    std::string body = std::move(buffer);
    // Stops at the declared length or at the end of input; a body cut short is passed on as it is.
    while (body.size() < declared && !ended) {
      // The room is what is still owed: with 300 declared and 120 received along with the head, at
      // most 180 are asked for, so nothing past the body is taken.
      switch (conn_receive(fd, deadline, body, declared - body.size(), ended)) {
        case ConnRead::timeout: write_reply(fd, 408, conn_timeout_body); return false;
        case ConnRead::failed: return false;
        case ConnRead::data: break;
      }
    }
    // Only bytes that came along with the head can exceed the declared length; they are cut off.
    if (body.size() > declared) body.resize(declared);
    request.body = std::move(body);
  }
  // Other methods and paths also end up here, without a body having been read for them, and are
  // judged by handle_readings.
  conn_readings_route(fd, std::move(request), context);
  return false;
}

}  // namespace

// The descriptor has one owner at a time: it is closed here unless an input stream has taken it
// over.
void handle_connection(int fd, const Address& peer, const ServeContext& context) {
  if (!conn_handle(fd, peer, context)) ::close(fd);
}

}  // namespace bx_player::sensor_http
