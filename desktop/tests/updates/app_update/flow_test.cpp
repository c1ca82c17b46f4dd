// The update run against a release feed served over HTTPS by the fake cloud:
// the answers of the update_shell command, the BX_UPDATE_URL override, the
// download's bounds and the install into the release tree.

#include <cstdlib>
#include <thread>

#include "brastelline_desktop/updates/release_tree.hpp"
#include "release_fixture.hpp"
#include "support/command_fixture.hpp"

using namespace release_test;
namespace up = bd::updater;

namespace {

// Sets BX_UPDATE_URL for the life of the guard.
struct UpdateUrl {
  explicit UpdateUrl(const char* value) {
    if (value) ::setenv("BX_UPDATE_URL", value, 1);
    else ::unsetenv("BX_UPDATE_URL");
  }
  ~UpdateUrl() { ::unsetenv("BX_UPDATE_URL"); }
};

namespace rt = bx_player::runtime;

rt::CommandOutcome::Reply reply_of(const rt::CommandOutcome& o) {
  EXPECT_TRUE(std::holds_alternative<rt::CommandOutcome::Reply>(o.value));
  return std::holds_alternative<rt::CommandOutcome::Reply>(o.value) ? std::get<rt::CommandOutcome::Reply>(o.value)
                                                                    : rt::CommandOutcome::Reply{};
}

Json command(Json args) { return Json{{"id", "c1"}, {"kind", "update_shell"}, {"args", std::move(args)}}; }

// Counts the application restarts the commands ask for.
struct Restarts {
  std::atomic<int> count{0};
  Restarts() {
    bd::set_system_actions(bd::SystemActions{{}, [this](const bd::App&, const std::shared_ptr<bd::Shared>&) { ++count; }});
  }
  ~Restarts() { bd::set_system_actions({}); }
};

}  // namespace

TEST(AppUpdate, NoReleaseOrNotNewerIsAlreadyNewest) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  UpdateUrl none(nullptr);
  f.cloud.script("GET", feed_path, Reply::text(204, ""));
  auto answer = up::answer_of(up::run_update(f.reg));
  EXPECT_EQ(answer.text, "Already on the newest version (0.4.18).");
  EXPECT_TRUE(answer.ok);
  EXPECT_FALSE(answer.restart);
  for (const char* version : {"0.4.18", "0.4.17", "0.4.18-rc.1", "0.4.18+build.9"}) {
    f.publish_good(version);
    answer = up::answer_of(up::run_update(f.reg));
    EXPECT_EQ(answer.text, "Already on the newest version (0.4.18).") << version;
    EXPECT_FALSE(answer.restart) << version;
  }
  EXPECT_EQ(f.cloud.count("/releases/0.4.17.tar.gz"), 0u);
  EXPECT_EQ(f.current_version(), "0.4.18\n");
  // Nothing newer logs nothing.
  EXPECT_FALSE(f.logs.recorder().contains("downloading"));
}

TEST(AppUpdate, NewerReleaseIsInstalledAsTheNewCurrentTree) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  UpdateUrl none(nullptr);
  for (bool legacy : {false, true}) {
    const std::string version = legacy ? "0.6.0" : "0.5.0";
    f.publish_good(version, legacy);
    const auto result = up::run_update(f.reg);
    ASSERT_TRUE(result) << result.error();
    auto answer = up::answer_of(result);
    EXPECT_EQ(answer.text, "Updated to " + version + "; restarting the app.");
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.restart);
    EXPECT_EQ(f.current_version(), version + "\n");
    EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::info, "update 0.4.18 → " + version + ": downloading"));
    EXPECT_TRUE(f.logs.recorder().contains(bx_player::log::Level::info, "update " + version + ": downloaded, installing"));
  }
  // The running release and the previous one stay; the private download file is gone.
  EXPECT_EQ(f.versions(), "0.4.18 0.5.0 0.6.0");
  EXPECT_EQ(bx_test::list_dir(f.root), ".install-lock current versions");
  // The requests: the feed as JSON, the package as bytes.
  auto feed = f.cloud.requests(feed_path);
  ASSERT_FALSE(feed.empty());
  EXPECT_EQ(feed[0].header("accept"), "application/json");
  auto package = f.cloud.requests("/releases/0.5.0.tar.gz");
  ASSERT_EQ(package.size(), 1u);
  EXPECT_EQ(package[0].header("accept"), "application/octet-stream");
}

TEST(AppUpdate, PlatformKeysAndTopLevelPackage) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  UpdateUrl none(nullptr);
  EXPECT_EQ(up::platform_keys(), (std::vector<std::string>{"linux-x86_64-tar", "linux-x86_64"}));
  // The key without the package kind serves when the one with it is missing.
  auto p = f.package("0.5.0");
  f.publish("0.5.0", p, f.sign(p), "linux-x86_64");
  EXPECT_TRUE(up::run_update(f.reg));
  // A release for other platforms only: the check fails.
  f.publish("0.6.0", f.package("0.6.0"), f.sign(f.package("0.6.0")), "windows-x86_64-nsis");
  auto r = up::run_update(f.reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update check failed: the release has no package for linux-x86_64");
  // "url" and "signature" at the top level.
  p = f.package("0.7.0");
  const std::string sig = f.sign(p);
  f.publish("0.7.0", p, sig);
  f.announce(Json{{"version", "0.7.0"}, {"url", f.package_url("0.7.0")}, {"signature", bx_player::base64_encode(sig)}});
  ASSERT_TRUE(up::run_update(f.reg));
  EXPECT_EQ(f.current_version(), "0.7.0\n");
}

TEST(AppUpdate, FeedFaultsFailTheCheck) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  UpdateUrl none(nullptr);
  struct Case {
    Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {Reply::text(500, "down"), "The update check failed: the feed answered 500 Internal Server Error"},
      {Reply::json(Json{{"notes", "x"}}), "The update check failed: the feed gave no valid release: missing field `version`"},
      {Reply::json(Json{{"version", "five"}, {"url", "https://x/y"}, {"signature", "s"}}),
       "The update check failed: the feed gave no valid release: the version five is not a semantic version"},
  };
  for (const auto& c : cases) {
    f.cloud.script("GET", feed_path, c.reply);
    auto r = up::run_update(f.reg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  // A redirect of the feed to http is not followed.
  FakeCloud plain;
  plain.script("GET", feed_path, Reply::text(204, ""));
  f.cloud.script("GET", feed_path, Reply::redirect(302, plain.base_url() + feed_path));
  auto redirected = up::run_update(f.reg);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().rfind("The update check failed: ", 0), 0u) << redirected.error();
  EXPECT_EQ(plain.count(feed_path), 0u);
  // A second endpoint is asked after a failing first.
  f.publish_good("0.5.0");
  auto reg = f.reg;
  reg.config.endpoints.insert(reg.config.endpoints.begin(), f.cloud.base_url() + "/missing.json");
  ASSERT_TRUE(up::run_update(reg));
  EXPECT_EQ(f.cloud.count("/missing.json"), 1u);
}

TEST(AppUpdate, UpdateUrlOverride) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  f.cloud.script("GET", feed_path, Reply::text(204, ""));
  {
    // Blanks only: the configured feed, no override line.
    UpdateUrl blanks(" \t ");
    EXPECT_TRUE(up::run_update(f.reg));
    EXPECT_EQ(f.cloud.count(feed_path), 1u);
    EXPECT_FALSE(f.logs.recorder().contains("overridden"));
  }
  {
    // http: refused before any request.
    f.cloud.clear_log();
    const std::string http = "http://127.0.0.1:" + std::to_string(f.cloud.port()) + "/feed.json";
    UpdateUrl plain(http.c_str());
    auto r = up::run_update(f.reg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "BX_UPDATE_URL: insecure transport: the update feed must be an https URL, not http:");
    EXPECT_TRUE(f.cloud.requests().empty());
  }
  {
    UpdateUrl word("latest");
    auto r = up::run_update(f.reg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "BX_UPDATE_URL is not a URL: relative URL without a base");
  }
  {
    // Trimmed, placeholders filled; the log line holds neither the user nor the query.
    f.cloud.clear_log();
    f.logs.recorder().clear();
    f.cloud.script("GET", "/feeds/0.4.18/linux/x86_64/tar.json", Reply::text(204, ""));
    const std::string url = "  https://alice:s3cret@127.0.0.1:" + std::to_string(f.cloud.port()) +
                            "/feeds/{{current_version}}/{{target}}/{{arch}}/{{bundle_type}}.json?token=abc123 \n";
    UpdateUrl over(url.c_str());
    auto r = up::run_update(f.reg);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    ASSERT_EQ(f.cloud.requests().size(), 1u);
    EXPECT_EQ(f.cloud.requests()[0].path, "/feeds/0.4.18/linux/x86_64/tar.json");
    EXPECT_EQ(f.cloud.requests()[0].query, "token=abc123");
    EXPECT_TRUE(f.logs.recorder().contains(
        bx_player::log::Level::info, "update feed overridden by BX_UPDATE_URL: https://127.0.0.1:" +
                                         std::to_string(f.cloud.port()) +
                                         "/feeds/%7B%7Bcurrent_version%7D%7D/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
                                         "%7B%7Bbundle_type%7D%7D.json"));
    EXPECT_FALSE(f.logs.recorder().contains("s3cret"));
    EXPECT_FALSE(f.logs.recorder().contains("abc123"));
  }
}

TEST(AppUpdate, CurrentVersionPlaceholderIsPercentEncoded) {
  EXPECT_EQ(up::fill_endpoint("https://h/{{current_version}}/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d", "1.0.0+b.1"),
            "https://h/1.0.0%2Bb.1/linux/x86_64");
}

TEST(AppUpdate, DownloadFaultsInstallNothing) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  UpdateUrl none(nullptr);
  // A download the server answers with 404.
  f.publish_good("0.5.0");
  f.cloud.script("GET", "/releases/0.5.0.tar.gz", Reply::text(404, "gone"));
  auto r = up::run_update(f.reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "The update to 0.5.0 could not be installed: Download request failed with status: 404 Not Found");

  // A package whose VERSION is not the announced one (a signed older release labelled newer).
  auto older = f.package("0.5.1", "0.4.0");
  f.publish("0.5.1", older, f.sign(older));
  r = up::run_update(f.reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update to 0.5.1 could not be installed: the package holds version 0.4.0, not the announced 0.5.1");

  // A package without the program.
  const fs::path stage = f.tmp / "stage-empty";
  fs::create_directories(stage);
  bx_test::write_file(stage / "VERSION", "0.5.2");
  const fs::path empty = f.tmp / "empty.tar.gz";
  ASSERT_TRUE(run({"tar", "-C", stage.string(), "-czf", empty.string(), "."}));
  f.publish("0.5.2", empty, f.sign(empty));
  r = up::run_update(f.reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update to 0.5.2 could not be installed: the package has no program bin/brastelline_desktop");

  EXPECT_EQ(f.current_version(), "0.4.18\n");
  EXPECT_EQ(f.versions(), "0.4.18");
  EXPECT_EQ(bx_test::list_dir(f.root), ".install-lock current versions");
}

TEST(AppUpdate, TamperedOrForeignSignaturesInstallNothing) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  UpdateUrl none(nullptr);
  const fs::path p = f.package("0.5.0");
  const std::string good = f.sign(p);
  // Another key pair.
  ASSERT_TRUE(make_key_pair(f.keys / "other.pub", f.keys / "other.sec"));
  const std::string foreign = f.sign(p, false, f.keys / "other.sec");
  // A flipped bit in the package.
  std::string bytes = bx_test::read_file(p);
  bytes[bytes.size() / 2] ^= 0x01;
  const fs::path flipped = f.tmp / "flipped.tar.gz";
  bx_test::write_file(flipped, bytes);
  f.publish("0.5.0", flipped, good);
  auto r = up::run_update(f.reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update to 0.5.0 could not be installed: the signature does not verify: the signature does not match the package");
  f.publish("0.5.0", p, foreign);
  r = up::run_update(f.reg);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("the signature was made with another key"), std::string::npos) << r.error();
  // A changed trusted comment (the third line; the untrusted one is not signed).
  std::string changed = good;
  changed.replace(changed.find("\ntrusted comment: ") + 18, 7, "RELEASE");
  f.publish("0.5.0", p, changed);
  r = up::run_update(f.reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update to 0.5.0 could not be installed: the signature does not verify: the signature of the trusted comment does not match");
  EXPECT_EQ(f.current_version(), "0.4.18\n");
  EXPECT_EQ(f.versions(), "0.4.18");
}

TEST(AppUpdate, PackageOverTheCapOrStalledIsGivenUp) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  UpdateUrl none(nullptr);
  f.publish_good("0.5.0");
  // A length above 512 MiB announced.
  Reply huge = Reply::text(200, "x");
  huge.claimed_length = 600ull * 1024 * 1024;
  f.cloud.script("GET", "/releases/0.5.0.tar.gz", huge);
  auto r = up::run_update(f.reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update to 0.5.0 could not be installed: the package is larger than 512 MiB");
  // A body without a length that grows past the cap (lowered here to 1 MiB).
  auto small = f.reg;
  small.limits.max_package_bytes = 1024 * 1024;
  Reply chunked = Reply::text(200, std::string(2 * 1024 * 1024, 'z'));
  chunked.announce_length = false;
  f.cloud.script("GET", "/releases/0.5.0.tar.gz", chunked);
  r = up::run_update(small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update to 0.5.0 could not be installed: the package is larger than 1 MiB");
  // A body that stops coming: the injected clock runs 20 s a tick.
  auto stalled_reg = f.reg;
  auto ticks = std::make_shared<std::atomic<int>>(0);
  const auto start = std::chrono::steady_clock::now();
  stalled_reg.clock = [ticks, start] { return start + std::chrono::seconds(20) * ticks->fetch_add(1); };
  Reply stalled = Reply::text(200, std::string(100, 'y'));
  stalled.claimed_length = 10'000;
  f.cloud.script("GET", "/releases/0.5.0.tar.gz", stalled);
  r = up::run_update(stalled_reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update to 0.5.0 could not be installed: the download stalled: less than 1024 bytes/s for 60 s");
  // Nothing reached the install; the download file is gone.
  EXPECT_EQ(f.versions(), "0.4.18");
  EXPECT_EQ(bx_test::list_dir(f.root), "current versions");
}

TEST(AppUpdate, DownloadGoesToAPrivateFile) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  f.publish_good("0.5.0");
  auto updater = up::UpdaterBuilder(f.reg).build();
  ASSERT_TRUE(updater) << updater.error();
  auto release = updater->check();
  ASSERT_TRUE(release && *release);
  EXPECT_EQ((*release)->version, "0.5.0");
  EXPECT_EQ((*release)->notes, "Fixes.");
  std::vector<unsigned> modes;
  auto done = updater->download_and_install(**release, [&](std::uint64_t) {
    for (const auto& e : fs::directory_iterator(f.root))
      if (e.path().filename().string().starts_with(".update-")) modes.push_back(bx_test::mode_of(e.path()));
  }, {});
  ASSERT_TRUE(done) << done.error();
  ASSERT_FALSE(modes.empty());
  for (unsigned m : modes) EXPECT_EQ(m, 0600u);
}

TEST(AppUpdate, OutsideAReleaseTreeTheUpdaterIsNotAvailable) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  UpdateUrl none(nullptr);
  auto reg = f.reg;
  reg.executable = f.tmp / "build" / "bin" / "brastelline_desktop";
  auto r = up::run_update(reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The updater is not available in this build: not installed from a release package");
  reg = f.reg;
  reg.config.pubkey = "bm90IGEga2V5";
  r = up::run_update(reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("The updater is not available in this build: the release public key is not valid", 0), 0u);
  EXPECT_TRUE(f.cloud.requests().empty());
}

TEST(AppUpdate, UpdateShellCommandRepliesAndRestarts) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  UpdateUrl none(nullptr);
  bd_test::CommandFixture c;
  Restarts restarts;
  c.shared->app_updater = std::make_shared<up::Registration>(f.reg);
  f.cloud.script("GET", feed_path, Reply::text(204, ""));
  auto r = reply_of(bd::device_command(c.app, c.shared, "update_shell", command(Json::object())));
  EXPECT_EQ(r.text, "Already on the newest version (0.4.18).");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(restarts.count.load(), 0);
  f.publish_good("0.5.0");
  f.cloud.script("GET", "/releases/0.5.0.tar.gz", Reply::text(404, ""));
  r = reply_of(bd::device_command(c.app, c.shared, "update_shell", command(Json::object())));
  EXPECT_FALSE(r.ok);
  // The shell's fixture records the log from its start on.
  EXPECT_TRUE(c.logs.recorder().contains(bx_player::log::Level::warn, r.text));
  EXPECT_EQ(restarts.count.load(), 0);
  r = reply_of(bd::device_command(c.app, c.shared, "update_shell", command(Json::object())));
  EXPECT_EQ(r.text, "Updated to 0.5.0; restarting the app.");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(restarts.count.load(), 1);
}

// The update runs as a task of the shell's runtime while the command waits.
// At shut-down the runtime drops the tasks it has not run: the wait ends with
// an error then, instead of holding the command's thread for ever.
TEST(AppUpdate, AnUpdateTaskDroppedUnrunEndsTheWait) {
  int runs = 0;
  auto job = [&runs] {
    ++runs;
    return up::UpdateResult(std::optional<std::string>("0.5.0"));
  };
  std::optional<bx_player::runtime::TaskPool> ending(std::in_place, 1);
  ending->join();  // it takes no new work
  auto dropped = up::run_to_end([&ending](std::function<void()> task) {
    bx_player::runtime::spawn(ending->executor(), std::move(task));
    ending.reset();  // the runtime ends with the task still waiting
  }, job);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "The update did not run: the app's tasks ended first.");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(up::answer_of(dropped).text, dropped.error());
  EXPECT_FALSE(up::answer_of(dropped).ok);

  bx_player::runtime::TaskPool running(1);
  auto ran = up::run_to_end([&running](std::function<void()> task) {
    bx_player::runtime::spawn(running.executor(), std::move(task));
  }, job);
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, std::optional<std::string>("0.5.0"));
  EXPECT_EQ(runs, 1);
}
