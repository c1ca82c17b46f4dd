#include "support/program_release.hpp"

#include <cstdlib>
#include <fstream>

#include "brastelline_desktop/platform/player_module.hpp"
#include "brastelline_desktop/platform/system.hpp"
#include "bx_player/base/encoding.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace bd_test {

namespace fs = std::filesystem;

namespace {

// The release key the program is built with (Base64 of its key file), from the build's settings.
constexpr std::string_view built_in_key = BX_BUILT_IN_RELEASE_KEY;

bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bool make_key_pair(const fs::path& pub, const fs::path& sec) {
  return run_quietly("minisign -G -W -p " + quoted(pub) + " -s " + quoted(sec));
}

// Replaces every occurrence of `from` by `to` (of the same length); the number replaced.
std::size_t replace_every(std::string& bytes, std::string_view from, std::string_view to) {
  std::size_t n = 0;
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
    ++n;
  }
  return n;
}

}  // namespace

const char* ProgramReleases::built_version() {
  static const std::string version(brastelline_desktop::app_version);
  return version.c_str();
}

ProgramReleases::ProgramReleases(fs::path dir) : dir_(std::move(dir)) {
  if (auto why = ProgramRun::unavailable()) {
    problem_ = *why;
    return;
  }
  const fs::path bin = std::getenv("BX_BIN_DIR");
  program_ = bin / "brastelline_desktop";
  build_libraries_ = bin.parent_path() / "lib";
  if (fs::exists(build_libraries_ / "libbrastelline_desktop_lib.so"))
    library_ = build_libraries_ / "libbrastelline_desktop_lib.so";
  if (find_program("minisign").empty() || find_program("tar").empty()) {
    problem_ = "needs the minisign and tar programs (Debian packages minisign, tar)";
    return;
  }
  fs::create_directories(dir_ / "keys");
  if (!make_key_pair(dir_ / "keys" / "release.pub", dir_ / "keys" / "release.sec")) {
    problem_ = "minisign could not make a key pair";
    return;
  }
  pubkey_b64_ = bx_player::base64_encode(bx_test::read_file(dir_ / "keys" / "release.pub"));
  if (pubkey_b64_.size() != built_in_key.size()) problem_ = "the test key's text is not as long as the built-in key's";
}

bool ProgramReleases::make_release(const fs::path& into, const std::string& version) {
  if (problem_ || version.size() != std::string_view(built_version()).size()) return false;
  fs::create_directories(into / "bin");
  fs::create_directories(into / "lib");
  bx_test::write_file(into / "VERSION", version + "\n");
  // The program and its player module, which a release carries in lib/.
  const fs::path module = build_libraries_ / std::string(brastelline_desktop::player_module_name);
  std::vector<std::pair<fs::path, fs::path>> copies = {{program_, into / "bin" / "brastelline_desktop"},
                                                       {module, into / "lib" / module.filename()}};
  // The modules the player loads later: vision and sound.
  for (const char* late : {"libbx_player_vision.so", "libbrastelline_desktop_media.so"})
    copies.emplace_back(build_libraries_ / late, into / "lib" / late);
  // The web views' page module, in its folder.
  fs::create_directories(into / "lib" / "web-process");
  copies.emplace_back(build_libraries_ / "web-process" / "libbrastelline_desktop_frames.so",
                      into / "lib" / "web-process" / "libbrastelline_desktop_frames.so");
  if (library_) copies.emplace_back(*library_, into / "lib" / library_->filename());
  std::size_t keys = 0;
  for (const auto& [from, to] : copies) {
    std::string bytes = bx_test::read_file(from);
    if (bytes.empty()) return false;
    keys += replace_every(bytes, built_in_key, pubkey_b64_);
    if (version != built_version()) replace_every(bytes, built_version(), version);
    {
      std::ofstream out(to, std::ios::binary | std::ios::trunc);
      out << bytes;
      if (!out.flush()) return false;
    }
    fs::permissions(to, fs::perms(0755));
  }
  return keys > 0;  // the key was found, so the release trusts the test's key
}

bool ProgramReleases::install(const fs::path& root, const std::string& version) {
  if (!make_release(root / "versions" / version, version)) return false;
  std::error_code ec;
  fs::remove(root / "current", ec);
  fs::create_directory_symlink(fs::path("versions") / version, root / "current", ec);
  return !ec;
}

std::optional<fs::path> ProgramReleases::package(const std::string& version) {
  const fs::path stage = dir_ / ("stage-" + version);
  fs::remove_all(stage);
  if (!make_release(stage, version)) return std::nullopt;
  const fs::path out = dir_ / ("brastelline-desktop-" + version + ".tar");
  if (!run_quietly("tar -C " + quoted(stage) + " -cf " + quoted(out) + " .")) return std::nullopt;
  fs::remove_all(stage);
  return out;
}

std::optional<std::string> ProgramReleases::sign(const fs::path& file, bool other_key) {
  if (problem_) return std::nullopt;
  fs::path secret = dir_ / "keys" / "release.sec";
  if (other_key) {
    secret = dir_ / "keys" / "other.sec";
    if (!fs::exists(secret) && !make_key_pair(dir_ / "keys" / "other.pub", secret)) return std::nullopt;
  }
  const fs::path signature = file.string() + ".minisig";
  fs::remove(signature);
  if (!run_quietly("minisign -S -s " + quoted(secret) + " -m " + quoted(file) + " -x " + quoted(signature) +
                   " -t 'release " + file.filename().string() + "'"))
    return std::nullopt;
  return bx_player::base64_encode(bx_test::read_file(signature));
}

std::vector<std::string> ProgramReleases::env(const fs::path& root) const {
  return {"LD_LIBRARY_PATH=" + (root / "current" / "lib").string() + ":" + build_libraries_.string()};
}

}  // namespace bd_test
