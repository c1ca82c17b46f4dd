// The local HTTP server over real sockets on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bx_player/api/urls.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/content/localhttp.hpp"
#include "bx_player/store/write_behind.hpp"
#include "support/held_writer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
using namespace bx_player;

// An answer copied out of the parser, so it outlives the connection. Names are matched without
// regard to case and the first match wins. A missing header reads as "(absent)", which lets a
// table expect absence with the same string comparison as a value.
struct Answer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (beast::iequals(k, name)) return v;
    return "(absent)";
  }
  bool has(std::string_view name) const { return header(name) != "(absent)"; }
};

// Sends one request on a connection of its own and blocks until the answer is complete. The Asio
// and Beast calls used here throw on failure, so a refused or broken connection fails the test
// with an exception.
Answer request(std::uint16_t port, std::string method, std::string target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
  // A method Beast does not know maps to verb::unknown; setting the text again sends it as
  // written.
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "127.0.0.1");
  // set replaces a field of the same name, so of duplicates in the list the last one is sent.
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may declare a Content-Length with no body behind it. Without skip the parser
  // would wait for bytes that never come.
  parser.skip(method == "HEAD");
  http::read(stream, buffer, parser);
  Answer out;
  auto& res = parser.get();
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

// Gives each test its own folder, cache and running server. Members are destroyed in reverse
// order, so the server handle goes before the store and the folder it was started with.
struct ServerFixture : ::testing::Test {
  bx_test::TempDir dir;
  std::shared_ptr<cache::Cache> store;
  std::optional<localhttp::ServerHandle> handle;
  std::string content;

  void SetUp() override {
    store = cache::Cache::open(dir.path(), cache::download_client("test", std::chrono::seconds(1)));
    for (int i = 0; i < 1000; ++i) content += static_cast<char>('0' + i % 10);
    // The keys cover the ways a name can differ from its URL: a slash that must be escaped, a plus
    // that must not turn into a space, and a percent sign that starts no valid escape. Two have no
    // mime type recorded or an empty file, for the default type and the zero-length ranges.
    put("clip.mp4", content, "video/mp4");
    put("x/y", "slash", std::nullopt);
    put("a+b", "plus", std::nullopt);
    put("%zz", "percent", std::nullopt);
    put("empty", "", "text/plain");
    boot();
  }

  // Starts a server on the same store and folder; tests call it again to play a restart. The old
  // handle is reset first, so the old server is let go before the new one starts. Port 0 lets the
  // system choose, so port() may change and must be read again afterwards.
  void boot() {
    handle.reset();
    auto started = localhttp::start(0, store, dir.path(), "127.0.0.1");
    // On failure the variant holds the error text. The streamed std::get runs only when the
    // assertion fails, so it does not throw on success.
    ASSERT_TRUE(std::holds_alternative<localhttp::ServerHandle>(started)) << std::get<std::string>(started);
    handle = std::get<localhttp::ServerHandle>(std::move(started));
  }

  // Puts a file where the store expects this key and lists it in the index with its true size.
  // Calling it again for a key restores both after a test has changed them.
  void put(const std::string& key, const std::string& bytes, std::optional<std::string> mime) {
    bx_test::write_file(store->file_path(key), bytes);
    cache::Entry entry;
    entry.bytes = bytes.size();
    entry.mime = std::move(mime);
    store->record(key, entry);
  }

  // Valid only after boot() has succeeded, as the handle is read without a check.
  std::uint16_t port() const { return handle->port; }
};

TEST_F(ServerFixture, RoutesAndMethods) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  // The query is ignored, while letter case and a trailing slash count. The method is checked
  // before the path leads to a file: DELETE on a cached key gives 405. Keys are percent-decoded,
  // so "x%2Fy" finds "x/y", while "%zz" stays as it is and finds the key of that name.
  const std::vector<Case> cases = {
      {"GET", "/health", 200, R"({"ok":true})"},
      {"GET", "/health?x=1", 200, R"({"ok":true})"},
      {"GET", "/Health", 404, R"({"code":"not_found","message":"No such path."})"},
      {"POST", "/health", 405, R"({"code":"method_not_allowed","message":"GET, HEAD or OPTIONS"})"},
      {"DELETE", "/a/clip.mp4", 405, R"({"code":"method_not_allowed","message":"GET, HEAD or OPTIONS"})"},
      {"GET", "/manifest", 404, R"({"code":"no_manifest","message":"This device serves no manifest."})"},
      {"GET", "/manifest/", 404, R"({"code":"not_found","message":"No such path."})"},
      {"GET", "/a", 404, R"({"code":"not_found","message":"No such path."})"},
      {"GET", "/a/", 404, R"({"code":"not_found","message":"No such path."})"},
      {"GET", "/", 404, R"({"code":"not_found","message":"No such path."})"},
      {"GET", "/a/nothing", 404, R"({"code":"not_cached","message":"Not cached on this device."})"},
      {"GET", "/a/x%2Fy", 200, "slash"},
      {"GET", "/a/a+b", 200, "plus"},
      {"GET", "/a/%zz", 200, "percent"},
      // A key is only ever a name in the index, never a path: these find nothing.
      {"GET", "/a/../index.json", 404, R"({"code":"not_cached","message":"Not cached on this device."})"},
      {"GET", "/a/%2e%2e%2fcache-v1%2findex.json", 404, R"({"code":"not_cached","message":"Not cached on this device."})"},
      {"GET", "/../lan-manifest.json", 404, R"({"code":"not_found","message":"No such path."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = request(port(), c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // The origin header is expected on errors too; without it a page of that origin could not read
    // the error body.
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "http://bx-asset.localhost");
    EXPECT_FALSE(a.has("Access-Control-Allow-Private-Network"));
    EXPECT_FALSE(a.has("Allow"));
    // In this table the JSON answers are the ones starting with a brace; the cached files hold
    // plain words and take their headers from the file route.
    if (c.body.starts_with("{")) {
      EXPECT_EQ(a.header("Content-Type"), "application/json");
      EXPECT_EQ(a.header("Cache-Control"), "no-store");
    }
  }
}

TEST_F(ServerFixture, OptionsAnswersAnyPathWithTheCrossOriginHeadersAlone) {
  // The path does not exist, yet the answer is 204 and not 404: OPTIONS is answered without
  // looking at the path.
  auto a = request(port(), "OPTIONS", "/no/such/path");
  EXPECT_EQ(a.status, 204);
  EXPECT_FALSE(a.has("Content-Type"));
  EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(a.header("Access-Control-Allow-Headers"), "Range, Content-Type");
  EXPECT_EQ(a.header("Access-Control-Expose-Headers"), "Content-Range, Content-Length, Accept-Ranges");
}

TEST_F(ServerFixture, FilesWholeAndByOneRange) {
  struct Case {
    std::optional<std::string> range;
    unsigned status;
    std::string content_range;
    std::uint64_t start, length;
  };
  // A header that is ignored gives 200 and no Content-Range, written here as the "(absent)" that
  // Answer::header returns. A range that happens to cover the whole file, such as "bytes=-5000",
  // still gives 206.
  const std::vector<Case> cases = {
      {std::nullopt, 200, "(absent)", 0, 1000},
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=0-1,5-6", 200, "(absent)", 0, 1000},
      {"Bytes=0-1", 200, "(absent)", 0, 1000},
      {" bytes= 0 - 99 ", 206, "bytes 0-99/1000", 0, 100},
  };
  // The tag is the quoted hash of the key, not of the bytes, and equals the file's name on disk.
  // It is therefore the same for the whole file and for each range of it.
  const std::string etag = "\"" + api::sha256_hex("clip.mp4") + "\"";
  EXPECT_EQ(etag, "\"" + store->file_path("clip.mp4").filename().string() + "\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("(none)"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.range) headers.emplace_back("Range", *c.range);
    auto a = request(port(), "GET", "/a/clip.mp4", headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, content.substr(c.start, c.length));
    EXPECT_EQ(a.header("Content-Range"), c.content_range);
    EXPECT_EQ(a.header("Content-Type"), "video/mp4");
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(a.header("ETag"), etag);
    EXPECT_FALSE(a.has("Cache-Control"));
    // HEAD with the same Range must give the status and length that GET gives, for example 206 and
    // 100 for "bytes=0-99".
    auto head = request(port(), "HEAD", "/a/clip.mp4", headers);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(head.header("ETag"), etag);
  }
}

TEST_F(ServerFixture, RangesThatCannotBeServedAnswer416) {
  for (std::string range : {"bytes=1000-", "bytes=5-3", "bytes=-0", "bytes=abc", "bytes="}) {
    SCOPED_TRACE(range);
    auto a = request(port(), "GET", "/a/clip.mp4", {{"Range", range}});
    EXPECT_EQ(a.status, 416);
    EXPECT_EQ(a.body, R"({"code":"range_not_satisfiable","message":"Range outside the file."})");
    // The star stands in for the range and the size follows it, so the client learns what it could
    // have asked for.
    EXPECT_EQ(a.header("Content-Range"), "bytes */1000");
  }
  // An empty file has no byte 0, so even "bytes=0-" cannot be met. Without a Range the same file
  // is a normal 200 with no body.
  auto empty = request(port(), "GET", "/a/empty", {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.header("Content-Range"), "bytes */0");
  auto whole = request(port(), "GET", "/a/empty");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "");
  // This key was recorded without a mime type, so the answer falls back to the general binary
  // type.
  EXPECT_EQ(request(port(), "GET", "/a/x%2Fy").header("Content-Type"), "application/octet-stream");
}

TEST_F(ServerFixture, FileMissingAtLookupIsDroppedFromTheIndex) {
  // Only the file goes; the index still lists the key until the request finds it missing.
  fs::remove(store->file_path("clip.mp4"));
  auto a = request(port(), "GET", "/a/clip.mp4");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"code":"not_cached","message":"Not cached on this device."})");
  EXPECT_FALSE(store->entry("clip.mp4"));
}

TEST_F(ServerFixture, WhatStandsInTheFilesPlace) {
  // The server learns of a missing file from opening it: the entry goes as
  // when the lookup finds it gone; anything else unreadable stays listed.
  struct Case {
    // A label for the trace, the change made at the file's path, the expected body, and whether
    // the index must still list the key afterwards.
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* body;
    bool listed;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path& p) { fs::remove(p); }, R"({"code":"not_cached","message":"Not cached on this device."})",
       false},
      {"a link to nothing",
       [](const fs::path& p) {
         // The name must be free first, since create_symlink fails on an existing path. The target
         // is never created, so opening the link reports a missing file.
         fs::remove(p);
         fs::create_symlink(p.parent_path() / "nowhere", p);
       },
       R"({"code":"not_cached","message":"Not cached on this device."})", false},
      {"a folder",
       [](const fs::path& p) {
         // A folder exists at the path but has no file bytes to serve. The answer is still 404,
         // with another message, and the entry stays.
         fs::remove(p);
         fs::create_directory(p);
       },
       R"({"code":"not_cached","message":"The file went away."})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("clip.mp4", content, "video/mp4");
    // Shows that the key is served before the change, so the 404 below comes from the change
    // alone.
    ASSERT_EQ(request(port(), "GET", "/a/clip.mp4").status, 200);
    const fs::path path = store->file_path("clip.mp4");
    c.change(path);
    auto a = request(port(), "GET", "/a/clip.mp4");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(bool(store->entry("clip.mp4")), c.listed);
    std::error_code ec;
    // Clears the link or folder so that the next row's put finds the path free. For a link,
    // remove_all takes the link itself; the error code keeps a failure from throwing.
    fs::remove_all(path, ec);
  }
}

TEST_F(ServerFixture, DeclaresTheSizeOfTheFileOnDiskNotTheRecordedOne) {
  // The index says 1000 bytes, the file holds 10: the answer is what is there.
  bx_test::write_file(store->file_path("clip.mp4"), "0123456789");
  auto a = request(port(), "GET", "/a/clip.mp4");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "0123456789");
  EXPECT_EQ(a.header("Content-Length"), "10");
  // Ranges count from the real size as well: the last 4 of 10 bytes are 6 to 9. Counted from the
  // recorded 1000 they would start at 996, past the end.
  EXPECT_EQ(request(port(), "GET", "/a/clip.mp4", {{"Range", "bytes=-4"}}).body, "6789");
}

TEST_F(ServerFixture, PublishedManifestIsServedKeptOnDiskAndWithdrawn) {
  // This reference is good only until boot() below, which replaces the handle; after that the
  // server must be reached through the handle again.
  auto& server = *handle->server;
  server.set_manifest(core_wasm::Json::parse(R"({"version":"7", "assets":[1, 2]})"));
  auto a = request(port(), "GET", "/manifest");
  EXPECT_EQ(a.status, 200);
  // The manifest is served in its re-serialized form, not as it was typed: keys in order and no
  // spaces. The file on disk holds the same bytes.
  EXPECT_EQ(a.body, R"({"assets":[1,2],"version":"7"})");
  EXPECT_EQ(bx_test::read_file(dir.path() / "lan-manifest.json"), a.body);
  auto head = request(port(), "HEAD", "/manifest");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Type"), "application/json");

  // A restart serves the last published manifest at once.
  boot();
  EXPECT_EQ(request(port(), "GET", "/manifest").body, R"({"assets":[1,2],"version":"7"})");

  // Publishing nullopt withdraws the manifest: the path answers 404 again and the file is deleted,
  // so a later start has none to load.
  handle->server->set_manifest(std::nullopt);
  EXPECT_EQ(request(port(), "GET", "/manifest").status, 404);
  EXPECT_FALSE(fs::exists(dir.path() / "lan-manifest.json"));
}

// Written behind by the process's writer, and the disk held: a server made
// again in this process (a runtime booted anew) serves what still waits.
TEST_F(ServerFixture, AServerMadeAgainWhileTheDiskIsHeldServesTheManifestThatWaits) {
  // The writer is shared by the whole process and not owned by the server, so what waits in it
  // outlives the server that boot() replaces.
  auto& writer = store::WriteBehind::shared();
  // Attached before the manifest is set, so that both versions go through the writer.
  handle->server->write_behind(&writer);
  handle->server->set_manifest(core_wasm::Json::parse(R"({"version":"7"})"));
  // Brings version 7 to disk before the hold, so that the file has a known older content to
  // compare with.
  ASSERT_TRUE(writer.flush());
  bx_player::testing::HeldWriter hold(writer, dir.path());
  handle->server->set_manifest(core_wasm::Json::parse(R"({"version":"8"})"));
  // The new server is not handed the writer, yet it must find version 8, which is not on disk at
  // this point.
  boot();
  EXPECT_EQ(request(port(), "GET", "/manifest").body, R"({"version":"8"})");
  // The file still holds 7 while the server answers 8, so the answer came from the waiting write
  // and not from the file.
  EXPECT_EQ(bx_test::read_file(dir.path() / "lan-manifest.json"), R"({"version":"7"})") << "held";
  hold.release();
  // Once released, flush waits for version 8 to be written, and only then is the file compared.
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(bx_test::read_file(dir.path() / "lan-manifest.json"), R"({"version":"8"})");
}

TEST_F(ServerFixture, FallsBackToAFreePortWhenTheOneAskedForIsTaken) {
  // Asks for the port the fixture's server is using. The call must succeed on another port and not
  // fail, so callers have to read the port from the handle. The variant keeps the second server
  // alive for the request below.
  auto second = localhttp::start(port(), store, dir.path(), "127.0.0.1");
  ASSERT_TRUE(std::holds_alternative<localhttp::ServerHandle>(second));
  auto other = std::get<localhttp::ServerHandle>(second).port;
  EXPECT_NE(other, port());
  EXPECT_EQ(request(other, "GET", "/health").status, 200);
}

TEST_F(ServerFixture, IdleAndStalledClientsDoNotStopOthers) {
  // More silent sockets than workers, and a client that never reads its answer.
  asio::io_context io;
  // Keeps the sockets open to the end of the test; destroying one would close it and end the
  // idling.
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 8; ++i) {
    idle.emplace_back(io);
    idle.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
  }
  std::string big(8 * 1024 * 1024, 'z');
  put("big", big, std::nullopt);
  tcp::socket stalled(io);
  stalled.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
  std::string req = "GET /a/big HTTP/1.1\r\nHost: x\r\n\r\n";
  // Asks for 8 MiB and never reads, so once the socket buffers are full the server cannot send the
  // rest.
  asio::write(stalled, asio::buffer(req));
  // Gives the server time to take up the stalled request before the others arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<std::future<Answer>> answers;
  // launch::async gives each request its own thread. With the default policy they could be
  // deferred and run one after another inside get().
  for (int i = 0; i < 16; ++i)
    answers.push_back(std::async(std::launch::async, [this] { return request(port(), "GET", "/a/clip.mp4"); }));
  for (auto& f : answers) {
    // get() rethrows what request threw, so a client that got no answer fails the test here.
    auto a = f.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, content);
  }
  // And a large body arrives whole.
  EXPECT_EQ(request(port(), "GET", "/a/big").body.size(), big.size());
}

TEST_F(ServerFixture, KeepsTheConnectionForSeveralRequests) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
  // One buffer serves all the reads, because a read may take in bytes beyond the current answer
  // and these belong to the next one.
  beast::flat_buffer buffer;
  for (std::string target : {"/health", "/a/clip.mp4", "/nope"}) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "x");
    // If the server closed the connection after an answer, a later write or read would throw and
    // fail the test. The status itself is not the point here.
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_NE(res.result_int(), 0u) << target;
  }
}

// Large bodies go from the file to the socket in the kernel; the answer is
// the same bytes, whole, by range and for HEAD, on one kept connection.
TEST_F(ServerFixture, LargeFilesWholeByRangeAndHeadOnOneConnection) {
  std::string big;
  big.reserve(3 * 1024 * 1024 + 7);
  // The letters step by 7919 % 26 = 15, so they run a, p, e and so on, and neighbouring bytes
  // differ. A shifted or repeated piece then shows in the comparison. The extra 7 bytes keep the
  // size from being a round number of blocks.
  for (std::size_t i = 0; i < 3 * 1024 * 1024 + 7; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  put("big", big, "video/mp4");
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
  beast::flat_buffer buffer;
  struct Case {
    http::verb method;
    std::optional<std::string> range;
    unsigned status;
    std::size_t first, length;
  };
  const std::size_t n = big.size();
  // Order matters, since all rows share one connection: a stray or missing body byte in one answer
  // breaks the parsing of the next, above all after HEAD. Ends are inclusive, so 100-2000000 is
  // 2000000 - 100 + 1 = 1999901 bytes.
  for (const Case& c : std::vector<Case>{{http::verb::get, std::nullopt, 200, 0, n},
                                         {http::verb::get, "bytes=100-2000000", 206, 100, 1999901},
                                         {http::verb::get, "bytes=-70000", 206, n - 70000, 70000},
                                         {http::verb::head, std::nullopt, 200, 0, 0},
                                         {http::verb::get, "bytes=0-9", 206, 0, 10},
                                         {http::verb::get, std::nullopt, 200, 0, n}}) {
    http::request<http::empty_body> req{c.method, "/a/big", 11};
    req.set(http::field::host, "x");
    if (c.range) req.set(http::field::range, *c.range);
    http::write(stream, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(c.method == http::verb::head);
    http::read(stream, buffer, parser);
    auto& res = parser.get();
    EXPECT_EQ(res.result_int(), c.status) << c.range.value_or("whole");
    EXPECT_EQ(res.body(), big.substr(c.first, c.length)) << c.range.value_or("whole");
    // The row's length of 0 is the body received; the header must still declare the full size.
    if (c.method == http::verb::head) {
      EXPECT_EQ(res[http::field::content_length], std::to_string(n));
    }
    EXPECT_EQ(res[http::field::etag], "\"" + api::sha256_hex("big") + "\"");
    EXPECT_TRUE(res.keep_alive());
  }
}

TEST_F(ServerFixture, ASlowReaderOfALargeFileGetsItWhole) {
  std::string big(6 * 1024 * 1024, 'w');
  // One odd byte among equal ones shows whether data before it was lost or sent twice.
  big[12345] = 'x';
  put("big", big, std::nullopt);
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  // Set between open and connect, because the receive buffer influences the window agreed when the
  // connection is made. A small one makes the server run out of room often.
  socket.set_option(asio::socket_base::receive_buffer_size(8192));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
  // Connection: close makes the server end the connection after the body, and that end of stream
  // is what stops the loop below.
  asio::write(socket, asio::buffer(std::string("GET /a/big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  // Pauses shorter than the write time-out: the server waits for room each time.
  std::string got;
  char chunk[65536];
  boost::system::error_code ec;
  for (int i = 0; !ec; ++i) {
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    // The bytes are appended before the loop tests the error; at the end of the stream n is 0 and
    // nothing is added.
    got.append(chunk, n);
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // The first blank line ends the headers, and skipping its 4 characters leaves the body alone.
  EXPECT_EQ(got.substr(end + 4), big);
}

TEST_F(ServerFixture, ClientsLeavingMidFileDoNotHurtTheServer) {
  // A large body goes out with sendfile, which knows no MSG_NOSIGNAL: a
  // client that closes mid-answer must not end the process with SIGPIPE.
  put("big", std::string(32 * 1024 * 1024, 'g'), std::nullopt);
  for (int i = 0; i < 20; ++i) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    asio::write(socket, asio::buffer(std::string("GET /a/big HTTP/1.1\r\nHost: x\r\n\r\n")));
    char chunk[4096];
    // Waits for the first bytes of the answer, so the close falls while the rest of the 32 MiB is
    // being sent and not before the request is handled.
    socket.read_some(asio::buffer(chunk));
    socket.set_option(asio::socket_base::linger(true, 0));  // reset, not a polite close
    socket.close();
  }
  // Leaves time for the server to run into the resets. It lives in the test's own process, so a
  // SIGPIPE would end the test program itself; the request below shows that it also still answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(request(port(), "GET", "/health").status, 200);
}

}  // namespace
