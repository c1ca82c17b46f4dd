// Page extensions: the manifest entries, the page record, and serving only
// the cached copy that still has its digest.

#include <gtest/gtest.h>

#include <algorithm>

#include "bx_player/api/urls.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/content/ext/ext.hpp"
#include "bx_player/base/log.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace bx_player;
using core_wasm::Json;

// Follows an extension page from its manifest entry to the HTTP answer. One short page and its
// digest tie the tests together: the digest is the manifest's sha256, the cache key after
// "widget:", and the directory in the request path. The serving test stores bytes under that key
// through the fixture and then calls ext::serve, so storing other bytes there gives a copy whose
// hash disagrees with its name.
const std::string page = "<!doctype html><p>ext</p>";
const std::string digest = api::sha256_hex(page);

TEST(ExtManifest, ReadsValidEntriesAndSkipsBrokenOnes) {
  // Valid as a whole, yet with parts to be dropped: caps keeps "camera" and loses the number and
  // the empty string, and network, a string where a list belongs, reads as empty. 25 is the length
  // of the page in bytes.
  Json good = {{"id", "clock"}, {"version", "2"}, {"sha256", digest}, {"url", "https://cdn.example/c.html"},
               {"bytes", 25}, {"caps", {"camera", 3, ""}}, {"network", "all"}};
  auto m = ext::Manifest::from_value(good);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "clock");
  EXPECT_EQ(m->bytes, 25u);
  EXPECT_EQ(m->caps, std::vector<std::string>{"camera"});
  EXPECT_TRUE(m->network.empty());
  EXPECT_EQ(ext::cache_key(m->sha256), "widget:" + digest);

  // Each call edits its own copy of the good entry, so a result depends on one field alone.
  auto with = [&](const char* key, Json value) {
    Json v = good;
    v[key] = std::move(value);
    return ext::Manifest::from_value(v);
  };
  auto without = [&](const char* key) {
    Json v = good;
    v.erase(key);
    return ext::Manifest::from_value(v);
  };
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(with("sha256", upper));
  EXPECT_FALSE(with("sha256", digest.substr(1)));
  EXPECT_FALSE(with("id", ""));
  EXPECT_FALSE(without("url"));
  EXPECT_FALSE(ext::Manifest::from_value(Json::array({good})));
  // A bad optional field costs only itself: the entry still parses, with no size for -1 or 1.5 and
  // an empty version for the number 3.
  EXPECT_EQ(with("bytes", -1)->bytes, std::nullopt);
  EXPECT_EQ(with("bytes", 1.5)->bytes, std::nullopt);
  EXPECT_EQ(with("version", 3)->version, "");
}

TEST(ExtManifest, PageRecord) {
  EXPECT_EQ(ext::for_page({{"network", "camera"}, "http://bx-ext.localhost"}).dump(),
            R"({"caps":["network","camera"],"origin":"http://bx-ext.localhost","path":"/x/"})");
  EXPECT_EQ(ext::for_page({}).dump(), R"({"caps":[],"origin":null,"path":"/x/"})");
}

TEST(ExtServe, EntryPathsAreExact) {
  const std::string ok = "/x/" + digest + "/index.html";
  EXPECT_EQ(ext::entry_file(ok), digest);
  std::string caps = digest;
  for (auto& c : caps) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The third path swaps one digest character for a slash: 30 + 1 + 33 is still 64 characters, so
  // a check of length alone would accept it.
  for (const std::string& path :
       {"/x/" + caps + "/index.html", "/x/" + digest + "/other.html", "/x/" + digest.substr(0, 30) + "/" +
        digest.substr(31) + "/index.html", "/x/" + digest + "0/index.html", "/x/" + digest.substr(1) + "/index.html",
        "/x/" + digest + "/index.html/", std::string("/x/"), std::string("/")})
    EXPECT_FALSE(ext::entry_file(path)) << path;
}

struct ExtFixture : ::testing::Test {
  bx_test::TempDir dir;
  std::shared_ptr<cache::Cache> store = cache::Cache::open(dir.path(), cache::download_client("t", std::chrono::seconds(1)));
  std::shared_ptr<log::Recorder> recorder = std::make_shared<log::Recorder>();
  // set_sink hands back the sink it replaces. The destructor puts that one back, or later tests
  // would go on logging into this recorder.
  std::shared_ptr<log::Sink> previous = log::set_sink(recorder);
  ~ExtFixture() override { log::set_sink(previous); }

  // Stores any bytes under the page's digest, with an entry whose size fits them. For altered
  // bytes only the hash gives the mismatch away.
  void put(const std::string& bytes) {
    bx_test::write_file(store->file_path(ext::cache_key(digest)), bytes);
    cache::Entry e;
    e.bytes = bytes.size();
    store->record(ext::cache_key(digest), e);
  }
};

TEST_F(ExtFixture, ServesOnlyAMatchingCopy) {
  const std::string path = "/x/" + digest + "/index.html";
  auto missing = ext::serve(*store, "GET", path);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not found.");
  EXPECT_EQ(missing.headers, ext::text_response().headers);

  put(page);
  auto got = ext::serve(*store, "GET", path);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, page);
  EXPECT_EQ(got.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "text/html; charset=utf-8"},
                             {"Cache-Control", "no-store"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Referrer-Policy", "no-referrer"}}));
  auto head = ext::serve(*store, "HEAD", path);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Method names are case-sensitive, and a method other than GET or HEAD gets the same 404 as an
  // absent page.
  EXPECT_EQ(ext::serve(*store, "POST", path).status, 404);
  EXPECT_EQ(ext::serve(*store, "get", path).status, 404);

  // Altered on disk: refused with one warning; the right file serves again.
  put("<script>evil()</script>");
  auto altered = ext::serve(*store, "GET", path);
  EXPECT_EQ(altered.status, 404);
  EXPECT_EQ(altered.body, "Not found.");
  EXPECT_TRUE(recorder->contains(log::Level::warn, "extension " + digest +
                                                       ": the cached copy does not match its sha256; not served"));
  // The recorder has listened since the fixture was built, so a count of one also shows that the
  // earlier 404s, for the absent copy and the two methods, logged nothing under this target.
  auto ext_records = recorder->records();
  EXPECT_EQ(std::count_if(ext_records.begin(), ext_records.end(),
                          [](const log::Record& r) { return r.target == ext::log_target; }),
            1);
  put(page);
  EXPECT_EQ(ext::serve(*store, "GET", path).status, 200);
}

}  // namespace
