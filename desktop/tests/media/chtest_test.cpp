// The channel test: its run (statuses, probe, ends, page reports) and its
// stream relay against a real HTTP upstream on 127.0.0.1.
#include "brastelline_desktop/media/chtest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "bx_player/content/httpserver.hpp"
#include "bx_player/api/urls.hpp"
#include "wall/lan/netns.hpp"
#include "support/eventually.hpp"
#include "support/report_sink.hpp"

namespace ct = brastelline_desktop::chtest;
namespace hs = bx_player::httpserver;
using core_wasm::Json;
using bx_player::testing::eventually;

namespace {

using bx_test::RecordingSink;

// An upstream whose answers the test sets by path.
struct Upstream {
  // Tests fill this by position, so the field order matters: {302, "", "", address} is a redirect
  // with neither type nor body, and {200, "video/mp2t", "TS", ""} is a stream part.
  struct Answer {
    unsigned status = 200;
    std::string type;  // empty: no Content-Type
    std::string body;
    std::string location;
  };
  // Guards answers: the server's workers read the map while the test thread may still be changing
  // it through set().
  std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::shared_ptr<hs::Server> server;
  std::string host;

  // The handler captures this, so the object has to stay where it was built for as long as the
  // server runs. The address is both the one listened on and the host that url() puts in front of
  // the port.
  explicit Upstream(const std::string& address = "127.0.0.1") : host(address) {
    hs::Options o;
    o.address = address;
    o.workers = 2;
    auto started = hs::Server::start(o, [this](const hs::Request& r) {
      hs::Reply reply;
      // Answers are keyed by the bare path: "/s.ts?x=1" is looked up as "/s.ts". Without a '?'
      // find() gives npos, and substr() then takes the whole target.
      std::string path = r.target.substr(0, r.target.find('?'));
      // "/r/N": N more redirects before the stream part.
      if (path.starts_with("/r/")) {
        // The count lives in the path, so no state or lock is needed: "/r/2" leads to "/r/1", then
        // "/r/0", which answers with the part after two redirects.
        int n = std::stoi(path.substr(3));
        if (n > 0) {
          reply.status = 302;
          // The location is a bare path, so following it also tests that the client resolves a
          // redirect against the address it came from.
          reply.headers.emplace_back("Location", "/r/" + std::to_string(n - 1));
        } else {
          reply.headers.emplace_back("Content-Type", "video/mp2t");
          reply.body = "segment";
        }
        return reply;
      }
      std::lock_guard lock(mutex);
      // A path that no test has set answers 404, which lets a test tell an upstream's own 404 from
      // a refusal by the relay.
      auto it = answers.find(path);
      if (it == answers.end()) {
        reply.status = 404;
        return reply;
      }
      reply.status = it->second.status;
      // An empty type adds no header here, which is how the tests make an upstream that doesn't
      // say what it sends.
      if (!it->second.type.empty()) reply.headers.emplace_back("Content-Type", it->second.type);
      if (!it->second.location.empty()) reply.headers.emplace_back("Location", it->second.location);
      reply.body = it->second.body;
      return reply;
    });
    // If the start failed, the variant holds something else and std::get throws, so a test stops
    // here and not at a later null server.
    server = std::get<std::shared_ptr<hs::Server>>(started);
  }
  // The stop runs in the destructor's body, while answers and mutex still exist; the handler uses
  // both.
  ~Upstream() { server->stop(); }
  // The port comes from the running server, as the options set none. Addresses therefore differ
  // between runs and have to be built here, not written out in a test.
  std::string url(const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server->port()) + path;
  }
  // May be called again for a path while the server runs; the next request gets the new answer.
  // SizesAreCapped swaps a body this way in the middle of a test.
  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mutex);
    answers[path] = std::move(a);
  }
};

std::string relay_query(const std::string& address) { return "u=" + bx_player::api::percent_encode(address); }

ct::ChannelTestArgs test_args(const std::string& id, const std::string& source, const std::string& transport = "hls") {
  ct::ChannelTestArgs a;
  a.test_id = id;
  a.channel_name = "News";
  a.source_url = source;
  a.transport = transport;
  a.room = "room-1";
  a.media_url = "wss://media.example";
  a.token = "tok";
  // The number has no effect on how long a test waits: Fixture drops the delay it is given and
  // fires the limit by hand.
  a.max_s = 120;
  return a;
}

// A channel test whose surroundings are recorded: the window steps are
// counted, the time limits are held until the test fires them.
struct Fixture {
  // Atomic because the window steps may run on a spawned thread while the test thread reads the
  // counts.
  std::atomic<int> opened{0}, closed{0};
  std::mutex mutex;
  // Entries are kept after firing, so an index stays tied to the same request: 0 is the first
  // limit asked for, 1 the second.
  std::vector<std::function<void()>> limits;
  std::vector<std::thread> threads;
  std::shared_ptr<ct::ChannelTests> tests;

  // The callbacks capture this and take the fixture's mutex, so the fixture must not move and must
  // outlive the threads started through spawn.
  Fixture() {
    ct::Surroundings s;
    s.open_window = [this] { ++opened; };
    s.close_window_step = [this] { ++closed; };
    // The delay is ignored and the callback stored, so a time limit passes exactly when a test
    // calls fire_limit() and no test has to sleep.
    s.after = [this](std::chrono::milliseconds, std::function<void()> f) {
      std::lock_guard lock(mutex);
      limits.push_back(std::move(f));
    };
    s.spawn = [this](std::function<void()> f) {
      std::lock_guard lock(mutex);
      threads.emplace_back(std::move(f));
    };
    // The destructor joins the probe's thread, so this limit also bounds how long a test can hang
    // on an upstream that doesn't answer.
    s.probe_options.total_timeout = std::chrono::seconds(10);
    tests = std::make_shared<ct::ChannelTests>(std::move(s));
  }
  // Takes one thread out under the lock but joins it without the lock. A running thread may still
  // call after or spawn, which need the same mutex, so joining under it could deadlock. The loop
  // looks again after each join and so also catches threads added meanwhile.
  ~Fixture() {
    for (;;) {
      std::thread t;
      {
        std::lock_guard lock(mutex);
        if (threads.empty()) break;
        t = std::move(threads.back());
        threads.pop_back();
      }
      t.join();
    }
  }
  // Tests poll this to learn that a limit has been requested, which happens on another thread,
  // before they rely on its index.
  std::size_t limit_count() {
    std::lock_guard lock(mutex);
    return limits.size();
  }
  // Copies the callback under the lock and calls it after release, so it may ask for a new limit
  // without deadlock. An index not yet requested makes at() throw.
  void fire_limit(std::size_t i) {
    std::function<void()> f;
    {
      std::lock_guard lock(mutex);
      f = limits.at(i);
    }
    f();
  }
};

// ---------------------------------------------------------------- pieces

TEST(ChannelTestRelayPieces, PrivateAddresses) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},        {"localhost", true},       {"LocalHost", true},      {"printer.local", true},
      {"app.localhost", true},     {"PRINTER.LOCAL", false},  {"10.1.2.3", true},       {"127.0.0.1", true},
      {"169.254.1.1", true},       {"172.16.0.1", true},      {"172.32.0.1", false},    {"192.168.1.10", true},
      {"0.0.0.0", true},           {"255.255.255.255", true}, {"8.8.8.8", false},       {"[::]", true},
      {"[::1]", true},             {"[fd00::1]", true},       {"[fe80::1]", true},      {"[2001:4860::1]", false},
      {"cdn.example.com", false},  {"203.0.113.10", false},
  };
  for (const auto& [host, is_private] : cases)
    EXPECT_EQ(ct::is_private_address(host), is_private) << host.value_or("(none)");
}

TEST(ChannelTestRelayPieces, MediaTypes) {
  // The number is the body's length, and it decides the vague cases: octet-stream or no type at
  // all passes with content and fails when empty. A real media type passes even at length 0, while
  // text/html fails in spite of its 10 bytes. Case, outer spaces and parameters don't matter.
  const std::tuple<std::optional<std::string>, std::size_t, bool> cases[] = {
      {"video/mp2t", 0, true},           {" Audio/AAC ; x=1", 4, true},          {"application/mp4", 1, true},
      {"application/octet-stream", 0, false}, {"binary/octet-stream", 3, true},  {std::nullopt, 0, false},
      {std::nullopt, 2, true},           {"text/html", 10, false},               {"application/json", 2, false},
  };
  for (const auto& [type, length, ok] : cases) EXPECT_EQ(ct::is_media_content_type(type, length), ok) << type.value_or("-");
}

TEST(ChannelTestRelayPieces, RedirectPolicy) {
  // The second argument is the chain of addresses visited so far, and nullopt means the redirect
  // may be followed. The rule depends on where the chain began, hence a public chain here and a
  // private one below.
  const std::vector<std::string> public_chain = {"https://cdn.example/a.m3u8"};
  EXPECT_EQ(ct::redirect_policy("https://other.example/b", public_chain), std::nullopt);
  for (const char* next : {"http://192.168.1.10/x", "http://[fd00::1]/x", "http://box.local/x"})
    EXPECT_EQ(ct::redirect_policy(next, public_chain), "redirect to a private address") << next;
  EXPECT_EQ(ct::redirect_policy("https://cdn.example/x", {"http://10.0.0.5/a"}), std::nullopt);
  // The first address counts too: a chain of four has three redirects behind it, so the fourth is
  // followed, and with five the fifth is refused. The relay shows the same limit with /r/4 and
  // /r/5.
  std::vector<std::string> four(4, "http://10.0.0.5/a"), five(5, "http://10.0.0.5/a");
  EXPECT_EQ(ct::redirect_policy("http://10.0.0.5/b", four), std::nullopt);
  EXPECT_EQ(ct::redirect_policy("http://10.0.0.5/b", five), "too many redirects");
  // A public stream reaches no address of the venue network, loopback or unusable space.
  EXPECT_EQ(ct::public_hop_refusal("http://203.0.113.10/live.m3u8"), std::nullopt);
  for (const char* hop : {"http://10.77.0.1/x", "http://127.0.0.1/x", "http://100.64.0.1/x", "http://[::1]/x",
                          "http://0.0.0.0/x"})
    EXPECT_TRUE(ct::public_hop_refusal(hop)) << hop;
}

// ---------------------------------------------------------------- relay

class Relay : public ::testing::Test {
 protected:
  // Declared before the fixture and so destroyed after it: probe threads are joined while the
  // upstream they talk to is still up.
  Upstream up;
  Fixture f;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  // Returns without waiting for the probe. The source address can be relayed straight away, and
  // the tests below do so.
  void start(const std::string& path) { f.tests->start(test_args("test-1", up.url(path)), sink); }
  ct::RelayReply get(const std::string& address) { return f.tests->relay(relay_query(address)); }
};

TEST_F(Relay, RefusesWhatIsNotTheTestsStream) {
  up.set("/live.m3u8", {200, "application/vnd.apple.mpegurl", "#EXTM3U\nseg.ts\n", ""});
  // Asked before any start, so even the address that is served later gets "no_test".
  EXPECT_EQ(get(up.url("/live.m3u8")).error->first, "no_test");
  start("/live.m3u8");
  // The form of the query is judged before the list of allowed addresses: the ftp address was
  // never named by a stream, yet the answer is "bad_url" and not "not_allowed". In that query u
  // also comes second.
  for (const char* q : {"", "x=1", "u=", "a=1&u=ftp%3A%2F%2Fh%2Fx", "u=HTTP%3A%2F%2Fh%2Fx"})
    EXPECT_EQ(f.tests->relay(q).error->first, "bad_url") << q;
  // The upstream would answer 404 for this path as well, so the status alone proves nothing; the
  // error pair shows that the relay itself refused.
  auto other = get(up.url("/other.m3u8"));
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(*other.error, std::make_pair(std::string("not_allowed"), std::string("Only the channel being tested can be fetched.")));
  // The address may come from a later piece of the query.
  EXPECT_EQ(f.tests->relay("x=1&" + relay_query(up.url("/live.m3u8"))).status, 200);
}

TEST_F(Relay, PlaylistsAreRewrittenAndTheirAddressesLearned) {
  // The variants are named by relative paths, so the relay has to resolve them against the
  // playlist's own address before it can rewrite or allow them.
  up.set("/master.m3u8", {200, "application/vnd.apple.mpegurl",
                          "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow/v.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\nhigh/v.m3u8\n", ""});
  // Sent as text/plain on purpose: the reply must still come back with the playlist type and its
  // addresses must still be learned. The key is named inside a tag's URI attribute, not on a line
  // of its own.
  up.set("/low/v.m3u8", {200, "text/plain", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\ns1.ts\n", ""});
  up.set("/low/s1.ts", {200, "video/mp2t", "TS", ""});
  up.set("/low/k.bin", {200, "", "KEY", ""});
  start("/master.m3u8");
  EXPECT_TRUE(get(up.url("/low/s1.ts")).error);  // not named yet
  // Permission spreads one playlist at a time: this fetch allows the two variants, and fetching
  // low/v.m3u8 then allows s1.ts and k.bin. The order of the requests is therefore part of the
  // test.
  auto master = get(up.url("/master.m3u8"));
  EXPECT_EQ(master.status, 200);
  EXPECT_EQ(master.content_type, "application/vnd.apple.mpegurl");
  EXPECT_EQ(master.headers, (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"}}));
  // The rewritten address is absolute and encoded, pointing back at the relay's own route, so the
  // player's next request comes through the relay too.
  EXPECT_NE(master.body.find("/chtest/s?u=" + bx_player::api::percent_encode(up.url("/high/v.m3u8"))),
            std::string::npos);
  auto low = get(up.url("/low/v.m3u8"));
  EXPECT_EQ(low.content_type, "application/vnd.apple.mpegurl");
  auto segment = get(up.url("/low/s1.ts"));
  EXPECT_EQ(segment.status, 200);
  EXPECT_EQ(segment.content_type, "video/mp2t");
  EXPECT_EQ(segment.body, "TS");
  auto key = get(up.url("/low/k.bin"));
  // The upstream gave no type for the key; its three bytes of content are enough for it to pass,
  // and the relay fills in a generic type.
  EXPECT_EQ(key.content_type, "application/octet-stream");
  EXPECT_EQ(key.body, "KEY");
  EXPECT_EQ(get(up.url("/high/v.m3u8")).status, 404);  // allowed, and the upstream's 404 passes
}

TEST_F(Relay, StatusesPassAndTheWorstIsKeptForTheReason) {
  // The parts must be named here, or the relay would turn them away itself and no upstream status
  // would be recorded.
  up.set("/live.m3u8", {200, "application/vnd.apple.mpegurl", "#EXTM3U\na.ts\nb.ts\nc.html\nempty.bin\n", ""});
  up.set("/a.ts", {403, "text/plain", "refused", ""});
  up.set("/b.ts", {200, "video/mp2t", "TS", ""});
  up.set("/c.html", {200, "text/html", "<html>", ""});
  up.set("/empty.bin", {200, "application/octet-stream", "", ""});
  start("/live.m3u8");
  EXPECT_EQ(get(up.url("/live.m3u8")).status, 200);
  auto refused = get(up.url("/a.ts"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "refused");
  EXPECT_EQ(get(up.url("/b.ts")).status, 200);
  auto html = get(up.url("/c.html"));
  // The upstream said 200, so 415 is the relay's own verdict on the content type. The same goes
  // for the empty octet-stream part below, which passes as soon as it has a byte.
  EXPECT_EQ(html.status, 415);
  EXPECT_EQ(html.body, "not a stream part");
  EXPECT_EQ(get(up.url("/empty.bin")).status, 415);
  // 200, 403, 200: the page's "offline" becomes "provider_refused".
  f.tests->report_probe("failed", std::string("offline"), std::string("HTTP 0"), Json{{"audio", false}});
  auto got = sink->all();
  ASSERT_EQ(got.back().status, "failed");
  EXPECT_EQ(got.back().reason, "provider_refused");
  EXPECT_EQ(got.back().stats, (Json{{"audio", false}}));
  // The failure was final, so the relay closes with it: an address that worked a moment ago now
  // gets "no_test".
  EXPECT_EQ(get(up.url("/live.m3u8")).error->first, "no_test");
}

TEST_F(Relay, RedirectsAreFollowedFourTimes) {
  // Both entries resolve to /r/4 and /r/5 on the upstream. The playlist is fetched first so that
  // they become allowed.
  up.set("/live.m3u8", {200, "application/vnd.apple.mpegurl", "#EXTM3U\nr/4\nr/5\n", ""});
  start("/live.m3u8");
  get(up.url("/live.m3u8"));
  auto four = get(up.url("/r/4"));
  EXPECT_EQ(four.status, 200);
  EXPECT_EQ(four.body, "segment");
  auto five = get(up.url("/r/5"));
  // The relay answers 502 and puts the reason in the body, since the upstream itself gave no final
  // answer to pass on.
  EXPECT_EQ(five.status, 502);
  EXPECT_EQ(five.body, "too many redirects");
}

TEST_F(Relay, SizesAreCapped) {
  std::string playlist = "#EXTM3U\n";
  // One byte over 2 MiB (2,097,152). Filling with '#' keeps it a well-formed playlist with one
  // long comment line, so size is the one thing wrong with it.
  playlist.resize(2'097'153, '#');
  up.set("/big.m3u8", {200, "application/vnd.apple.mpegurl", playlist, ""});
  up.set("/live.m3u8", {200, "application/vnd.apple.mpegurl", "#EXTM3U\nhuge.ts\nfull.ts\n", ""});
  // One byte over 64 MiB (67,108,864). The limit for parts is separate from the one for playlists.
  up.set("/huge.ts", {200, "video/mp2t", std::string(67'108'865, 'x'), ""});
  start("/big.m3u8");
  auto big = get(up.url("/big.m3u8"));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "playlist too large");
  // No id means whichever test is running. The next start begins with a fresh list that holds just
  // its own source.
  f.tests->end(std::nullopt);
  start("/live.m3u8");
  get(up.url("/live.m3u8"));
  auto huge = get(up.url("/huge.ts"));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, "too large");
  // Exactly 64 MiB passes, so the limit is inclusive. The address is still allowed from the
  // playlist fetched above.
  up.set("/huge.ts", {200, "video/mp2t", std::string(67'108'864, 'x'), ""});
  auto full = get(up.url("/huge.ts"));
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body.size(), 67'108'864u);
}

TEST(ChannelTestFetch, APublicStreamNeverReachesPrivateSpace) {
  Upstream up;
  up.set("/to-private", {302, "", "", up.url("/seg.ts")});
  up.set("/to-shared", {302, "", "", "http://100.64.0.1/seg.ts"});
  up.set("/seg.ts", {200, "video/mp2t", "TS", ""});
  const std::string port = std::to_string(up.server->port());
  ct::FetchOptions o;
  // "stream.test" stands for a public host: it counts as public and resolves here.
  o.is_private = [](const std::optional<std::string>& host) { return ct::is_private_address(host); };
  // Resolving to loopback lets the request reach the local upstream while the name in the address
  // still counts as public; the redirect rules see a public start.
  o.public_resolver = [](const std::string&) -> std::variant<std::vector<std::string>, bx_player::api::HttpFailure> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto direct = ct::proxy_fetch("http://stream.test:" + port + "/seg.ts", o);
  // The text after << is evaluated just when the check fails, and then the variant does hold the
  // error string, so std::get is fine there.
  ASSERT_TRUE(std::holds_alternative<ct::Fetched>(direct)) << std::get<std::string>(direct);
  EXPECT_EQ(std::get<ct::Fetched>(direct).body, "TS");
  auto redirected = ct::proxy_fetch("http://stream.test:" + port + "/to-private", o);
  ASSERT_TRUE(std::holds_alternative<std::string>(redirected));
  EXPECT_EQ(std::get<std::string>(redirected), "redirect to a private address");
  // Shared address space is no private host by the redirect rule, yet no
  // public address either: the hop is refused before anything connects.
  auto shared = ct::proxy_fetch("http://stream.test:" + port + "/to-shared", o);
  ASSERT_TRUE(std::holds_alternative<std::string>(shared));
  // The message names the refused address and its kind, which tells this refusal apart from an
  // ordinary connection error to an address nobody serves.
  EXPECT_NE(std::get<std::string>(shared).find("100.64.0.1 (venue)"), std::string::npos) << std::get<std::string>(shared);
  // The source on this computer keeps its freedom.
  auto local = ct::proxy_fetch(up.url("/to-private"));
  // The very redirect refused above is followed here, because the chain starts at a private
  // address and no public stream is led inwards.
  ASSERT_TRUE(std::holds_alternative<ct::Fetched>(local));
}

TEST(ChannelTestFetch, APublicUpstreamRedirectingIntoTheVenueNetworkGets502) {
  bx_test::NetnsLab lab(0, true);
  // Building network namespaces needs rights that not every machine gives, so the test is skipped
  // there, not failed.
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  const std::string ns = lab.lonely();
  // Both addresses sit on the namespace's loopback device, so a documentation address can play the
  // public host with no traffic leaving the computer.
  ASSERT_EQ(std::system(("ip -n " + ns + " addr add 203.0.113.10/32 dev lo").c_str()), 0);
  ASSERT_EQ(std::system(("ip -n " + ns + " addr add 10.77.0.1/32 dev lo").c_str()), 0);
  // The servers are created inside the callback because the two addresses exist just in that
  // namespace; binding them outside would fail.
  const bool entered = bx_test::NetnsLab::run_in(ns, [] {
    Upstream venue("10.77.0.1");
    venue.set("/seg.ts", {200, "video/mp2t", "TS", ""});
    Upstream upstream("203.0.113.10");
    upstream.set("/live.m3u8", {200, "application/vnd.apple.mpegurl", "#EXTM3U\nmoved.ts\nvenue.ts\n", ""});
    upstream.set("/moved.ts", {302, "", "", venue.url("/seg.ts")});
    upstream.set("/venue.ts", {200, "video/mp2t", "TS", ""});
    Fixture f;
    auto sink = std::make_shared<RecordingSink>();
    f.tests->start(test_args("test-1", upstream.url("/live.m3u8")), sink);
    EXPECT_EQ(f.tests->relay(relay_query(upstream.url("/live.m3u8"))).status, 200);
    auto moved = f.tests->relay(relay_query(upstream.url("/moved.ts")));
    EXPECT_EQ(moved.status, 502);
    EXPECT_EQ(moved.body, "redirect to a private address");
    // The refusal hits one part, not the whole test: another part of the same upstream is still
    // delivered afterwards.
    EXPECT_EQ(f.tests->relay(relay_query(upstream.url("/venue.ts"))).body, "TS");
    // The venue address itself, fetched directly, is the test's own source there: free to go.
    EXPECT_TRUE(std::holds_alternative<ct::Fetched>(ct::proxy_fetch(venue.url("/seg.ts"))));
  });
  // Without this check a namespace that could not be entered would leave the expectations above
  // unrun and the test green.
  EXPECT_TRUE(entered);
}

// ---------------------------------------------------------------- the run

TEST(ChannelTestRun, RefusedTransportsEndAtOnce) {
  for (const char* transport : {"rtsp", "http", "multicast"}) {
    Fixture f;
    auto sink = std::make_shared<RecordingSink>();
    // start() returns true even for a transport it refuses; the refusal is told through the sink,
    // before start() returns, so no waiting is needed.
    EXPECT_TRUE(f.tests->start(test_args("test-1", "rtsp://cam/1", transport), sink));
    auto got = sink->all();
    // A single report: "tuning" is left out, and no window opens.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "failed");
    EXPECT_EQ(got[0].reason, "unsupported");
    EXPECT_EQ(got[0].detail, "The desktop player tests HLS channels; this source is " + std::string(transport) +
                                 ". Test it on an Android TV player.");
    EXPECT_FALSE(f.tests->running());
    EXPECT_EQ(f.opened, 0);
  }
}

TEST(ChannelTestRun, TheProbeDecides) {
  Upstream up;
  struct Case {
    unsigned status;
    std::optional<std::string> reason;
    const char* detail;
  };
  // A case without a reason is one where the probe passes. 403 and 451 mean the provider said no,
  // 500 counts as offline, and 204 or a redirect that ends at a 200 is good enough to open the
  // window.
  const Case cases[] = {{403, "provider_refused", "HTTP 403"}, {451, "provider_refused", "HTTP 451"},
                        {500, "offline", "HTTP 500"},          {204, std::nullopt, ""},
                        {302, std::nullopt, ""}};
  for (const auto& c : cases) {
    up.set("/s.m3u8", {c.status, "", "", c.status == 302 ? up.url("/ok") : ""});
    up.set("/ok", {200, "", "", ""});
    Fixture f;
    auto sink = std::make_shared<RecordingSink>();
    f.tests->start(test_args("test-1", up.url("/s.m3u8"), "dash"), sink);
    if (c.reason) {
      // The probe runs on a spawned thread, so its result has to be awaited; "tuning" comes first
      // and the failure second.
      ASSERT_TRUE(eventually([&] { return sink->all().size() == 2; })) << c.status;
      auto got = sink->all();
      EXPECT_EQ(got[0].status, "tuning");
      EXPECT_EQ(got[1].status, "failed");
      EXPECT_EQ(got[1].reason, c.reason);
      EXPECT_EQ(got[1].detail, c.detail);
      EXPECT_EQ(f.opened, 0);
      EXPECT_FALSE(f.tests->running());
    } else {
      ASSERT_TRUE(eventually([&] { return f.opened == 1; })) << c.status;
      // An opened window is not yet a success: "live" waits for the page's own report.
      EXPECT_EQ(sink->statuses(), std::vector<std::string>{"tuning"});
      EXPECT_TRUE(f.tests->running());
    }
  }
  // No answer at all: offline with the client's text.
  Fixture f;
  auto sink = std::make_shared<RecordingSink>();
  // Nothing is expected to listen on port 1, so the connection is refused quickly. The client's
  // wording can vary, so below the detail is just checked for being there.
  f.tests->start(test_args("test-1", "http://127.0.0.1:1/none.m3u8"), sink);
  ASSERT_TRUE(eventually([&] { return sink->all().size() == 2; }));
  EXPECT_EQ(sink->all()[1].reason, "offline");
  EXPECT_FALSE(sink->all()[1].detail->empty());
}

TEST(ChannelTestRun, EndsAndPageReports) {
  Upstream up;
  up.set("/a.m3u8", {200, "", "", ""});
  Fixture f;
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  f.tests->start(test_args("test-1", up.url("/a.m3u8")), first);
  // Waiting here pins the first test's limit to index 0, so that the second test's limit is sure
  // to be index 1.
  ASSERT_TRUE(eventually([&] { return f.limit_count() == 1; }));
  auto args = f.tests->chtest_args();
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)["proxy_url"], "/chtest/s?u=http%3A%2F%2F127.0.0.1%3A" + std::to_string(up.server->port()) +
                                      "%2Fa.m3u8");
  EXPECT_EQ((*args)["test_id"], "test-1");
  EXPECT_EQ((*args)["token"], "tok");
  EXPECT_EQ(args->dump().find("\"channel_name\""), 1u);  // keys in byte order

  // A stop naming another test leaves it alone; a second start ends it.
  f.tests->end(std::string("other"));
  EXPECT_TRUE(f.tests->running());
  const int closed_before = f.closed;
  // The old test is ended inside start(), before it returns, so its "ended" report and the closed
  // window can be checked without waiting.
  f.tests->start(test_args("test-2", up.url("/a.m3u8")), second);
  EXPECT_EQ(first->statuses(), (std::vector<std::string>{"tuning", "ended"}));
  EXPECT_EQ(f.closed, closed_before + 1);
  ASSERT_TRUE(eventually([&] { return f.limit_count() == 2; }));
  // The first test's time limit fires late: nothing is reported and the newer page stays open.
  f.fire_limit(0);
  EXPECT_EQ(first->statuses(), (std::vector<std::string>{"tuning", "ended"}));
  EXPECT_EQ(f.closed, closed_before + 1);
  EXPECT_TRUE(f.tests->running());

  // "ended" from the page makes the test final but keeps it running.
  f.tests->report_probe("live", std::nullopt, std::nullopt, Json{{"width", 1280}});
  f.tests->report_probe("failed", std::string("media_failed"), std::string("Media room: down"), std::nullopt);
  f.tests->report_probe("live", std::nullopt, std::nullopt, std::nullopt);
  auto got = second->all();
  // "tuning", "live" and "failed" make three; the second "live" came after the final report and
  // was dropped.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].status, "live");
  EXPECT_EQ(got[2].reason, "media_failed");
  EXPECT_FALSE(f.tests->running());
  EXPECT_EQ(f.tests->chtest_args().error(), "No channel test is running.");
  // With nothing running a late time limit still closes the page.
  const int closed_now = f.closed;
  // This limit belongs to the second test, which has already failed. Closing is harmless with no
  // newer page to protect, so just the window step runs and no report follows.
  f.fire_limit(1);
  EXPECT_EQ(f.closed, closed_now + 1);
  EXPECT_EQ(second->all().size(), 3u);
}

TEST(ChannelTestRun, ReasonCorrectionByTheRecordedStatus) {
  Upstream up;
  up.set("/a.m3u8", {200, "application/vnd.apple.mpegurl", "#EXTM3U\nbad.ts\n", ""});
  struct Case {
    unsigned upstream;
    std::optional<std::string> page_reason;
    std::optional<std::string> sent;
  };
  // A recorded 451 overrides "offline" and a missing reason, but not "media_failed", which is
  // about the media room and not the provider. A 503 is no refusal, so "offline" stands.
  const Case cases[] = {{451, std::string("offline"), std::string("provider_refused")},
                        {503, std::string("offline"), std::string("offline")},
                        {451, std::nullopt, std::string("provider_refused")},
                        {451, std::string("media_failed"), std::string("media_failed")}};
  for (const auto& c : cases) {
    up.set("/bad.ts", {c.upstream, "text/plain", "no", ""});
    Fixture f;
    auto sink = std::make_shared<RecordingSink>();
    f.tests->start(test_args("test-1", up.url("/a.m3u8")), sink);
    // Relaying the playlist is what allows bad.ts, and relaying bad.ts is what records the status
    // that the report is corrected by.
    f.tests->relay(relay_query(up.url("/a.m3u8")));
    EXPECT_EQ(f.tests->relay(relay_query(up.url("/bad.ts"))).status, static_cast<int>(c.upstream));
    f.tests->report_probe("failed", c.page_reason, std::string("HTTP"), std::nullopt);
    EXPECT_EQ(sink->all().back().reason, c.sent) << c.upstream;
  }
}

}  // namespace
