#include "brastelline_desktop/platform/content_proxy.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/base/helpers.hpp"

#include <gio/gio.h>
#include <sys/random.h>

#include <netdb.h>
#include <pthread.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <deque>
#include <thread>

#include "bx_player/api/web_url.hpp"
#include "bx_player/base/close_on_exec.hpp"
#include "bx_player/content/localhttp.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/content/render/url_policy.hpp"

namespace brastelline_desktop::platform {

namespace httpserver = bx_player::httpserver;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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

// Without copies: it runs for every header of every request and answer.
bool equal_ci(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

// Compares without stopping at the first difference, so that the time taken
// says nothing about a token.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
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
  static constexpr std::string_view names[] = {"connection", "keep-alive", "proxy-authorization",
                                               "proxy-authenticate", "proxy-connection", "te",
                                               "trailer", "transfer-encoding", "upgrade"};
  for (auto n : names) {
    if (equal_ci(name, n)) return true;
  }
  return false;
}

// The fields that a message's Connection headers name: like the hop-by-hop
// ones they are meant for this hop alone, and are not passed on.
class ThisHop {
 public:
  // The value of one Connection header: a list of field names.
  void add(std::string_view connection) {
    for (const auto name : http::token_list(connection)) named_.emplace_back(name);
  }
  bool holds(std::string_view name) const {
    if (hop_by_hop(name)) return true;
    for (const auto& n : named_) {
      if (equal_ci(n, name)) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> named_;
};

// Whether an address is this computer's (loopback, its interfaces' addresses)
// or makes no sense to reach.
bool this_computer(const asio::ip::address& address) {
  return bx_player::render::own_address(address) ||
         bx_player::render::classify_ip(address) == bx_player::render::AddressClass::unusable;
}

// The host's addresses (blocking); the look-up's error text when it fails.
std::variant<std::vector<tcp::endpoint>, std::string> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string name = host;
  if (!name.empty() && name.front() == '[') name = name.substr(1, name.size() - 2);
  int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return std::string(::gai_strerror(rc));
  std::vector<tcp::endpoint> out;
  for (addrinfo* p = found; p; p = p->ai_next) {
    tcp::endpoint endpoint;
    if (p->ai_addrlen <= endpoint.capacity()) {
      std::memcpy(endpoint.data(), p->ai_addr, p->ai_addrlen);
      endpoint.resize(p->ai_addrlen);
      out.push_back(endpoint);
    }
  }
  ::freeaddrinfo(found);
  if (out.empty()) return std::string("no address");
  return out;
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
  return "Basic " + bx_player::base64_encode(pair);
}

// ---------------------------------------------------------------- forwarding

// The forwarding thread, the blocking look-ups beside it, and the places of
// each origin. Everything a forward does runs on `io`'s one thread but its
// look-ups (the system's proxy and the host's addresses), which run on
// `lookups` so that a slow name service holds up only its own request.
struct ContentProxy::Outbound {
  explicit Outbound(const Options& o) : options(o) {}
  asio::io_context io{1};
  Options options;
  asio::executor_work_guard<asio::io_context::executor_type> keep{asio::make_work_guard(io)};
  std::thread thread;
  asio::thread_pool lookups{2};
  struct Origin {
    unsigned running = 0;
    std::deque<std::function<void()>> waiting;
  };
  std::mutex mutex;
  std::map<std::string, Origin> origins;

  // Runs `go` now when the origin has a place, or later when one frees; false
  // when its waiting line is full. Each `go` run holds a place until leave().
  bool enter(const std::string& origin, std::function<void()> go) {
    {
      std::lock_guard lock(mutex);
      auto& o = origins[origin];
      if (o.running >= std::max(1u, options.forward_per_origin)) {
        if (o.waiting.size() >= options.forward_waiting_per_origin) return false;
        o.waiting.push_back(std::move(go));
        return true;
      }
      ++o.running;
    }
    go();
    return true;
  }

  // The place goes to the first waiting request of the origin, if any.
  void leave(const std::string& origin) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex);
      auto it = origins.find(origin);
      if (it == origins.end()) return;
      if (!it->second.waiting.empty()) {
        next = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
      } else if (--it->second.running == 0) {
        origins.erase(it);
      }
    }
    if (next) next();
  }

  void stop() {
    keep.reset();
    io.stop();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    lookups.join();
  }
  ~Outbound() {
    stop();
    if (thread.joinable()) thread.detach();  // only when the loop itself let go of it last
  }
};

namespace {

httpserver::Reply timed_out() { return text_reply(504, "The address did not answer in time."); }

// A CORS preflight as the engine sends it: OPTIONS with the page's origin and
// the method it asks about, and no body.
bool cors_preflight(const httpserver::Request& request) {
  return request.method == "OPTIONS" && !request.body && request.header("Origin") &&
         request.header("Access-Control-Request-Method");
}

// What a forward needs to know, read off the page's request.
struct Plan {
  std::string origin;     // "http://host[:port]": the unit of the places
  std::string url;        // absolute, as asked
  std::string host;       // as in the URL (IPv6 in brackets)
  std::uint16_t port = 80;
  std::string authority;  // for the Host header
  std::string rest;       // path and query
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  // The page's body, passed on as it comes; none without one (then a
  // declared length of 0 goes on as declared).
  std::shared_ptr<httpserver::RequestBody> body;
  bool declared_empty = false;
  // A CORS preflight taken without a view's credentials: only the status and
  // the headers of its answer go back.
  bool preflight = false;
};

// Where to connect: the checked addresses of the host, or the system's proxy's.
struct Route {
  std::vector<tcp::endpoint> endpoints;
  bool via_proxy = false;
  std::optional<std::string> proxy_authorization;
  std::optional<httpserver::Reply> failed;
};

Route find_route(const Plan& plan) {
  Route route;
  auto target = resolve(plan.host, plan.port);
  if (auto* found = std::get_if<std::vector<tcp::endpoint>>(&target)) {
    for (const auto& endpoint : *found) {
      if (this_computer(endpoint.address())) {
        route.failed = text_reply(403, "This address is not reached from the player's pages.");
        return route;
      }
    }
  }
  auto proxy = system_proxy_for(plan.url);
  if (!proxy) {
    if (auto* error = std::get_if<std::string>(&target)) {
      route.failed = text_reply(502, "The address could not be reached: " + *error);
      return route;
    }
    route.endpoints = std::get<std::vector<tcp::endpoint>>(std::move(target));
    return route;
  }
  auto parsed = bx_player::api::parse_web_url(*proxy);
  if (!parsed || parsed->scheme != "http" || parsed->host.empty()) {
    route.failed = text_reply(502, "The address could not be reached: the system's proxy " + *proxy + " is not an http proxy");
    return route;
  }
  auto through = resolve(parsed->host, parsed->port.value_or(80));
  if (auto* error = std::get_if<std::string>(&through)) {
    route.failed = text_reply(502, "The address could not be reached: the system's proxy: " + *error);
    return route;
  }
  route.endpoints = std::get<std::vector<tcp::endpoint>>(std::move(through));
  route.via_proxy = true;
  if (!parsed->username.empty() || parsed->password) {
    ProxyCredentials c{bx_player::localhttp::percent_decode(parsed->username, false),
                       bx_player::localhttp::percent_decode(parsed->password.value_or(""), false)};
    route.proxy_authorization = basic_authorization(c);
  }
  return route;
}

// One forwarded request, from its arrival to its answer.
class Forward : public std::enable_shared_from_this<Forward> {
 public:
  Forward(ContentProxy::Outbound* out, Plan plan, httpserver::Respond respond)
      : out_(out), plan_(std::move(plan)), respond_(std::move(respond)), deadline_(out->io), stall_(out->io),
        stream_(out->io) {}

  // On the forwarding thread.
  void start() {
    deadline_.expires_after(out_->options.forward_timeout);
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->finish(timed_out());
    });
    bool taken = out_->enter(plan_.origin, [self = shared_from_this()] {
      asio::post(self->out_->io, [self] { self->begin(); });
    });
    if (!taken) finish(text_reply(503, "Too many requests to this address at once."));
  }

 private:
  // It holds a place of its origin from here.
  void begin() {
    placed_ = true;
    if (done_) return out_->leave(plan_.origin);
    asio::post(out_->lookups, [self = shared_from_this()] {
      auto route = std::make_shared<Route>(find_route(self->plan_));
      asio::post(self->out_->io, [self, route] { self->connect(std::move(*route)); });
    });
  }

  void connect(Route route) {
    if (done_) return;
    if (route.failed) return finish(std::move(*route.failed));
    request_.version(11);
    request_.method_string(plan_.method);
    request_.target(route.via_proxy ? plan_.url : plan_.rest);
    for (const auto& [name, value] : plan_.headers) request_.insert(name, value);
    request_.set(http::field::host, plan_.authority);
    request_.set(http::field::connection, "close");
    if (route.proxy_authorization) request_.set(http::field::proxy_authorization, *route.proxy_authorization);
    // The body goes on framed as the page framed it: its length, or chunks.
    if (plan_.body) {
      if (auto length = plan_.body->length()) {
        request_.content_length(*length);
      } else {
        request_.chunked(true);
      }
    } else if (plan_.declared_empty) {
      request_.content_length(0);
    }
    request_.body().data = nullptr;
    request_.body().size = 0;
    request_.body().more = plan_.body != nullptr;
    serializer_.emplace(request_);
    new_parser();
    stream_.expires_after(out_->options.forward_stall);
    bx_player::close_on_exec::async_connect(
        stream_, route.endpoints, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
          if (self->done_) return;
          if (ec) return self->failed(ec);
          // From here the stall limit is the forward's own: the answer is
          // read while the body is still being sent (an address may answer
          // before it has taken the whole body).
          self->stream_.expires_never();
          self->progressed();
          self->read();
          self->write();
        });
  }

  void new_parser() {
    parser_.emplace();
    parser_->body_limit(kForwardLimit);
    parser_->header_limit(64 * 1024);
    if (plan_.method == "HEAD") parser_->skip(true);
  }

  // The header first, then each piece of the page's body as it comes.
  void write() {
    http::async_write(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->done_) return;
      if (ec == http::error::need_buffer) {
        self->progressed();
        return self->next_piece();
      }
      // A failed write ends nothing yet: the answer being read tells what
      // became of the request (an address may answer and close early).
      if (!ec) self->progressed();
    });
  }

  void next_piece() {
    // The piece comes on the page's connection; it is sent from here.
    plan_.body->read([self = shared_from_this()](std::string bytes, bool last, std::optional<std::string> error) {
      asio::post(self->out_->io, [self, bytes = std::move(bytes), last, error = std::move(error)]() mutable {
        if (self->done_) return;
        // The address never gets a body cut short as if it were whole: the
        // connection ends before the declared length or the last chunk.
        if (error) return self->finish(text_reply(400, "The request's body did not arrive whole: " + *error + "."));
        self->progressed();
        self->piece_ = std::move(bytes);
        auto& body = self->request_.body();
        body.data = self->piece_.empty() ? nullptr : self->piece_.data();
        body.size = self->piece_.size();
        body.more = !last;
        self->write();
      });
    });
  }

  // Any progress of the exchange, either way, moves the stall limit.
  void progressed() {
    stall_.expires_after(out_->options.forward_stall);
    stall_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->finish(timed_out());
    });
  }

  // A piece at a time, so that the stall limit is per piece.
  void read() {
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->done_) return;
      if (ec == http::error::body_limit) return self->finish(text_reply(502, "The answer is too large to pass on."));
      if (ec) return self->failed(ec);
      self->progressed();
      if (!self->parser_->is_done()) return self->read();
      // An interim answer (100 Continue and the like): the final one follows.
      const unsigned status = self->parser_->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        self->new_parser();
        return self->read();
      }
      self->answered();
    });
  }

  void failed(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return finish(timed_out());
    finish(text_reply(502, "The address could not be reached: " + ec.message()));
  }

  void answered() {
    auto& res = parser_->get();
    httpserver::Reply reply;
    reply.status = res.result_int();
    ThisHop this_hop;
    for (const auto& field : res) {
      if (field.name() == http::field::connection) this_hop.add(field.value());
    }
    for (const auto& field : res) {
      // The body goes on whole, framed anew.
      if (this_hop.holds(field.name_string()) || equal_ci(field.name_string(), "Content-Length")) continue;
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!plan_.preflight) reply.body = std::move(res.body());
    finish(std::move(reply));
  }

  void finish(httpserver::Reply reply) {
    if (done_) return;
    done_ = true;
    deadline_.cancel();
    stall_.cancel();
    beast::error_code ignored;
    stream_.socket().close(ignored);
    if (placed_) out_->leave(plan_.origin);
    respond_(std::move(reply));
  }

  ContentProxy::Outbound* out_;  // outlives the forwards: they end with its loop
  Plan plan_;
  httpserver::Respond respond_;
  asio::steady_timer deadline_;
  asio::steady_timer stall_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::buffer_body> request_;
  std::optional<http::request_serializer<http::buffer_body>> serializer_;
  std::string piece_;  // the piece of the body being sent
  std::optional<http::response_parser<http::string_body>> parser_;
  bool placed_ = false;
  bool done_ = false;
};

}  // namespace

ContentProxy::ContentProxy(Options options) : options_(std::move(options)) {}

ContentProxy::~ContentProxy() { stop(); }

Result<std::shared_ptr<ContentProxy>> ContentProxy::start(Options options) {
  std::shared_ptr<ContentProxy> proxy(new ContentProxy(std::move(options)));
  proxy->outbound_ = std::make_shared<Outbound>(proxy->options_);
  try {
    proxy->outbound_->thread = std::thread([out = proxy->outbound_.get()] { out->io.run(); });
    ::pthread_setname_np(proxy->outbound_->thread.native_handle(), "bx-proxy-out");
  } catch (const std::exception& e) {
    return Result<std::shared_ptr<ContentProxy>>::failure(std::string("content proxy: ") + e.what());
  }
  httpserver::Options server;
  server.address = "127.0.0.1";
  server.port = 0;
  server.workers = std::max(1u, proxy->options_.workers);
  server.thread_name = "bx-proxy";
  // The pages' request bodies are passed on as they come, of any size.
  server.stream_bodies = true;
  // The wait for an answer outlasts every limit of the proxy's own.
  server.answer_timeout = std::max(proxy->options_.handler_timeout, proxy->options_.forward_timeout) +
                          std::chrono::seconds(30);
  // The server's workers hold the proxy weakly: it stops with its owner.
  std::weak_ptr<ContentProxy> weak = proxy;
  auto started = httpserver::Server::start_async(server, [weak](const httpserver::Request& request,
                                                                httpserver::Respond respond) {
    auto self = weak.lock();
    if (!self) return respond(text_reply(503, "The player is stopping."));
    self->handle(request, std::move(respond));
  });
  if (auto* error = std::get_if<std::string>(&started)) {
    proxy->outbound_->stop();
    return Result<std::shared_ptr<ContentProxy>>::failure("content proxy: " + *error);
  }
  proxy->server_ = std::get<std::shared_ptr<httpserver::Server>>(std::move(started));
  proxy->port_ = proxy->server_->port();
  // The first look-up of the system's proxy loads the resolver's modules (5 ms
  // here): made now, beside the start, so that the first web view's proxy
  // settings and the first forward find them loaded.
  asio::post(proxy->outbound_->lookups, [] { (void)system_proxy_for("https://www.example.com/"); });
  bx_player::log::info(log_target, "content proxy on 127.0.0.1:" + std::to_string(proxy->port_));
  return proxy;
}

void ContentProxy::stop() {
  std::shared_ptr<httpserver::Server> server;
  std::shared_ptr<Outbound> outbound;
  {
    std::lock_guard lock(mutex_);
    server = std::move(server_);
    outbound = outbound_;
  }
  if (server) server->stop();
  if (outbound) outbound->stop();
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
  std::string pair = bx_player::base64_decode(value).value_or("");
  auto colon = pair.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string user = pair.substr(0, colon);
  std::string password = pair.substr(colon + 1);
  std::lock_guard lock(mutex_);
  auto it = credentials_.find(user);
  if (it == credentials_.end() || !same_secret(it->second.password, password)) return std::nullopt;
  return user;
}

void ContentProxy::handle(const httpserver::Request& request, httpserver::Respond respond) {
  auto label = label_of(request);
  auto target = split_target(request.target);
  std::shared_ptr<SchemeHandler> handler;
  if (target) {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(target->host);
    if (it != hosts_.end() && target->port.empty()) handler = it->second;
  }
  auto url_of = [](const Target& t) {
    return "http://" + t.host + (t.port.empty() ? "" : ":" + t.port) + t.rest;
  };
  if (!label) {
    // The engine sends a page's CORS preflight without the view's
    // credentials, and does not send it again when they are asked for: a
    // preflight to an address elsewhere goes on without them. It carries
    // nothing of the view's, and only its answer's status and headers come
    // back. Everything else, the shell's content among it, needs them.
    if (target && !handler && cors_preflight(request)) return forward(request, url_of(*target), std::move(respond), true);
    auto reply = text_reply(407, "Proxy authentication required.");
    reply.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"Brastelline Player\"");
    return respond(std::move(reply));
  }
  if (!target) return respond(text_reply(400, "Only absolute http addresses are taken here."));
  {
    std::lock_guard lock(mutex_);
    ++seen_[*label];
  }
  if (!handler) return forward(request, url_of(*target), std::move(respond), false);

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

  // The handler answers when it can, from any thread; the first of its answer
  // and the time limit goes out. Most answer before they return: those need
  // no time limit, so the timer (on the forwarding loop) is armed only for
  // an answer still to come. A handler that answers after the proxy stopped
  // touches none of it.
  struct Pending {
    std::atomic<bool> answered{false};
    std::mutex mutex;
    std::weak_ptr<asio::steady_timer> timer;
  };
  auto pending = std::make_shared<Pending>();
  std::weak_ptr<Outbound> outbound = outbound_;
  auto cancel = [outbound](std::weak_ptr<asio::steady_timer> weak_timer) {
    if (auto out = outbound.lock()) {
      asio::post(out->io, [weak_timer] {
        if (auto t = weak_timer.lock()) t->cancel();
      });
    }
  };
  SchemeResponder responder([pending, respond, cancel](SchemeResponse response) {
    if (pending->answered.exchange(true)) return;
    std::weak_ptr<asio::steady_timer> armed;
    {
      std::lock_guard lock(pending->mutex);
      armed = pending->timer;
    }
    if (!armed.expired()) cancel(armed);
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
    respond(std::move(reply));
  });
  (*handler)(std::move(r), std::move(responder));
  if (pending->answered.load()) return;
  // The timer lives in its own wait (it goes with the forwarding loop).
  auto timer = std::make_shared<asio::steady_timer>(outbound_->io, options_.handler_timeout);
  timer->async_wait([pending, respond, timer](const boost::system::error_code& ec) {
    if (ec || pending->answered.exchange(true)) return;
    respond(text_reply(504, "The content did not answer in time."));
  });
  // Known to the answer only once it waits, so that a cancel never meets it
  // half made; answered meanwhile: it goes at once.
  {
    std::lock_guard lock(pending->mutex);
    pending->timer = timer;
  }
  if (pending->answered.load()) cancel(timer);
}

void ContentProxy::forward(const httpserver::Request& request, const std::string& url, httpserver::Respond respond,
                           bool preflight) {
  auto parsed = bx_player::api::parse_web_url(url);
  if (!parsed || parsed->host.empty()) return respond(text_reply(400, "Only absolute http addresses are taken here."));
  auto cls = bx_player::render::classify_host(*parsed);
  if (cls == bx_player::render::AddressClass::loopback || cls == bx_player::render::AddressClass::unusable ||
      parsed->port.value_or(80) == port_) {
    return respond(text_reply(403, "This address is not reached from the player's pages."));
  }
  if (parsed->host_kind == bx_player::api::HostKind::ipv4 || parsed->host_kind == bx_player::api::HostKind::ipv6) {
    boost::system::error_code ec;
    std::string literal = parsed->host;
    if (literal.front() == '[') literal = literal.substr(1, literal.size() - 2);
    auto address = asio::ip::make_address(literal, ec);
    if (ec || this_computer(address)) {
      return respond(text_reply(403, "This address is not reached from the player's pages."));
    }
  }
  Plan plan;
  plan.url = url;
  plan.host = parsed->host;
  plan.port = parsed->port.value_or(80);
  plan.authority = parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
  plan.origin = "http://" + plan.authority;
  auto slash = url.find('/', 7);
  plan.rest = slash == std::string::npos ? "/" : url.substr(slash);
  plan.method = request.method;
  plan.body = request.body;
  plan.declared_empty = !request.body && request.header("Content-Length").has_value();
  plan.preflight = preflight;
  ThisHop this_hop;
  for (const auto& [name, value] : request.headers) {
    if (equal_ci(name, "Connection")) this_hop.add(value);
  }
  for (const auto& [name, value] : request.headers) {
    // The proxy's credentials stay here; the answer comes unencoded, as the
    // page's engine would have it from the content hosts. The body's framing
    // is the forward's own, and no interim answer is asked for: the body
    // follows its header at once.
    if (this_hop.holds(name) || equal_ci(name, "Host") || equal_ci(name, "Accept-Encoding") ||
        equal_ci(name, "Content-Length") || equal_ci(name, "Expect")) {
      continue;
    }
    plan.headers.emplace_back(name, value);
  }
  auto* out = outbound_.get();
  auto op = std::make_shared<Forward>(out, std::move(plan), std::move(respond));
  asio::post(out->io, [op] { op->start(); });
}

}  // namespace brastelline_desktop::platform
