// A damaged index: kept aside, and the stored files of the stored manifests'
// assets listed again when their content has the asset's digest, so that an
// offline screen plays on; only what matches nothing goes.

#include <gtest/gtest.h>

#include "bx_player/store/store.hpp"
#include "fixture.hpp"

namespace bx_test {
namespace {

using bx_player::store::DocStore;

struct StoredCache : CacheFixture {
  const std::string movie = "the movie's bytes";
  const std::string poster = "a poster";
  const std::string menu = "today's menu";
  const std::string widget = "a widget's package";
  std::string whole_index;

  // A manifest and a data document as the runtime stores them, and a cache
  // holding their files under a sound index.
  StoredCache() {
    const DocStore docs(bx_player::store::docs_dir(dir.path(), std::string("bxd.key_1.s3cret")));
    const std::string widget_sha = hex_of(widget);
    const Json manifest{{"manifest_version", "m1"},
                        {"assets", Json::array({Json{{"key", "movie"}, {"sha256", hex_of(movie)}, {"mime", "video/mp4"}},
                                                Json{{"key", "poster"}, {"sha256", hex_of(poster)}},
                                                Json{{"key", "no-digest"}, {"url", "/n"}}})},
                        {"extensions", Json::array({Json{{"id", "clock"}, {"url", "https://x/e.js"},
                                                         {"sha256", widget_sha}, {"version", "1"}}})}};
    EXPECT_TRUE(docs.write_doc("manifest", manifest).ok());
    EXPECT_TRUE(docs.write_doc("data", Json{{"data_version", "d1"},
                                            {"assets", Json::array({Json{{"key", "menu"}, {"sha256", hex_of(menu)}}})}})
                    .ok());
    auto cache = open();
    store(*cache, "movie", movie, "video/mp4");
    store(*cache, "poster", poster, "image/png");
    store(*cache, "menu", menu, "text/plain");
    store(*cache, "widget:" + widget_sha, widget, "application/zip");
    store(*cache, "no-digest", "bytes nobody can check", "text/plain");
    store(*cache, "unknown", "not in any manifest", "text/plain");
    whole_index = index_file();
  }

  void store(Cache& cache, const std::string& key, const std::string& body, const std::string& mime) {
    write_file(cache.file_path(key), body);
    cache.record(key, Entry{body.size(), 5, false, hex_of(body), mime, 5});
  }
};

TEST(CacheRecovery, TheFilesOfTheStoredManifestsAreListedAgain) {
  const std::string whole_index = StoredCache().whole_index;
  const std::string damaged[] = {whole_index.substr(0, whole_index.size() / 2), std::string("\x00\x01garbage{", 10),
                                 R"({"movie":{"bytes":"many"}})"};
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    StoredCache f;
    write_file(f.folder() / "index.json", text);
    // The poster was damaged on disk too: its content no longer has its digest.
    write_file(f.folder() / hex_of("poster"), "a poster, but not that one");
    auto cache = f.open();

    EXPECT_EQ(read_file(f.folder() / "index.json.damaged"), text);
    struct Want {
      std::string key;
      std::string body;
      std::optional<std::string> mime;
    };
    const Want kept[] = {{"movie", f.movie, "video/mp4"},
                         {"menu", f.menu, "application/octet-stream"},
                         {"widget:" + hex_of(f.widget), f.widget, "application/octet-stream"}};
    for (const auto& k : kept) {
      auto got = cache->get(k.key);
      ASSERT_TRUE(got) << k.key;
      EXPECT_EQ(read_file(got->path), k.body) << k.key;
      EXPECT_EQ(got->bytes, k.body.size()) << k.key;
      EXPECT_EQ(got->mime, k.mime) << k.key;
      EXPECT_EQ(cache->entry(k.key)->sha256, hex_of(k.body)) << k.key;
    }
    // What cannot be matched goes: a wrong digest, no digest to check, no asset.
    for (const char* gone : {"poster", "no-digest", "unknown"}) {
      EXPECT_FALSE(cache->contains(gone)) << gone;
      EXPECT_FALSE(fs::exists(f.folder() / hex_of(gone))) << gone;
    }
    EXPECT_EQ(cache->usage().assets, 3u);
    // The new index lists them: the next start keeps them without looking again.
    auto again = f.open();
    EXPECT_TRUE(again->contains("movie"));
    EXPECT_TRUE(again->contains("menu"));
    EXPECT_EQ(read_file(f.folder() / "index.json.damaged"), text);
  }
}

TEST(CacheRecovery, ASoundIndexIsKeptAsItIs) {
  StoredCache f;
  auto cache = f.open();
  EXPECT_EQ(cache->usage().assets, 6u);
  EXPECT_TRUE(cache->contains("unknown"));
  EXPECT_FALSE(fs::exists(f.folder() / "index.json.damaged"));
}

}  // namespace
}  // namespace bx_test
