// One download: resume, stream into the part file while hashing, check, move
// into place, record.

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <boost/asio/ip/address.hpp>

#include "bx_player/api/urls.hpp"
#include "bx_player/api/web_url.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/content/render/fetch.hpp"
#include "bx_player/content/render/url_policy.hpp"

namespace bx_player::cache {

namespace {

std::string os_text(int err) { return std::system_category().message(err); }

// "bytes <first>-<last>/<total or *>": the first and last byte; none when unreadable.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

std::optional<std::uint64_t> read_number(std::string_view& s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(p - s.data()));
  return v;
}

std::optional<ContentRange> parse_content_range(std::string_view s) {
  if (s.substr(0, 6) != "bytes ") return std::nullopt;
  s.remove_prefix(6);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  ContentRange r;
  auto first = read_number(s);
  if (!first || s.empty() || s.front() != '-') return std::nullopt;
  s.remove_prefix(1);
  auto last = read_number(s);
  if (!last || s.empty() || s.front() != '/' || *last < *first) return std::nullopt;
  s.remove_prefix(1);
  r.first = *first;
  r.last = *last;
  if (s == "*") return r;
  auto total = read_number(s);
  if (!total || !s.empty() || *total <= *last) return std::nullopt;
  r.total = total;
  return r;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { reset(); }
  void reset() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Writes a buffer whole.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Feeds the first `length` bytes of an open file to the digest.
int hash_prefix(int fd, std::uint64_t length, Sha256& sha) {
  std::vector<char> buffer(262144);
  std::uint64_t done = 0;
  while (done < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // the part file is shorter than it was a moment ago
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  return 0;
}

std::optional<std::uint64_t> file_length(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void remove_file(const fs::path& path) { ::unlink(path.c_str()); }

// One attempt's transfer state, driven by the HTTP client's callbacks.
struct Transfer {
  Transfer(Cache& c, const DownloadJob& j, const fs::path& p, std::uint64_t e) : cache(c), job(j), part(p), existing(e) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Cache& cache;
  const DownloadJob& job;
  const fs::path& part;
  std::uint64_t existing = 0;

  // A copy's end: its whole time is up at this instant.
  std::optional<std::chrono::steady_clock::time_point> copy_until;

  int fd = -1;
  std::uint64_t kept = 0;      // bytes of the part file this answer continues
  std::uint64_t received = 0;  // body bytes of this answer
  Sha256 sha;
  std::optional<DownloadError> error;
  bool delete_part = false;  // the failure throws the part file away
  bool cancelled = false;    // the failure is no error of the store
  bool start_over = false;   // a 206 that does not continue the part file
  std::optional<std::string> location;  // a redirect to follow

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  void fail(std::string code, std::string message, bool discard) {
    error = DownloadError{std::move(code), std::move(message)};
    delete_part = discard;
  }

  bool on_head(const api::HttpResponse& head) {
    const unsigned status = head.status;
    if (status >= 300 && status <= 399) {
      // Followed by the download, after the policy has judged where it leads.
      if (auto to = head.header("location"); to && !api::breaks_header(*to)) {
        location = *to;
        return false;
      }
    }
    if (status == 416 && existing > 0) {
      fail("http_416", "range not satisfiable; restarting", true);
      return false;
    }
    if (status < 200 || status > 299) {
      fail("http_" + std::to_string(status), host_label(job.url) + " answered " + std::to_string(status), false);
      return false;
    }
    bool append = false;
    if (status == 206) {
      // A part answer is only of use when it starts where the part file ends
      // and runs to the end of the file; anything else starts over.
      auto range = head.header("content-range");
      auto parsed = range ? parse_content_range(*range) : std::nullopt;
      if (!parsed || parsed->first != existing || (parsed->total && parsed->last + 1 != *parsed->total)) {
        start_over = true;
        return false;
      }
      append = existing > 0;
    }
    // Read and write: a continued part file is hashed from its start first.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd = ::open(part.c_str(), flags, 0600);
    if (fd < 0) {
      int err = errno;
      fail(disk_full(err) ? "no_space" : "io", os_text(err), false);
      return false;
    }
    if (append) {
      kept = existing;
      if (int err = hash_prefix(fd, existing, sha); err != 0) {
        fail("io", os_text(err), false);
        return false;
      }
    }
    return true;
  }

  // A copy goes on while it is wanted and its time lasts; otherwise it ends
  // without a trace (no error of the store, its file deleted).
  bool copy_goes_on() {
    if (!job.copy) return true;
    if (job.copy->wanted && !job.copy->wanted()) {
      fail("abandoned", "the copy is no longer wanted", true);
      cancelled = true;
      return false;
    }
    if (copy_until && std::chrono::steady_clock::now() >= *copy_until) {
      fail("copy_timeout", "no whole copy within " + std::to_string(job.copy->total.count()) + " ms", true);
      cancelled = true;
      return false;
    }
    return true;
  }

  bool on_chunk(std::string_view chunk) {
    if (!copy_goes_on()) return false;
    if (cache.take_evicted(job.key)) {
      fail("cancelled", "evicted while downloading", true);
      cancelled = true;
      return false;
    }
    if (fd < 0) return false;
    // Past the size the manifest gives, the answer is not the asset: nothing
    // more is written (a sender that never ends would fill the disk).
    received += chunk.size();
    if (job.bytes && *job.bytes != 0 && kept + received > *job.bytes) {
      fail("size_mismatch", std::to_string(kept + received) + " bytes, expected " + std::to_string(*job.bytes), true);
      return false;
    }
    if (int err = write_all(fd, chunk); err != 0) {
      bool full = disk_full(err);
      fail(full ? "no_space" : "io", os_text(err), full);
      return false;
    }
    sha.update(chunk);
    return true;
  }
};

DownloadResult failed(Cache& cache, DownloadError error) { return cache.note_error(std::move(error)); }

// The pages' URL policy for one URL of a download, with two differences: plain
// http is fetched from public addresses too (what arrives is checked against
// its size and digest), and an address literal of this computer is refused
// even when a listed source names it. The service's own origin passes, and
// its name may then resolve to any address.
std::variant<api::WebUrl, DownloadError> check_hop(std::string_view url, const DownloadJob& job) {
  render::UrlCheck checked = render::check_url(url, job.server_base, job.sources);
  if (auto* refusal = std::get_if<render::UrlVerdict>(&checked)) {
    static const render::UrlVerdict plain_http{"refused", "Plain http is only fetched from the server."};
    auto parsed = *refusal == plain_http ? api::parse_web_url(url) : std::nullopt;
    if (!parsed) return DownloadError{refusal->code, refusal->message};
    checked = std::move(*parsed);
  }
  api::WebUrl target = std::get<api::WebUrl>(std::move(checked));
  std::optional<api::WebUrl> server;
  if (job.server_base) server = api::parse_web_url(*job.server_base);
  if (server && api::same_origin(target, *server)) {
    render::allow_host(target);
    return target;
  }
  std::optional<boost::asio::ip::address> literal;
  boost::system::error_code ec;
  if (target.host_kind == api::HostKind::ipv4) literal = boost::asio::ip::make_address_v4(target.host, ec);
  if (target.host_kind == api::HostKind::ipv6)
    literal = boost::asio::ip::make_address_v6(target.host.substr(1, target.host.size() - 2), ec);
  if (literal && !ec && render::own_address(*literal))
    return DownloadError{"loopback", "This device's own addresses are not fetched."};
  return target;
}

}  // namespace

DownloadResult download_asset(Cache& cache, const DownloadJob& job) {
  // Stored already.
  if (cache.contains(job.key)) {
    auto e = cache.entry(job.key);
    return e ? e->bytes : 0;
  }
  // A mark left by an eviction before this download began goes; from now
  // on an eviction of the key marks it for this download.
  cache.begin_download(job.key);
  struct Turn {
    Cache& cache;
    const std::string& key;
    ~Turn() { cache.end_download(key); }
  } turn{cache, job.key};

  const fs::path part = job.copy ? job.copy->part : cache.part_path(job.key);
  std::error_code ec;
  fs::create_directories(part.parent_path(), ec);
  // A copy starts afresh, and its time runs from here, across redirects.
  std::optional<std::chrono::steady_clock::time_point> copy_until;
  if (job.copy) {
    remove_file(part);
    copy_until = std::chrono::steady_clock::now() + job.copy->total;
  }

  // The second round runs only when the server answered a range request with
  // a part that does not continue the part file: then from the start.
  for (int round = 0;; ++round) {
    // The part file's length is where the download resumes.
    const std::uint64_t existing = file_length(part).value_or(0);

    // Room for what is still to come, when the size is known.
    if (job.bytes) {
      if (auto space = cache.volume()) {
        const std::uint64_t need = *job.bytes > existing ? *job.bytes - existing : 0;
        if (need > space->free_bytes) {
          remove_file(part);
          return failed(cache, {"no_space", std::to_string(need) + " bytes needed, " +
                                                std::to_string(space->free_bytes) + " free"});
        }
      }
    }

    // Request, following redirects by hand: every URL passes the policy first.
    api::HttpRequest request;
    request.headers = job.headers;
    if (existing > 0) request.headers.push_back({"range", "bytes=" + std::to_string(existing) + "-"});

    std::optional<Transfer> t;
    core_wasm::Result<api::StreamOutcome, api::HttpFailure> outcome = api::HttpFailure{"no request"};
    std::string url = job.url;
    for (int hop = 0;; ++hop) {
      if (hop > render::max_redirects)
        return failed(cache, {"too_many_redirects", "more than " + std::to_string(render::max_redirects) + " redirects"});
      auto checked = check_hop(url, job);
      if (auto* refused = std::get_if<DownloadError>(&checked)) return failed(cache, *refused);
      const api::WebUrl& target = std::get<api::WebUrl>(checked);
      request.url = target.href();
      t.emplace(cache, job, part, existing);
      t->copy_until = copy_until;
      api::StreamHandler handler;
      handler.on_head = [&](const api::HttpResponse& head, std::optional<std::uint64_t>) {
        return t->copy_goes_on() && t->on_head(head);
      };
      handler.on_chunk = [&](std::string_view chunk) { return t->on_chunk(chunk); };
      // A copy is looked at about once a second, also while no byte comes.
      if (job.copy) handler.on_progress = [&](std::uint64_t) { return t->copy_goes_on(); };
      outcome = cache.http().exchange(request, handler);
      if (!t->location) break;
      auto next = api::resolve_web_url(target, *t->location);
      url = next ? next->href() : std::string();
    }
    if (!outcome && outcome.error_record().refused) {
      // The name led to an address the policy refuses: nothing was sent there.
      return failed(cache, {*outcome.error_record().refused, outcome.error_record().text});
    }

    if (t->start_over && round == 0) {
      log::info(log_target, "cache: " + runtime::log_safe(job.key) +
                                ": the server's part answer does not continue the part file; starting over");
      remove_file(part);
      continue;
    }
    if (t->start_over) {
      remove_file(part);
      return failed(cache, {"network", host_label(job.url) + " answered a range that was not asked for"});
    }
    if (t->error) {
      if (t->delete_part) remove_file(part);
      if (t->cancelled) return *t->error;
      return failed(cache, *t->error);
    }
    if (!outcome) return failed(cache, {"network", outcome.error_record().text});
    if (t->fd < 0) return failed(cache, {"network", "the exchange ended without an answer"});

    // A part file deleted under the download (the cache was cleared) is gone
    // for good: what was written went nowhere.
    struct stat st {};
    if (::fstat(t->fd, &st) == 0 && st.st_nlink == 0) return DownloadError{"cancelled", "evicted while downloading"};

    // Flush to the disk, then close.
    if (::fsync(t->fd) != 0 && disk_full(errno)) {
      int err = errno;
      ::close(t->fd);
      t->fd = -1;
      remove_file(part);
      return failed(cache, {"no_space", os_text(err)});
    }
    ::close(t->fd);
    t->fd = -1;

    // Size.
    const std::uint64_t size = file_length(part).value_or(0);
    if (job.bytes && *job.bytes != 0 && size != *job.bytes) {
      remove_file(part);
      return failed(cache, {"size_mismatch", std::to_string(size) + " bytes, expected " + std::to_string(*job.bytes)});
    }

    // Digest, computed while the body streamed. Any 64 characters are
    // meant as a digest: one that is no hex text matches nothing.
    const std::string digest = t->sha.hex();
    if (job.sha256 && job.sha256->size() == 64) {
      if (!digest_matches(*job.sha256, digest)) {
        remove_file(part);
        return failed(cache, {"sha256_mismatch", "got " + short_digest(digest) + "\u2026"});
      }
    } else if (cache.first_unverified(job.key)) {
      // The service relies on storing these; say so once per asset.
      log::warn(log_target, "cache: " + runtime::log_safe(job.key) + " has no usable sha256; stored unverified");
    }

    // An eviction after the last piece of the body still wins: what was
    // removed (a cleared cache among others) must not come back.
    if (cache.take_evicted(job.key)) {
      remove_file(part);
      return DownloadError{"cancelled", "evicted while downloading"};
    }

    // Move into place.
    const fs::path target = cache.file_path(job.key);
    if (::rename(part.c_str(), target.c_str()) != 0) return failed(cache, {"io", os_text(errno)});

    // Record the entry.
    const std::int64_t now = cache.now_ms();
    cache.record(job.key, Entry{size, now, false, digest, job.mime, now});
    // A stored download ends a "no_space" error: there was room after all.
    cache.clear_no_space();
    return size;
  }
}

}  // namespace bx_player::cache
