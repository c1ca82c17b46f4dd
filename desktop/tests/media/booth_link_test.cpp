// The booth page's loopback link over real sockets: who may connect (the
// path token, the shell's Origin, one client at a time), states and pictures
// out, pointer messages in, and the booth view driving it end to end.
#include "brastelline_desktop/media/booth_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>
#include <vector>

#include "brastelline_desktop/platform/headless_platform.hpp"
#include "support/eventually.hpp"

namespace {

// The tests start real links and play the page with a blocking client on the test thread. The link
// answers through two handlers, which put channels and messages into a mutex-guarded record that
// the tests poll with eventually(). A finished handshake does not show that the attach handler has
// run, so a test waits for the channel before it uses it. Frames go out through the channel and
// client writes come back as messages. The last test puts a booth view in place of the record.
brastelline_desktop::platform::WindowOptions window_named(std::string label,
                                                   std::optional<brastelline_desktop::platform::Page> page = {}) {
  brastelline_desktop::platform::WindowOptions o;
  o.label = std::move(label);
  o.page = std::move(page);
  return o;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using brastelline_desktop::booth::BoothLink;
using brastelline_desktop::booth::Channel;
using core_wasm::Json;
using bx_player::testing::eventually;
namespace booth = brastelline_desktop::booth;

// Splits "ws://127.0.0.1:P/token/" into the port and the path.
std::pair<std::uint16_t, std::string> link_parts(const std::string& address) {
  auto rest = address.substr(std::string("ws://127.0.0.1:").size());
  auto slash = rest.find('/');
  return {static_cast<std::uint16_t>(std::stoi(rest.substr(0, slash))), rest.substr(slash)};
}

// A page's side of the link with synchronous calls only, so the io_context needs no thread to run
// it. It is declared before the stream, which is built on it and must be destroyed first.
struct Client {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};

  // Connects; answers the error of the handshake (none when upgraded).
  beast::error_code connect(std::uint16_t port, const std::string& path, std::optional<std::string> origin) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    // The decorator edits the upgrade request, so it has to be set before the handshake. Without
    // an origin the header is left out altogether, which is another case than an empty or "null"
    // one.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
    return ec;
  }
  // One message: (binary, bytes); a read error gives none.
  std::optional<std::pair<bool, std::string>> read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return std::nullopt;
    // got_binary() tells the kind of the message just read, so it is asked only after the read
    // succeeded.
    return std::make_pair(ws.got_binary(), beast::buffers_to_string(buffer.data()));
  }
};

// What the handlers saw, in order of arrival. The handlers hold a reference to it, so it must
// outlive the link; the tests declare it first for that reason. The mutex covers both vectors.
struct Recorded {
  std::mutex mutex;
  std::vector<std::shared_ptr<Channel>> channels;
  std::vector<Json> messages;
  std::size_t channel_count() {
    std::lock_guard lock(mutex);
    return channels.size();
  }
  // Hands out a shared copy, so the caller can go on using the channel after the lock is released.
  // An index past the end throws.
  std::shared_ptr<Channel> channel(std::size_t i) {
    std::lock_guard lock(mutex);
    return channels.at(i);
  }
  std::size_t message_count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

std::shared_ptr<BoothLink> start_link(Recorded& r) {
  // The handlers are moved into start(), so both are set before the link can take its first
  // client.
  BoothLink::Handlers handlers;
  handlers.on_attach = [&r](std::shared_ptr<Channel> c) {
    std::lock_guard lock(r.mutex);
    r.channels.push_back(std::move(c));
  };
  handlers.on_message = [&r](const Json& m) {
    std::lock_guard lock(r.mutex);
    r.messages.push_back(m);
  };
  auto link = BoothLink::start(booth::LinkOptions{}, std::move(handlers));
  EXPECT_TRUE(link.ok());
  return *link;
}

const std::string kOrigin = "http://bx-asset.localhost";

TEST(BoothLink, ListensOnLoopbackWithARandomToken) {
  Recorded r;
  auto a = start_link(r);
  // A second link beside the first, to show that two addresses differ.
  auto b = start_link(r);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(a->address().rfind("ws://127.0.0.1:", 0), 0u);
  EXPECT_NE(a->address(), b->address());
  auto [port, path] = link_parts(a->address());
  EXPECT_EQ(port, a->port());
  // The path is a slash, 32 token characters and a slash: 34 in all.
  EXPECT_EQ(path.size(), 2u + 32u) << path;
}

TEST(BoothLink, RefusesWrongPathsOriginsAndPlainRequests) {
  Recorded r;
  auto link = start_link(r);
  auto [port, path] = link_parts(link->address());
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> origin;
  };
  // Each case spoils one thing and keeps the other right, so a refusal can only come from that
  // one. The longer host name and the added port show that the origin is compared whole and not by
  // its beginning.
  const std::vector<Case> cases = {
      {"another token", "/0123456789abcdef0123456789abcdef/", kOrigin},
      {"the token without its slash", path.substr(0, path.size() - 1), kOrigin},
      {"the token with a query", path + "?x=1", kOrigin},
      {"no origin", path, std::nullopt},
      {"another origin", path, std::string("http://bx-asset.localhost.example.net")},
      {"the origin with a port", path, std::string("http://bx-asset.localhost:80")},
      {"a null origin", path, std::string("null")},
  };
  for (const auto& c : cases) {
    Client client;
    // An error code is true when it holds an error, so this expects the handshake to fail.
    EXPECT_TRUE(client.connect(port, c.path, c.origin)) << c.name;
  }
  // A plain HTTP request is no upgrade.
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Path and origin are the right ones here; only the upgrade headers are absent. The last number
  // is the HTTP version, 1.1.
  http::request<http::empty_body> req(http::verb::get, path, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::origin, kOrigin);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result(), http::status::bad_request);
  // None of the refused attempts reached the attach handler.
  EXPECT_EQ(r.channel_count(), 0u);
}

// Connects `client` as the page does: the channel the link handed over for it.
std::shared_ptr<Channel> connect_page(Recorded& r, const BoothLink& link, Client& client) {
  auto [port, path] = link_parts(link.address());
  // A true error code means that the handshake failed.
  if (client.connect(port, path, kOrigin)) return nullptr;
  // It waits for exactly one channel, so this helper fits only the first client of a record.
  if (!eventually([&] { return r.channel_count() == 1; })) return nullptr;
  return r.channel(0);
}

TEST(BoothLink, CarriesStatesPicturesAndPointerMessages) {
  Recorded r;
  auto link = start_link(r);
  Client client;
  auto channel = connect_page(r, *link, client);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->send_text(R"({"t":"state"})"));
  // The length is given because the frame holds zero bytes, at which a plain C string would end.
  // It is one byte of kind, four of sequence number (7, highest byte first) and four of picture:
  // 9.
  EXPECT_TRUE(channel->send_binary(std::string("\x01\x00\x00\x00\x07" "jpeg", 9)));
  auto first = client.read();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->first);
  EXPECT_EQ(first->second, R"({"t":"state"})");
  auto second = client.read();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->first);
  EXPECT_EQ(second->second, std::string("\x01\x00\x00\x00\x07" "jpeg", 9));

  // The text mode stays set for the writes that follow.
  client.ws.text(true);
  client.ws.write(asio::buffer(std::string(R"({"t":"pointer","kind":"down","x":0.5,"y":0.5})")));
  // Text that does not parse is dropped without closing the link: the message after it still
  // arrives, and the count stops at two.
  client.ws.write(asio::buffer(std::string("not json")));
  client.ws.write(asio::buffer(std::string(R"({"t":"pointer","kind":"up","x":0.5,"y":0.5})")));
  ASSERT_TRUE(eventually([&] { return r.message_count() == 2; }));
  std::lock_guard lock(r.mutex);
  EXPECT_EQ(r.messages[0]["kind"], "down");
  EXPECT_EQ(r.messages[1]["kind"], "up");
}

TEST(BoothLink, ANewClientReplacesTheFormer) {
  Recorded r;
  auto link = start_link(r);
  auto [port, path] = link_parts(link->address());
  Client first;
  ASSERT_FALSE(first.connect(port, path, kOrigin));
  // The first channel must be recorded before the second client connects, so that index 0 is
  // surely the former one.
  ASSERT_TRUE(eventually([&] { return r.channel_count() == 1; }));
  Client second;
  ASSERT_FALSE(second.connect(port, path, kOrigin));
  ASSERT_TRUE(eventually([&] { return r.channel_count() == 2; }));
  // The read blocks until the link closes this connection, and then gives nothing.
  EXPECT_FALSE(first.read()) << "the former client is closed";
  EXPECT_FALSE(r.channel(0)->send_binary("x")) << "the former channel takes nothing more";
  // A header without a picture is a whole frame of 5 bytes.
  EXPECT_TRUE(r.channel(1)->send_binary(std::string("\x03\x00\x00\x00\x01", 5)));
  auto got = second.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second.size(), 5u);
}

// A picture frame of `kind` and `seq` with `size` bytes of JPEG.
std::string link_test_frame(std::uint8_t kind, std::uint32_t seq, std::size_t size) {
  return booth::picture_frame(kind, seq, std::string(size, '\xd8'));
}

std::uint32_t link_test_seq(const std::string& frame) {
  // The inverse of the frame's header, highest byte first: 00 00 01 2C is 256 + 44 = 300. Each
  // byte goes through unsigned char, as a signed 0xD8 would widen to 0xFFFFFFD8 and spoil the bits
  // above it.
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[2])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[3])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(frame[4]));
}

TEST(BoothLink, ASlowPageGetsTheNewestPreviewAndEveryStillAndState) {
  Recorded r;
  auto link = start_link(r);
  Client client;
  auto channel = connect_page(r, *link, client);
  ASSERT_TRUE(channel);
  // Far more than the socket buffers hold while the page reads nothing: the
  // frames wait in the link.
  constexpr std::uint32_t kPreviews = 300;
  // 300 previews of 100 KiB make about 29 MiB.
  for (std::uint32_t seq = 1; seq <= kPreviews; ++seq) {
    ASSERT_TRUE(channel->send_binary(link_test_frame(1, seq, 100 * 1024)));
    // Halfway, a still, an empty preview and a state are queued as markers. They split the
    // previews into those up to 150 and those from 151 on.
    if (seq == kPreviews / 2) {
      ASSERT_TRUE(channel->send_binary(link_test_frame(2, 7, 1000)));
      ASSERT_TRUE(channel->send_binary(std::string("\x01\x00\x00\x00\x00", 5)));
      ASSERT_TRUE(channel->send_text(R"({"t":"state","n":1})"));
    }
  }
  ASSERT_TRUE(channel->send_binary(link_test_frame(3, 2, 1000)));
  // The last thing sent, by which the reading loop knows its end.
  ASSERT_TRUE(channel->send_text(R"({"t":"state","n":2})"));

  std::vector<std::uint32_t> previews;
  std::vector<std::string> others;  // stills, logos, drops and states in their order
  for (;;) {
    auto got = client.read();
    // A closed link would give nothing for ever; the assertion leaves the loop then.
    ASSERT_TRUE(got) << "the link closed";
    if (!got->first) {
      others.push_back(got->second);
      if (got->second == R"({"t":"state","n":2})") break;
      continue;
    }
    ASSERT_GE(got->second.size(), 5u);
    // Only a preview with picture bytes counts here. The empty one has the same kind but is a
    // drop, and goes with the frames that may not be lost.
    if (got->second[0] == 1 && got->second.size() > 5) {
      auto seq = link_test_seq(got->second);
      previews.push_back(seq);
      EXPECT_EQ(got->second.size(), 100u * 1024 + 5);
      // A preview keeps its place among the states and other frames.
      EXPECT_EQ(seq > kPreviews / 2, others.size() >= 3) << seq;
    } else {
      // The header is enough to tell these frames apart, and the expected list is built from
      // frames of size 0 to match.
      others.push_back(got->second.substr(0, 5));
    }
  }
  ASSERT_FALSE(previews.empty());
  EXPECT_EQ(previews.back(), kPreviews) << "the newest preview is not lost";
  EXPECT_LT(previews.size(), kPreviews) << "waiting previews were replaced";
  EXPECT_TRUE(std::is_sorted(previews.begin(), previews.end()));
  // The exact list shows that nothing but previews was replaced, doubled or moved.
  EXPECT_EQ(others, (std::vector<std::string>{link_test_frame(2, 7, 0), std::string("\x01\x00\x00\x00\x00", 5),
                                              R"({"t":"state","n":1})", link_test_frame(3, 2, 0),
                                              R"({"t":"state","n":2})"}));
}

TEST(BoothLink, TheBoothViewDrivesThePageOverTheLink) {
  brastelline_desktop::platform::HeadlessPlatform app;
  ASSERT_TRUE(app.create_window(window_named("player")).ok());
  app.set_window_metrics("player", 1.0, brastelline_desktop::platform::PhysicalSize{1000, 1000});
  std::mutex mutex;
  std::vector<bx_player::runtime::RuntimeEvent> events;
  // The link needs its handlers before the view exists, and the view needs the link's address. The
  // slot is filled afterwards; until then lock() gives null and a call is dropped. A weak pointer
  // keeps the link from owning the view, which itself holds the link.
  auto view_slot = std::make_shared<std::weak_ptr<booth::BoothView>>();
  BoothLink::Handlers handlers;
  handlers.on_attach = [view_slot](std::shared_ptr<Channel> c) {
    if (auto v = view_slot->lock()) v->attach_command("player-booth", std::move(c));
  };
  handlers.on_message = [view_slot](const Json& m) {
    if (auto v = view_slot->lock()) v->pointer_command("player-booth", m);
  };
  auto started = BoothLink::start(booth::LinkOptions{}, std::move(handlers));
  ASSERT_TRUE(started.ok());
  auto link = *started;
  booth::Environment env;
  env.app = &app;
  env.send_event = [&](bx_player::runtime::RuntimeEvent e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    return true;
  };
  env.page_address = [link] { return "http://bx-asset.localhost/host/booth.html?ws=" + link->address(); };
  auto view = std::make_shared<booth::BoothView>(std::move(env));
  *view_slot = view;

  view->sync(Json{{"t", "booth_draw"}, {"show", true}, {"rect", {{"x", 0.5}, {"y", 0}, {"w", 0.5}, {"h", 1}}}});
  auto page = app.webview("player-booth");
  ASSERT_TRUE(page);
  // Skips the four characters of "?ws=" to get the address the view put into the page's link.
  auto ws = page->address.substr(page->address.find("?ws=") + 4);
  auto [port, path] = link_parts(ws);
  Client client;
  ASSERT_FALSE(client.connect(port, path, kOrigin));
  // Attaching places the view and hands the page its state.
  auto state = client.read();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->first);
  auto parsed = Json::parse(state->second);
  EXPECT_EQ(parsed["box"], (Json{{"x", 0.5}, {"y", 0.0}, {"w", 0.5}, {"h", 1.0}}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return events.size() == 1;
  }));
  view->send_picture(1, 3, "JPEG");
  auto frame = client.read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->second, std::string("\x01\x00\x00\x00\x03JPEG", 9));
  client.ws.text(true);
  client.ws.write(asio::buffer(std::string(R"({"t":"pointer","kind":"move","x":0.75,"y":0.5})")));
  // A kind the view does not pass on. Were it let through, it would stand at index 2, where "up"
  // is expected.
  client.ws.write(asio::buffer(std::string(R"({"t":"pointer","kind":"hover","x":0.75,"y":0.5})")));
  client.ws.write(asio::buffer(std::string(R"({"t":"pointer","kind":"up","x":0.75,"y":0.5})")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return events.size() == 3;
  }));
  std::lock_guard lock(mutex);
  // The attachment itself is the first event, so the pointer messages start at index 1.
  EXPECT_TRUE(std::holds_alternative<bx_player::runtime::BoothAttach>(events[0]));
  EXPECT_EQ(std::get<bx_player::runtime::BoothPointer>(events[1]).message["kind"], "move");
  EXPECT_EQ(std::get<bx_player::runtime::BoothPointer>(events[2]).message["kind"], "up");
}

}  // namespace
