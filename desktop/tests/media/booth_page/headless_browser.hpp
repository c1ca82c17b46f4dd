#pragma once
// Headless Chromium for page tests: the browser as a child process with a
// throw-away profile, driven over its DevTools WebSocket (commands answered by
// id, events handed to a callback on the connection's own thread).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "core_wasm/base/json.hpp"

namespace booth_page_test {

using core_wasm::Json;

class HeadlessBrowser {
 public:
  // An event: its method, its params and the session it belongs to ("" for the browser).
  using EventHandler = std::function<void(const std::string&, const Json&, const std::string&)>;

  // Starts `program`; none and `why` set when it cannot start or does not
  // open its DevTools port within `within`.
  static std::unique_ptr<HeadlessBrowser> start(const std::string& program, std::string& why,
                                                std::chrono::milliseconds within = std::chrono::seconds(60));
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Set before the first command whose events matter.
  void on_event(EventHandler handler);
  // Sends a command and waits for its answer: the "result" object, or none
  // with `why` set (an "error" answer, a closed connection or no answer in time).
  std::optional<Json> call(const std::string& method, Json params = Json::object(), const std::string& session = "",
                           std::string* why = nullptr, std::chrono::milliseconds within = std::chrono::seconds(30));
  // Sends a command without waiting (safe from the event callback).
  void send(const std::string& method, Json params, const std::string& session);

  // A new page target attached in flat mode: its session id.
  std::optional<std::string> open_page(std::string& why);
  // Answers the page's requests to `origin` ("http://host") itself: the body
  // of `pages` at the request's path (query left out) as HTML, else 404;
  // `loaded` is told each path answered with a page. Takes the event callback.
  bool serve_origin(const std::string& session, const std::string& origin, std::map<std::string, std::string> pages,
                    std::function<void(const std::string&)> loaded, std::string& why);

  struct Connection;

 private:
  HeadlessBrowser() = default;
  std::int64_t post(const std::string& method, Json params, const std::string& session);
  void deliver(const std::string& text);

  pid_t pid_ = -1;
  std::string profile_;
  std::unique_ptr<Connection> connection_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::int64_t, Json> answers_;
  std::int64_t next_id_ = 0;
  bool closed_ = false;
  EventHandler handler_;
};

bool booth_page_on_path(const std::string& name);

}  // namespace booth_page_test
