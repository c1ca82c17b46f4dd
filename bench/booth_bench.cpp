// The booth view's picture path on the shell's side: a 100 KB preview JPEG
// handed to booth_picture, framed, queued to the link's thread and read by the
// page's end of the loopback WebSocket (the page's decode and draw are not in it).
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "brastelline_desktop/booth.hpp"
#include "brastelline_desktop/booth_link.hpp"
#include "brastelline_desktop/platform/headless_platform.hpp"

namespace {

namespace booth = brastelline_desktop::booth;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

void BM_BoothPreviewOverTheLink(benchmark::State& state) {
  brastelline_desktop::platform::HeadlessPlatform app;
  brastelline_desktop::platform::WindowOptions o;
  o.label = "player";
  (void)app.create_window(o);
  auto view_slot = std::make_shared<std::weak_ptr<booth::BoothView>>();
  booth::BoothLink::Handlers handlers;
  handlers.on_attach = [view_slot](std::shared_ptr<booth::Channel> c) {
    if (auto v = view_slot->lock()) v->attach_command("player-booth", std::move(c));
  };
  auto link = booth::BoothLink::start(booth::LinkOptions{}, std::move(handlers));
  if (!link) {
    state.SkipWithError("no loopback link");
    return;
  }
  booth::Environment env;
  env.app = &app;
  auto view = std::make_shared<booth::BoothView>(std::move(env));
  *view_slot = view;

  auto address = (*link)->address();
  auto rest = address.substr(std::string("ws://127.0.0.1:").size());
  auto slash = rest.find('/');
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                        static_cast<std::uint16_t>(std::stoi(rest.substr(0, slash)))));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::origin, "http://bx-asset.localhost"); }));
  ws.handshake("127.0.0.1", rest.substr(slash));
  beast::flat_buffer buffer;
  ws.read(buffer);  // the state the attach sends
  buffer.consume(buffer.size());

  std::string jpeg(static_cast<std::size_t>(state.range(0)), '\0');
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>((i * 31 + 7) & 0xff);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    view->send_picture(1, ++seq, jpeg);
    ws.read(buffer);
    if (buffer.size() != jpeg.size() + 5) state.SkipWithError("a frame of the wrong size");
    buffer.consume(buffer.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  (*link)->stop();
}
BENCHMARK(BM_BoothPreviewOverTheLink)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BoothPlacement(benchmark::State& state) {
  core_wasm::Json s{{"t", "booth_draw"}, {"shows", true}, {"rect", {{"x", 0.75}, {"y", 0.5}, {"w", 0.5}, {"h", 0.25}}},
                    {"flash", {{"from", 100}, {"until", 200}, {"at", 100}}}};
  std::int64_t now = 0;
  for (auto _ : state) {
    auto placed = booth::decide_placement(&s, (now++) % 300);
    benchmark::DoNotOptimize(placed);
  }
}
BENCHMARK(BM_BoothPlacement);

}  // namespace
