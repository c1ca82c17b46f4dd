// One download against the loopback asset server: resume, ranges, statuses,
// cut and stalled bodies, lying lengths, digests, room and full disks.

#include <gtest/gtest.h>

#include <thread>

#include "asset_server.hpp"
#include "bx_player/base/log.hpp"
#include "fixture.hpp"
#include "support/eventually.hpp"

namespace bx_test {
namespace {

struct Download : CacheFixture, ::testing::Test {
  AssetServer server;
  std::shared_ptr<Cache> cache = open();
  std::string body = pattern_bytes(100000);

  Download() { server.put("/a", body); }

  DownloadJob job(std::optional<std::uint64_t> bytes, std::optional<std::string> sha256, std::string key = "a",
                  std::string path = "/a") {
    DownloadJob j;
    j.key = std::move(key);
    j.url = server.url(path);
    j.server_base = server.url("");  // the loopback server stands for the service
    j.bytes = bytes;
    j.sha256 = std::move(sha256);
    j.mime = "video/mp4";
    return j;
  }
  DownloadJob full_job() { return job(body.size(), hex_of(body)); }
  fs::path part() const { return cache->part_path("a"); }
  // Waits until the server holds the answer of "/a" and the download wrote
  // the `bytes` sent before the hold into its part file; the transfer then
  // waits for release_holds(), however long the test takes until then.
  bool holds_in_part(std::uint64_t bytes) const {
    if (!server.wait_held("/a", 1, std::chrono::seconds(30))) return false;
    return bx_player::testing::eventually([&] {
      std::error_code ec;
      return fs::file_size(part(), ec) >= bytes && !ec;
    });
  }
  void expect_stored() {
    ASSERT_TRUE(cache->contains("a"));
    EXPECT_EQ(read_file(cache->file_path("a")), body);
    EXPECT_FALSE(fs::exists(part()));
    auto e = cache->entry("a");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->bytes, body.size());
    EXPECT_EQ(e->sha256, hex_of(body));
    EXPECT_EQ(e->mime, "video/mp4");
    EXPECT_EQ(e->stored_at, clock->load());
    EXPECT_FALSE(e->pinned);
    // The index on disk lists it: a restart keeps it.
    EXPECT_TRUE(open()->contains("a"));
  }
};

TEST_F(Download, FetchesVerifiesAndRecords) {
  auto r = download_asset(*cache, full_job());
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
  EXPECT_EQ(r.value(), body.size());
  expect_stored();
  EXPECT_EQ(server.requests("/a").size(), 1u);
  EXPECT_FALSE(server.requests("/a")[0].range);
}

TEST_F(Download, AStoredKeyAnswersAtOnce) {
  ASSERT_TRUE(download_asset(*cache, full_job()));
  auto r = download_asset(*cache, full_job());
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), body.size());
  EXPECT_EQ(server.requests("/a").size(), 1u);
}

TEST_F(Download, APartFileIsResumedWithARange) {
  write_file(part(), body.substr(0, 400));
  auto r = download_asset(*cache, full_job());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(server.requests("/a").size(), 1u);
  EXPECT_EQ(server.requests("/a")[0].range, "bytes=400-");
  expect_stored();
}

TEST_F(Download, AWholeAnswerToARangeStartsOver) {
  write_file(part(), std::string(400, 'z'));  // bytes that are not the file's
  server.fault("/a", whole_body_fault());
  auto r = download_asset(*cache, full_job());
  ASSERT_TRUE(r) << r.error().message;
  expect_stored();
}

TEST_F(Download, APartAnswerThatDoesNotContinueThePartFileStartsOver) {
  write_file(part(), body.substr(0, 400));
  server.fault("/a", range_from_fault(300));
  auto r = download_asset(*cache, full_job());
  ASSERT_TRUE(r) << r.error().message;
  auto seen = server.requests("/a");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].range, "bytes=400-");
  EXPECT_FALSE(seen[1].range);  // from the start
  expect_stored();
}

TEST_F(Download, A416WhileResumingThrowsThePartAway) {
  write_file(part(), body + "extra");  // longer than the file: the range cannot be served
  auto r = download_asset(*cache, full_job());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DownloadError{"http_416", "range not satisfiable; restarting"}));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(cache->usage().last_error, "http_416");
  ASSERT_TRUE(download_asset(*cache, full_job()));  // the next attempt starts from 0
  expect_stored();
}

TEST_F(Download, ErrorStatusesKeepThePartFile) {
  for (unsigned status : {416u, 503u, 404u}) {
    SCOPED_TRACE(status);
    write_file(part(), "");  // an empty part file: nothing to resume
    fs::remove(part());
    server.fault("/a", status_fault(status));
    auto r = download_asset(*cache, full_job());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "http_" + std::to_string(status));
    EXPECT_EQ(r.error().message, "127.0.0.1 answered " + std::to_string(status));
  }
  write_file(part(), body.substr(0, 500));
  server.fault("/a", status_fault(503));
  ASSERT_FALSE(download_asset(*cache, full_job()));
  EXPECT_EQ(read_file(part()), body.substr(0, 500));
  EXPECT_EQ(cache->usage().last_error, "http_503");
}

TEST_F(Download, AnAddressNothingAnswersIsANetworkFailure) {
  auto j = full_job();
  j.url = "http://127.0.0.1:1/a";
  j.server_base = "http://127.0.0.1:1";
  auto r = download_asset(*cache, j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "network");
  // A scheme the client cannot use is refused before anything is sent.
  j.url = "not-a-scheme://x";
  r = download_asset(*cache, j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "refused");
}

TEST_F(Download, ACutBodyKeepsWhatCameAndTheNextAttemptResumes) {
  server.fault("/a", cut_fault(30000));
  auto r = download_asset(*cache, full_job());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "network");
  EXPECT_EQ(read_file(part()), body.substr(0, 30000));
  EXPECT_FALSE(cache->contains("a"));
  ASSERT_TRUE(download_asset(*cache, full_job()));
  EXPECT_EQ(server.requests("/a").back().range, "bytes=30000-");
  expect_stored();
}

TEST_F(Download, AStalledBodyIsGivenUpAndResumed) {
  server.fault("/a", stall_fault(20000));
  auto r = download_asset(*cache, full_job());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DownloadError{"network", "no data for 1000 ms"}));
  EXPECT_EQ(read_file(part()), body.substr(0, 20000));
  ASSERT_TRUE(download_asset(*cache, full_job()));
  EXPECT_EQ(server.requests("/a").back().range, "bytes=20000-");
  expect_stored();
}

TEST_F(Download, ALyingContentLength) {
  // Announces more than it sends, then waits: given up as stalled. The part
  // file holds the whole file, so the resumed range lies past its end: the
  // server refuses it and the part goes; the next attempt starts over.
  server.fault("/a", length_fault(1000));
  auto r = download_asset(*cache, full_job());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "network");
  EXPECT_EQ(read_file(part()), body);
  EXPECT_FALSE(cache->contains("a"));  // a part file never counts
  r = download_asset(*cache, full_job());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "http_416");
  ASSERT_TRUE(download_asset(*cache, full_job()));
  expect_stored();

  // Announces less than the file: the short file fails the size check.
  server.put("/b", body);
  server.fault("/b", length_fault(-10));
  r = download_asset(*cache, job(body.size(), hex_of(body), "b", "/b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DownloadError{"size_mismatch", std::to_string(body.size() - 10) + " bytes, expected " +
                                                            std::to_string(body.size())}));
  EXPECT_FALSE(fs::exists(cache->part_path("b")));
  // Without a known size the digest catches it.
  server.fault("/b", length_fault(-10));
  r = download_asset(*cache, job(std::nullopt, hex_of(body), "b", "/b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "sha256_mismatch");
  EXPECT_FALSE(cache->contains("b"));
}

TEST_F(Download, AWrongDigestStoresNothing) {
  // Another file's digest; and 64 characters that are no digest: of digest
  // length, so meant as one, they match nothing.
  std::string spaced = hex_of(body);
  spaced[10] = ' ';
  const std::string cases[] = {hex_of("something else"), std::string(64, 'z'), hex_of(body).substr(0, 63) + "g",
                               spaced, std::string(64, '\0')};
  for (const auto& wrong : cases) {
    SCOPED_TRACE(::testing::PrintToString(wrong));
    auto r = download_asset(*cache, job(body.size(), wrong));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (DownloadError{"sha256_mismatch", "got " + hex_of(body).substr(0, 12) + "\u2026"}));
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(cache->file_path("a")));
    EXPECT_FALSE(cache->entry("a"));
    EXPECT_EQ(cache->usage().last_error, "sha256_mismatch");
  }
}

// An answer that runs on past the asset's size is cut there: nothing more is
// written, whether the download starts afresh or continues a part file.
TEST_F(Download, AnAnswerLongerThanTheAssetIsCutAtItsSize) {
  const std::string longer = pattern_bytes(4'000'000, 3);
  server.put("/longer", longer);
  for (std::size_t kept : {std::size_t{0}, std::size_t{400}}) {
    SCOPED_TRACE(kept);
    if (kept) write_file(cache->part_path("longer"), longer.substr(0, kept));
    auto r = download_asset(*cache, job(1000, hex_of(longer.substr(0, 1000)), "longer", "/longer"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "size_mismatch");
    EXPECT_TRUE(r.error().message.ends_with(" bytes, expected 1000")) << r.error().message;
    const std::uint64_t got = std::stoull(r.error().message);
    EXPECT_GT(got, 1000u);
    EXPECT_LT(got, longer.size());
    EXPECT_FALSE(fs::exists(cache->part_path("longer")));
    EXPECT_FALSE(cache->contains("longer"));
  }
  EXPECT_EQ(server.requests("/longer").back().range, "bytes=400-");
}

TEST_F(Download, ASizeMismatchIsFoundBeforeTheDigest) {
  auto r = download_asset(*cache, job(body.size() + 1, hex_of("x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "size_mismatch");
}

TEST_F(Download, DigestsInCapitalsMatchAndUnusableDigestsAreLoggedOnce) {
  std::string upper = hex_of(body);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(download_asset(*cache, job(body.size(), upper)));
  expect_stored();

  bx_player::log::RecordGuard guard;
  for (const std::optional<std::string>& digest :
       {std::optional<std::string>(hex_of(body).substr(1)), std::optional<std::string>(hex_of(body) + "0"),
        std::optional<std::string>()}) {
    cache->remove_keys({"a"});
    auto r = download_asset(*cache, job(body.size(), digest));
    ASSERT_TRUE(r);  // stored unverified: the service relies on it
  }
  std::size_t said = 0;
  for (const auto& rec : guard.recorder().records())
    if (rec.message.find("stored unverified") != std::string::npos) ++said;
  EXPECT_EQ(said, 1u);
}

TEST_F(Download, NoSizeMeansNoSizeOrRoomCheck) {
  disk->capacity = 1000;  // far too small, but the size is not known
  for (std::optional<std::uint64_t> bytes : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
    cache->remove_keys({"a"});
    auto r = download_asset(*cache, job(bytes, std::nullopt));
    ASSERT_TRUE(r);
    EXPECT_EQ(cache->entry("a")->bytes, body.size());
  }
}

TEST_F(Download, TheRoomCheckAsksOnlyForTheMissingBytes) {
  server.put("/k", std::string(1000, 'k'));
  auto k = job(1000, hex_of(std::string(1000, 'k')), "k", "/k");
  // 999 bytes free on the disk (the index file counts as used).
  const std::uint64_t used = fs::file_size(folder() / "index.json");
  disk->capacity = used + 999;
  auto r = download_asset(*cache, k);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DownloadError{"no_space", "1000 bytes needed, 999 free"}));
  EXPECT_TRUE(server.requests("/k").empty());
  EXPECT_EQ(cache->usage().last_error, "no_space");

  write_file(cache->part_path("k"), std::string(600, 'k'));
  disk->others = 0;
  disk->capacity = used + 600 + 999;  // 999 free besides the part file: 400 needed
  r = download_asset(*cache, k);
  ASSERT_TRUE(r) << r.error().message;
  // A success clears a "no_space" last error, not others.
  EXPECT_FALSE(cache->usage().last_error);
  cache->note_error({"io", "x"});
  cache->remove_keys({"k"});
  ASSERT_TRUE(download_asset(*cache, k));
  EXPECT_EQ(cache->usage().last_error, "io");
}

TEST_F(Download, AFullDiskWhileWritingDeletesThePartFile) {
  // /dev/full answers every write with ENOSPC, as a full disk does.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  fs::create_symlink("/dev/full", part());
  write_file(folder() / "tmp" / "marker", "");  // the tmp folder is there
  server.fault("/a", whole_body_fault());
  auto r = download_asset(*cache, job(std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "no_space");
  EXPECT_FALSE(fs::exists(fs::symlink_status(part())));
  EXPECT_EQ(cache->usage().last_error, "no_space");
}

TEST_F(Download, AnEvictionDuringTheTransferCancelsIt) {
  server.fault("/a", hold_fault(4096));
  cache->note_error({"http_503", "before"});
  std::thread evict([&] {
    EXPECT_TRUE(holds_in_part(4096));
    cache->remove_keys({"a"});
    server.release_holds();
  });
  auto r = download_asset(*cache, full_job());
  evict.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DownloadError{"cancelled", "evicted while downloading"}));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(cache->contains("a"));
  EXPECT_EQ(cache->usage().last_error, "http_503");
  // A mark no download consumed does not stop the next download.
  cache->remove_keys({"a"});
  ASSERT_TRUE(download_asset(*cache, full_job()));
  expect_stored();
}

// Every removal marks its keys for a download that may be running; a crowd of
// removed keys leaves few marks behind, and a running download is still
// cancelled when its own key goes after them.
TEST_F(Download, EvictionMarksStayFewAndStillCancelADownload) {
  server.fault("/a", hold_fault(512));
  std::thread evict([&] {
    EXPECT_TRUE(holds_in_part(512));
    for (int batch = 0; batch < 6; ++batch) {
      std::vector<std::string> keys;
      for (int i = 0; i < 500; ++i) keys.push_back("gone-" + std::to_string(batch) + "-" + std::to_string(i));
      cache->remove_keys(keys);
    }
    EXPECT_LE(cache->marks().evicted, 1100u);
    cache->remove_keys({"a"});
    server.release_holds();
  });
  auto r = download_asset(*cache, full_job());
  evict.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DownloadError{"cancelled", "evicted while downloading"}));
  EXPECT_LE(cache->marks().evicted, 1100u);
  // The keys logged as stored unverified are bounded too.
  for (int i = 0; i < 10000; ++i) EXPECT_TRUE(cache->first_unverified("plain-" + std::to_string(i)));
  EXPECT_LE(cache->marks().unverified, 4096u);
  EXPECT_FALSE(cache->first_unverified("plain-9999"));
}

TEST_F(Download, ClearingTheCacheDuringATransferCancelsIt) {
  // The key has no entry yet, so clearing does not mark it; its part file goes with "tmp".
  server.fault("/a", hold_fault(4096));
  std::thread clear([&] {
    EXPECT_TRUE(holds_in_part(4096));
    cache->clear();
    server.release_holds();
  });
  auto r = download_asset(*cache, full_job());
  clear.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "cancelled");
  EXPECT_FALSE(cache->contains("a"));
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Download, ExtraHeadersAreSent) {
  auto j = full_job();
  j.headers.push_back({"x-test", "1"});
  ASSERT_TRUE(download_asset(*cache, j));
}

}  // namespace
}  // namespace bx_test
