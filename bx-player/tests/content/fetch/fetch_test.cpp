// The pages' fetch proxy against real servers on 127.0.0.1: limits, methods,
// headers, redirects with the URL policy on every hop, the device's token,
// the checking resolver and the system proxy left aside.

#include <gtest/gtest.h>

#include <cstdlib>

#include "bx_player/content/render/fetch.hpp"
#include "raw_server.hpp"

namespace {

using namespace bx_player;
using bx_test::answer;
using bx_test::RawRequest;
using bx_test::RawServer;
using core_wasm::Json;

// The loopback servers of these tests stand for the public internet: this
// policy accepts what check_url accepts, and http on 127.0.0.1 as well.
render::FetchOptions loopback_allowed() {
  render::FetchOptions o;
  // check_url decides first and its acceptance stands. Only after a verdict against the URL is the
  // URL parsed again, this time without the base, and let through if its host is exactly
  // 127.0.0.1. The port is not looked at, so a second RawServer can play another origin.
  o.policy = [](std::string_view url, const std::optional<std::string>& base) -> render::UrlCheck {
    auto checked = render::check_url(url, base);
    if (std::holds_alternative<render::UrlVerdict>(checked)) {
      auto parsed = api::parse_web_url(url);
      if (parsed && parsed->host == "127.0.0.1") return *parsed;
    }
    return checked;
  };
  return o;
}

// Any http or https URL: the resolver alone judges names.
render::FetchOptions loopback_allowed_names() {
  render::FetchOptions o;
  // The base is ignored here, so callers pass absolute URLs. With check_url in its place, a
  // localhost URL on a foreign origin would be refused before the resolver was asked.
  o.policy = [](std::string_view url, const std::optional<std::string>&) -> render::UrlCheck {
    auto parsed = api::parse_web_url(url);
    if (!parsed) return render::UrlVerdict{"bad_url", "Not a URL."};
    return *parsed;
  };
  return o;
}

// Only an id and a URL: method, headers and body are left to the proxy's defaults.
Json get(std::string url) { return Json{{"id", 7}, {"url", std::move(url)}}; }

// A refusal has the same type as a success, so code and error tell them apart. The error text
// repeats the code: "refused" with "PUT is not fetched." must read "refused: PUT is not fetched."
void expect_error(const Json& answer, std::string_view code, std::string_view message) {
  EXPECT_EQ(answer["type"], "fetch_result");
  EXPECT_EQ(answer["v"], 1);
  EXPECT_EQ(answer["code"], code) << answer.dump();
  EXPECT_EQ(answer["error"], std::string(code) + ": " + std::string(message)) << answer.dump();
}

TEST(FetchProxy, RefusesBadRequestsBeforeSendingAnything) {
  RawServer server([](const RawRequest&) { return answer(200, {}); });
  const auto base = std::make_optional(server.origin());
  auto client = render::fetch_client();
  struct Case {
    Json request;
    std::optional<std::string> base;
    std::string code, message;
  };
  // Each request has one thing wrong. A url that is not a string gives "No URL.", while an empty
  // string gives "Not a URL."; the method is reported in capitals even when sent as "put". The
  // body of 65537 bytes is one over 64 * 1024, and it is refused although no method is named.
  const std::vector<Case> cases = {
      {Json{{"url", 42}}, base, "bad_url", "No URL."},
      {Json::array(), base, "bad_url", "No URL."},
      {Json{{"url", ""}}, base, "bad_url", "Not a URL."},
      {Json{{"url", "/x"}}, std::nullopt, "bad_url", "A relative URL, and no server to resolve it against."},
      {Json{{"url", "/x"}, {"init", {{"method", "put"}}}}, base, "refused", "PUT is not fetched."},
      {Json{{"url", "/x"}, {"init", {{"body", std::string(65537, 'b')}}}}, base, "too_large",
       "The request body is over 64 KB."},
      {Json{{"url", "ftp://example.com/"}}, base, "refused", "The ftp: scheme is not fetched."},
      {Json{{"url", "https://192.168.1.20/"}}, base, "venue",
       "Addresses on the venue network are fetched only for sources the server lists."},
      {Json{{"url", "http://example.com/"}}, base, "refused", "Plain http is only fetched from the server."},
      {Json{{"url", "https://localhost/"}}, base, "loopback", "This device's own addresses are not fetched."},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because one of the requests carries a 64 KB body.
    SCOPED_TRACE(c.request.dump().substr(0, 80));
    expect_error(render::fetch_proxy(client, c.base, std::nullopt, c.request), c.code, c.message);
  }
  // Looked at once, after the loop: several cases use this server as their base, and still none of
  // them may have reached it.
  EXPECT_TRUE(server.requests().empty());
  // The id comes back; a request without one answers null.
  EXPECT_EQ(render::fetch_proxy(client, base, std::nullopt, Json{{"id", "a"}, {"url", 1}})["id"], "a");
  EXPECT_TRUE(render::fetch_proxy(client, base, std::nullopt, Json{{"url", 1}})["id"].is_null());
}

TEST(FetchProxy, SendsMethodBodyAndThePassedOnHeadersOnly) {
  // The answer is spelled out byte by byte to hold a repeated header and one with bytes outside
  // ASCII. Content-Length counts bytes, not characters: the JSON text has 9 characters, but its
  // accented letter takes two bytes in UTF-8, which makes 10.
  RawServer server([](const RawRequest&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/problem+json\r\nSet-Cookie: s=1\r\nX-Two: a\r\n"
           "X-Two: b\r\nX-Bad: caf\xc3\xa9\r\nContent-Length: 10\r\nConnection: close\r\n\r\n{\"a\":\"\xc3\xa9\"}";
  });
  auto client = render::fetch_client();
  // The body is exactly 65536 bytes, the largest that passes. Of the headers, Accept and
  // content-type are to arrive; the page's own token, authorization and cookie are not, nor is
  // cache-control, whose value here is a number instead of a string.
  Json request = {{"id", 1},
                  {"url", "/api/data"},
                  {"init",
                   {{"method", "post"},
                    {"body", std::string(65536, 'p')},
                    {"headers", {{"Accept", "application/json"}, {"X-Token", "t"}, {"Authorization", "Bearer page"},
                                 {"Cookie", "c=1"}, {"content-type", "text/plain"}, {"cache-control", 5}}}}}};
  Json got = render::fetch_proxy(client, server.origin(), std::nullopt, request);
  // An assertion that ends the test, since the next line indexes the first request.
  ASSERT_EQ(server.requests().size(), 1u);
  RawRequest seen = server.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/data");
  EXPECT_EQ(seen.body.size(), 65536u);
  // RawRequest::header answers "(absent)" for a header that was not sent, so presence and absence
  // are both plain string comparisons.
  EXPECT_EQ(seen.header("accept"), "application/json");
  EXPECT_EQ(seen.header("content-type"), "text/plain");
  EXPECT_EQ(seen.header("x-token"), "(absent)");
  EXPECT_EQ(seen.header("authorization"), "(absent)");
  EXPECT_EQ(seen.header("cookie"), "(absent)");
  EXPECT_EQ(seen.header("cache-control"), "(absent)");
  EXPECT_EQ(seen.header("user-agent"), std::string(api::user_agent));
  EXPECT_EQ(got["type"], "fetch_result");
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(got["status"], 200);
  // A +json type counts as text, and the body is valid UTF-8, so it comes back unencoded.
  EXPECT_EQ(got["encoding"], "utf8");
  EXPECT_EQ(got["body"], "{\"a\":\"\xc3\xa9\"}");
  EXPECT_EQ(got["url"], server.origin() + "/api/data");
  // The page sees lower-case header names. Cookies are withheld, a value with non-ASCII bytes is
  // left out, and of a repeated header the last value stays: X-Two was sent as a, then b.
  EXPECT_FALSE(got["headers"].contains("set-cookie"));
  EXPECT_FALSE(got["headers"].contains("x-bad"));
  EXPECT_EQ(got["headers"]["x-two"], "b");
  EXPECT_EQ(got["headers"]["content-type"], "application/problem+json");
}

TEST(FetchProxy, TextOrBase64ByContentTypeAndUtf8) {
  struct Case {
    std::optional<std::string> type;
    std::string body;
    std::string encoding;
  };
  // Text needs both a textual type, compared without regard to case, and a valid UTF-8 body. The
  // byte 0xff cannot occur in UTF-8, so the second case falls back to base64 despite text/plain.
  // No type at all counts as text, while octet-stream is encoded even when its bytes are plain
  // ASCII.
  const std::vector<Case> cases = {
      {"image/png", "\x89PNG", "base64"},
      {"text/plain", "ok\xff", "base64"},
      {std::nullopt, "plain words", "utf8"},
      {"Text/CSV", "a,b", "utf8"},
      {"application/octet-stream", "bytes", "base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)"));
    RawServer server([&](const RawRequest&) {
      std::vector<std::pair<std::string, std::string>> h;
      if (c.type) h.emplace_back("Content-Type", *c.type);
      return answer(200, h, c.body);
    });
    Json got = render::fetch_proxy(render::fetch_client(), server.origin(), std::nullopt, get("/f"));
    EXPECT_EQ(got["encoding"], c.encoding);
    if (c.encoding == "utf8") {
      EXPECT_EQ(got["body"], c.body);
    }
  }
  RawServer png([](const RawRequest&) { return answer(200, {{"Content-Type", "image/png"}}, "\x89PNG"); });
  // Four bytes, 89 50 4E 47: the first three become "iVBO", and the last one alone becomes "Rw"
  // with two padding signs.
  EXPECT_EQ(render::fetch_proxy(render::fetch_client(), png.origin(), std::nullopt, get("/f"))["body"], "iVBORw==");
}

TEST(FetchProxy, RedirectsAreFollowedByHandUpToFive) {
  // /r/N redirects to /r/N-1 (relative), /r/0 answers.
  RawServer server([](const RawRequest& r) {
    // Skips the three characters of "/r/", so "/r/5" gives 5 and is redirected to "4", which
    // resolves beside it as /r/4.
    int n = std::stoi(r.target.substr(3));
    if (n == 0) return answer(200, {{"Content-Type", "text/plain"}}, "end");
    return answer(302, {{"Location", std::to_string(n - 1)}});
  });
  auto client = render::fetch_client();
  Json five = render::fetch_proxy(client, server.origin(), std::nullopt, get("/r/5"));
  EXPECT_EQ(five["body"], "end") << five.dump();
  EXPECT_EQ(five["url"], server.origin() + "/r/0");
  // Five redirects, /r/5 down to /r/1, and the final answer from /r/0.
  EXPECT_EQ(server.requests().size(), 6u);
  expect_error(render::fetch_proxy(client, server.origin(), std::nullopt, get("/r/6")), "too_many_redirects",
               "More than 5 redirects.");
  // Six more requests, /r/6 down to /r/1. The sixth redirect is one too many, so /r/0 is not asked
  // for this time.
  EXPECT_EQ(server.requests().size(), 12u);
}

TEST(FetchProxy, RedirectTargetsPassThePolicyOnEveryHop) {
  // The first hop is on the base server and passes; it is the Location that gets refused, with the
  // same codes and messages as if the page had asked for it directly. Nothing has to listen on
  // port 1, because the policy refuses localhost before a connection is tried.
  RawServer server([](const RawRequest& r) {
    if (r.target == "/venue") return answer(301, {{"Location", "https://192.168.1.20/x"}});
    if (r.target == "/bad") return answer(302, {{"Location", "http://[::1"}});
    return answer(302, {{"Location", "http://localhost:1/"}});
  });
  auto client = render::fetch_client();
  expect_error(render::fetch_proxy(client, server.origin(), std::nullopt, get("/venue")), "venue",
               "Addresses on the venue network are fetched only for sources the server lists.");
  expect_error(render::fetch_proxy(client, server.origin(), std::nullopt, get("/bad")), "bad_url", "Not a URL.");
  expect_error(render::fetch_proxy(client, server.origin(), std::nullopt, get("/local")), "loopback",
               "This device's own addresses are not fetched.");
}

TEST(FetchProxy, PostAnswered303IsFetchedAgainAsGet) {
  RawServer server([](const RawRequest& r) {
    if (r.target == "/form") return answer(303, {{"Location", "/done"}});
    if (r.target == "/keep") return answer(307, {{"Location", "/done"}});
    // Echoes method and body, so one string shows what the redirect did to both.
    return answer(200, {{"Content-Type", "text/plain"}}, r.method + ":" + r.body);
  });
  auto client = render::fetch_client();
  Json post = {{"url", "/form"}, {"init", {{"method", "POST"}, {"body", "a=1"}, {"headers", {{"Content-Type", "application/x-www-form-urlencoded"}}}}}};
  Json got = render::fetch_proxy(client, server.origin(), std::nullopt, post);
  // After the 303 the method is GET and nothing follows the colon, so the body is gone. Its
  // Content-Type must go with it, which the second recorded request, the one for /done, shows.
  EXPECT_EQ(got["body"], "GET:");
  EXPECT_EQ(server.requests()[1].header("content-type"), "(absent)");
  post["url"] = "/keep";
  // A 307 keeps the method and body, so /done sees the same POST.
  EXPECT_EQ(render::fetch_proxy(client, server.origin(), std::nullopt, post)["body"], "POST:a=1");
}

TEST(FetchProxy, NotModifiedWithoutLocationIsTheAnswer) {
  RawServer server([](const RawRequest&) { return answer(304, {{"ETag", "\"e\""}}); });
  // 304 lies among the redirect codes but names no target, so it is handed to the page as it is,
  // with ok false.
  Json got = render::fetch_proxy(render::fetch_client(), server.origin(), std::nullopt, get("/"));
  EXPECT_EQ(got["status"], 304);
  EXPECT_EQ(got["ok"], false);
  EXPECT_EQ(got["body"], "");
  EXPECT_EQ(got["url"], server.origin() + "/");  // a bare host gets its "/"
}

TEST(FetchProxy, AnswersOver5MBAreRefused) {
  // Announces 6000000 bytes and sends only 11. The refusal has to come from the Content-Length,
  // before the body is read to its end, or the cut-off body would surface as some other failure.
  RawServer announced([](const RawRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 6000000\r\nConnection: close\r\n\r\nfirst bytes");
  });
  expect_error(render::fetch_proxy(render::fetch_client(), announced.origin(), std::nullopt, get("/")), "too_large",
               "The answer is over 5 MB.");
  RawServer chunked([](const RawRequest&) {
    // No length is announced here, so the limit has to be counted while reading. Each chunk size,
    // ea60 in hex, is 60000 bytes, and 100 of them make 6000000.
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    std::string piece(60000, 'c');
    for (int i = 0; i < 100; ++i) out += "ea60\r\n" + piece + "\r\n";
    return out + "0\r\n\r\n";
  });
  expect_error(render::fetch_proxy(render::fetch_client(), chunked.origin(), std::nullopt, get("/")), "too_large",
               "The answer is over 5 MB.");
  // 5 * 1024 * 1024 is 5242880: a body of exactly the limit is still accepted.
  RawServer exact([](const RawRequest&) { return answer(200, {}, std::string(5242880, 'e')); });
  auto got = render::fetch_proxy(render::fetch_client(), exact.origin(), std::nullopt, get("/"));
  EXPECT_EQ(got["status"], 200) << got.dump().substr(0, 200);
}

TEST(FetchProxy, TheTokenGoesOnlyToTheServersOwnApi) {
  // Declared before the server whose handler refers to it, so it is also destroyed after it.
  RawServer other([](const RawRequest&) { return answer(200, {}); });
  RawServer server([&](const RawRequest& r) {
    if (r.target == "/api/player/away") return answer(302, {{"Location", other.origin() + "/api/player/x"}});
    if (r.target == "/api/player/home") return answer(302, {{"Location", "/api/player/next"}});
    return answer(200, {});
  });
  auto client = render::fetch_client();
  const std::optional<std::string> token = "tok-1";
  struct Case {
    std::string url;
    bool sent;
  };
  // The path is judged once its dot segments are resolved, with %2e read as a dot in either case:
  // /api/player/../x is really /api/x and gets no token. The prefix must end at a slash, which
  // rules out /api/playerx, and a match inside the query does not count.
  const std::vector<Case> cases = {
      {"/api/player/stage", true},
      {server.origin() + "/api/player/stage?x=1", true},
      {"/api/player/../x", false},
      {"/api/player/%2e%2e/x", false},
      {"/api/player/.%2E/x", false},
      {"/other?u=/api/player/", false},
      {"/api/playerx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    render::fetch_proxy(client, server.origin(), token, get(c.url), loopback_allowed());
    // Calls run one after another, so the last recorded request belongs to the case just fetched.
    EXPECT_EQ(server.requests().back().header("authorization"), c.sent ? "Bearer tok-1" : "(absent)");
  }
  // The same path on another origin gets no token.
  render::fetch_proxy(client, server.origin(), token, get(other.origin() + "/api/player/stage"), loopback_allowed());
  EXPECT_EQ(other.requests().back().header("authorization"), "(absent)");
  // A redirect to another origin leaves the token behind; one on the same origin keeps it.
  render::fetch_proxy(client, server.origin(), token, get("/api/player/away"), loopback_allowed());
  // The last request this server saw is still /api/player/away, which rightly carried the token;
  // the hop after it went to the other server.
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer tok-1");
  EXPECT_EQ(other.requests().back().target, "/api/player/x");
  EXPECT_EQ(other.requests().back().header("authorization"), "(absent)");
  render::fetch_proxy(client, server.origin(), token, get("/api/player/home"), loopback_allowed());
  EXPECT_EQ(server.requests().back().target, "/api/player/next");
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer tok-1");
  // The server's own API, judged by its path.
  EXPECT_TRUE(render::is_server_api(*api::parse_web_url(server.origin() + "/api/player/a"), server.origin()));
  // With no server configured, no URL counts as its API, whatever the path.
  EXPECT_FALSE(render::is_server_api(*api::parse_web_url(server.origin() + "/api/player/a"), std::nullopt));
}

TEST(FetchProxy, NamesResolvingToThisComputerAreRefusedUnlessTheServersOwn) {
  RawServer server([](const RawRequest&) { return answer(200, {}, "hi"); });
  auto client = render::fetch_client();
  // Same port as the server but a different host name, so it is not the same origin as
  // server.origin(), which uses 127.0.0.1.
  const std::string by_name = "http://localhost:" + std::to_string(server.port()) + "/";
  // Past the URL test, the resolver refuses the name: nothing is sent.
  Json got = render::fetch_proxy(client, server.origin(), std::nullopt, get(by_name), loopback_allowed_names());
  expect_error(got, "loopback", "localhost resolves to an address that is not fetched (loopback)");
  EXPECT_TRUE(server.requests().empty());
  // The server's own origin may resolve anywhere: its host joins the allowed names.
  got = render::fetch_proxy(client, by_name, std::nullopt, get(by_name));
  // No options are passed, so the ordinary URL policy runs too. It accepts plain http and
  // localhost here only because the URL has the same origin as the base.
  EXPECT_EQ(got["body"], "hi") << got.dump();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FetchProxy, TheSystemProxyIsNotUsed) {
  // Both servers answer 200, so only the body tells which of them was reached.
  RawServer proxy([](const RawRequest&) { return answer(200, {}, "from the proxy"); });
  RawServer server([](const RawRequest&) { return answer(200, {}, "direct"); });
  ::setenv("http_proxy", proxy.origin().c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.origin().c_str(), 1);
  ::setenv("ALL_PROXY", proxy.origin().c_str(), 1);
  // The client is made while the variables are set, so it had the chance to pick them up. They
  // belong to the whole process and are removed right after the call; left in place, they would
  // point later tests at a server that ends with this one.
  Json got = render::fetch_proxy(render::fetch_client(), server.origin(), std::nullopt, get("/"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(got["body"], "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(FetchProxy, ClientFailuresBecomeCodes) {
  // A header value with a line break: the client refuses it before sending.
  RawServer server([](const RawRequest&) { return std::string(); });  // never answers
  // Accept is a header the proxy passes on, so the value gets as far as the client. A header
  // dropped earlier would not test this.
  Json bad = {{"url", "/"}, {"init", {{"headers", {{"accept", "a\r\nX-Evil: 1"}}}}}};
  Json got = render::fetch_proxy(render::fetch_client(), server.origin(), std::nullopt, bad);
  EXPECT_EQ(got["code"], "network");
  EXPECT_TRUE(server.requests().empty());
  // A silent server: the whole-request limit runs out before the headers.
  api::HttpOptions o;
  // 300 ms in place of the fetch client's 15 seconds keeps the wait short. Redirects, system proxy
  // and resolver are set by hand because this client does not come from fetch_client().
  o.total_timeout = std::chrono::milliseconds(300);
  o.follow_redirects = false;
  o.use_proxy = false;
  o.resolver = render::checking_resolver();
  got = render::fetch_proxy(api::HttpClient(o), server.origin(), std::nullopt, get("/"));
  EXPECT_EQ(got["code"], "timeout") << got.dump();
  // Nobody listening.
  std::uint16_t closed = server.port();
  { RawServer gone([](const RawRequest&) { return std::string(); }); closed = gone.port(); }
  // The port belonged to a server destroyed at the end of the block above, so the connection finds
  // no listener. The code is "network", the same as for the malformed header.
  got = render::fetch_proxy(render::fetch_client(), "http://127.0.0.1:" + std::to_string(closed), std::nullopt, get("/"));
  EXPECT_EQ(got["code"], "network");
}

TEST(HttpClientResolver, ConnectsOnlyToTheAddressesItGave) {
  // Echoes the Host header, to show which name the client sent after connecting.
  RawServer server([](const RawRequest& r) { return answer(200, {}, r.header("host")); });
  api::HttpOptions o;
  o.follow_redirects = false;
  o.use_proxy = false;
  std::vector<std::string> asked;
  // The resolver returns either the addresses to connect to or a failure. The failure's last
  // field, "venue", comes back to the caller as the refused field of the error record.
  o.resolver = [&](const std::string& host) -> std::variant<std::vector<std::string>, api::HttpFailure> {
    asked.push_back(host);
    if (host == "feed.example") return std::vector<std::string>{"127.0.0.1"};
    return api::HttpFailure{host + " refused", false, std::string("venue")};
  };
  api::HttpClient client(o);
  api::StreamHandler keep;
  std::string body;
  keep.on_chunk = [&](std::string_view c) { body.append(c); return true; };
  auto port = std::to_string(server.port());
  auto ok = client.exchange({"GET", "http://feed.example:" + port + "/", {}, {}}, keep);
  ASSERT_TRUE(ok) << ok.error_record().text;
  EXPECT_EQ(body, "feed.example:" + port);
  auto refused = client.exchange({"GET", "http://other.example:" + port + "/", {}, {}}, keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_record().refused, "venue");
  // Still one: the refused name led to no connection at all.
  EXPECT_EQ(server.requests().size(), 1u);
  // Address literals are not looked up.
  ASSERT_TRUE(client.exchange({"GET", "http://127.0.0.1:" + port + "/", {}, {}}, keep));
  EXPECT_EQ(asked, (std::vector<std::string>{"feed.example", "other.example"}));
}

TEST(PageClients, RedirectsReachTheCallerUnfollowed) {
  RawServer server([](const RawRequest& r) {
    if (r.target == "/moved") return answer(301, {{"Location", "/there"}});
    return answer(200, {}, "there");
  });
  // Both clients must hand back the 301 itself with its Location. fetch_proxy depends on this: a
  // client that followed redirects by itself would skip the policy check and the token decision
  // made on every hop.
  for (const auto& client : {render::fetch_client(), render::media_client()}) {
    api::HttpResponse head;
    api::StreamHandler h;
    h.on_head = [&](const api::HttpResponse& r, std::optional<std::uint64_t>) {
      head = r;
      return true;
    };
    auto got = client.exchange({"GET", server.origin() + "/moved", {}, {}}, h);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->head.status, 301);
    EXPECT_EQ(got->head.header("location"), "/there");
    EXPECT_FALSE(client.options().use_proxy);
  }
  EXPECT_EQ(render::fetch_client().options().total_timeout, std::chrono::seconds(15));
  EXPECT_EQ(render::media_client().options().total_timeout, std::chrono::seconds(120));
  // One request for /moved from each client, and none for /there.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
