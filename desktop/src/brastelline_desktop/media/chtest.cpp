#include "brastelline_desktop/media/chtest.hpp"

#include <boost/asio/ip/address.hpp>

#include "bx_player/api/urls.hpp"
#include "bx_player/api/web_url.hpp"
#include "bx_player/content/localhttp.hpp"
#include "bx_player/content/render/fetch.hpp"
#include "bx_player/content/render/url_policy.hpp"
#include "core_wasm/base/text.hpp"

namespace brastelline_desktop::chtest {

namespace {

using core_wasm::text::ascii_lower;

bool chtest_error_status(std::uint16_t status) { return status < 200 || status > 399; }

std::string chtest_refused_reason(std::uint16_t status) {
  return status == 401 || status == 403 || status == 451 ? "provider_refused" : "offline";
}

bool chtest_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Visible ASCII and tabs only; anything else counts as no type.
std::optional<std::string> chtest_clean_type(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return value;
}

RelayReply chtest_relay_refusal(std::string code, std::string message) {
  RelayReply reply;
  reply.status = 404;
  reply.error = std::make_pair(std::move(code), std::move(message));
  return reply;
}

RelayReply chtest_relay_text(int status, std::string body) {
  RelayReply reply;
  reply.status = status;
  reply.content_type = "text/plain";
  reply.body = std::move(body);
  return reply;
}

}  // namespace

std::optional<std::string> host_of(std::string_view address) {
  auto parts = bx_player::api::parse_url(address);
  if (!parts || parts->host.empty()) return std::nullopt;
  return parts->host;
}

bool is_private_address(const std::optional<std::string>& host) {
  if (!host) return true;
  std::string_view h = *host;
  if (h.starts_with('[')) h.remove_prefix(1);
  if (h.ends_with(']')) h.remove_suffix(1);
  if (ascii_lower(h) == "localhost") return true;
  if (h.ends_with(".local") || h.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  if (h.find(':') == std::string_view::npos) {
    auto v4 = boost::asio::ip::make_address_v4(std::string(h), ec);
    if (ec) return false;
    const auto a = v4.to_uint();
    const unsigned o1 = a >> 24, o2 = (a >> 16) & 0xFF;
    return o1 == 10 || o1 == 127 || (o1 == 169 && o2 == 254) || (o1 == 172 && o2 >= 16 && o2 <= 31) ||
           (o1 == 192 && o2 == 168) || a == 0 || a == 0xFFFFFFFFu;
  }
  auto v6 = boost::asio::ip::make_address_v6(std::string(h), ec);
  if (ec) return false;
  auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback()) return true;
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

bool is_media_content_type(const std::optional<std::string>& content_type, std::size_t body_length) {
  std::string t;
  if (content_type) {
    std::string_view v = *content_type;
    v = v.substr(0, v.find(';'));
    t = ascii_lower(core_wasm::text::trim_white_space(v));
  }
  if (t.empty()) return body_length > 0;
  if (t.starts_with("video/") || t.starts_with("audio/") || t == "application/mp4") return true;
  if (t == "application/octet-stream" || t == "binary/octet-stream") return body_length > 0;
  return false;
}

std::optional<std::string> redirect_policy(std::string_view next, const std::vector<std::string>& chain) {
  if (chain.size() >= 5) return "too many redirects";
  const bool first_private = chain.empty() || is_private_address(host_of(chain.front()));
  if (first_private || !is_private_address(host_of(next))) return std::nullopt;
  return "redirect to a private address";
}

std::optional<std::string> public_hop_refusal(std::string_view address) {
  auto url = bx_player::api::parse_web_url(address);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return "not a stream address";
  using bx_player::render::AddressClass;
  if (bx_player::render::classify_host(*url) != AddressClass::public_)
    return "a public stream may not reach " + url->host + " (" +
           bx_player::render::class_code(bx_player::render::classify_host(*url)).value_or("address") + ")";
  return std::nullopt;
}

FetchResult proxy_fetch(const std::string& address, const FetchOptions& options) {
  // A public source: every address it leads to, and every address a name
  // resolves to, must be public too. A source on the venue network may go anywhere.
  const bool from_public = !options.is_private(host_of(address)) && !public_hop_refusal(address);
  const auto deadline = std::chrono::steady_clock::now() + options.total_timeout;
  std::vector<std::string> chain;
  std::string current = address;
  while (true) {
    if (from_public)
      if (auto refusal = public_hop_refusal(current)) return *refusal;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string("the stream did not answer in time");
    bx_player::api::HttpOptions o;
    o.total_timeout = left;
    o.connect_timeout = std::min(options.connect_timeout, left);
    o.follow_redirects = false;
    o.ca_file = options.ca_file;
    if (from_public) {
      o.resolver = options.public_resolver ? options.public_resolver : bx_player::render::checking_resolver();
      o.use_proxy = false;
    }
    bx_player::api::HttpClient client(o);
    Fetched got;
    bool too_large = false;
    std::optional<std::string> location;
    bx_player::api::StreamHandler handler;
    handler.on_head = [&](const bx_player::api::HttpResponse& head, std::optional<std::uint64_t> length) {
      got.status = head.status;
      got.content_type = chtest_clean_type(head.header("content-type"));
      if (chtest_redirect_status(head.status)) {
        if (auto where = head.header("location")) {
          location = *where;
          return false;
        }
      }
      if (length && *length > max_body_bytes) {
        too_large = true;
        return false;
      }
      return true;
    };
    handler.on_chunk = [&](std::string_view chunk) {
      if (got.body.size() + chunk.size() > max_body_bytes) {
        too_large = true;
        return false;
      }
      got.body.append(chunk);
      return true;
    };
    auto outcome = client.exchange(bx_player::api::HttpRequest{"GET", current, {}, std::nullopt}, handler);
    if (too_large) return std::string("too_large");
    if (!outcome) return outcome.error().text;
    if (!location) return got;
    auto base = bx_player::api::parse_web_url(current);
    auto next = base ? bx_player::api::resolve_web_url(*base, *location) : std::nullopt;
    if (!next) return std::string("a redirect to an address that does not parse");
    chain.push_back(current);
    if (auto stop = redirect_policy(next->href(), chain)) return *stop;
    current = next->href();
  }
}

// ---------------------------------------------------------------- the test

bool ChannelTests::start(const ChannelTestArgs& args, Report report) {
  end(std::nullopt);
  if (args.transport != "hls" && args.transport != "dash") {
    if (report)
      (*report)("failed", std::string("unsupported"),
                "The desktop player tests HLS channels; this source is " + args.transport +
                    ". Test it on an Android TV player.",
                std::nullopt);
    return true;
  }
  if (report) (*report)("tuning", std::nullopt, std::nullopt, std::nullopt);
  {
    std::lock_guard lock(mutex_);
    RunningTest test;
    test.args = args;
    test.started_at = std::chrono::steady_clock::now();
    test.report = std::move(report);
    test.allowed_urls.insert(args.source_url);
    test_ = std::move(test);
  }
  auto id = args.test_id;
  auto source = args.source_url;
  auto max_s = args.max_s;
  if (around_.spawn) around_.spawn([self = shared_from_this(), id, source, max_s] { self->run(id, source, max_s); });
  return true;
}

std::optional<std::pair<std::string, std::string>> ChannelTests::probe(const std::string& source_url) const {
  auto o = around_.probe_options;
  o.total_timeout = std::chrono::seconds(10);
  bx_player::api::HttpClient client(o);
  bx_player::api::StreamHandler handler;
  handler.on_head = [](const bx_player::api::HttpResponse&, std::optional<std::uint64_t>) { return false; };
  handler.on_chunk = [](std::string_view) { return false; };
  auto outcome = client.exchange(bx_player::api::HttpRequest{"GET", source_url, {}, std::nullopt}, handler);
  if (!outcome) return std::make_pair(std::string("offline"), outcome.error().text);
  const auto status = outcome->head.status;
  if (chtest_error_status(status)) return std::make_pair(chtest_refused_reason(status), "HTTP " + std::to_string(status));
  return std::nullopt;
}

void ChannelTests::run(const std::string& test_id, const std::string& source_url, std::uint64_t max_s) {
  if (auto failed = probe(source_url)) {
    notify(test_id, "failed", failed->first, failed->second);
    return;
  }
  if (around_.open_window) around_.open_window();
  if (around_.after)
    around_.after(std::chrono::seconds(max_s), [self = shared_from_this(), test_id] { self->notify(test_id, "ended"); });
}

void ChannelTests::end(const std::optional<std::string>& test_id) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(mutex_);
    if (test_ && (!test_id || *test_id == test_->args.test_id)) id = test_->args.test_id;
  }
  if (id) notify(*id, "ended");
}

void ChannelTests::notify(const std::string& test_id, const std::string& status,
                          const std::optional<std::string>& reason, const std::optional<std::string>& detail) {
  std::optional<RunningTest> taken;
  bool close = false;
  {
    std::lock_guard lock(mutex_);
    if (test_ && test_->args.test_id == test_id) {
      taken = std::move(test_);
      test_.reset();
      close = true;
    } else {
      close = !test_;
    }
  }
  if (taken && !taken->final_sent && taken->report) (*taken->report)(status, reason, detail, std::nullopt);
  if (close && around_.close_window_step) around_.close_window_step();
}

void ChannelTests::report_probe(const std::string& status, const std::optional<std::string>& reason,
                                const std::optional<std::string>& detail, const std::optional<Json>& stats) {
  std::string id;
  Report report;
  std::optional<std::string> corrected = reason;
  {
    std::lock_guard lock(mutex_);
    if (!test_ || test_->final_sent) return;
    if (status == "ended" || status == "failed") test_->final_sent = true;
    if (status == "failed" && test_->relay_status && chtest_error_status(*test_->relay_status) &&
        (!reason || *reason == "offline"))
      corrected = chtest_refused_reason(*test_->relay_status);
    id = test_->args.test_id;
    report = test_->report;
  }
  if (report) (*report)(status, corrected, detail, stats);
  if (status == "failed") notify(id, "failed");
}

core_wasm::Result<Json> ChannelTests::chtest_args() const {
  std::lock_guard lock(mutex_);
  if (!test_) return core_wasm::Result<Json>::failure("No channel test is running.");
  const auto queued = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            test_->started_at);
  Json out = Json::object();
  out["channel_name"] = test_->args.channel_name;
  out["media_url"] = test_->args.media_url;
  out["proxy_url"] = std::string(relay_prefix) + bx_player::api::percent_encode(test_->args.source_url);
  out["queued_ms"] = static_cast<std::uint64_t>(queued.count());
  out["test_id"] = test_->args.test_id;
  out["token"] = test_->args.token;
  return out;
}

bool ChannelTests::running() const {
  std::lock_guard lock(mutex_);
  return test_.has_value();
}

RelayReply ChannelTests::relay(std::string_view query) {
  std::optional<std::string_view> raw;
  if (!query.empty()) {
    std::size_t at = 0;
    while (at <= query.size()) {
      std::size_t amp = query.find('&', at);
      std::string_view piece = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
      if (piece.starts_with("u=")) {
        raw = piece.substr(2);
        break;
      }
      if (amp == std::string_view::npos) break;
      at = amp + 1;
    }
  }
  if (!raw) return chtest_relay_refusal("bad_url", "Not a stream address.");
  const std::string address = bx_player::localhttp::percent_decode(*raw, true);
  if (!address.starts_with("http://") && !address.starts_with("https://"))
    return chtest_relay_refusal("bad_url", "Not a stream address.");
  {
    std::lock_guard lock(mutex_);
    if (!test_ || test_->final_sent) return chtest_relay_refusal("no_test", "No channel test is running.");
    if (!test_->allowed_urls.contains(address))
      return chtest_relay_refusal("not_allowed", "Only the channel being tested can be fetched.");
  }
  auto fetched = proxy_fetch(address, around_.fetch);
  if (auto* error = std::get_if<std::string>(&fetched)) {
    if (*error == "too_large") return chtest_relay_text(413, "too large");
    return chtest_relay_text(502, *error);
  }
  auto& got = std::get<Fetched>(fetched);
  {
    std::lock_guard lock(mutex_);
    if (test_ && (got.status >= 400 || !test_->relay_status || *test_->relay_status < 400))
      test_->relay_status = got.status;
  }
  if (got.status < 400 && bx_player::channel_test::is_playlist_type(got.content_type, address, got.body)) {
    if (got.body.size() > max_playlist_bytes) return chtest_relay_text(413, "playlist too large");
    std::string text = bx_player::channel_test::rewrite_playlist(core_wasm::text::valid_utf8(got.body), address,
                                                                 relay_prefix);
    std::vector<std::string> learned;
    for (std::size_t at = text.find(relay_prefix); at != std::string::npos; at = text.find(relay_prefix, at)) {
      at += relay_prefix.size();
      std::size_t end = text.find_first_of("\n\r\",", at);
      learned.push_back(bx_player::localhttp::percent_decode(
          std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at), true));
    }
    {
      std::lock_guard lock(mutex_);
      if (test_)
        for (auto& url : learned) test_->allowed_urls.insert(std::move(url));
    }
    RelayReply reply;
    reply.status = got.status;
    reply.content_type = "application/vnd.apple.mpegurl";
    reply.headers = {{"Cache-Control", "no-store"}};
    reply.body = std::move(text);
    return reply;
  }
  if (got.status >= 400 || is_media_content_type(got.content_type, got.body.size())) {
    RelayReply reply;
    reply.status = got.status;
    reply.content_type = got.content_type.value_or("application/octet-stream");
    reply.body = std::move(got.body);
    return reply;
  }
  return chtest_relay_text(415, "not a stream part");
}

}  // namespace brastelline_desktop::chtest
