// One connection's request handling through a socket pair, with a made-up
// peer address: exact reply bytes, the peer check before any read, the 5 s
// deadline, heads and lengths the endpoint will not take, and the lingering
// read after a reply.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "bx_player/sensors/sensor_http/listener.hpp"
#include "bx_player/wire/signatures.hpp"
#include "bx_player/sensors/local_sensors/reading_texts.hpp"
#include "bx_player/base/clock.hpp"
#include "bx_player/sensors/sensor_http/reply.hpp"
#include "lab.hpp"

namespace request_cases {

namespace sh = bx_player::sensor_http;
namespace ls = bx_player::local_sensors;
using sensor_http_lab::read_all;
using sensor_http_lab::send_all;

// Everything but the sink, the endpoint and the hosts sits behind a shared pointer, so copies of
// one context share the admission record. Tests rely on this: two connections made from the same
// context see each other's used ids and nonces, while two calls of this function share nothing.
sh::ServeContext context_with(sh::ReadingSink sink = nullptr) {
  sh::ServeContext c;
  c.running = std::make_shared<std::atomic<bool>>(true);
  c.admission = std::make_shared<sh::LockedAdmission>();
  c.clock_offset = std::make_shared<std::atomic<std::int64_t>>(0);
  c.readings = std::move(sink);
  c.connections = std::make_shared<std::atomic<std::size_t>>(0);
  c.endpoint = sh::server_state();
  // The same host and port go into the Host header and the signature made by signed_upgrade, so a
  // change here must be made there too.
  c.hosts = {"10.77.0.1:47772"};
  return c;
}

// A connection handled on its own thread; `client` is the peer's end.
struct Seam {
  int client = -1;
  std::thread handler;
  // A socket pair carries no IP address, so the peer is passed in as text. It must parse, because
  // the result is dereferenced unchecked when the handler starts.
  explicit Seam(const char* peer = "10.77.0.2", sh::ServeContext context = context_with()) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    // A read on the client's end gives up after 15 s, so a handler that never replies fails the
    // test instead of hanging it. The value must stay above the longest wait tested, the 5 s
    // deadline.
    timeval tv{15, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The thread gets its own copies of the descriptor, address and context, so it does not depend
    // on the constructor's locals. Seam keeps only the client's end; the other one is left to
    // handle_connection.
    handler = std::thread([fd = fds[1], p = *ls::parse_address(peer), context] { sh::handle_connection(fd, p, context); });
  }
  // Ending the write side first lets a handler that is still reading see the end of input. The
  // join must come after that and before the members go, since destroying a joinable thread ends
  // the program.
  ~Seam() {
    ::shutdown(client, SHUT_WR);
    handler.join();
    ::close(client);
  }
};

TEST(SensorReplies, StatusLineAndFourHeadersInOrder) {
  EXPECT_EQ(sh::reply_text(404, R"({"a":1})"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
            "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
  // A status with no phrase of its own still gets a well-formed line, with "Error" as its phrase.
  EXPECT_EQ(sh::reply_text(418, "").substr(0, 20), "HTTP/1.1 418 Error\r\n");
  EXPECT_EQ(sh::reply_text(202, "").substr(0, 23), "HTTP/1.1 202 Accepted\r\n");
  // The body's length in bytes: the right single quote is three.
  const std::string stale =
      sh::refusal_json({"stale", "The timestamp is more than 30 s from this screen\u2019s clock.", 401, std::nullopt});
  // Neither the 401 nor the empty last field shows up in the JSON; the status is passed to
  // reply_text separately.
  EXPECT_EQ(stale, "{\"code\":\"stale\",\"message\":\"The timestamp is more than 30 s from this screen\xE2\x80\x99s clock.\"}");
  EXPECT_NE(sh::reply_text(401, stale).find("Content-Length: " + std::to_string(stale.size()) + "\r\n"),
            std::string::npos);
  // 86 characters, one of which takes three bytes, make 88 bytes. A length counted in characters
  // would cut the body short by two.
  EXPECT_EQ(stale.size(), 88u);
}

TEST(SensorReplies, LingeringEndsAtAbout64KiB) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string chunk(4096, 'x');
    while (!stop) {
      // The send must not block: once the lingering read stops, the socket buffer fills up, and a
      // blocked sender would never look at `stop`, so the join would hang.
      if (::send(fds[0], chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) std::this_thread::yield();
    }
  });
  const std::size_t seen = sh::linger_after_reply(fds[1]);
  stop = true;
  flood.join();
  // The count may not stop short of 65536 but may pass it by up to 4096, which leaves room for a
  // last read that starts just below the mark.
  EXPECT_GE(seen, 65536u);
  EXPECT_LE(seen, 65536u + 4096u);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SensorReplies, LingeringEndsWhenThePeerCloses) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The four bytes are queued before the close and stay readable after it, so the count is 4 and
  // then the end of input stops the read.
  send_all(fds[0], "rest");
  ::close(fds[0]);
  EXPECT_EQ(sh::linger_after_reply(fds[1]), 4u);
  ::close(fds[1]);
}

TEST(SensorReplies, RefusalLinesAreGatedToOneAMinutePerCode) {
  ls::AdmissionState state;
  EXPECT_TRUE(ls::should_log_refusal(state, "stale", 1000));
  EXPECT_TRUE(ls::should_log_refusal(state, "replay", 1001));
  // Times are in milliseconds. At 60999 the line is held back, and that refused try does not
  // restart the minute, since 61000 passes. The line logged at 61000 does restart it, so 120999 is
  // held back again.
  EXPECT_FALSE(ls::should_log_refusal(state, "stale", 1000 + 59999));
  EXPECT_TRUE(ls::should_log_refusal(state, "stale", 1000 + 60000));
  EXPECT_FALSE(ls::should_log_refusal(state, "stale", 1000 + 60000 + 59999));
}

TEST(SensorRequests, APeerOffTheVenueNetworkIsRefusedBeforeAnyRead) {
  // The client sends nothing at all, so a reply can only come if the address is judged before the
  // handler waits for input.
  Seam seam("203.0.113.9");
  EXPECT_EQ(read_all(seam.client),
            sh::reply_text(403, R"({"code":"not_lan","message":"Local readings come from the venue network only."})"));
}

TEST(SensorRequests, OneByteASecondTimesOutAfterFiveSeconds) {
  Seam seam;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> answered{false};
  std::thread slow([&] {
    // These 62 bytes would take about a minute to send and contain no blank line, so the head is
    // never complete. A timeout restarted by each byte would not fire here; only one deadline for
    // the whole request does.
    const std::string head = "POST /bx/v1/sensors/readings HTTP/1.1\r\nHost: 10.77.0.1:47772\r\n";
    for (std::size_t i = 0; i < head.size() && !answered; ++i) {
      ::send(seam.client, head.data() + i, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  const std::string got = read_all(seam.client);
  // This ends the sending loop early; the join then waits at most for the current one-second
  // sleep, and `took` is measured before it.
  answered = true;
  const auto took = std::chrono::steady_clock::now() - start;
  slow.join();
  EXPECT_EQ(got, sh::reply_text(408, R"({"code":"timeout","message":"The request took too long to arrive."})"));
  // The clock is read after the handler has started, so the measured time can fall slightly below
  // 5 s; hence the 100 ms of slack.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
}

struct SilentCase {
  const char* name;
  std::string request;
};

TEST(SensorRequests, HeadsTheEndpointWillNotTakeCloseWithoutAReply) {
  // The "+20" case really sends 20 body bytes, so only the sign can make it fail. These malformed
  // heads end in silence, unlike a well-formed but too large length, which gets a 413 in the next
  // table.
  const std::vector<SilentCase> cases = {
      {"head over 8192 bytes", "POST /bx/v1/sensors/readings HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a')},
      {"plus sign", "POST /bx/v1/sensors/readings HTTP/1.1\r\nContent-Length: +20\r\n\r\n" + std::string(20, '{')},
      {"negative", "POST /bx/v1/sensors/readings HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
      {"letters", "POST /bx/v1/sensors/readings HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
      {"line without colon", "POST /bx/v1/sensors/readings HTTP/1.1\r\nno colon here\r\n\r\n"},
      {"closed early", "POST /bx/v1/sensors/rea"},
  };
  for (const auto& c : cases) {
    Seam seam;
    send_all(seam.client, c.request);
    ::shutdown(seam.client, SHUT_WR);
    EXPECT_EQ(read_all(seam.client), "") << c.name;
  }
}

struct AnswerCase {
  const char* name;
  std::string request;
  std::uint16_t status;
  std::string code;
};

TEST(SensorRequests, RoutesAndLengthsReachTheReadingsAdmission) {
  // The target is matched with its query and the method by exact case, so both near misses give
  // 404. The 8193 case sends no body byte: the declared length alone decides the 413.
  const std::vector<AnswerCase> cases = {
      {"query on the input route", "GET /bx/v1/input?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 404, "not_found"},
      {"lower-case method", "get /bx/v1/input HTTP/1.1\r\nHost: a\r\n\r\n", 404, "not_found"},
      {"too large", "POST /bx/v1/sensors/readings HTTP/1.1\r\nContent-Length: 8193\r\n\r\n", 413, "too_large"},
  };
  for (const auto& c : cases) {
    Seam seam;
    send_all(seam.client, c.request);
    const std::string got = read_all(seam.client);
    // Twelve characters cover "HTTP/1.1 " and the three digits of the status.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << ": " << got;
    EXPECT_NE(got.find("\"code\":\"" + c.code + "\""), std::string::npos) << c.name << ": " << got;
  }
}

// A signed reading of sensor s1 as a sensor posts it.
std::string signed_post(const std::string& id, std::int64_t at_ms) {
  // The id is in the body and is also handed to sign_reading on its own; both must be the same
  // text.
  const std::string body = R"({"sensor":"s1","id":")" + id + R"(","values":{"n":"4"}})";
  const std::string ts = std::to_string(at_ms);
  // The key id header has odd letter case and spaces around its value, so an accepted post shows
  // that names ignore case and values are trimmed. The text after the body lies beyond
  // Content-Length and outside the signature, so it must be cut off before the check.
  return "POST /bx/v1/sensors/readings HTTP/1.1\r\nHost: 10.77.0.1:47772\r\nx-bx-KID:  k1 \r\nX-BX-Timestamp: " + ts +
         "\r\nX-BX-Signature: " + *ls::sign_reading("c2VjcmV0", ts, id, body) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
         "trailing bytes are not the body";
}

sh::ServeContext context_with_sensor(sh::ReadingSink sink) {
  auto context = context_with(std::move(sink));
  // The keys are set without taking the admission's lock, which is fine only because no connection
  // thread has the context yet.
  context.admission->state.set_keys(sensor_http_lab::one_sensor_keys());
  return context;
}

// A screen whose runtime answers each taken reading at once with `answer`;
// the last reading taken is kept in `handed`.
sh::ServeContext context_answering(core_wasm::Json answer, std::optional<ls::AcceptedReading>& handed) {
  // `handed` is captured by reference and written on the handler's thread, so it must be declared
  // before the Seam and read only after the reply has arrived.
  return context_with_sensor([answer, &handed](ls::AcceptedReading r) {
    handed = r;
    std::promise<core_wasm::Json> runtime_answer;
    // The value is set before the promise goes out of scope, so the returned future is ready and
    // stays valid.
    runtime_answer.set_value(answer);
    return runtime_answer.get_future();
  });
}

TEST(SensorRequests, ATakenReadingIsAnsweredWithTheRuntimesAnswer) {
  std::optional<ls::AcceptedReading> handed;
  auto context = context_answering(core_wasm::Json{{"ok", true}, {"relayed", 2}, {"reported", "sent"}}, handed);
  Seam seam("10.77.0.2", context);
  const std::int64_t now = static_cast<std::int64_t>(bx_player::runtime::now_unix_ms());
  send_all(seam.client, signed_post("reading-01", now));
  EXPECT_EQ(read_all(seam.client), sh::reply_text(202, R"({"ok":true,"relayed":2,"reported":"sent"})"));
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->id, "reading-01");
  // The reading's time is the signed timestamp in milliseconds, not the moment of its arrival.
  EXPECT_EQ(handed->at, now);
}

TEST(SensorRequests, NoRuntimeAnswerWithinTwoSecondsGivesTheQueuedAnswer) {
  // The promise must outlive the Seam: destroying it would break the future, which is a different
  // case from an answer that never comes. It also serves one reading only, as get_future may be
  // called once.
  std::promise<core_wasm::Json> never;  // the runtime keeps it and never answers
  auto context = context_with_sensor([&](ls::AcceptedReading) { return never.get_future(); });
  Seam seam("10.77.0.2", context);
  const std::int64_t now = static_cast<std::int64_t>(bx_player::runtime::now_unix_ms());
  send_all(seam.client, signed_post("reading-02", now));
  EXPECT_EQ(read_all(seam.client),
            sh::reply_text(202, R"({"at":)" + std::to_string(now) + R"(,"ok":true,"relayed":0,"reported":"queued"})"));
}

TEST(SensorRequests, ABodySentAfterItsHeadIsReadAndAnUnfinishedOneTimesOut) {
  std::optional<ls::AcceptedReading> handed;
  auto context = context_answering(core_wasm::Json{{"ok", true}, {"relayed", 1}, {"reported", "sent"}}, handed);
  const std::int64_t now = static_cast<std::int64_t>(bx_player::runtime::now_unix_ms());
  const std::string post = signed_post("reading-04", now);
  // The body starts after the four bytes of the first blank line, so the head can be sent without
  // any of it.
  const std::size_t body_at = post.find("\r\n\r\n") + 4;
  {
    // The head alone, then the body in two pieces a moment apart.
    Seam seam("10.77.0.2", context);
    send_all(seam.client, post.substr(0, body_at));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send_all(seam.client, post.substr(body_at, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send_all(seam.client, post.substr(body_at + 10));
    EXPECT_EQ(read_all(seam.client), sh::reply_text(202, R"({"ok":true,"relayed":1,"reported":"sent"})"));
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->id, "reading-04");
  }
  // A body that stops short of its length: the request's 5 s run out.
  Seam seam("10.77.0.2", context);
  const auto start = std::chrono::steady_clock::now();
  // An id of equal length and the same timestamp keep the head as long as before, so `body_at`
  // still fits and ten body bytes go out. The write side stays open, so the handler waits for the
  // rest instead of seeing the end.
  send_all(seam.client, signed_post("reading-05", now).substr(0, body_at + 10));
  EXPECT_EQ(read_all(seam.client), sh::reply_text(408, R"({"code":"timeout","message":"The request took too long to arrive."})"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

TEST(SensorRequests, AReadingSeenTwiceIsRefusedTheSecondTime) {
  auto context = context_with_sensor([](ls::AcceptedReading) {
    std::promise<core_wasm::Json> dropped;  // broken at once: the default answer
    return dropped.get_future();
  });
  const std::int64_t now = static_cast<std::int64_t>(bx_player::runtime::now_unix_ms());
  {
    // The inner scope joins the first handler before the second connection starts, so the order of
    // the two posts is certain.
    Seam seam("10.77.0.2", context);
    send_all(seam.client, signed_post("reading-03", now));
    EXPECT_EQ(read_all(seam.client).substr(0, 21), "HTTP/1.1 202 Accepted");
  }
  Seam again("10.77.0.2", context);
  // Id, timestamp and signature are all as before, so only the shared admission's memory of the id
  // can refuse it. The id counts as used even though the runtime never gave an answer.
  send_all(again.client, signed_post("reading-03", now));
  EXPECT_NE(read_all(again.client).find("\"code\":\"replay\""), std::string::npos);
}

// A signed input upgrade of sensor "cam" for stage "lobby" with the given nonce.
std::string signed_upgrade(const std::string& nonce, const std::string& target = "lobby") {
  const std::string ts = std::to_string(bx_player::runtime::now_unix_ms());
  return "GET /bx/v1/input HTTP/1.1\r\nHost: 10.77.0.1:47772\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-BX-Kid: cam.2\r\n"
         "X-BX-Nonce: " + nonce + "\r\nX-BX-Target: " + target + "\r\nX-BX-Timestamp: " + ts +
         "\r\nX-BX-Signature: " +
         *bx_player::input_stream::sign_upgrade("c2Rgd31dPBWsW9PqkS5y", ts, nonce, target, "dev-1", "10.77.0.1:47772", "") +
         "\r\n\r\n";
}

// The key id, the secret and the device "dev-1" must match what signed_upgrade sends and signs.
// The key names only the target "lobby", which makes "hall" a correctly signed but wrong target.
sh::ServeContext context_with_receiver() {
  auto context = context_with();
  ls::SensorKey k;
  k.sensor_id = "cam";
  k.key = "cam";
  k.kind = "count";
  k.collection_id = "c1";
  k.kid = "cam.2";
  k.secret = "c2Rgd31dPBWsW9PqkS5y";
  k.input = ls::InputBlock{"receiver", {ls::TargetSenses{"lobby", {}}}, std::nullopt};
  context.admission->state.set_keys(ls::Keys{1, "v1", "dev-1", {k}});
  return context;
}

// Each call is a whole connection, and its handler is joined before the call returns, so a
// following call sees any nonce this one used up. It suits refusals, where the server closes after
// its reply.
std::string answer_to(const std::string& request, const sh::ServeContext& context) {
  Seam seam("10.77.0.2", context);
  send_all(seam.client, request);
  return read_all(seam.client);
}

TEST(SensorUpgrades, NotLeaderIsAnsweredExactlyAndUsesUpTheNonce) {
  auto context = context_with_receiver();
  // The view says that this screen does not lead and knows no leader's address, hence the null
  // `leader_url` in the reply.
  sh::set_view(context.endpoint, sh::InputView{false, std::nullopt});
  const std::string request = signed_upgrade("nonce-0000000001");
  EXPECT_EQ(answer_to(request, context),
            sh::reply_text(409, R"({"code":"not_leader","leader_url":null,"message":"Another screen of this wall takes the input."})"));
  // Clearing the view removes leadership as a ground for refusal, so the "replay" that follows
  // shows that the 409 had already recorded the nonce.
  sh::set_view(context.endpoint, std::nullopt);
  EXPECT_NE(answer_to(request, context).find(R"("code":"replay")"), std::string::npos);
}

TEST(SensorUpgrades, NotTargetUsesUpTheNonceAndABadSignatureDoesNot) {
  auto context = context_with_receiver();
  const std::string other = signed_upgrade("nonce-0000000002", "hall");
  EXPECT_NE(answer_to(other, context).find(R"("code":"not_target")"), std::string::npos);
  EXPECT_NE(answer_to(other, context).find(R"("code":"replay")"), std::string::npos);
  std::string forged = signed_upgrade("nonce-0000000003");
  // The searched text is 19 characters long, so the replacement starts right after "v2=" and
  // changes the first four characters of the signature, leaving its length and prefix intact.
  forged.replace(forged.find("X-BX-Signature: v2=") + 19, 4, "0000");
  EXPECT_NE(answer_to(forged, context).find(R"("code":"bad_signature")"), std::string::npos);
  // The same answer twice is the point: had the first try recorded the nonce, this one would say
  // "replay". A request with a wrong signature therefore cannot use up the nonce of a genuine one.
  EXPECT_NE(answer_to(forged, context).find(R"("code":"bad_signature")"), std::string::npos);
}

}  // namespace request_cases
