/*
 * Builds a shell's shared state with short waits and a boot hook that records each boot instead of
 * running a player. The constructor wires this up; pair and serve_bundles then change the device
 * store and the cloud's answers. boots, hosts and receivers grow together under boot_mutex, so an
 * index means the same boot in all three.
 */
#include "support/shell_fixture.hpp"

#include "bx_player/api/urls.hpp"

namespace bd_test {

namespace bd = brastelline_desktop;
using core_wasm::Json;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;

ShellFixture::ShellFixture() {
  shared->data_dir = tmp.path();
  shared->bundle_dir = tmp / "bundles";
  shared->store = bx_player::store::DeviceStore::load_or_create(tmp.path());
  shared->settings = bx_player::settings::PlayerSettings::load(tmp.path(), [] { return std::string("production"); });
  shared->tasks = std::make_shared<bx_player::runtime::TaskPool>(3);
  shared->long_tasks = std::make_shared<bx_player::runtime::TaskPool>(3);
  shared->timing.bundle_check_wait = std::chrono::milliseconds(2000);
  shared->timing.start_retry = std::chrono::milliseconds(50);
  shared->timing.bundle_watch = std::chrono::milliseconds(50);
  shared->timing.delayed_step = std::chrono::milliseconds(10);
  shared->timing.restart_delay = std::chrono::milliseconds(10);
  // The shell gets the sending end and events() reads the other. The hook holds `this`, so no boot
  // may happen once the fixture is gone.
  shared->boot_runtime = [this](const bx_player::runtime::RuntimeConfig& record, std::shared_ptr<bx_player::runtime::PlayerHost> host) {
    auto [sender, receiver] = bx_player::runtime::event_channel();
    std::lock_guard lock(boot_mutex);
    boots.push_back(record);
    hosts.push_back(std::move(host));
    receivers.push_back(std::move(receiver));
    return std::optional(sender);
  };
  cloud.route("GET", "/api/player/bundle", [](const Recorded&) { return Reply::json(Json::object()); });
}

ShellFixture::~ShellFixture() {
  // Tasks still running reach the state; let them end first.
  shared->join_tasks();
  platform->drain();
}

void ShellFixture::pair(bool paired, std::optional<std::string> cell) {
  // Changes a copy and puts a new store in place, so code that kept the earlier store pointer
  // still holds the old one. Calling without a cell clears a cell set before.
  auto config = shared->store->config();
  config.server_url = cloud.base_url();
  config.player_key = paired ? std::optional<std::string>("bxd.dev-1.secret") : std::nullopt;
  config.cell = std::move(cell);
  shared->store = std::make_shared<bx_player::store::DeviceStore>(tmp / "config.json", config);
}

void ShellFixture::serve_bundles(std::optional<std::string> renderer, std::optional<std::string> player) {
  Json answer = Json::object();
  // The hash is taken from the very body that is served, so the two agree. The handler copies the
  // body because it outlives this call.
  auto record = [&](const std::string& path, const std::string& version) {
    const std::string body = "<html>" + version + "</html>";
    cloud.route("GET", path, [body](const Recorded&) { return Reply::text(200, body, "text/html"); });
    return Json{{"version", version}, {"url", path}, {"sha256", bx_player::api::sha256_hex(body)}};
  };
  // The player goes first because its entry replaces the whole answer and would drop a renderer
  // already added. With neither, the answer stays an empty object.
  if (player) answer = record("/files/player-" + *player + ".html", *player);
  if (renderer) answer["renderer"] = record("/files/renderer-" + *renderer + ".html", *renderer);
  cloud.route("GET", "/api/player/bundle", [answer](const Recorded&) { return Reply::json(answer); });
}

std::size_t ShellFixture::boot_count() {
  std::lock_guard lock(boot_mutex);
  return boots.size();
}

// Taking an event removes it, so a second call returns only what came since. An `n` that has not
// booted yet throws std::out_of_range.
std::vector<bx_player::runtime::RuntimeEvent> ShellFixture::events(std::size_t n) {
  std::lock_guard lock(boot_mutex);
  std::vector<bx_player::runtime::RuntimeEvent> out;
  while (auto e = receivers.at(n).try_take()) out.push_back(std::move(*e));
  return out;
}

std::string ShellFixture::player_address() {
  auto view = platform->webview("player");
  return view ? view->address : std::string();
}

}  // namespace bd_test
