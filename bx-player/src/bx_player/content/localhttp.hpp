#pragma once
// The local HTTP server that the screens of a wall and the venue read (the
// published manifest, a health record, cached files by key with one byte
// range), the reading of Range headers, and the cached-file replies of the
// pages' content scheme.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "bx_player/content/httpserver.hpp"
#include "bx_player/store/write_behind.hpp"
#include "core_wasm/base/json.hpp"

namespace bx_player::cache {
class Cache;
}

namespace bx_player::localhttp {

using core_wasm::Json;

// "%XX" with two hex digits becomes that byte; any other "%" stays as it is;
// with plus_as_space a "+" becomes a space. The bytes are then read as UTF-8,
// each maximal invalid subsequence becoming one U+FFFD.
std::string percent_decode(std::string_view bytes, bool plus_as_space);

// The one origin whose pages may read this server's answers from a browser.
inline constexpr std::string_view pages_origin = "http://bx-asset.localhost";
inline constexpr std::uint16_t default_port = 47771;

// ---------------------------------------------------------------- byte ranges

struct Whole {
  bool operator==(const Whole&) const = default;
};
struct Partial {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive; first <= last < size
  bool operator==(const Partial&) const = default;
};
struct Unsatisfiable {
  bool operator==(const Unsatisfiable&) const = default;
};
using ByteRange = std::variant<Whole, Partial, Unsatisfiable>;

// One range of "bytes=" against a file of `size` bytes; a list of ranges or
// another unit is the whole file.
ByteRange parse_range(const std::optional<std::string>& header, std::uint64_t size);

// ---------------------------------------------------------------- content scheme replies

// A reply of the content scheme. The body is a span of the opened file, for the
// caller to stream; empty (no file) for 416, HEAD and empty spans.
struct FileReply {
  std::uint16_t status = 200;
  httpserver::Headers headers;
  httpserver::FileSpan body;
};

// The reply for the cached file at `path`. A request with a Range header gets
// at most `cap` bytes (cap >= 1). Fails with the error of the file operation.
std::variant<FileReply, std::error_code> file_response(const std::filesystem::path& path, std::string_view content_type,
                                                       const std::optional<std::string>& range, bool head,
                                                       std::uint64_t cap);

// ---------------------------------------------------------------- the server

// The answers' cross-origin headers, appended in order.
void cors_headers(httpserver::Reply& reply);
// A JSON answer: compact, members in key order, not to be stored.
httpserver::Reply json_response(unsigned status, const Json& document);

class Server {
 public:
  // Reads the manifest published by an earlier run from `manifest_path`, as
  // the process's writer is to leave it (what still waits for it included).
  explicit Server(std::filesystem::path manifest_path);
  const std::filesystem::path& manifest_path() const { return manifest_path_; }
  // Replaces the published manifest (none withdraws it) and follows it on
  // disk: at once, or behind the caller once given a writer.
  void set_manifest(const std::optional<Json>& document);
  void write_behind(store::WriteBehind* writer) { writer_ = writer; }
  std::optional<Json> manifest() const;
  Json health() const;

 private:
  std::filesystem::path manifest_path_;
  store::WriteBehind* writer_ = nullptr;
  mutable std::mutex manifest_mutex_;
  std::optional<Json> manifest_;
  mutable std::mutex health_mutex_;
  Json health_;
};

struct ServerHandle {
  std::shared_ptr<httpserver::Server> listener;
  std::shared_ptr<Server> server;
  std::uint16_t port = 0;
};

// Answers one request.
httpserver::Reply handle_request(const httpserver::Request& request, cache::Cache& cache, Server& server);

// On all IPv4 interfaces at `port`, or at a port the system picks when that
// cannot be bound. `address` only changes for tests.
std::variant<ServerHandle, std::string> start(std::uint16_t port, std::shared_ptr<cache::Cache> cache,
                                              const std::filesystem::path& data_dir,
                                              std::string address = "0.0.0.0");

}  // namespace bx_player::localhttp
