#include "brastelline_desktop/platform/content_proxy.hpp"
#include "bx_player/helpers.hpp"

#include <gio/gio.h>
#include <sys/random.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>

#include "bx_player/api/http.hpp"
#include "bx_player/api/web_url.hpp"
#include "bx_player/log.hpp"
#include "bx_player/render/url_policy.hpp"

namespace brastelline_desktop::platform {

namespace httpserver = bx_player::httpserver;

namespace {

// Forwarded answers are held whole: larger ones are refused.
constexpr std::size_t kForwardLimit = 64u * 1024 * 1024;


std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equal_ci(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Compares without stopping at the first difference, so that the time taken
// says nothing about a token.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string decode_base64(std::string_view text) {
  std::string copy(text);
  gsize length = 0;
  guchar* decoded = g_base64_decode(copy.c_str(), &length);
  std::string out(reinterpret_cast<const char*>(decoded), length);
  g_free(decoded);
  return out;
}

httpserver::Reply text_reply(unsigned status, std::string text) {
  httpserver::Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  reply.body = std::move(text);
  return reply;
}

// An absolute "http://" request target split into its host (lower case, no
// port), its port text and the rest ("/" when empty).
struct Target {
  std::string host;
  std::string port;
  std::string rest;
};

std::optional<Target> split_target(std::string_view target) {
  if (target.size() < 7 || !equal_ci(target.substr(0, 7), "http://")) return std::nullopt;
  auto after = target.substr(7);
  auto end = after.find_first_of("/?#");
  auto authority = after.substr(0, end == std::string_view::npos ? after.size() : end);
  Target out;
  out.rest = end == std::string_view::npos ? "/" : std::string(after.substr(end));
  if (out.rest.front() != '/') out.rest.insert(0, "/");
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    out.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  out.host = lower(authority);
  while (!out.host.empty() && out.host.back() == '.') out.host.pop_back();
  return out;
}

bool hop_by_hop(std::string_view name) {
  static const char* names[] = {"connection", "keep-alive", "proxy-authorization", "proxy-authenticate",
                                "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"};
  std::string l = lower(name);
  for (const char* n : names) {
    if (l == n) return true;
  }
  return false;
}

// Whether the host is this computer, by its text or by any address it resolves to.
bool reaches_this_computer(const std::string& url) {
  auto parsed = bx_player::api::parse_web_url(url);
  if (!parsed) return true;
  auto cls = bx_player::render::classify_host(*parsed);
  if (cls == bx_player::render::AddressClass::loopback || cls == bx_player::render::AddressClass::unusable) {
    return true;
  }
  if (parsed->host_kind != bx_player::api::HostKind::domain) return false;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(parsed->host, "80", ec);
  if (ec) return false;  // the forwarder reports the failed lookup itself
  for (const auto& entry : results) {
    auto c = bx_player::render::classify_ip(entry.endpoint().address());
    if (c == bx_player::render::AddressClass::loopback || c == bx_player::render::AddressClass::unusable) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> system_proxy_for(const std::string& url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (resolver == nullptr) return std::nullopt;
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
  if (proxies == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (proxies[0] != nullptr && std::string_view(proxies[0]) != "direct://") out = std::string(proxies[0]);
  g_strfreev(proxies);
  return out;
}

std::string basic_authorization(const ProxyCredentials& credentials) {
  std::string pair = credentials.user + ":" + credentials.password;
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
  std::string out = std::string("Basic ") + encoded;
  g_free(encoded);
  return out;
}

ContentProxy::ContentProxy(Options options) : options_(std::move(options)) {}

ContentProxy::~ContentProxy() { stop(); }

Result<std::shared_ptr<ContentProxy>> ContentProxy::start(Options options) {
  std::shared_ptr<ContentProxy> proxy(new ContentProxy(std::move(options)));
  httpserver::Options server;
  server.address = "127.0.0.1";
  server.port = 0;
  server.workers = std::max(1u, proxy->options_.workers);
  server.thread_name = "bx-proxy";
  // The server's workers hold the proxy weakly: it stops with its owner.
  std::weak_ptr<ContentProxy> weak = proxy;
  auto started = httpserver::Server::start(server, [weak](const httpserver::Request& request) {
    auto self = weak.lock();
    if (!self) return text_reply(503, "The player is stopping.");
    return self->handle(request);
  });
  if (auto* error = std::get_if<std::string>(&started)) {
    return Result<std::shared_ptr<ContentProxy>>::failure("content proxy: " + *error);
  }
  proxy->server_ = std::get<std::shared_ptr<httpserver::Server>>(std::move(started));
  proxy->port_ = proxy->server_->port();
  bx_player::log::info(log_target, "content proxy on 127.0.0.1:" + std::to_string(proxy->port_));
  return proxy;
}

void ContentProxy::stop() {
  std::shared_ptr<httpserver::Server> server;
  {
    std::lock_guard lock(mutex_);
    server = std::move(server_);
  }
  if (server) server->stop();
}

void ContentProxy::add_host(const std::string& name, SchemeHandler handler) {
  std::lock_guard lock(mutex_);
  hosts_[lower(name) + ".localhost"] = std::make_shared<SchemeHandler>(std::move(handler));
}

bool ContentProxy::serves_host(std::string_view host) const {
  std::lock_guard lock(mutex_);
  return hosts_.count(lower(host)) != 0;
}

ProxyCredentials ContentProxy::credentials_for(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = credentials_.find(label);
  if (it == credentials_.end()) it = credentials_.emplace(label, ProxyCredentials{label, bx_player::random_hex(24)}).first;
  return it->second;
}

std::string ContentProxy::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::uint16_t ContentProxy::port() const { return port_; }

std::uint64_t ContentProxy::requests_seen(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(label);
  return it == seen_.end() ? 0 : it->second;
}

std::optional<std::string> ContentProxy::label_of(const httpserver::Request& request) const {
  auto header = request.header("Proxy-Authorization");
  if (!header) return std::nullopt;
  std::string_view value = *header;
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (value.size() < 6 || !equal_ci(value.substr(0, 6), "basic ")) return std::nullopt;
  value.remove_prefix(6);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  std::string pair = decode_base64(value);
  auto colon = pair.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string user = pair.substr(0, colon);
  std::string password = pair.substr(colon + 1);
  std::lock_guard lock(mutex_);
  auto it = credentials_.find(user);
  if (it == credentials_.end() || !same_secret(it->second.password, password)) return std::nullopt;
  return user;
}

httpserver::Reply ContentProxy::handle(const httpserver::Request& request) {
  auto label = label_of(request);
  if (!label) {
    auto reply = text_reply(407, "Proxy authentication required.");
    reply.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"Brastelline Player\"");
    return reply;
  }
  auto target = split_target(request.target);
  if (!target) return text_reply(400, "Only absolute http addresses are taken here.");
  {
    std::lock_guard lock(mutex_);
    ++seen_[*label];
  }

  std::shared_ptr<SchemeHandler> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(target->host);
    if (it != hosts_.end() && target->port.empty()) handler = it->second;
  }
  if (!handler) {
    std::string url = "http://" + target->host + (target->port.empty() ? "" : ":" + target->port) + target->rest;
    if (reaches_this_computer(url) || target->port == std::to_string(port_)) {
      return text_reply(403, "This address is not reached from the player's pages.");
    }
    return forward(request, url);
  }

  SchemeRequest r;
  r.method = request.method;
  r.address = "http://" + target->host + target->rest;
  auto cut = target->rest.find_first_of("?#");
  r.path = target->rest.substr(0, cut);
  if (r.path.empty()) r.path = "/";
  if (cut != std::string::npos && target->rest[cut] == '?') {
    auto hash = target->rest.find('#', cut);
    r.query = target->rest.substr(cut + 1, hash == std::string::npos ? std::string::npos : hash - cut - 1);
  }
  for (const auto& [name, value] : request.headers) {
    if (hop_by_hop(name)) continue;
    r.headers.emplace_back(name, value);
  }
  r.webview_label = *label;

  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<SchemeResponse> response;
  };
  auto slot = std::make_shared<Slot>();
  SchemeResponder responder([slot](SchemeResponse response) {
    std::lock_guard lock(slot->mutex);
    slot->response = std::move(response);
    slot->done.notify_all();
  });
  (*handler)(std::move(r), std::move(responder));
  std::unique_lock lock(slot->mutex);
  if (!slot->done.wait_for(lock, options_.handler_timeout, [&] { return slot->response.has_value(); })) {
    return text_reply(504, "The content did not answer in time.");
  }
  SchemeResponse response = std::move(*slot->response);
  httpserver::Reply reply;
  reply.status = static_cast<unsigned>(response.status);
  for (auto& [name, value] : response.headers) {
    if (equal_ci(name, "Content-Length") || hop_by_hop(name)) continue;
    reply.headers.emplace_back(std::move(name), std::move(value));
  }
  if (response.file) {
    reply.file = std::move(response.file);
  } else {
    reply.body = std::move(response.body);
  }
  return reply;
}

httpserver::Reply ContentProxy::forward(const httpserver::Request& request, const std::string& url) {
  static const bx_player::api::HttpClient client = [] {
    bx_player::api::HttpOptions o;
    o.total_timeout = std::chrono::milliseconds(0);
    o.stall_timeout = std::chrono::seconds(30);
    o.follow_redirects = false;  // the page's engine follows them itself
    return bx_player::api::HttpClient(o);
  }();
  bx_player::api::HttpRequest out;
  out.method = request.method;
  out.url = url;
  for (const auto& [name, value] : request.headers) {
    // The proxy's credentials stay here; the client sets its own host and encodings.
    if (hop_by_hop(name) || equal_ci(name, "Host") || equal_ci(name, "Accept-Encoding") ||
        equal_ci(name, "Content-Length")) {
      continue;
    }
    out.headers.push_back({name, value});
  }
  // The server hands over no request body: a request that carries one is
  // refused rather than passed on without it.
  auto length = request.header("Content-Length");
  if ((length && *length != "0") || request.header("Transfer-Encoding")) {
    return text_reply(501, "Request bodies are not passed on.");
  }
  std::string body;
  bool too_large = false;
  bx_player::api::StreamHandler handler;
  handler.on_head = [](const bx_player::api::HttpResponse&, std::optional<std::uint64_t>) { return true; };
  handler.on_chunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kForwardLimit) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto answer = client.stream(out, handler);
  if (too_large) return text_reply(502, "The answer is too large to pass on.");
  if (!answer) return text_reply(502, "The address could not be reached: " + answer.error());
  httpserver::Reply reply;
  reply.status = answer->head.status;
  for (const auto& header : answer->head.headers) {
    // The client hands the body on decoded and whole.
    if (hop_by_hop(header.name) || equal_ci(header.name, "Content-Length") ||
        equal_ci(header.name, "Content-Encoding")) {
      continue;
    }
    reply.headers.emplace_back(header.name, header.value);
  }
  reply.body = std::move(body);
  return reply;
}

}  // namespace brastelline_desktop::platform
