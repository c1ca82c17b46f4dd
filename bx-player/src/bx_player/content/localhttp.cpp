/*
 * Serves published JSON and cached files over HTTP, and builds the file replies of the content
 * scheme from the same range reading. A request passes from the listener's worker threads through
 * the routing to a manifest, a health record or a cache lookup, and comes back as one reply with
 * cross-origin headers. Both file paths open the file first and take its size from the open
 * descriptor, so ranges, declared lengths and the bytes sent agree. Workers share the manifest and
 * health documents under a mutex each and get copies of them.
 */
#include "bx_player/content/localhttp.hpp"

#include <cerrno>

#include "bx_player/api/urls.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/store/store.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::localhttp {

// Escapes are decoded before the bytes are read as UTF-8, because one character may span several
// of them: "%C3%A9" is a single letter, while a lone "%FF" becomes U+FFFD.
std::string percent_decode(std::string_view bytes, bool plus_as_space) {
  return core_wasm::text::valid_utf8(api::percent_decode_bytes(bytes, plus_as_space));
}

// ---------------------------------------------------------------- byte ranges

namespace {

// An optional "+", then digits only; none on anything else or on overflow.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so that the value cannot wrap. With 1844674407370955161 read so
    // far, a next digit of 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// For a file of 1000 bytes, "bytes=0-99" gives 0 to 99, "bytes=900-" and "bytes=-100" both give
// 900 to 999, and "bytes=990-2000" is cut to 990 to 999. Unreadable numbers give Unsatisfiable,
// not Whole.
ByteRange parse_range(const std::optional<std::string>& header, std::uint64_t size) {
  if (!header) return Whole{};
  std::string_view value = core_wasm::text::trim_white_space(*header);
  constexpr std::string_view unit = "bytes=";
  if (value.size() < unit.size() || value.substr(0, unit.size()) != unit) return Whole{};
  std::string_view spec = value.substr(unit.size());
  if (spec.find(',') != std::string_view::npos) return Whole{};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return Unsatisfiable{};
  std::string_view start_text = core_wasm::text::trim_white_space(spec.substr(0, dash));
  std::string_view end_text = core_wasm::text::trim_white_space(spec.substr(dash + 1));
  // Must come before size - 1, which would wrap for an empty file. A request without a usable
  // "bytes=" unit has already returned Whole, so an empty file can still be answered in full.
  if (size == 0) return Unsatisfiable{};
  std::uint64_t first = 0;
  std::uint64_t last = size - 1;
  if (!start_text.empty()) {
    auto start = read_u64(start_text);
    if (!start) return Unsatisfiable{};
    first = *start;
    if (!end_text.empty()) {
      auto end = read_u64(end_text);
      if (!end) return Unsatisfiable{};
      last = std::min(*end, size - 1);
    }
  } else {
    if (end_text.empty()) return Unsatisfiable{};
    // A suffix counts from the end of the file. "bytes=-0" asks for nothing and is refused;
    // "bytes=-5000" of a 1000-byte file starts at 0 and so covers all of it, still as a Partial.
    auto n = read_u64(end_text);
    if (!n || *n == 0) return Unsatisfiable{};
    first = *n < size ? size - *n : 0;
  }
  // The one place a Partial is made, which keeps first <= last < size for the callers that compute
  // last - first + 1. A start at or past the end and a reversed pair such as "bytes=50-10" both
  // fail here.
  if (first < size && last >= first) return Partial{first, last};
  return Unsatisfiable{};
}

// ---------------------------------------------------------------- content scheme replies

std::variant<FileReply, std::error_code> file_response(const std::filesystem::path& path, std::string_view content_type,
                                                       const std::optional<std::string>& range, bool head,
                                                       std::uint64_t cap) {
  // A cap of 0 would make cap - 1 wrap below.
  cap = std::max<std::uint64_t>(cap, 1);
  // The size is the opened file's, so that the declared length is what is there.
  auto file = httpserver::OpenFile::open(path.string());
  if (!file) return std::error_code(errno, std::generic_category());
  auto size = file->size();
  if (!size) return std::error_code(errno, std::generic_category());
  FileReply reply;
  reply.headers = {{"Content-Type", std::string(content_type)},
                   {"Accept-Ranges", "bytes"},
                   {"Cache-Control", "private, max-age=31536000, immutable"}};
  std::uint64_t start = 0;
  std::uint64_t length = *size;
  ByteRange parsed = parse_range(range, *size);
  if (std::holds_alternative<Unsatisfiable>(parsed)) {
    reply.status = 416;
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(*size));
    return reply;
  }
  if (auto* part = std::get_if<Partial>(&parsed)) {
    // The cap shortens the range from its end. With 1000 bytes, "bytes=100-" and a cap of 200,
    // last is min(999, 299), the header says "bytes 100-299/1000" and the length is 200. The
    // caller has to ask again from 300 for more.
    std::uint64_t last = std::min(part->last, part->first + (cap - 1));
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(part->first) + "-" + std::to_string(last) +
                                                    "/" + std::to_string(*size));
    reply.status = 206;
    start = part->first;
    length = last - part->first + 1;
  } else if (range && cap < *size) {
    // A Range header that names no usable single range: its first cap bytes.
    reply.headers.emplace_back("Content-Range", "bytes 0-" + std::to_string(cap - 1) + "/" + std::to_string(*size));
    reply.status = 206;
    length = cap;
  }
  reply.headers.emplace_back("Content-Length", std::to_string(length));
  // For HEAD the length stands in the headers, but the body holds no file, and the descriptor
  // closes when this function returns.
  if (!head && length > 0) reply.body = httpserver::FileSpan{std::move(file), start, length};
  return reply;
}

// ---------------------------------------------------------------- the server

namespace {

// Goes through json_response so that errors carry the cross-origin headers too; without them a
// page's script could not read the code.
httpserver::Reply error_response(unsigned status, std::string_view code, std::string_view message) {
  return json_response(status, Json{{"code", code}, {"message", message}});
}

}  // namespace

void cors_headers(httpserver::Reply& reply) {
  // Only the player's own pages (followers' pages read the leader's files);
  // any other page on the venue network must not read the screen's content.
  reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(pages_origin));
  // Range is named among the allowed headers and Content-Range among the exposed ones, because a
  // browser otherwise withholds them from a cross-origin script or its request.
  reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
  reply.headers.emplace_back("Access-Control-Allow-Headers", "Range, Content-Type");
  reply.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
}

httpserver::Reply json_response(unsigned status, const Json& document) {
  httpserver::Reply reply;
  reply.status = status;
  // The replace handler turns invalid UTF-8 inside strings into U+FFFD, where the default one
  // would throw.
  reply.body = document.dump(-1, ' ', false, Json::error_handler_t::replace);
  // This assignment replaces the whole list, so it has to stand before cors_headers, which
  // appends.
  reply.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  cors_headers(reply);
  return reply;
}

// Through the process's writer: a server made again in this process (a
// runtime booted anew) serves what the last one handed over.
Server::Server(std::filesystem::path manifest_path)
    : manifest_path_(std::move(manifest_path)),
      manifest_(store::read_json_through(manifest_path_)),
      health_(Json{{"ok", true}}) {}

void Server::set_manifest(const std::optional<Json>& document) {
  {
    // The lock covers only the swap in memory. Writing the file happens after it is released, so
    // that a slow disk does not hold up workers answering /manifest.
    std::lock_guard lock(manifest_mutex_);
    manifest_ = document;
  }
  // Errors are dropped: the served document is already the new one.
  if (document && writer_) {
    writer_->write(manifest_path_, document->dump(-1, ' ', false, Json::error_handler_t::replace), "lan manifest");
  } else if (document) {
    (void)store::write_atomic(manifest_path_, document->dump(-1, ' ', false, Json::error_handler_t::replace));
  } else if (writer_) {
    writer_->remove(manifest_path_, "lan manifest");
  } else {
    std::error_code ec;
    std::filesystem::remove(manifest_path_, ec);
  }
}

std::optional<Json> Server::manifest() const {
  // Returns a copy, so the caller can serialise it without the lock while another thread publishes
  // a new one.
  std::lock_guard lock(manifest_mutex_);
  return manifest_;
}

Json Server::health() const {
  std::lock_guard lock(health_mutex_);
  return health_;
}

namespace {

// Answers one cached file by its encoded key. A "+" in the key stays a "+", and "%2F" becomes a
// slash within the key; the key is only looked up in the cache, and the path opened is the one the
// cache returns.
httpserver::Reply file_route(std::string_view encoded_key, const httpserver::Request& request, cache::Cache& cache) {
  std::string key = percent_decode(encoded_key, false);
  if (key.empty()) return error_response(404, "not_found", "No such path.");
  // One open and one status call: the file's absence is learnt from the open.
  auto found = cache.locate(key);
  if (!found) return error_response(404, "not_cached", "Not cached on this device.");
  auto file = httpserver::OpenFile::open(found->path);
  if (!file) {
    // errno is read straight after the failed open, before another call can change it. Only a
    // missing file makes the cache forget the key; a failure such as too many open descriptors
    // leaves the entry alone.
    if (errno == ENOENT || errno == ENOTDIR) {
      cache.forget_gone(key);
      return error_response(404, "not_cached", "Not cached on this device.");
    }
    return error_response(404, "not_cached", "The file went away.");
  }
  // The opened file's size, not the recorded one: what is declared is what is sent.
  auto size = file->size();
  if (!size) return error_response(404, "not_cached", "The file went away.");
  httpserver::Reply reply;
  std::uint64_t start = 0;
  std::uint64_t length = *size;
  ByteRange range = parse_range(request.header("range"), *size);
  if (std::holds_alternative<Unsatisfiable>(range)) {
    reply = error_response(416, "range_not_satisfiable", "Range outside the file.");
    // The error reply already has its cross-origin headers, so only the file's size is added, from
    // which the client can form a valid range.
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(*size));
    return reply;
  }
  reply.status = 200;
  // Room for the most this reply can hold: four headers set here, Content-Range included, and four
  // from cors_headers.
  reply.headers.reserve(8);
  reply.headers.emplace_back("Content-Type", found->mime ? std::move(*found->mime) : "application/octet-stream");
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  // The cache file's name is the digest of the key.
  reply.headers.emplace_back("ETag", "\"" + found->name + "\"");
  if (auto* part = std::get_if<Partial>(&range)) {
    reply.status = 206;
    start = part->first;
    length = part->last - part->first + 1;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(part->first) + "-" +
                                                    std::to_string(part->last) + "/" + std::to_string(*size));
  }
  cors_headers(reply);
  // The span takes over the open file, which keeps it readable until the answer has gone out. HEAD
  // needs no case here, since the listener declares the length and sends no body.
  reply.file = httpserver::FileSpan{std::move(file), start, length};
  return reply;
}

}  // namespace

httpserver::Reply handle_request(const httpserver::Request& request, cache::Cache& cache, Server& server) {
  const std::string& method = request.method;
  // Stands before the method check and the paths, so a browser's preflight gets its headers for
  // any target.
  if (method == "OPTIONS") {
    httpserver::Reply reply;
    reply.status = 204;
    reply.no_length = true;
    cors_headers(reply);
    return reply;
  }
  if (method != "GET" && method != "HEAD") return error_response(405, "method_not_allowed", "GET, HEAD or OPTIONS");
  std::string_view path = request.target;
  // The query is cut off before matching, so "/manifest?v=2" is still "/manifest".
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path == "/manifest") {
    auto manifest = server.manifest();
    if (!manifest) return error_response(404, "no_manifest", "This device serves no manifest.");
    return json_response(200, *manifest);
  }
  if (path == "/health") return json_response(200, server.health());
  if (path.size() >= 3 && path.substr(0, 3) == "/a/") return file_route(path.substr(3), request, cache);
  return error_response(404, "not_found", "No such path.");
}

std::variant<ServerHandle, std::string> start(std::uint16_t port, std::shared_ptr<cache::Cache> cache,
                                              const std::filesystem::path& data_dir, std::string address) {
  auto server = std::make_shared<Server>(data_dir / "lan-manifest.json");
  // The handler holds shared ownership of both the cache and the server, so they outlive every
  // request the listener may still be running.
  httpserver::Handler handler = [cache, server](const httpserver::Request& request) {
    return handle_request(request, *cache, *server);
  };
  httpserver::Options options;
  options.address = address;
  options.port = port;
  // One host of the venue network holds at most this many; a follower needs a
  // few (its manifest reads and its pages' file reads).
  options.max_per_address = 16;
  auto bound = httpserver::Server::start(options, handler);
  if (std::holds_alternative<std::string>(bound)) {
    // Taken or refused: any free port will do; the hellos announce it.
    options.port = 0;
    bound = httpserver::Server::start(options, handler);
    if (auto* error = std::get_if<std::string>(&bound)) return *error;
  }
  auto listener = std::get<std::shared_ptr<httpserver::Server>>(std::move(bound));
  // The port has to be asked of the listener: after a start with port 0 the options do not hold
  // the one that was bound.
  std::uint16_t actual = listener->port();
  return ServerHandle{std::move(listener), std::move(server), actual};
}

}  // namespace bx_player::localhttp
