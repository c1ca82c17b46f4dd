// The pages of the remote checks: the page server's token cookie, its routes
// and page commands over real sockets, the browser process's start and stop,
// and the channel-test page itself in headless Chromium playing an HLS stream
// made by ffmpeg through the relay.
#include "brastelline_desktop/chtest_pages.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "brastelline_desktop/chtest.hpp"
#include "brastelline_desktop/content.hpp"
#include "brastelline_desktop/host_pages.hpp"
#include "bx_player/httpserver.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace cp = brastelline_desktop::chtest_pages;
namespace bd = brastelline_desktop;
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using bx_player::testing::eventually;
using core_wasm::Json;

namespace {

struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Each call opens its own connection and blocks until the whole answer is read, so no cookie or
// connection state carries over between requests. Socket and parse errors are thrown and end the
// test.
Answer send(std::uint16_t port, const std::string& method, const std::string& target, const std::string& cookie = "") {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  // This adds a Content-Length of 0 to a POST without a body, so the server knows that nothing
  // follows.
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body above 16 MiB makes the read below throw instead of filling memory.
  parser.body_limit(16 * 1024 * 1024);
  http::read(socket, buffer, parser);
  Answer out;
  out.status = parser.get().result_int();
  for (const auto& f : parser.get()) {
    std::string name(f.name_string());
    // Header names are put in lower case, so a lookup such as "set-cookie" works however the
    // server spells them. The cast to unsigned char is needed because tolower is undefined for
    // negative values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When a header is repeated the last value wins.
    out.headers[name] = std::string(f.value());
  }
  out.body = parser.get().body();
  return out;
}

// The address must contain "?t=": without it find gives npos, adding 3 wraps round to 2, and the
// result is a wrong text instead of an error.
std::string token_of(const std::string& first_address) { return first_address.substr(first_address.find("?t=") + 3); }

TEST(CheckPages, OnlyTheBrowserWithTheTokenIsAnswered) {
  // The test thread is blocked in send while the server answers, so dispatch runs on another
  // thread and calls needs the lock.
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> calls;
  cp::PageRoutes routes;
  routes.label = "chtest";
  auto sources = std::make_shared<bd::AssetSources>();
  // The view that is returned points at a string literal, so it stays valid after the function
  // returns.
  sources->embedded = [](std::string_view route) -> std::optional<std::string_view> {
    if (route == "/chtest/index.html") return std::string_view("<p>page</p>");
    return std::nullopt;
  };
  sources->chtest_relay = [](std::string_view query) {
    return bd::asset_response(200, "video/mp2t", "relayed " + std::string(query), {});
  };
  routes.sources = sources;
  // The label is joined to the command, so the checks at the end can see which window the server
  // claims to speak for.
  routes.dispatch = [&](bd::platform::PageCall call) {
    std::lock_guard lock(mutex);
    calls.emplace_back(call.command + "@" + call.window_label, call.args);
    if (call.command == "chtest_args") call.reply.ok(Json{{"test_id", "t"}});
    else call.reply.error("command chtest_report missing required key status");
  };
  auto server = cp::PageServer::start(routes);
  ASSERT_TRUE(server) << server.error();
  const auto port = (*server)->port();
  const std::string token = token_of((*server)->first_address());
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ((*server)->first_address(), "http://127.0.0.1:" + std::to_string(port) + "/chtest/index.html?t=" + token);

  // Nothing without the cookie, and the page only with the right token.
  EXPECT_EQ(send(port, "GET", "/chtest/s?u=x").status, 404);
  EXPECT_EQ(send(port, "GET", "/chtest/index.html").status, 404);
  EXPECT_EQ(send(port, "GET", "/chtest/index.html?t=" + std::string(32, '0')).status, 404);
  EXPECT_EQ(send(port, "POST", "/cmd/chtest_args").status, 404);
  auto page = send(port, "GET", "/chtest/index.html?t=" + token);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>page</p>");
  EXPECT_EQ(page.headers["set-cookie"], "bx_page=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  // The token stands second in the header, so the server has to pick its own cookie out of
  // several.
  const std::string cookie = "other=1; bx_page=" + token;

  // The relay gets the query without its question mark: "/chtest/s?u=abc" arrives as "u=abc".
  auto relayed = send(port, "GET", "/chtest/s?u=abc", cookie);
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.body, "relayed u=abc");
  // The arguments travel percent-encoded in the query parameter a; here they decode to an empty
  // object.
  auto args = send(port, "POST", "/cmd/chtest_args?a=%7B%7D", cookie);
  EXPECT_EQ(args.status, 200);
  EXPECT_EQ(Json::parse(args.body), (Json{{"test_id", "t"}}));
  // The arguments decode to {"reason":"x"}. An error reply from dispatch becomes status 400 with
  // the error text as a JSON string.
  auto refused = send(port, "POST", "/cmd/chtest_report?a=%7B%22reason%22%3A%22x%22%7D", cookie);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body), "command chtest_report missing required key status");
  // Commands of other windows and other routes are not for this page.
  EXPECT_EQ(send(port, "POST", "/cmd/monitor_args", cookie).status, 404);
  EXPECT_EQ(send(port, "POST", "/cmd/setup_state", cookie).status, 404);
  // The arguments decode to the array [1]. Arguments must be an object, so this is a 400 and
  // dispatch is not called.
  EXPECT_EQ(send(port, "POST", "/cmd/chtest_args?a=%5B1%5D", cookie).status, 400);
  EXPECT_EQ(send(port, "GET", "/monitor/frame.jpg", cookie).status, 404);
  {
    std::lock_guard lock(mutex);
    // Two calls in all: the requests without the cookie, the commands of other windows and the
    // array arguments were turned away before dispatch.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, "chtest_args@chtest");
    EXPECT_EQ(calls[1].second, (Json{{"reason", "x"}}));
  }
  (*server)->stop();
}

TEST(CheckPages, TheBrowserRunsInAPrivateProfileAndIsStopped) {
  bx_test::TempDir dir;
  const auto args_file = dir.path() / "args";
  const auto program = dir.path() / "browser";
  {
    std::ofstream script(program);
    // A browser stand-in that ignores SIGTERM: the stop must end it all the same.
    script << "#!/bin/sh\ntrap '' TERM\nfor a in \"$@\"; do echo \"$a\"; done > '" << args_file.string()
           << "'\nwhile :; do sleep 0.1; done\n";
  }
  // The script's stream was closed at the end of the block above, so the file is complete before
  // it is made executable and started.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto browser = cp::BrowserProcess::start("http://127.0.0.1:9/chtest/index.html?t=abc", program.string());
  ASSERT_TRUE(browser) << browser.error();
  // The script writes one argument per line and the address is the last one, so once its end and
  // the newline are there the whole list can be read.
  auto written = [&] {
    std::ifstream f(args_file);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return all.find("t=abc\n") != std::string::npos;
  };
  ASSERT_TRUE(eventually(written));
  std::ifstream in(args_file);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // Four fixed flags and the address make five; running as root adds one more, hence at least.
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(args[0], "--headless=new");
  ASSERT_TRUE(args[1].starts_with("--user-data-dir="));
  // 16 is the length of "--user-data-dir=", so the rest is the path.
  const std::filesystem::path profile = args[1].substr(16);
  // The profile has to be looked at while the browser runs, because stop removes it.
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(args[2], "--no-first-run");
  EXPECT_EQ(args[3], "--autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(args.back(), "http://127.0.0.1:9/chtest/index.html?t=abc");
  // Both directions are checked: the flag is there for root and absent for anyone else.
  EXPECT_EQ(std::find(args.begin(), args.end(), "--no-sandbox") != args.end(), ::geteuid() == 0);
  EXPECT_EQ(std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.find("debug") != std::string::npos; }),
            args.end());
  const pid_t pid = (*browser)->pid();
  (*browser)->stop();
  // Signal 0 only asks whether the process exists. A process that has ended but was not waited for
  // would still be found, so a failure here shows that stop also reaped it.
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
  EXPECT_FALSE(std::filesystem::exists(profile));
  // A program that cannot be run is reported by start itself, not by a process that ends soon
  // after.
  EXPECT_FALSE(cp::BrowserProcess::start("x", (dir.path() / "missing").string()));
}

}  // namespace
