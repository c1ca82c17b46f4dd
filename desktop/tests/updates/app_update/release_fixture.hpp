#pragma once
// Releases made at test time: a minisign key pair from the minisign program,
// install trees in a temporary folder, release tarballs (tar), their
// signatures, and the release feed served by the fake cloud over HTTPS.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brastelline_desktop/updates/app_update.hpp"
#include "brastelline_desktop/commands/device_commands.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/base/log.hpp"
#include "core_wasm/base/json.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace release_test {

namespace fs = std::filesystem;
namespace bd = brastelline_desktop;
using bx_player::testing::FakeCloud;
using bx_player::testing::Recorded;
using bx_player::testing::Reply;
using core_wasm::Json;

inline const std::string feed_path = "/brastelline/desktop/latest.json";

// Runs a program found on PATH and answers whether it exited with 0.
inline bool run(const std::vector<std::string>& argv) {
  auto ran = bd::run_program_and_wait(argv);
  return ran && ran->success;
}

// A minisign key pair without a password (its chatter left out).
inline bool make_key_pair(const fs::path& pub, const fs::path& sec) {
  return run({"sh", "-c", "exec minisign -G -W -p \"$1\" -s \"$2\" >/dev/null", "sh", pub.string(), sec.string()});
}

inline bool have_program(const std::string& name) {
  return run({"sh", "-c", "command -v " + name + " >/dev/null"});
}

// Writes a file with the given mode.
inline void write_mode(const fs::path& path, std::string_view content, fs::perms mode) {
  bx_test::write_file(path, content);
  fs::permissions(path, mode);
}

// A tree of one release: VERSION and bin/brastelline_desktop (a shell script).
inline void make_release_dir(const fs::path& dir, const std::string& version, const std::string& script) {
  fs::create_directories(dir / "bin");
  bx_test::write_file(dir / "VERSION", version + "\n");
  write_mode(dir / "bin" / "brastelline_desktop", script, fs::perms(0755));
}

struct ReleaseFixture {
  bx_test::TempDir tmp;
  FakeCloud cloud{FakeCloud::Options{true}};
  fs::path keys = tmp / "keys";
  fs::path root = tmp / "install";
  std::string pubkey_b64;
  bd::updater::Registration reg;
  bx_player::log::RecordGuard logs;
  bool ready = false;

  ReleaseFixture() {
    if (!have_program("minisign") || !have_program("tar")) return;
    fs::create_directories(keys);
    if (!make_key_pair(keys / "key.pub", keys / "key.sec")) return;
    pubkey_b64 = bx_player::base64_encode(bx_test::read_file(keys / "key.pub"));
    make_release_dir(root / "versions" / "0.4.18", "0.4.18", "#!/bin/sh\nexit 0\n");
    fs::create_directory_symlink("versions/0.4.18", root / "current");
    reg.config = bd::UpdaterConfig{{cloud.base_url() + feed_path}, pubkey_b64};
    reg.executable = root / "versions" / "0.4.18" / "bin" / "brastelline_desktop";
    reg.ca_file = cloud.ca_file();
    ready = true;
  }

  // A release tarball whose VERSION holds `held` (the announced version by default).
  fs::path package(const std::string& version, std::optional<std::string> held = std::nullopt,
                   const std::string& script = "#!/bin/sh\nexit 0\n") {
    const fs::path stage = tmp / ("stage-" + version);
    fs::remove_all(stage);
    make_release_dir(stage, held.value_or(version), script);
    const fs::path out = tmp / ("brastelline-desktop-" + version + ".tar.gz");
    EXPECT_TRUE(run({"tar", "-C", stage.string(), "-czf", out.string(), "."}));
    return out;
  }
  // The signature file of a package, pre-hashed or legacy, from a key.
  std::string sign(const fs::path& file, bool legacy = false, const fs::path& secret = {}) {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", (secret.empty() ? keys / "key.sec" : secret).string(),
                                     "-m", file.string(), "-x", sig.string(), "-t", "release " + file.filename().string()};
    if (legacy) argv.push_back("-l");
    EXPECT_TRUE(run(argv));
    return bx_test::read_file(sig);
  }
  std::string package_url(const std::string& version) const { return cloud.base_url() + "/releases/" + version + ".tar.gz"; }
  // The feed announces the release; the package is served as given.
  void publish(const std::string& version, const fs::path& package, const std::string& signature_file,
               const std::string& platform_key = "linux-x86_64-tar") {
    const std::string bytes = bx_test::read_file(package);
    cloud.route("GET", "/releases/" + version + ".tar.gz",
                [bytes](const Recorded&) { return Reply::text(200, bytes, "application/octet-stream"); });
    Json platforms = Json::object();
    platforms[platform_key] = Json{{"url", package_url(version)}, {"signature", bx_player::base64_encode(signature_file)}};
    announce(Json{{"version", version}, {"notes", "Fixes."}, {"pub_date", "2026-12-01T03:00:00Z"}, {"platforms", platforms}});
  }
  void announce(const Json& record) {
    cloud.route("GET", feed_path, [record](const Recorded&) { return Reply::json(record); });
  }
  // Signs and publishes a good release.
  void publish_good(const std::string& version, bool legacy = false) {
    const auto p = package(version);
    publish(version, p, sign(p, legacy));
  }
  std::string current_version() const { return bx_test::read_file(root / "current" / "VERSION"); }
  std::string versions() const { return bx_test::list_dir(root / "versions"); }
};

#define REQUIRE_RELEASE_TOOLS(f) \
  if (!(f).ready) GTEST_SKIP() << "needs the minisign and tar programs (Debian packages minisign, tar)"

}  // namespace release_test
