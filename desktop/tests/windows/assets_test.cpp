// The asset routes: range rules of cached assets, label gates, the extension
// origin, bundle documents, the monitor frame and the cross-origin headers.
#include "brastelline_desktop/windows/assets.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "bx_player/api/urls.hpp"

#include "support/temp_dir.hpp"

namespace bd = brastelline_desktop;

namespace {

// Finds the first header of that name, ignoring case. A missing header gives nullopt, which the
// tests can tell from an empty value. The sizes are compared first because this form of std::equal
// trusts the second range to be as long as the first.
std::optional<std::string> header(const bd::AssetReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

// header() stops at the first match and would hide a duplicate, so tests that need exactly one
// Content-Type count here. Just the stored names are lowercased: pass the name in lower case or
// nothing matches.
int count(const bd::AssetReply& r, std::string_view name) {
  int n = 0;
  for (const auto& [k, v] : r.headers) {
    std::string l = k;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == name) ++n;
  }
  return n;
}

// Gives the bytes a client would get, whether the reply holds them itself or points at a slice of
// an open file. pread takes the slice's own offset and leaves the descriptor's position alone. A
// failed read gives an empty string and a short read a shorter one, so the size checks in the
// tests catch both.
std::string body_of(const bd::AssetReply& r) {
  if (!r.file) return r.body;
  std::string out(r.file->length, '\0');
  auto n = ::pread(r.file->file->fd(), out.data(), out.size(), static_cast<off_t>(r.file->start));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Lays out one downloaded bundle as <dir>/<kind>/current with the page and its record. Digest and
// size are computed from the same html, so the pair is consistent, and a second call for the same
// kind replaces both.
void write_bundle(const std::filesystem::path& dir, std::string_view kind, std::string_view html) {
  auto slot = dir / kind / "current";
  bx_test::write_file(slot / "bundle.html", html);
  // The slot is read only while the page still has the digest its record names.
  core_wasm::Json meta{{"version", "1.0"},        {"sha256", bx_player::api::sha256_hex(html)},
                       {"bytes", html.size()},    {"url", "https://x/b.html"},
                       {"stored_at", 1},          {"file", "bundle.html"}};
  bx_test::write_file(slot / "meta.json", meta.dump());
}

class Assets : public ::testing::Test {
 protected:
  void SetUp() override {
    // Larger than the 8,388,608 byte cap on one ranged reply, so the range test can see replies
    // being cut.
    std::string big(20'000'000, '\0');
    // i * 7 alone repeats every 256 bytes. The slow i / 251 term shifts each repeat by 1 or 2, so
    // a slice read 256 bytes off does not compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    big_ = big;
    bx_test::write_file(tmp_ / "big", big);
    std::string small(1024, 'x');
    for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<char>('a' + i % 26);
    small_ = small;
    bx_test::write_file(tmp_ / "small", small);
    files_["big"] = {tmp_ / "big", std::string("video/mp4"), big.size()};
    // No stored type: the route has to supply application/octet-stream itself.
    files_["small"] = {tmp_ / "small", std::nullopt, small.size()};
    // A slash, a space and a plus in one key, for the percent-decoding test. It shares the small
    // file, since what counts there is the key looked up.
    files_["a/b c+d"] = {tmp_ / "small", std::string("text/plain"), small.size()};
    // The index knows this key but nothing is on disk, as when a file is removed after it was
    // recorded.
    files_["gone"] = {tmp_ / "missing-file", std::string("text/plain"), 3};
    sources_.cached = [this](std::string_view key) -> std::optional<bx_player::cache::CachedFile> {
      // Noted before the search, so a test can read the decoded key even when nothing is found.
      looked_up_.emplace_back(key);
      auto it = files_.find(std::string(key));
      if (it == files_.end()) return std::nullopt;
      return it->second;
    };
    sources_.bundle_dir = tmp_ / "bundles";
    // Reads stock_ at each call, so a test can switch renderers after SetUp without building the
    // sources again.
    sources_.stock_renderer = [this] { return stock_; };
    sources_.monitor = std::make_shared<bd::LiveMonitorFrames>();
    sources_.embedded = [](std::string_view route) -> std::optional<std::string_view> {
      // Static because the views handed out must stay valid after the lambda returns. Keys and
      // pages are string literals, which live as long as the program.
      static const std::map<std::string_view, std::string_view> pages = {
          {"/host/zones.html", "<p>zones</p>"}, {"/host/waiting.html", "<p>waiting</p>"},
          {"/host/hls.min.js", "var hls;"},    {"/host/livekit-client.umd.js", "var lk;"},
          {"/chtest/index.html", "<p>chtest</p>"}, {"/monitor/index.html", "<p>monitor</p>"}};
      auto it = pages.find(route);
      if (it == pages.end()) return std::nullopt;
      return it->second;
    };
  }

  // Sends one request straight through the router, with no server or web view. The label stands
  // for the window that asks; most tests use the player's.
  bd::AssetReply get(std::string path, std::string label = "player", bd::Headers headers = {},
                     std::string method = "GET") {
    bd::AssetRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers = std::move(headers);
    return bd::route_asset_request(sources_, r, label);
  }

  bx_test::TempDir tmp_;
  std::string big_, small_;
  std::map<std::string, bx_player::cache::CachedFile> files_;
  std::vector<std::string> looked_up_;
  bool stock_ = false;
  bd::AssetSources sources_;
};

TEST_F(Assets, RangeRulesOfCachedAssets) {
  struct Case {
    std::string key;
    std::optional<std::string> range;
    int status;
    std::optional<std::string> content_range;
    std::uint64_t first, length;
  };
  // 8 * 1024 * 1024, so a capped reply that starts at 0 ends at byte 8,388,607.
  const std::uint64_t cap = 8'388'608;
  // Without a range the whole file goes out, even the big one. With a range header that cannot be
  // honoured as one slice (two ranges, another unit), the big file gives its first capped part as
  // 206. For two ranges the small file comes whole as 200. A suffix counts from the end:
  // 20,000,000 - 100 = 19,999,900. An end past the file is cut: 1000-5000 of 1024 bytes gives
  // 1000-1023, which is 24 bytes. A range that selects nothing or does not parse gets 416 with the
  // file's size.
  const Case cases[] = {
      {"big", std::nullopt, 200, std::nullopt, 0, 20'000'000},
      {"big", "bytes=0-", 206, "bytes 0-8388607/20000000", 0, cap},
      {"big", "bytes=-100", 206, "bytes 19999900-19999999/20000000", 19'999'900, 100},
      {"big", "bytes=0-10,20-30", 206, "bytes 0-8388607/20000000", 0, cap},
      {"big", "bytes=100-199", 206, "bytes 100-199/20000000", 100, 100},
      {"big", "items=0-5", 206, "bytes 0-8388607/20000000", 0, cap},
      {"small", "bytes=0-10,20-30", 200, std::nullopt, 0, 1024},
      {"small", "bytes=2000-", 416, "bytes */1024", 0, 0},
      {"small", "bytes=5-2", 416, "bytes */1024", 0, 0},
      {"small", "bytes=-0", 416, "bytes */1024", 0, 0},
      {"small", "bytes=x-", 416, "bytes */1024", 0, 0},
      {"small", "bytes=1000-5000", 206, "bytes 1000-1023/1024", 1000, 24},
      // A range header with a byte outside visible ASCII counts as none.
      {"small", std::string("bytes=0-1\x01"), 200, std::nullopt, 0, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.range.value_or("(none)"));
    bd::Headers h;
    if (c.range) h.emplace_back("Range", *c.range);
    auto r = get("/a/" + c.key, "player", h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "content-range"), c.content_range);
    const std::string& whole = c.key == "big" ? big_ : small_;
    std::string body = body_of(r);
    EXPECT_EQ(body.size(), c.length);
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 20 MB. For the 416 cases
    // first and length are 0, so the expected body is empty.
    EXPECT_TRUE(body == whole.substr(c.first, c.length));
    if (c.status != 416) EXPECT_EQ(header(r, "content-length"), std::to_string(c.length));
    EXPECT_EQ(header(r, "accept-ranges"), "bytes");
    EXPECT_EQ(header(r, "cache-control"), "private, max-age=31536000, immutable");
    EXPECT_EQ(count(r, "content-type"), 1);
    EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
    // A cached document never runs as the player's own pages.
    EXPECT_EQ(header(r, "content-security-policy"), "sandbox allow-scripts");
  }
  EXPECT_EQ(header(get("/a/big"), "content-type"), "video/mp4");
  EXPECT_EQ(header(get("/a/small"), "content-type"), "application/octet-stream");
}

// HEAD must match GET in status and in the full header list, order included, for a whole reply and
// for a ranged one. The lower-case "range" also checks that the request header is found whatever
// its case.
TEST_F(Assets, HeadKeepsStatusAndHeadersOfGet) {
  for (std::optional<std::string> range : {std::optional<std::string>(), std::optional<std::string>("bytes=5-9")}) {
    bd::Headers h;
    if (range) h.emplace_back("range", *range);
    auto g = get("/a/small", "player", h);
    auto head = get("/a/small", "player", h, "HEAD");
    EXPECT_EQ(head.status, g.status);
    EXPECT_EQ(head.headers, g.headers);
  }
}

TEST_F(Assets, KeysArePercentDecodedAndPlusStays) {
  auto r = get("/a/a%2Fb%20c+d");
  EXPECT_EQ(r.status, 200);
  // %2F and %20 are decoded into the key while + stays a plus: this is path decoding, not form
  // decoding, which would turn + into a space.
  EXPECT_EQ(looked_up_.back(), "a/b c+d");
  auto missing = get("/a/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"not_cached","message":"Not cached on this device."})");
  // Same code as an unknown key, but another message: here the lookup succeeded and opening the
  // file failed.
  auto gone = get("/a/gone");
  EXPECT_EQ(gone.body, R"({"code":"not_cached","message":"The file went away."})");
}

TEST_F(Assets, RoutesByLabelAndPath) {
  struct Case {
    std::string path;
    std::string label;
    bd::Headers headers;
    int status;
    std::string body;
  };
  const std::string forbidden = R"({"code":"forbidden","message":"Not available here."})";
  const std::string no_path = R"({"code":"not_found","message":"No such path."})";
  const std::string no_file = R"({"code":"not_found","message":"No such file."})";
  // Three refusals share status 404 and differ in the body: "forbidden" when the label may not use
  // the route, "No such path." for an unknown route or a refused origin, "No such file." for an
  // unknown name under /monitor/. Paths match exactly, so a trailing slash or capitals miss. The
  // extension origin is refused even with slashes after it, but with a port it is another origin
  // and passes. /monitor/livekit-client.umd.js is not in the embedded map; its body is that of the
  // /host/ copy.
  const Case cases[] = {
      {"/chtest/index.html", "player", {}, 404, forbidden},
      {"/host/livekit-client.umd.js", "player", {}, 404, forbidden},
      {"/host/livekit-client.umd.js", "chtest", {}, 200, "var lk;"},
      {"/chtest/index.html", "chtest", {}, 200, "<p>chtest</p>"},
      {"/chtest/other", "chtest", {}, 404, no_path},
      {"/host/hls.min.js", "player", {}, 200, "var hls;"},
      {"/host/hls.min.js", "monitor", {}, 200, "var hls;"},
      {"/monitor/index.html", "player-zones", {}, 404, forbidden},
      {"/monitor/index.html", "monitor", {}, 200, "<p>monitor</p>"},
      {"/monitor/livekit-client.umd.js", "monitor", {}, 200, "var lk;"},
      {"/monitor/other", "monitor", {}, 404, no_file},
      {"/monitor", "player", {}, 404, no_path},
      {"/host/zones.html", "player", {}, 200, "<p>zones</p>"},
      {"/host/zones.html/", "player", {}, 404, no_path},
      {"/HOST/zones.html", "player", {}, 404, no_path},
      {"/host/waiting.html", "player", {{"Origin", "http://bx-ext.localhost"}}, 404, no_path},
      {"/host/waiting.html", "player", {{"Origin", "http://bx-ext.localhost///"}}, 404, no_path},
      {"/host/waiting.html", "player", {{"origin", "http://bx-ext.localhost:8080"}}, 200, "<p>waiting</p>"},
      {"/a/small", "player", {{"Origin", "http://bx-ext.localhost/"}}, 404, no_path},
      // A sandboxed frame (a widget's, a cached document's) runs in an opaque origin.
      {"/a/small", "player", {{"Origin", "null"}}, 404, no_path},
      {"/host/waiting.html", "player-zones", {{"origin", "null"}}, 404, no_path},
      {"/renderer/index.html", "player", {{"Origin", "null"}}, 404, no_path},
      {"/host/waiting.html", "player", {{"Origin", "nullx"}}, 200, "<p>waiting</p>"},
      // A value with bytes outside visible ASCII is no origin at all.
      {"/host/waiting.html", "player", {{"Origin", "http://bx-ext.localhost\x7f"}}, 200, "<p>waiting</p>"},
      {"/", "player", {}, 404, no_path},
      {"/player/index.html", "player", {}, 404, R"({"code":"no_player","message":"No player bundle downloaded yet."})"},
      {"/renderer/", "player", {}, 404, R"({"code":"no_renderer","message":"No renderer downloaded yet."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.path);
    auto r = get(c.path, c.label, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(count(r, "content-type"), 1);
    EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(r, "access-control-expose-headers"), "Content-Range, Content-Length, Accept-Ranges");
    if (c.status == 404) {
      EXPECT_EQ(header(r, "content-type"), "application/json");
    }
  }
  // Pages are not stored, so a new build's page shows at once; the library script may be kept for
  // 86,400 seconds, one day.
  auto page = get("/host/zones.html");
  EXPECT_EQ(header(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(page, "cache-control"), "no-store");
  EXPECT_EQ(header(get("/host/hls.min.js"), "cache-control"), "max-age=86400");
  EXPECT_EQ(header(get("/host/hls.min.js"), "content-type"), "text/javascript");
}

TEST_F(Assets, BundleDocuments) {
  write_bundle(sources_.bundle_dir, "renderer", "<p>renderer</p>");
  write_bundle(sources_.bundle_dir, "player", "<p>player</p>");
  EXPECT_EQ(get("/renderer/index.html").body, "<p>renderer</p>");
  EXPECT_EQ(get("/player/").body, "<p>player</p>");
  // The stock renderer when it is in use, else the current one.
  stock_ = true;
  // stock_ is set but no stock bundle exists yet, so the current renderer is served instead of an
  // error. Once the stock bundle is written, the next request picks it up: the slot is looked at
  // again and not remembered from before.
  EXPECT_EQ(get("/renderer/").body, "<p>renderer</p>");
  write_bundle(sources_.bundle_dir, "renderer-stock", "<p>stock</p>");
  EXPECT_EQ(get("/renderer/").body, "<p>stock</p>");
  stock_ = false;
  EXPECT_EQ(get("/renderer/").body, "<p>renderer</p>");
  EXPECT_EQ(header(get("/renderer/"), "cache-control"), "no-store");
}

TEST_F(Assets, MonitorFrame) {
  // Before the first capture there is nothing to show, which is 204 with an empty body and not an
  // error.
  auto none = get("/monitor/frame.jpg", "monitor");
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(header(none, "cache-control"), "no-store");
  {
    // jpeg and seq change together under the lock, so a reader cannot pair one picture with
    // another's number. The block ends the lock before the next request reads the frame. Two
    // frames are stored in a row, and just the later one, 42, is served.
    std::lock_guard lock(sources_.monitor->mutex);
    sources_.monitor->running = true;
    sources_.monitor->jpeg = "JPEG1";
    sources_.monitor->seq = 41;
    sources_.monitor->jpeg = "JPEG2";
    sources_.monitor->seq = 42;
  }
  auto frame = get("/monitor/frame.jpg", "monitor");
  EXPECT_EQ(frame.status, 200);
  EXPECT_EQ(frame.body, "JPEG2");
  EXPECT_EQ(header(frame, "x-seq"), "42");
  EXPECT_EQ(header(frame, "content-type"), "image/jpeg");
  EXPECT_EQ(get("/monitor/frame.jpg", "player").status, 404);
}

TEST(AssetResponse, LeavesOutExtraContentTypes) {
  auto r = bd::asset_response(200, "text/plain", "x", {{"content-TYPE", "text/html"}, {"X-A", "1"}});
  // Four headers are the reply's own Content-Type, two more that the function adds itself, and
  // X-A. The caller's second type is dropped although its name is spelled in another case; two
  // Content-Type lines would leave the browser to choose.
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain"}));
  EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{"X-A", "1"}));
}

}  // namespace
