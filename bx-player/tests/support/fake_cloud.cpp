/*
 * Runs an HTTP or HTTPS server inside the test process that answers as the player's cloud service
 * would. A listening coroutine starts one coroutine per connection, which turns each request into
 * a record, asks for a reply and writes it in the form the reply's flags ask for. A reply is
 * looked for in a fixed order: outage, scripted replies, routes of the test, then the built-in
 * service with its tokens, manifest and data. Four threads drive the coroutines while the test's
 * own thread calls the setters and reads the log, so shared state is reached through one mutex,
 * which is let go before a test's handler runs.
 */
#include "support/fake_cloud.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "bx_player/content/localhttp.hpp"

namespace bx_player::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

// ------------------------------------------------------------------ records

std::optional<std::string> Recorded::header(std::string_view name) const {
  // Recorded names are lower-cased when a request is read, so only the wanted name needs folding
  // here. Of repeated headers the first one received is returned.
  std::string want(name);
  for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [n, v] : headers)
    if (n == want) return v;
  return std::nullopt;
}

// A body that does not parse gives null, the same as a body that is the JSON value null, so
// callers check the type before they look for members.
Json Recorded::json() const {
  auto parsed = core_wasm::parse_json(body);
  return parsed ? parsed.value() : Json(nullptr);
}

// The query is split first and decoded afterwards, so an encoded separator inside a value does not
// cut it: in "a=1%262&b=3" the value of a is "1&2". A key without "=" gives an empty string, which
// differs from the nullopt of an absent key. The first match wins.
std::optional<std::string> Recorded::param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    if (localhttp::percent_decode(key, true) == name)
      return eq == std::string_view::npos ? std::string() : localhttp::percent_decode(part.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply Reply::json(const Json& body, unsigned status) {
  Reply r;
  r.status = status;
  r.headers = {{"content-type", "application/json"}};
  r.body = core_wasm::to_compact(body);
  return r;
}

Reply Reply::error(unsigned status, std::string_view code, std::string_view message) {
  Json body = Json::object();
  body["code"] = code;
  // The message member is left out when empty, so a test can send an error that carries a code
  // alone.
  if (!message.empty()) body["message"] = message;
  return json(body, status);
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers = {{"content-type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

Reply Reply::redirect(unsigned status, std::string location) {
  Reply r;
  r.status = status;
  r.headers = {{"location", std::move(location)}};
  return r;
}

namespace {

std::int64_t system_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, and the added 16 makes zlib write a gzip header and trailer in place
  // of its own format, as the gzip content encoding needs.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: cannot start");
  // deflateBound covers the worst case for input given in one go, so the single deflate call with
  // Z_FINISH has room to complete. The string is then cut to the bytes really written.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A self-signed certificate for 127.0.0.1 and localhost, made now.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

// Subject and issuer are the same name and the certificate is signed with its own key, so a client
// that loads it as its CA file can verify the server with nothing else installed.
Certificate make_certificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // X.509 counts versions from zero: 2 means version 3, the one that may carry extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(system_now() % 1000000007));
  // Valid from an hour ago, which allows for small clock differences, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  // The name belongs to the certificate and is filled in place, so it is not freed here. Setting
  // it as the issuer below copies it, which is why the entry must be added first.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake cloud"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients check the address they dialled against the alternative names, so both the loopback
  // address and localhost are listed. CA:TRUE lets the certificate act as the root of its own
  // chain.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // The certificate takes a copy of the extension, so the original is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields and extensions set above, so signing comes last; a later
  // change would make the certificate invalid.
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data pointer leads into the BIO's own memory, so the text is copied out before the BIO
    // is freed.
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  Certificate out;
  out.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  out.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

bool route_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return pattern == path;
}

}  // namespace

// ------------------------------------------------------------------ the server

struct FakeCloud::Impl {
  // Set in the constructor before the threads start and not changed afterwards, so the connections
  // read it without the mutex. The same holds for the port and the CA path.
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::string ca_path;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  // Not recursive: code that holds it must not call a FakeCloud method that locks, such as
  // manifest() or requests().
  mutable std::mutex mutex;
  std::vector<Recorded> log;
  std::vector<std::pair<std::string, std::deque<Reply>>> scripted;  // "METHOD pattern"
  std::vector<std::pair<std::string, Handler>> routes;
  // The fake service.
  std::string player_key;
  std::int64_t lifetime_ms = 3'600'000;
  // The starting point of each session answer; the members the service sets itself overwrite those
  // of the same name.
  Json session_extra = Json::object();
  std::function<std::int64_t()> clock = system_now;
  std::set<std::string> access_tokens;
  std::set<std::string> refresh_tokens;
  bool revoked = false;
  std::size_t sessions = 0;
  std::size_t next_token = 1;
  std::optional<Json> manifest;  // none: the default one, stamped with the clock
  Json data = Json{{"data_version", "d1"}, {"data", Json::object()}, {"assets", Json::array()}};
  // None means the service is up. 0 closes the connection without an answer, another value is the
  // status given to each request inside the base path.
  std::optional<unsigned> outage;

  // Decides the reply for one request. The request is logged before anything else, so a test also
  // sees those that met an outage or fell outside the base path. An outage comes before scripted
  // replies and leaves their queues untouched.
  Reply answer(FakeCloud& owner, const Recorded& req) {
    // The space belongs to the key, so a method is compared whole and the rest of a stored
    // pattern, after the key's length, is the path pattern.
    const std::string key = req.method + " ";
    {
      std::lock_guard lock(mutex);
      log.push_back(req);
      if (req.outside_base) return Reply::error(404, "not_found", "No such route.");
      if (outage) {
        Reply r = *outage == 0 ? Reply{} : Reply::error(*outage, "http_" + std::to_string(*outage), "Service unavailable.");
        r.drop = *outage == 0;
        return r;
      }
      for (auto& [pattern, queue] : scripted) {
        // A queue that has run empty is passed over, so once the scripted replies are used up the
        // request falls through to a later pattern, a route or the built-in service. Taking the
        // reply under the lock keeps two connections from getting the same one.
        if (!queue.empty() && pattern.rfind(key, 0) == 0 && route_matches(pattern.substr(key.size()), req.path)) {
          Reply r = std::move(queue.front());
          queue.pop_front();
          return r;
        }
      }
    }
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // The loop does not stop at a match, so the route added last wins and a test can replace an
      // earlier one. The handler is copied out and called after the lock is released, so it may
      // itself use the FakeCloud.
      for (auto& [pattern, h] : routes)
        if (pattern.rfind(key, 0) == 0 && route_matches(pattern.substr(key.size()), req.path)) handler = h;
    }
    if (handler) return handler(req);
    return owner.default_reply(req);
  }

  // The head at once, then the body in pieces of at most 64 KiB, each sent
  // when the pace allows. Whether the connection stays open.
  template <class Stream>
  static asio::awaitable<bool> send_paced(Stream& stream, const Reply& reply, bool keep_alive) {
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    for (const auto& [n, v] : reply.headers) res.set(n, v);
    res.keep_alive(keep_alive && !reply.close);
    res.content_length(reply.body.size());
    http::response_serializer<http::empty_body> head{res};
    co_await http::async_write_header(stream, head, asio::use_awaitable);
    // A rate of 0 counts as 1 byte a second, which keeps the division below defined.
    const double rate = static_cast<double>(std::max<std::uint64_t>(*reply.rate, 1));
    const auto started = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::size_t sent = 0;
    while (sent < reply.body.size()) {
      // A piece is at most a tenth of a second's worth, so slow rates flow evenly, and at least
      // one byte, so the loop always advances. At 100000 bytes a second a body of 25000 goes out
      // as 10000, 10000 and 5000.
      const std::size_t piece = std::min<std::size_t>({reply.body.size() - sent, 64 * 1024,
                                                       std::max<std::size_t>(1, static_cast<std::size_t>(rate / 10))});
      co_await asio::async_write(stream, asio::buffer(reply.body.data() + sent, piece), asio::use_awaitable);
      sent += piece;
      // Due times count from the start and not from the previous piece, so delays do not add up:
      // the pieces of that example are due at 100, 200 and 250 ms. The last piece is waited for
      // too, so the next request on the connection is read only after the full time.
      const auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(sent) / rate));
      if (due > std::chrono::steady_clock::now()) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return res.keep_alive();
  }

  template <class Stream>
  asio::awaitable<void> serve(FakeCloud& owner, Stream& stream, const std::string& remote) {
    // Outlives the loop's rounds because a read may already take in bytes of the next request;
    // they are used in the next round.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser serves one message, so each request gets a new one. A body over the 64 MiB limit
      // makes the read throw, which ends the connection.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      auto& req = parser.get();
      Recorded rec;
      rec.remote = remote;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      if (const std::string& base = options.base_path; !base.empty()) {
        // The base must end at a path boundary. With base "/edge", "/edge/x" becomes "/x" and
        // "/edge?a=1" becomes "?a=1" with an empty path, while "/edges" is outside and keeps its
        // whole target.
        const bool inside = rec.target.starts_with(base) &&
                            (rec.target.size() == base.size() || rec.target[base.size()] == '/' ||
                             rec.target[base.size()] == '?');
        if (inside) rec.target.erase(0, base.size());
        else rec.outside_base = true;
      }
      auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rec.headers.emplace_back(std::move(name), std::string(field.value()));
      }
      rec.body = req.body();
      Reply reply = answer(owner, rec);
      // Returning without writing ends the coroutine, and its socket closes with it: the client
      // sees the connection end before any answer.
      if (reply.drop) co_return;

      // Pacing applies to plain bodies only; a reply that also asks for gzip is sent in one go.
      // The paced path announces the true length and does not look at the claimed or unannounced
      // length options.
      if (reply.rate && !reply.gzip) {
        const bool keep = co_await send_paced(stream, reply, req.keep_alive());
        if (!keep) co_return;
        continue;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      for (const auto& [n, v] : reply.headers) res.set(n, v);
      res.body() = reply.gzip ? gzip(reply.body) : reply.body;
      if (reply.gzip) res.set(http::field::content_encoding, "gzip");
      res.keep_alive(req.keep_alive() && !reply.close);
      // A claimed length goes out as given, even if the body is longer or shorter, to show a
      // client a mismatch. Otherwise the length is that of the body as sent, after compression, or
      // the body is chunked and no length is announced.
      if (reply.claimed_length) res.content_length(*reply.claimed_length);
      else if (reply.announce_length) res.prepare_payload();
      else res.chunked(true);
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!res.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> connection(FakeCloud& owner, tcp::socket socket) {
    // A handler that throws a standard exception also ends up here, so it costs its own connection
    // and not the server thread.
    try {
      // The error code keeps a peer that has already left from throwing; its address is then
      // recorded as empty.
      boost::system::error_code ec;
      const auto peer = socket.remote_endpoint(ec);
      const std::string remote = ec ? std::string() : peer.address().to_string();
      if (tls) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve(owner, stream, remote);
      } else {
        co_await serve(owner, socket, remote);
      }
    } catch (const std::exception&) {
      // The client went away or spoke nonsense: the connection ends.
    }
  }

  asio::awaitable<void> listen(FakeCloud& owner) {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // Each connection runs on its own, so a slow or paced one does not hold up accepting.
      // Handlers of different connections can run at the same moment on different threads and must
      // guard what they share.
      asio::co_spawn(io, connection(owner, std::move(socket)), asio::detached);
    }
  }
};

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

FakeCloud::FakeCloud(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    Certificate cert = make_certificate();
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(cert.cert_pem));
    impl_->tls->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    // The process id keeps parallel test programs apart, the counter several servers within one
    // program.
    static std::atomic<int> counter{0};
    auto path = std::filesystem::temp_directory_path() /
                ("bx-fake-cloud-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".pem");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anyone can ask for its path. It holds the certificate without the key.
    std::ofstream(path) << cert.cert_pem;
    impl_->ca_path = path.string();
  }
  // Port 0 lets the system choose a free one, so tests can run side by side. The number is read
  // back after the bind.
  tcp::endpoint endpoint(asio::ip::make_address(options.address), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the threads start, since run() returns at once when a context has no work. The
  // coroutine holds a reference to this object, which must therefore stay where it is for its
  // whole life.
  asio::co_spawn(impl_->io, impl_->listen(*this), asio::detached);
  // A handler that blocks occupies one of these four threads; with four blocked, no other
  // connection moves on.
  for (int i = 0; i < 4; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

FakeCloud::~FakeCloud() {
  // Stopping drops what has not started, and the joins wait for handlers still running. What a
  // handler refers to must therefore live until this returns, and a handler must not destroy the
  // server, as its thread would join itself.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  if (!impl_->ca_path.empty()) std::filesystem::remove(impl_->ca_path);
}

std::uint16_t FakeCloud::port() const { return impl_->port; }

std::string FakeCloud::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://" + impl_->options.address + ":" +
         std::to_string(impl_->port) + impl_->options.base_path;
}

std::string FakeCloud::ca_file() const { return impl_->ca_path; }

// Replies for the same method and path queue up and are given once each, in the order scripted.
// Among different patterns that match one request, the one scripted first is used while it has
// replies.
void FakeCloud::script(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  std::string key = method + " " + path;
  for (auto& [pattern, queue] : impl_->scripted) {
    if (pattern == key) {
      queue.push_back(std::move(reply));
      return;
    }
  }
  impl_->scripted.emplace_back(std::move(key), std::deque<Reply>{std::move(reply)});
}

void FakeCloud::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.emplace_back(method + " " + path, std::move(handler));
}

std::vector<Recorded> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Compares the path exactly, without base path or query; a "*" has no special meaning here.
// Requests outside the base path are left out and show up only in the full log.
std::vector<Recorded> FakeCloud::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Recorded> out;
  for (const auto& r : impl_->log)
    if (r.path == path && !r.outside_base) out.push_back(r);
  return out;
}

std::size_t FakeCloud::count(std::string_view path) const { return requests(path).size(); }

void FakeCloud::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void FakeCloud::set_player_key(std::string key) {
  std::lock_guard lock(impl_->mutex);
  impl_->player_key = std::move(key);
}

void FakeCloud::set_session_lifetime(std::int64_t ms) {
  std::lock_guard lock(impl_->mutex);
  impl_->lifetime_ms = ms;
}

void FakeCloud::set_session_extra(Json members) {
  std::lock_guard lock(impl_->mutex);
  impl_->session_extra = std::move(members);
}

// The clock gives milliseconds and is also called while the mutex is held, so it must not call
// back into this object.
void FakeCloud::set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(impl_->mutex);
  impl_->clock = std::move(clock);
}

// Refresh tokens stay valid, so a client that is refused can still obtain a new pair without a new
// session.
void FakeCloud::expire_access_tokens() {
  std::lock_guard lock(impl_->mutex);
  impl_->access_tokens.clear();
}

void FakeCloud::expire_refresh_tokens() {
  std::lock_guard lock(impl_->mutex);
  impl_->refresh_tokens.clear();
}

// Tokens are kept, so after restore() the ones already issued work again. Scripted replies and
// routes still come first and are not affected.
void FakeCloud::revoke() {
  std::lock_guard lock(impl_->mutex);
  impl_->revoked = true;
}

void FakeCloud::restore() {
  std::lock_guard lock(impl_->mutex);
  impl_->revoked = false;
}

// Counts accepted session requests; refused ones and refreshes do not add to it.
std::size_t FakeCloud::sessions_started() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions;
}

void FakeCloud::set_manifest(Json manifest) {
  std::lock_guard lock(impl_->mutex);
  impl_->manifest = std::move(manifest);
}

void FakeCloud::set_data(Json data) {
  std::lock_guard lock(impl_->mutex);
  impl_->data = std::move(data);
}

Json FakeCloud::manifest() const {
  std::lock_guard lock(impl_->mutex);
  // A manifest set by the test is returned unchanged. The default is built anew on each call and
  // expires a day after the clock's present time, while its version stays "m1", so a client
  // holding it is told that nothing changed.
  if (impl_->manifest) return *impl_->manifest;
  return Json{{"manifest_version", "m1"},
              {"stage", {{"_id", "stage-1"}, {"name", "Lobby"}}},
              {"programs", Json::array()},
              {"assets", Json::array()},
              {"schedule", Json::object()},
              {"expires_at", impl_->clock() + 86'400'000}};
}

void FakeCloud::set_outage(std::optional<unsigned> status) {
  std::lock_guard lock(impl_->mutex);
  impl_->outage = status;
}

// ------------------------------------------------------------------ the fake service

Reply FakeCloud::default_reply(const Recorded& req) {
  auto& s = *impl_;
  const std::string& path = req.path;
  const Json body = req.json();
  // Held through the token checks and let go before the routes below, some of which call
  // manifest(), which takes the same mutex.
  std::unique_lock lock(s.mutex);
  if (s.revoked && path != "/api/player/time")
    return Reply::error(401, "revoked", "This screen was removed from its workspace.");

  // Called with the lock held. One counter numbers both tokens of a pair: the first session gets
  // at-1 and rt-1, a refresh then gives at-2 and rt-2. Earlier access tokens are not withdrawn by
  // a refresh.
  auto issue = [&] {
    std::string n = std::to_string(s.next_token++);
    Json session = s.session_extra;
    session["access_token"] = "at-" + n;
    session["refresh_token"] = "rt-" + n;
    session["expires_at"] = s.clock() + s.lifetime_ms;
    session["stage_id"] = "stage-1";
    session["workspace_id"] = "ws-1";
    s.access_tokens.insert("at-" + n);
    s.refresh_tokens.insert("rt-" + n);
    return Reply::json(session);
  };

  if (req.method == "POST" && path == "/api/player/session") {
    if (!body.is_object() || !body.contains("device_id") || !body.contains("key") || !body.contains("cell"))
      return Reply::error(400, "bad_request", "A session needs device_id, key and cell.");
    // While no player key is set, a request with any key is accepted.
    if (!s.player_key.empty() && body["key"] != s.player_key)
      return Reply::error(401, "unauthorized", "Unknown player key.");
    ++s.sessions;
    return issue();
  }
  if (req.method == "POST" && path == "/api/player/refresh") {
    // Erasing is both the check and the use: a refresh token works once, and a second try with it
    // gets 401.
    if (!body.is_object() || !body["refresh_token"].is_string() ||
        !s.refresh_tokens.erase(body["refresh_token"].get<std::string>()))
      return Reply::error(401, "unauthorized", "Unknown refresh token.");
    return issue();
  }
  // Answered before the token check, and also while revoked, so a client can learn the time
  // without a session.
  if (req.method == "GET" && path == "/api/player/time") return Reply::json({{"server_now", s.clock()}});

  // Every other route of the player API wants a live access token.
  auto auth = req.header("authorization");
  // A request without a valid token gets 401 even for a path that does not exist; the 404 at the
  // end is for callers with a token.
  if (!auth || auth->rfind("Bearer ", 0) != 0 || !s.access_tokens.count(auth->substr(7)))
    return Reply::error(401, "unauthorized", "The access token is not valid.");
  lock.unlock();

  if (req.method == "POST" && path == "/api/player/heartbeat") return Reply::json({{"ok", true}, {"commands", Json::array()}});
  if (req.method == "POST" && path == "/api/player/due") {
    // Nothing due: ask again in a minute.
    const std::int64_t now = s.clock();
    return Reply::json({{"next_at", now + 60000}, {"server_now", now}});
  }
  if (req.method == "POST" && path == "/api/player/sync") {
    // Answers each question the request asks: the heartbeat, the manifest
    // (unchanged when the version held is the current one), the data and the due poll.
    Json out{{"server_now", s.clock()}};
    if (body.is_object() && body.contains("heartbeat")) out["heartbeat"] = {{"ok", true}, {"commands", Json::array()}};
    const Json have = body.is_object() ? body.value("have", Json::object()) : Json::object();
    // The manifest is sent only when the request names the version it holds. The same version
    // gives "unchanged"; another one, or a value that is not a string, gives the whole manifest.
    if (have.is_object() && have.contains("manifest_version")) {
      Json current = manifest();
      if (have["manifest_version"].is_string() && have["manifest_version"] == current["manifest_version"])
        out["manifest"] = {{"unchanged", true}};
      else
        out["manifest"] = std::move(current);
    }
    // Unlike the manifest, the data is sent whole whenever asked for, without comparing versions.
    if (have.is_object() && have.contains("data_version")) {
      std::lock_guard relock(s.mutex);
      out["data"] = s.data;
    }
    if (body.is_object() && body.value("due", false)) {
      const std::int64_t now = s.clock();
      out["due"] = {{"next_at", now + 60000}, {"server_now", now}};
    }
    return Reply::json(out);
  }
  if (req.method == "GET" && path == "/api/player/manifest") return Reply::json(manifest());
  if (req.method == "GET" && path == "/api/player/data") {
    std::lock_guard relock(s.mutex);
    return Reply::json(s.data);
  }
  if (req.method == "GET" && path == "/api/player/program")
    return Reply::json({{"kind", req.param("kind").value_or("")}, {"id", req.param("id").value_or("")}});
  if (req.method == "GET" && path == "/api/player/session-media")
    return Reply::json({{"session_id", req.param("session_id").value_or("")}, {"urls", Json::object()}});
  if (req.method == "POST" && path == "/api/player/played") return Reply::json({{"ok", true}});
  if (req.method == "POST" && path == "/api/player/commands/ack") return Reply::json({{"acked", body.value("ids", Json::array())}});
  if (req.method == "POST" && path == "/api/player/capture") return Reply::json({{"ok", true}, {"bytes", req.body.size()}});
  if (req.method == "GET" && path == "/api/player/sensors")
    return Reply::json({{"v", 1}, {"version", "k1"}, {"device_id", req.param("device_id").value_or("")}, {"sensors", Json::array()}});
  // Accepts each reading by echoing its id, or null where it has none. Nothing is remembered, so a
  // reading sent twice is accepted twice and is not listed as a duplicate.
  if (req.method == "POST" && path == "/api/player/sensors/readings") {
    Json ids = Json::array();
    if (body.is_object() && body["readings"].is_array())
      for (const auto& r : body["readings"]) ids.push_back(r.value("id", Json(nullptr)));
    return Reply::json({{"accepted", ids}, {"duplicate", Json::array()}, {"refused", Json::array()}});
  }
  if (req.method == "GET" && path == "/api/player/sync-token")
    return Reply::json({{"realtime", {{"channel", "private-sync-" + req.param("device_id").value_or("")}, {"token", "sync-token"}}}});
  if (req.method == "POST" && path == "/api/player/booth-camera/done") return Reply::json({{"ok", true}});
  // 19 is the length of the prefix, so the rest of the path is the id: "/api/player/engage/e5"
  // gives "e5".
  if (req.method == "GET" && path.rfind("/api/player/engage/", 0) == 0)
    return Reply::json({{"engagement_id", path.substr(19)}, {"items", Json::array()}});
  if (req.method == "POST" && (path == "/api/player/monitor" || path == "/api/player/channel-test"))
    return Reply::json({{"ok", true}});
  return Reply::error(404, "not_found", "No such route.");
}

// Hands a certificate and its key to tests that run a TLS server of their own; each call makes a
// new pair.
TestCertificate make_test_certificate() {
  Certificate c = make_certificate();
  return {std::move(c.cert_pem), std::move(c.key_pem)};
}

}  // namespace bx_player::testing
