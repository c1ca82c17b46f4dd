/*
 * Runs each HTTP exchange on a fresh libcurl easy handle, while copies of a client share
 * connections, DNS entries and TLS sessions through one share handle. Sending, streaming and
 * exchanging all end in Shared::perform, which checks the method and headers, resolves the host if
 * a resolver is set, sets the options and runs the transfer. During the transfer libcurl calls
 * back with a Transfer: the header callback finds the final head, the body callback collects or
 * hands on its bytes, and the progress callback watches for stalls. The flags they leave let
 * perform tell a deliberate stop from a failure.
 */
#include "bx_player/api/http.hpp"
#include "core_wasm/base/text.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include "bx_player/api/urls.hpp"

namespace bx_player::api {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using core_wasm::text::ascii_lower;

// Line ends are stripped from the back as well, because libcurl passes header lines with their CR
// LF still attached.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Replaces every copy of the request URL in an error text by the URL without its query.
std::string without_url(std::string text, const std::string& url) {
  std::string shown = url_for_log(url);
  // Nothing to hide when the log form equals the URL. An empty search text would match at every
  // position, so it returns here too.
  if (shown == url || url.empty()) return text;
  for (auto pos = text.find(url); pos != std::string::npos; pos = text.find(url, pos + shown.size()))
    text.replace(pos, url.size(), shown);
  return text;
}

// The state of one exchange. It lives on the stack of perform and the callbacks reach it through
// their user pointer, so it must outlast the transfer. head_done turns true at the final answer
// only; stopped, stalled and abandoned record why a transfer was ended from this side, which
// curl's result code alone does not tell.
struct Transfer {
  CURL* easy = nullptr;
  const StreamHandler* handler = nullptr;
  bool follow = false;
  HttpResponse head;
  bool head_done = false;
  bool stopped = false;
  std::string body;
  // Stall detection: the last time a byte moved, and the limit.
  std::optional<std::chrono::milliseconds> stall;
  // A steady clock, so setting the system time can neither trigger nor hide a stall.
  std::chrono::steady_clock::time_point last_move;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stalled = false;
  bool abandoned = false;
};

// Runs the exchange as curl_easy_perform does, asking `abandon` every 100 ms
// (an easy handle's own wait would turn only once a second while no byte
// moves): true ends it at once.
CURLcode perform_until_abandoned(CURL* easy, const std::function<bool()>& abandon, bool& abandoned) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  // running starts at 1 so that the first round takes place. Each round moves data first and asks
  // abandon afterwards, so an exchange that has just finished is not given up.
  for (int running = 1; running > 0;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) break;
    if (abandon()) {
      abandoned = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    (void)curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  int left = 0;
  // A multi handle reports the transfer's own result only through its message queue; without this
  // loop a failed connection would look like CURLE_OK. An abandoned exchange keeps the code set
  // above.
  while (CURLMsg* message = curl_multi_info_read(multi, &left))
    if (message->msg == CURLMSG_DONE && !abandoned) rc = message->data.result;
  // The easy handle is detached before the multi handle goes, and stays alive: perform still reads
  // its status and frees it.
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return rc;
}

// The addresses one exchange may connect to, in the binary form of inet_pton.
struct AllowedAddresses {
  std::vector<std::array<unsigned char, 16>> v6;
  std::vector<std::array<unsigned char, 4>> v4;

  // False means the text is no address literal, which perform uses to tell a literal host from a
  // name that needs a lookup. Storing the binary form makes different spellings of one IPv6
  // address compare equal.
  bool add(const std::string& text) {
    std::array<unsigned char, 16> six{};
    std::array<unsigned char, 4> four{};
    if (::inet_pton(AF_INET, text.c_str(), four.data()) == 1) {
      v4.push_back(four);
      return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), six.data()) == 1) {
      v6.push_back(six);
      return true;
    }
    return false;
  }
  bool contains(const sockaddr* address) const {
    if (address->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(address);
      for (const auto& a : v4)
        if (std::memcmp(a.data(), &in->sin_addr, 4) == 0) return true;
    } else if (address->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(address);
      for (const auto& a : v6)
        if (std::memcmp(a.data(), &in->sin6_addr, 16) == 0) return true;
    }
    return false;
  }
};

// Opens every socket of an exchange close-on-exec (no child process keeps a
// connection to the service), and, with our own resolver, only toward an
// address it gave.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto* allowed = static_cast<const AllowedAddresses*>(user);
  // Without a resolver the pointer is null and any address may be used. A refused address fails
  // only that connection attempt; libcurl may go on to the next address it has.
  if (allowed && !allowed->contains(&address->addr)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The URL's host (IPv6 without brackets) and port, as libcurl reads them.
bool url_host_port(const std::string& url, std::string& host, std::string& port) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* h = nullptr;
  char* p = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK;
  // The default-port flag fills in a port the URL leaves out, so an https URL without one gives
  // "443", which the resolve entry needs.
  ok = ok && curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    host = h;
    port = p;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  curl_free(h);
  curl_free(p);
  curl_url_cleanup(u);
  return ok;
}

// A non-zero return makes libcurl abort the transfer. The handler is asked first, so its stop wins
// over a stall noticed in the same call.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->handler && t->handler->on_progress && !t->handler->on_progress(static_cast<std::uint64_t>(down))) {
    t->stopped = true;
    return 1;
  }
  if (!t->stall) return 0;
  const auto now = std::chrono::steady_clock::now();
  // Movement in either direction counts, so a long upload with no answer yet is not taken for a
  // stall.
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_move = now;
    return 0;
  }
  if (now - t->last_move > *t->stall) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// libcurl calls this once per header line, for every answer of the exchange, including interim
// ones and redirect hops. Returning anything but n aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer begins (an interim answer, or the next hop of a redirect).
    t->head.headers.clear();
    t->body.clear();
    t->head_done = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    bool interim = code < 200;
    // With following on, a 302 that has a Location is only a hop: head_done stays false and its
    // body is dropped. With following off, or without a Location, the same 302 is the final answer
    // and reaches the handler.
    bool followed = t->follow && code >= 300 && code < 400 && t->head.header("location");
    if (interim || followed) return n;
    t->head.status = static_cast<std::uint16_t>(code);
    t->head_done = true;
    if (t->handler && t->handler->on_head) {
      // Stays -1 when the answer announces no length, and the handler then gets none. For a
      // compressed answer the announced length counts compressed bytes, while on_chunk sees
      // decoded ones.
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      std::optional<std::uint64_t> announced;
      if (length >= 0) announced = static_cast<std::uint64_t>(length);
      if (!t->handler->on_head(t->head, announced)) {
        // Returning 0 looks like a write error to libcurl; the flag lets perform report a stop by
        // the handler instead.
        t->stopped = true;
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->head.headers.push_back({ascii_lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

// Hands each piece to on_chunk when there is one, so a streamed body is never held whole;
// otherwise the body gathers in the Transfer for send.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->head_done) return n;  // the body of an answer that is not the final one
  if (t->handler && t->handler->on_chunk) {
    if (!t->handler->on_chunk(std::string_view(data, n))) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Only the wanted name is lowered here, because on_header already stores names in lower case.
  std::string want = ascii_lower(name);
  for (const auto& h : headers)
    if (h.name == want) return h.value;
  return std::nullopt;
}

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The explicit length 3 keeps the NUL in the search set; built from the plain literal, the view
// would end before it.
bool breaks_header(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// What all copies of one client hold in common. The share handle keeps a raw pointer to this
// object for its lock callbacks, so it must not be copied or moved.
struct HttpClient::Shared {
  HttpOptions options;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own constant, so work on DNS
  // entries does not wait for work on TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Shared(HttpOptions o) : options(std::move(o)) {
    global_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  static HttpFailure abandoned() {
    HttpFailure failure{std::string(abandon_text)};
    failure.abandoned = true;
    return failure;
  }

  // Failures found before the easy handle exists return directly; after that, every path must
  // reach the clean-up below the transfer. A stop by the handler counts as an outcome, not as a
  // failure. body_out is null when a handler takes the body.
  core_wasm::Result<StreamOutcome, HttpFailure> perform(const HttpRequest& request, const StreamHandler* handler,
                                                        std::string* body_out) {
    if (options.abandon && options.abandon()) return abandoned();
    if (!is_http_token(request.method)) return HttpFailure{"invalid HTTP method"};
    for (const auto& h : request.headers) {
      // libcurl takes each header as one raw line, so a line break inside a name or value would
      // start another header. Checking here refuses the request before anything is looked up or
      // sent.
      if (!is_http_token(h.name)) return HttpFailure{"invalid header name"};
      if (breaks_header(h.value)) return HttpFailure{"header " + h.name + " holds CR, LF or NUL"};
    }
    // Names resolved by our own resolver; the connection may go nowhere else.
    AllowedAddresses allowed;
    curl_slist* resolve = nullptr;
    if (options.resolver) {
      std::string host, port;
      if (!url_host_port(request.url, host, port)) return HttpFailure{"not a URL libcurl can fetch"};
      // An address literal is added as its own only permitted target and needs no lookup. The set
      // is not extended later, so a followed redirect can connect only to addresses already in it.
      if (!allowed.add(host)) {
        auto found = options.resolver(host);
        if (auto* failure = std::get_if<HttpFailure>(&found)) return std::move(*failure);
        // Builds libcurl's form host:port:address,address with IPv6 in brackets; for host h on 443
        // with addresses A and IPv6 B it reads h:443:A,[B].
        std::string entry = host + ":" + port + ":";
        bool first = true;
        for (const auto& address : std::get<std::vector<std::string>>(found)) {
          if (!allowed.add(address)) continue;
          entry += first ? "" : ",";
          entry += address.find(':') != std::string::npos ? "[" + address + "]" : address;
          first = false;
        }
        // Still true when the resolver gave nothing or only texts that are no addresses; an entry
        // without addresses must not reach libcurl.
        if (first) return HttpFailure{host + ": no address"};
        resolve = curl_slist_append(resolve, entry.c_str());
      }
    }
    CURL* easy = curl_easy_init();
    if (!easy) {
      curl_slist_free_all(resolve);
      return HttpFailure{"cannot start an HTTP exchange"};
    }
    Transfer t;
    t.easy = easy;
    t.handler = handler;
    t.follow = options.follow_redirects;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    bool has_content_type = false;
    for (const auto& h : request.headers) {
      if (ascii_lower(h.name) == "content-type") has_content_type = true;
      // libcurl reads "Name:" with nothing after it as an order to drop the header; the semicolon
      // form sends it with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // Dropping Expect avoids the wait for a 100 answer before larger bodies. Dropping
    // Content-Type, when the caller gave none, removes the form type libcurl would add to a POST.
    headers = curl_slist_append(headers, "Expect:");
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    // Keeps libcurl from using signals for its timeouts, which would not suit exchanges running on
    // many threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // This sets the lowest version accepted; TLS 1.3 can still be negotiated.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    const char* protocols = options.https_only ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects get the same list, so with https_only a hop to plain http fails instead of being
    // followed.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // The callback is installed only when something needs it, and libcurl calls it only with
    // NOPROGRESS off. The stall clock starts here, so time spent connecting without a byte moving
    // counts too.
    if (options.stall_timeout || (handler && handler->on_progress)) {
      t.stall = options.stall_timeout;
      t.last_move = std::chrono::steady_clock::now();
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    if (options.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
    if (!options.use_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, options.resolver ? &allowed : nullptr);
    if (options.resolver) {
      if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
      // A connection kept from another exchange went to an address checked then.
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

    // libcurl does not copy the bytes given as POSTFIELDS, so both this fallback and the request's
    // body must live until the transfer ends.
    static const std::string no_body;
    const std::string& body = request.body ? *request.body : no_body;
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      // A POST without a body still sends one of length 0. Other methods send a body only when the
      // request has one, and GET and HEAD ignore it. The explicit size lets a body hold NUL bytes.
      if (request.method == "POST" || request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      }
    }

    CURLcode rc = options.abandon ? perform_until_abandoned(easy, options.abandon, t.abandoned) : curl_easy_perform(easy);
    // No final head arrived, for instance because on_progress stopped the exchange early; the last
    // status libcurl saw is used, 0 if there was none. It has to be read before the handle is
    // freed.
    if (!t.head_done) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      t.head.status = static_cast<std::uint16_t>(code);
    }
    // The handle goes first, since it still refers to both lists.
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);

    // The particular reasons are tested before the general one, because curl's text for them would
    // only speak of a callback that aborted.
    if (rc != CURLE_OK && t.abandoned) return abandoned();
    if (rc != CURLE_OK && t.stalled)
      return HttpFailure{"no data for " + std::to_string(options.stall_timeout->count()) + " ms"};
    if (rc != CURLE_OK && !t.stopped) {
      // The error buffer is more exact but can be empty, so the code's general text stands in.
      // Either may quote the request URL, whose query must not reach a log.
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return HttpFailure{without_url(std::move(text), request.url), rc == CURLE_OPERATION_TIMEDOUT};
    }
    if (body_out) *body_out = std::move(t.body);
    return StreamOutcome{std::move(t.head), t.stopped};
  }
};

HttpClient::HttpClient(HttpOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}

const HttpOptions& HttpClient::options() const { return shared_->options; }

core_wasm::Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  std::string body;
  auto out = shared_->perform(request, nullptr, &body);
  // Only the text survives here and in stream; the timeout, refused and abandoned marks reach
  // callers of exchange alone.
  if (!out) return core_wasm::Error{out.error().text};
  HttpResponse response = std::move(out->head);
  response.body = std::move(body);
  return response;
}

core_wasm::Result<StreamOutcome> HttpClient::stream(const HttpRequest& request, const StreamHandler& handler) const {
  auto out = shared_->perform(request, &handler, nullptr);
  if (!out) return core_wasm::Error{out.error().text};
  return std::move(out.value());
}

core_wasm::Result<StreamOutcome, HttpFailure> HttpClient::exchange(const HttpRequest& request,
                                                                   const StreamHandler& handler) const {
  return shared_->perform(request, &handler, nullptr);
}

HttpClient http_client(std::string agent) {
  HttpOptions o;
  o.user_agent = std::move(agent);
  return HttpClient(std::move(o));
}

HttpClient media_client() {
  // A local static is built once even when several threads arrive together, and each caller's copy
  // shares its connections. With redirects off, a 3xx comes back as the final answer, so the
  // caller can judge the next address before fetching it.
  static const HttpClient client = [] {
    HttpOptions o;
    o.follow_redirects = false;
    return HttpClient(std::move(o));
  }();
  return client;
}

}  // namespace bx_player::api
