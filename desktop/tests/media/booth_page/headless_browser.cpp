/*
 * Starts a browser as a child process, waits until it writes its DevTools port into a fresh
 * profile folder, then exchanges JSON commands and events with it over a WebSocket. A command gets
 * its id in post() and passes through the connection's outbox to the network thread; there
 * deliver() files the answer under that id and wakes call(), or hands an event to the handler.
 * mutex_ guards what both threads touch: the answers, the id counter, the handler and the closed
 * flag. Teardown stops the network thread first, then the process, then removes the profile
 * folder.
 */
#include "bx_player/base/encoding.hpp"
#include "headless_browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace booth_page_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The DevTools socket: reads and writes run on one thread of their own.
struct HeadlessBrowser::Connection {
  // Declared before `ws`, which is built on it and so has to be destroyed first.
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  // Has no lock because it is touched on the thread running `ioc` alone. The front entry is the
  // text being written right now.
  std::deque<std::string> outbox;
  std::thread thread;
  std::function<void(const std::string&)> on_text;
  std::function<void()> on_closed;

  void read_next() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        // The read is not armed again after an error, so on_closed() runs once and the context can
        // run out of work.
        on_closed();
        return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      // Without this the next message would be appended to the one already handled.
      buffer.consume(buffer.size());
      on_text(text);
      read_next();
    });
  }
  void write(std::string text) {
    asio::post(ioc, [this, text = std::move(text)]() mutable {
      outbox.push_back(std::move(text));
      // A size of 1 means no write was under way. Otherwise the running write's handler picks the
      // new text up, since the stream allows one write at a time.
      if (outbox.size() == 1) write_next();
    });
  }
  void write_next() {
    ws.text(true);
    // The buffer only points at the front string, so it stays in the deque until the handler pops
    // it. Adding at the back of a deque does not move it.
    ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      outbox.pop_front();
      if (!ec && !outbox.empty()) write_next();
    });
  }
  void stop() {
    // The socket is closed on the thread that uses it. The pending read then fails, run() has
    // nothing left to wait for and returns, and the join below can finish.
    asio::post(ioc, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).close(ignored);
    });
    if (thread.joinable()) thread.join();
  }
};

namespace {

// "<port>\n<browser path>\n" once the browser listens.
std::optional<std::pair<std::uint16_t, std::string>> booth_page_active_port(const std::string& profile) {
  std::ifstream in(profile + "/DevToolsActivePort");
  std::string port, path;
  // A file caught with just its port line counts as not ready, and start() reads it again at its
  // next poll.
  if (!std::getline(in, port) || !std::getline(in, path) || port.empty() || path.empty()) return std::nullopt;
  try {
    return std::make_pair(static_cast<std::uint16_t>(std::stoi(port)), path);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool booth_page_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::unique_ptr<HeadlessBrowser> HeadlessBrowser::start(const std::string& program, std::string& why,
                                                        std::chrono::milliseconds within) {
  std::string pattern = (std::filesystem::temp_directory_path() / "bx-booth-page-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    why = "cannot make a profile folder";
    return nullptr;
  }
  std::unique_ptr<HeadlessBrowser> browser(new HeadlessBrowser());
  // Set before anything else can fail, so each later failure return removes the folder through the
  // destructor.
  browser->profile_ = pattern;
  std::vector<std::string> args = {program,
                                   "--headless",
                                   "--user-data-dir=" + pattern,
                                   "--remote-debugging-port=0",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--hide-scrollbars",
                                   "--mute-audio",
                                   "--force-device-scale-factor=1",
                                   "--window-size=800,600",
                                   // Pages keep their frames and timers while nobody looks at them.
                                   "--disable-background-timer-throttling",
                                   "--disable-renderer-backgrounding",
                                   "--disable-backgrounding-occluded-windows",
                                   // A page answered through DevTools has no network address of its own, so
                                   // the browser would take it for a public one and refuse its loopback links.
                                   "--disable-features=LocalNetworkAccessChecks"};
  // The browser refuses to run as root inside its sandbox.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.emplace_back("about:blank");
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change from here until the
  // spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = pattern + "/browser.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    why = "cannot start " + program;
    return nullptr;
  }
  browser->pid_ = pid;

  std::optional<std::pair<std::uint16_t, std::string>> endpoint;
  const auto until = std::chrono::steady_clock::now() + within;
  while (!(endpoint = booth_page_active_port(pattern))) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid() has reaped the child, so its pid may be given to another process; -1 keeps the
      // destructor from signalling it.
      browser->pid_ = -1;
      why = program + " ended before it listened (see its log in " + log + ")";
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > until) {
      // pid_ is still set here, so dropping `browser` on return ends the process.
      why = program + " opened no DevTools port in time";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto connection = std::make_unique<Connection>();
  beast::error_code ec;
  beast::get_lowest_layer(connection->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), endpoint->first), ec);
  if (!ec) connection->ws.handshake("127.0.0.1:" + std::to_string(endpoint->first), endpoint->second, ec);
  if (ec) {
    why = "DevTools connection: " + ec.message();
    return nullptr;
  }
  // 256u << 20 is 268,435,456 bytes, well above Beast's default limit of 16 MiB for one message.
  connection->ws.read_message_max(256u << 20);
  // The callbacks hold a plain pointer to the browser. It stays valid because the destructor joins
  // the network thread before the members go.
  HeadlessBrowser* self = browser.get();
  connection->on_text = [self](const std::string& text) { self->deliver(text); };
  connection->on_closed = [self] {
    std::lock_guard lock(self->mutex_);
    self->closed_ = true;
    self->answered_.notify_all();
  };
  // Armed before the thread starts: run() returns at once when the context has no work.
  connection->read_next();
  Connection* c = connection.get();
  connection->thread = std::thread([c] { c->ioc.run(); });
  browser->connection_ = std::move(connection);
  return browser;
}

HeadlessBrowser::~HeadlessBrowser() {
  // First of all, so that no callback reaches this object while the rest is torn down.
  if (connection_) connection_->stop();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    // Up to 500 waits of 10 ms, about 5 s, for a normal exit before SIGKILL. The browser has been
    // reaped before its profile folder is deleted.
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (!profile_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
  }
}

void HeadlessBrowser::on_event(EventHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HeadlessBrowser::deliver(const std::string& text) {
  // With exceptions switched off, bad JSON gives a discarded value, which is no object and is
  // dropped on the next line.
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    const auto key = id->get<std::int64_t>();
    std::lock_guard lock(mutex_);
    answers_[key] = std::move(message);
    answered_.notify_all();
    return;
  }
  EventHandler handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied under the lock but called without it: it may call send(), which takes
    // the same mutex in post(). It must not use call(), whose answer would have to arrive on the
    // very thread that is waiting.
    handler = handler_;
  }
  if (handler && message.contains("method")) {
    handler(message["method"].get<std::string>(), message.value("params", Json::object()),
            message.value("sessionId", std::string()));
  }
}

std::int64_t HeadlessBrowser::post(const std::string& method, Json params, const std::string& session) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++next_id_;
  }
  Json command{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) command["sessionId"] = session;
  connection_->write(command.dump());
  return id;
}

void HeadlessBrowser::send(const std::string& method, Json params, const std::string& session) {
  (void)post(method, std::move(params), session);
}

std::optional<Json> HeadlessBrowser::call(const std::string& method, Json params, const std::string& session,
                                          std::string* why, std::chrono::milliseconds within) {
  std::int64_t id = post(method, std::move(params), session);
  std::unique_lock lock(mutex_);
  // The predicate is tested before the first wait, so an answer that came between post() and the
  // lock is not missed. A closed connection ends the wait early.
  bool got = answered_.wait_for(lock, within, [&] { return closed_ || answers_.count(id) > 0; });
  auto found = answers_.find(id);
  // An answer that was filed before the connection closed is still used.
  if (!got || found == answers_.end()) {
    if (why) *why = method + ": " + (closed_ ? "the connection closed" : "no answer in time");
    return std::nullopt;
  }
  Json answer = std::move(found->second);
  answers_.erase(found);
  if (answer.contains("error")) {
    if (why) *why = method + ": " + answer["error"].dump();
    return std::nullopt;
  }
  // An answer without a "result" counts as success with an empty object.
  return answer.value("result", Json::object());
}

std::optional<std::string> HeadlessBrowser::open_page(std::string& why) {
  auto target = call("Target.createTarget", Json{{"url", "about:blank"}}, "", &why);
  if (!target) return std::nullopt;
  auto attached = call("Target.attachToTarget", Json{{"targetId", (*target)["targetId"]}, {"flatten", true}}, "", &why);
  if (!attached) return std::nullopt;
  return attached->value("sessionId", std::string());
}

bool HeadlessBrowser::serve_origin(const std::string& session, const std::string& origin,
                                   std::map<std::string, std::string> pages,
                                   std::function<void(const std::string&)> loaded, std::string& why) {
  // Installed before Fetch.enable below, because a request paused with no handler in place would
  // stay unanswered. It replaces any earlier handler.
  on_event([this, session, origin, pages = std::move(pages), loaded = std::move(loaded)](
               const std::string& method, const Json& params, const std::string& from) {
    if (method != "Fetch.requestPaused" || from != session) return;
    std::string url = params.value("request", Json::object()).value("url", std::string());
    std::string path = url.rfind(origin, 0) == 0 ? url.substr(origin.size()) : std::string();
    path = path.substr(0, path.find_first_of("?#"));
    auto page = pages.find(path);
    bool found = page != pages.end();
    if (found && loaded) loaded(path);
    // Runs on the network thread, so it uses send() and does not wait for the answer.
    send("Fetch.fulfillRequest",
         Json{{"requestId", params["requestId"]},
              {"responseCode", found ? 200 : 404},
              {"responseHeaders", Json::array({Json{{"name", "Content-Type"}, {"value", "text/html; charset=utf-8"}}})},
              {"body", bx_player::base64_encode(found ? page->second : std::string("not here"))}},
         session);
  });
  return call("Fetch.enable", Json{{"patterns", Json::array({Json{{"urlPattern", origin + "/*"}}})}}, session, &why)
      .has_value();
}

}  // namespace booth_page_test
