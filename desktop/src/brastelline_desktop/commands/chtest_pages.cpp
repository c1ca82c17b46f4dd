/*
 * Serves one window's page over HTTP on the loopback address to a headless browser started for it,
 * and turns the page's POST requests into commands. CheckPage starts the server first, because the
 * browser's address needs its port and token, and stops the two in the opposite order. Each
 * request goes through answer(), which settles admission before it chooses between a command and
 * an asset. The browser's profile folder carries the player's process number in its name, which is
 * how clear_stale_profiles later tells abandoned folders from those in use.
 */
#include "brastelline_desktop/commands/chtest_pages.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "brastelline_desktop/commands/commands.hpp"
#include "brastelline_desktop/platform/processes.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/content/localhttp.hpp"
#include "bx_player/base/log.hpp"

namespace brastelline_desktop::chtest_pages {

namespace hs = bx_player::httpserver;
namespace fs = std::filesystem;
using core_wasm::Json;

namespace {

constexpr std::string_view pages_log_target = "brastelline_desktop::chtest";
constexpr std::string_view profile_prefix = "bx-page-";

hs::Reply pages_reply(AssetReply reply) {
  hs::Reply out;
  out.status = static_cast<unsigned>(reply.status);
  out.headers = std::move(reply.headers);
  out.body = std::move(reply.body);
  out.file = std::move(reply.file);
  // A 204 reply has no body, and HTTP allows no Content-Length on it.
  if (out.status == 204) out.no_length = true;
  return out;
}

hs::Reply pages_not_found() { return pages_reply(error_response("not_found", "No such path.")); }

// The value of one parameter of a query; none when it is not there.
std::optional<std::string> pages_query_value(std::string_view query, std::string_view name) {
  std::size_t at = 0;
  // "<=" lets a query ending in "&" give one last empty piece. For "a=1&t=x" the pieces are "a=1"
  // (at 0) and "t=x" (at 4). The first match wins; "t=" gives an empty value, while a bare "t"
  // does not match.
  while (at <= query.size()) {
    std::size_t amp = query.find('&', at);
    std::string_view piece = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
      return bx_player::localhttp::percent_decode(piece.substr(name.size() + 1), true);
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  return std::nullopt;
}

bool pages_cookie_holds(const hs::Request& request, const std::string& token) {
  auto cookies = request.header("cookie");
  if (!cookies) return false;
  const std::string wanted = std::string(cookie_name) + "=" + token;
  std::string_view rest = *cookies;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view one = rest.substr(0, semi);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    // The whole "name=value" pair must be equal, so a longer cookie name or a part of the token
    // does not match.
    if (one == wanted) return true;
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return false;
}

hs::Reply pages_json(unsigned status, const Json& value) {
  hs::Reply out;
  out.status = status;
  out.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  out.body = value.dump();
  return out;
}

hs::Reply pages_command(const PageRoutes& routes, std::string_view name, std::string_view query) {
  // An unknown command and one not granted to this window get the same answer as a path that does
  // not exist.
  if (!is_command(name) || !platform::granted(command_grants(), name, routes.label, routes.label))
    return pages_not_found();
  Json args = Json::object();
  if (auto text = pages_query_value(query, "a")) {
    auto parsed = core_wasm::parse_json(*text);
    if (!parsed || !parsed->is_object()) return pages_json(400, Json("The arguments are not a JSON object."));
    args = std::move(*parsed);
  }
  std::promise<std::pair<bool, Json>> replied;
  auto future = replied.get_future();
  platform::PageCall call;
  call.command = std::string(name);
  call.args = std::move(args);
  call.window_label = routes.label;
  call.webview_label = routes.label;
  // The reply callback shares ownership of the promise, so an answer that comes after the wait
  // below has ended still has a place to go.
  auto shared_promise = std::make_shared<std::promise<std::pair<bool, Json>>>(std::move(replied));
  call.reply = platform::Reply([shared_promise](bool ok, Json value) {
    shared_promise->set_value({ok, std::move(value)});
  });
  if (routes.dispatch) routes.dispatch(std::move(call));
  // Blocks the calling thread until the reply comes, at most 20 s. Giving up does not cancel the
  // command, which may still finish.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    return pages_json(504, Json("The command did not answer."));
  auto [ok, value] = future.get();
  return ok ? pages_json(200, value) : pages_json(400, value);
}

}  // namespace

hs::Reply answer(const PageRoutes& routes, const std::string& token, const hs::Request& request) {
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  // For "/x/index.html?t=1" the path is "/x/index.html" and the query "t=1". Without a "?" the
  // path is the whole target and the query is empty.
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};
  const std::string first_page = "/" + routes.label + "/index.html";
  bool set_cookie = false;
  if (!pages_cookie_holds(request, token)) {
    // Only the first load of the page may bring the token in its address.
    if (request.method != "GET" || path != first_page || pages_query_value(query, "t") != token)
      return pages_not_found();
    // From here on the cookie carries the token, so the page's later requests pass without it in
    // their addresses.
    set_cookie = true;
  }
  // Must come before the method check below, which refuses every POST. "/cmd/" is 5 characters:
  // "/cmd/abc" runs "abc".
  if (request.method == "POST" && path.starts_with("/cmd/")) return pages_command(routes, path.substr(5), query);
  if (request.method != "GET" && request.method != "HEAD") return pages_not_found();
  if (!routes.sources) return pages_not_found();
  AssetRequest asset;
  asset.method = request.method;
  asset.path = std::string(path);
  asset.query = std::string(query);
  asset.headers = request.headers;
  auto reply = pages_reply(route_asset_request(*routes.sources, asset, routes.label));
  if (set_cookie)
    reply.headers.emplace_back("Set-Cookie",
                               std::string(cookie_name) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  return reply;
}

// ---------------------------------------------------------------- server

core_wasm::Result<std::shared_ptr<PageServer>> PageServer::start(PageRoutes routes) {
  std::shared_ptr<PageServer> server(new PageServer());
  server->label_ = routes.label;
  // Each server makes its own token, so a cookie from an earlier one is not accepted here.
  server->token_ = bx_player::random_hex(16);
  hs::Options o;
  o.address = "127.0.0.1";
  // Port 0 lets the system choose a free one; port() tells which.
  o.port = 0;
  o.workers = 4;
  o.max_connections = 32;
  o.thread_name = "bx-" + routes.label + "-page";
  // The handler keeps its own copies of the routes and the token and does not refer to the
  // PageServer, so it adds no ownership cycle.
  auto started = hs::Server::start(o, [routes, token = server->token_](const hs::Request& request) {
    return answer(routes, token, request);
  });
  if (auto* error = std::get_if<std::string>(&started))
    return core_wasm::Result<std::shared_ptr<PageServer>>::failure(*error);
  server->server_ = std::get<std::shared_ptr<hs::Server>>(started);
  return server;
}

PageServer::~PageServer() { stop(); }

std::string PageServer::first_address() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/" + label_ + "/index.html?t=" + token_;
}

std::uint16_t PageServer::port() const { return server_ ? server_->port() : 0; }

void PageServer::stop() {
  if (server_) server_->stop();
}

// ---------------------------------------------------------------- browser

std::string BrowserProcess::program() { return "chromium"; }

core_wasm::Result<std::unique_ptr<BrowserProcess>> BrowserProcess::start(const std::string& address,
                                                                         const std::string& program) {
  using R = core_wasm::Result<std::unique_ptr<BrowserProcess>>;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // The player's number in the name tells a later start whether it is still in use.
  std::string pattern = (temp / (std::string(profile_prefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkdtemp makes the folder for this user only and writes the final name over the X's, so from
  // here on the pattern is the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return R::failure("cannot make the browser's profile folder");
  std::unique_ptr<BrowserProcess> process(new BrowserProcess());
  process->profile_ = pattern;
  processes::GroupStart browser;
  browser.args = {program,
                  "--headless=new",
                  "--user-data-dir=" + pattern,
                  "--no-first-run",
                  "--autoplay-policy=no-user-gesture-required"};
  // The browser refuses to run as root inside its sandbox.
  if (::geteuid() == 0) browser.args.emplace_back("--no-sandbox");
  browser.args.push_back(address);
  browser.own_folder = pattern;
  // The browser's own temporary files (its single-instance socket among
  // them, which it leaves behind when it is ended) go inside the profile,
  // and so with it.
  const fs::path own_temp = fs::path(pattern) / "tmp";
  // When the folder cannot be made, the browser still starts, with the temporary folder it
  // inherits.
  if (::mkdir(own_temp.c_str(), 0700) == 0) browser.environment.push_back("TMPDIR=" + own_temp.string());
  auto started = processes::start_group(browser);
  if (!started) {
    fs::remove_all(process->profile_, ec);
    // An empty path leaves the destructor's stop() nothing to remove.
    process->profile_.clear();
    return R::failure(started.error());
  }
  process->pid_ = *started;
  return process;
}

BrowserProcess::~BrowserProcess() { stop(); }

void BrowserProcess::stop() {
  if (pid_ > 0) {
    // The group's end removes the profile too.
    processes::end_group(pid_, std::chrono::seconds(2));
    // Makes a second stop() harmless: the destructor calls it again, and by then the number could
    // belong to another process.
    pid_ = -1;
  }
  if (!profile_.empty()) {
    std::error_code ec;
    fs::remove_all(profile_, ec);
    profile_.clear();
  }
}

std::size_t BrowserProcess::clear_stale_profiles(const fs::path& temp) {
  std::size_t removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(profile_prefix)) continue;
    // "bx-page-<pid>-XXXXXX"
    std::string_view rest = std::string_view(name).substr(profile_prefix.size());
    const std::size_t dash = rest.find('-');
    // Six characters must follow the dash. In "bx-page-4321-a1B2c3" the rest is "4321-a1B2c3", 11
    // long with the dash at 4, and 11 - 4 - 1 = 6.
    if (dash == std::string_view::npos || dash == 0 || rest.size() - dash - 1 != 6) continue;
    pid_t pid = 0;
    auto [end, parsed] = std::from_chars(rest.data(), rest.data() + dash, pid);
    // The digits must fill the whole part before the dash ("43x1" is refused). Zero and negative
    // numbers are refused because kill() takes them as process groups.
    if (parsed != std::errc() || end != rest.data() + dash || pid <= 0) continue;
    // A real folder of this user's, never a link or another user's.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Its player still runs (or the number names some other process now): left alone.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code e;
    // Counts only folders removed completely; one that fails part way is left and the loop goes
    // on.
    if (fs::remove_all(it->path(), e) > 0 && !e) ++removed;
  }
  return removed;
}

// ---------------------------------------------------------------- one check's page

CheckPage::~CheckPage() { close(); }

core_wasm::Result<void> CheckPage::open() {
  // Opening again replaces the page: the earlier browser and server end first.
  close();
  auto server = PageServer::start(routes_());
  if (!server) return core_wasm::Error{server.error()};
  auto browser = BrowserProcess::start((*server)->first_address());
  if (!browser) {
    (*server)->stop();
    return core_wasm::Error{browser.error()};
  }
  // Locked only to store the finished pair, so is_open() does not wait while the browser starts.
  std::lock_guard lock(mutex_);
  server_ = std::move(*server);
  browser_ = std::move(*browser);
  return {};
}

void CheckPage::close() {
  std::shared_ptr<PageServer> server;
  std::unique_ptr<BrowserProcess> browser;
  {
    // Both are taken out under the lock and stopped after it, since ending the browser can take
    // seconds. Meanwhile is_open() already answers false, and a second close() finds nothing to
    // stop.
    std::lock_guard lock(mutex_);
    server = std::move(server_);
    browser = std::move(browser_);
  }
  if (browser) browser->stop();
  if (server) server->stop();
}

bool CheckPage::is_open() const {
  std::lock_guard lock(mutex_);
  // Tells that a page was opened and not closed since; a browser that ended by itself still counts
  // as open.
  return browser_ != nullptr;
}

}  // namespace brastelline_desktop::chtest_pages
