/*
 * Finds, downloads, verifies and installs a newer release of the program. run_update is the whole
 * path: UpdaterBuilder checks the feed, key and install tree, Updater::check picks a release from
 * the feed, and download_and_install writes the package to a temporary file and installs it once
 * its signature verifies. update_now runs this path on request and waits for the answer, while
 * background_update repeats it in the night window on a thread of its own. Both work on a private
 * copy of the registration that carries the means to give up when the program quits.
 */
#include "brastelline_desktop/updates/app_update.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "brastelline_desktop/updates/minisign.hpp"
#include "brastelline_desktop/updates/release_tree.hpp"
#include "brastelline_desktop/updates/semver.hpp"
#include "brastelline_desktop/update_build_info.hpp"
#include "bx_player/api/http.hpp"
#include "bx_player/api/urls.hpp"
#include "bx_player/api/web_url.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/base/text.hpp"

namespace brastelline_desktop::updater {
namespace {

// A package for one platform, stored in the feed under a key such as those platform_keys makes.
struct PlatformEntry {
  std::string url;
  std::string signature;
};
using PlatformMap = std::map<std::string, PlatformEntry, std::less<>>;

// The feed's answer in either of two shapes: a map of packages by platform, or one url and
// signature for the asking platform. read_release makes sure that one of them is there.
struct ReleaseRecord {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<PlatformMap> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

}  // namespace
}  // namespace brastelline_desktop::updater

namespace core_wasm::reader {
// The specializations must stand in the reader's own namespace and before read_release uses them,
// which is why the updater's namespaces are closed above and opened again below.
template <>
struct Spec<brastelline_desktop::updater::PlatformEntry> {
  using P = brastelline_desktop::updater::PlatformEntry;
  static constexpr std::string_view name = "PlatformEntry";
  static constexpr auto fields = std::tuple{required("url", &P::url), required("signature", &P::signature)};
};
template <>
struct Spec<brastelline_desktop::updater::ReleaseRecord> {
  using R = brastelline_desktop::updater::ReleaseRecord;
  static constexpr std::string_view name = "ReleaseRecord";
  static constexpr auto fields =
      std::tuple{required("version", &R::version), field("notes", &R::notes),     field("pub_date", &R::pub_date),
                 field("platforms", &R::platforms), field("url", &R::url), field("signature", &R::signature)};
};
}  // namespace core_wasm::reader

namespace brastelline_desktop {

UpdaterConfig builtin_updater_config() {
  return UpdaterConfig{{std::string(update_build_info::feed_url)}, std::string(update_build_info::pubkey)};
}

namespace updater {
namespace {

namespace api = bx_player::api;
using core_wasm::Error;

// These two words go into the feed URL and into the platform keys alike, so changing one changes
// what the feed is asked and which entry is taken.
constexpr std::string_view update_target = "linux";
constexpr std::string_view update_bundle_type = "tar";

bool is_success(std::uint16_t status) { return status >= 200 && status < 300; }

// "404 Not Found"
std::string status_line(std::uint16_t status) {
  namespace http = boost::beast::http;
  std::string text = std::to_string(status);
  // Beast answers "<unknown-status>" for a number it does not know; such a status is shown as the
  // bare number.
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (!reason.empty() && reason != "<unknown-status>") text += " " + std::string(reason);
  return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a value that contains the pattern is not
  // replaced again without end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The URL as logged: no user information, no query.
std::string shown_url(api::WebUrl url) {
  url.username.clear();
  url.password.reset();
  url.query.reset();
  return url.href();
}

// Why a text is no URL, in the words of the URL Standard's failures.
std::string url_fault(std::string_view text) {
  // Called for a text that already failed to parse. "updates/feed" has no scheme and "1a:b" starts
  // with a digit, so both are called relative; "https:" has a good scheme and is called invalid.
  const auto colon = text.find(':');
  bool scheme = colon != std::string_view::npos && colon > 0 &&
                ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
  for (std::size_t i = 1; scheme && i < colon; ++i) {
    const char c = text[i];
    scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
             c == '.';
  }
  return scheme ? "invalid URL" : "relative URL without a base";
}

core_wasm::Result<ReleaseRecord> read_release(std::string_view body) {
  auto parsed = core_wasm::parse_json(body);
  if (!parsed) return Error{parsed.error()};
  auto record = core_wasm::reader::read_result(
      [&] { return core_wasm::reader::take<ReleaseRecord>(std::move(parsed.value())); });
  if (!record) return record;
  // Checked here so that check() may use the parsed version of the offered release without testing
  // it again.
  if (!semver::parse(record->version)) return Error{"the version " + record->version + " is not a semantic version"};
  // An empty platforms map passes this test; check() then finds no package in it and says so.
  if (!record->platforms && (!record->url || !record->signature))
    return Error{"the release names neither platforms nor a url and a signature"};
  return record;
}

// The low-speed rule: the bytes received in the last window must reach the
// rate times the window.
class LowSpeedWatch {
 public:
  // The clock may be empty, in which case fine() reads the steady clock.
  LowSpeedWatch(const Limits& limits, std::function<std::chrono::steady_clock::time_point()> clock)
      : limits_(limits), clock_(std::move(clock)) {}
  // False when the download has been too slow for a whole window.
  bool fine(std::uint64_t received) {
    const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
    samples_.emplace_back(now, received);
    // Keep the newest sample that is a whole window old as the reference.
    while (samples_.size() >= 2 && now - samples_[1].first >= limits_.low_speed_window) samples_.pop_front();
    // With a window of 30 s and samples at 0, 10, 31 and 45 s, the reference at 31 s is the one
    // from 0; at 45 s it is the one from 10, as the one from 31 is too young.
    const auto& [then, bytes] = samples_.front();
    // Until a whole window has passed since the first sample, the download cannot fail for its
    // speed.
    if (now - then < limits_.low_speed_window) return true;
    const auto seconds = static_cast<std::uint64_t>(limits_.low_speed_window.count());
    // At 1000 bytes/s and a window of 30 s, at least 30000 bytes must have come since the
    // reference. The count only grows, so the subtraction cannot wrap.
    return received - bytes >= limits_.low_speed_bytes_per_s * seconds;
  }

 private:
  Limits limits_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

}  // namespace

std::shared_ptr<const Registration> default_registration() {
  auto r = std::make_shared<Registration>();
  r->config = builtin_updater_config();
  r->executable = system::executable_path();
  return r;
}

// Fills the placeholders of a feed URL: "v/{{target}}/{{bundle_type}}" becomes "v/linux/tar". Text
// without placeholders comes back unchanged.
std::string fill_endpoint(std::string_view url, std::string_view current_version) {
  std::string out(url);
  const std::pair<std::string_view, std::string> values[] = {
      {"current_version", api::percent_encode(current_version)},
      {"target", std::string(update_target)},
      {"arch", std::string(update_build_info::arch)},
      {"bundle_type", std::string(update_bundle_type)}};
  for (const auto& [name, value] : values) {
    const std::string n(name);
    replace_all(out, "{{" + n + "}}", value);
    // A URL that went through the parser, as the one from BX_UPDATE_URL does, has the braces of
    // its path percent-encoded; both cases of the hex digits are accepted.
    replace_all(out, "%7B%7B" + n + "%7D%7D", value);
    replace_all(out, "%7b%7b" + n + "%7d%7d", value);
  }
  return out;
}

std::vector<std::string> platform_keys() {
  const std::string base = std::string(update_target) + "-" + std::string(update_build_info::arch);
  // The order is the preference: check() takes the entry that names the bundle type before the
  // general one.
  return {base + "-" + std::string(update_bundle_type), base};
}

// ---------------------------------------------------------------- builder

UpdaterBuilder::UpdaterBuilder(Registration registration)
    : registration_(std::move(registration)), endpoints_(registration_.config.endpoints) {}

core_wasm::Result<void> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  for (const auto& u : urls) {
    auto parsed = api::parse_web_url(u);
    if (!parsed || parsed->scheme != "https")
      return Error{"insecure transport: the update feed must be an https URL, not " +
                   (parsed ? parsed->scheme + ":" : std::string("this"))};
  }
  // Replaced only after each URL has passed, so a refused list leaves the earlier endpoints in
  // force.
  endpoints_ = std::move(urls);
  return {};
}

core_wasm::Result<Updater> UpdaterBuilder::build() const {
  if (endpoints_.empty()) return Error{"no update feed is configured"};
  // The endpoints from the configuration came in through the constructor and have not met the
  // https test of endpoints(), so it is made here for both sources.
  for (const auto& u : endpoints_) {
    auto parsed = api::parse_web_url(u);
    if (!parsed || parsed->scheme != "https") return Error{"the configured update feed is not an https URL"};
  }
#if !defined(__linux__)
  return Error{"this operating system is not served"};
#endif
  if (update_build_info::arch.empty()) return Error{"this processor architecture is not served"};
  // The key is read again after the download; testing it here makes a bad one fail before anything
  // is fetched.
  if (auto key = minisign::read_public_key_base64(registration_.config.pubkey); !key)
    return Error{"the release public key is not valid: " + key.error()};
  // Updates replace releases in an install tree, so a program that runs from elsewhere gets no
  // updater.
  const auto tree = registration_.executable ? release_tree::find(*registration_.executable) : std::nullopt;
  if (!tree) return Error{"not installed from a release package"};
  Updater u;
  u.registration_ = registration_;
  u.endpoints_ = endpoints_;
  u.root_ = tree->root;
  return u;
}

// ---------------------------------------------------------------- check

core_wasm::Result<std::optional<Release>> Updater::check() const {
  api::HttpOptions options;
  options.total_timeout = registration_.limits.feed_timeout;
  options.connect_timeout = registration_.limits.connect_timeout;
  options.ca_file = registration_.ca_file;
  // The feed is asked over https alone: a redirect to http is refused.
  options.https_only = true;
  options.abandon = registration_.abandon;
  const api::HttpClient client(options);
  std::optional<ReleaseRecord> found;
  std::string fault = "the feed gave no release";
  // The first feed with a valid release decides, even when that release turns out not to be newer.
  // Later feeds are asked only after a failure, and `fault` keeps the last one.
  for (const auto& endpoint : endpoints_) {
    api::HttpRequest request;
    request.url = fill_endpoint(endpoint, registration_.current_version);
    request.headers.push_back({"Accept", "application/json"});
    auto answer = client.send(request);
    if (!answer) {
      fault = answer.error();
      continue;
    }
    // 204 is the feed's word that there is no update: it ends the check as a success, and no
    // further feed is asked.
    if (answer->status == 204) return std::optional<Release>();
    if (!is_success(answer->status)) {
      fault = "the feed answered " + status_line(answer->status);
      continue;
    }
    auto record = read_release(answer->body);
    if (!record) {
      fault = "the feed gave no valid release: " + record.error();
      continue;
    }
    found = std::move(record.value());
    break;
  }
  if (!found) return Error{fault};

  Release release;
  release.version = found->version;
  release.notes = found->notes;
  release.pub_date = found->pub_date;
  if (found->platforms) {
    const auto keys = platform_keys();
    const PlatformEntry* entry = nullptr;
    for (const auto& k : keys)
      if (auto it = found->platforms->find(k); it != found->platforms->end() && entry == nullptr) entry = &it->second;
    if (entry == nullptr) return Error{"the release has no package for " + keys.back()};
    release.url = entry->url;
    release.signature = entry->signature;
  } else {
    // Both values are present here: read_release refuses a record that lacks platforms and either
    // of them.
    release.url = *found->url;
    release.signature = *found->signature;
  }
  const auto running = semver::parse(registration_.current_version);
  const auto offered = semver::parse(release.version);
  // Only a higher version is offered: running 1.4.0, an offered 1.4.0 or 1.3.9 gives none and
  // 1.5.0 is returned. When the running version cannot be parsed, no comparison is made and the
  // release is offered.
  if (running && semver::compare(*offered, *running) != std::strong_ordering::greater) return std::optional<Release>();
  return std::optional<Release>(std::move(release));
}

// ---------------------------------------------------------------- download and install

core_wasm::Result<void> Updater::download_and_install(const Release& release,
                                                      const std::function<void(std::uint64_t)>& on_chunk,
                                                      const std::function<void()>& on_downloaded) const {
  const Limits& limits = registration_.limits;
  // The package goes to a file only this user may read, beside the releases.
  std::string path = (root_ / ".update-XXXXXX").string();
  // mkostemp writes the chosen name over the X's, so from here on `path` is the real file name.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Error{"cannot create the download file: " + std::string(std::strerror(errno))};
  // Removes the temporary file on every way out, after a successful install as well, and closes it
  // if it is still open.
  struct FileGuard {
    int fd;
    std::string path;
    ~FileGuard() {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
    }
  } guard{fd, path};

  api::HttpOptions options;
  options.total_timeout = std::chrono::milliseconds(0);
  options.connect_timeout = limits.connect_timeout;
  options.ca_file = registration_.ca_file;
  options.abandon = registration_.abandon;
  const api::HttpClient client(options);
  api::HttpRequest request;
  request.url = release.url;
  request.headers.push_back({"Accept", "application/octet-stream"});

  // Set by the handlers below when they end the transfer by answering false.
  std::string fault;
  std::uint64_t received = 0;
  const std::string too_large =
      "the package is larger than " + std::to_string(limits.max_package_bytes / (1024 * 1024)) + " MiB";
  LowSpeedWatch watch(limits, registration_.clock);
  api::StreamHandler handler;
  handler.on_head = [&](const api::HttpResponse& head, std::optional<std::uint64_t> length) {
    if (!is_success(head.status)) {
      fault = "Download request failed with status: " + status_line(head.status);
      return false;
    }
    // A declared length over the limit is refused before any of the body is stored.
    if (length && *length > limits.max_package_bytes) {
      fault = too_large;
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // The length may be missing from the head, so the limit is also held against the bytes that
    // really come. A package of exactly the limit passes.
    if (received + chunk.size() > limits.max_package_bytes) {
      fault = too_large;
      return false;
    }
    // write() may take only part of the chunk, so the rest is offered again until nothing is left.
    while (!chunk.empty()) {
      const ssize_t put = ::write(guard.fd, chunk.data(), chunk.size());
      if (put < 0 && errno == EINTR) continue;
      // Zero bytes written counts as a failure too; trying again could loop without end.
      if (put <= 0) {
        fault = "cannot write the package: " + std::string(std::strerror(errno));
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(put));
      received += static_cast<std::uint64_t>(put);
    }
    // The callback gets the running total and not the size of this chunk, after the bytes are in
    // the file.
    if (on_chunk) on_chunk(received);
    return true;
  };
  handler.on_progress = [&](std::uint64_t) {
    // The watch is fed with the bytes written to the file, not with the number this callback is
    // handed.
    if (watch.fine(received)) return true;
    fault = "the download stalled: less than " + std::to_string(limits.low_speed_bytes_per_s) + " bytes/s for " +
            std::to_string(limits.low_speed_window.count()) + " s";
    return false;
  };
  auto outcome = client.exchange(request, handler);
  // A reason noted by a handler goes before the client's own error, since it names why the
  // transfer was ended.
  if (!fault.empty()) return Error{fault};
  if (!outcome) return Error{outcome.error().text};
  if (!is_success(outcome->head.status))
    return Error{"Download request failed with status: " + status_line(outcome->head.status)};
  if (::fsync(guard.fd) != 0) return Error{"cannot write the package: " + std::string(std::strerror(errno))};
  ::close(guard.fd);
  // Keeps the guard from closing the number a second time, when another thread may have been given
  // it for a file of its own.
  guard.fd = -1;
  // Tells of the finished transfer alone; the signature has not been looked at yet.
  if (on_downloaded) on_downloaded();

  // From here to verify_file each failure returns before the install, so a package that does not
  // verify stays a temporary file and is removed by the guard.
  auto key = minisign::read_public_key_base64(registration_.config.pubkey);
  if (!key) return Error{"the release public key is not valid: " + key.error()};
  // The feed carries the minisign signature file as Base64; white space around it is cut before
  // decoding.
  auto signature_file = bx_player::base64_decode(core_wasm::text::trim_white_space(release.signature));
  if (!signature_file) return Error{"the signature is not Base64"};
  auto signature = minisign::read_signature(*signature_file);
  if (!signature) return Error{"the signature cannot be read: " + signature.error()};
  if (auto verified = minisign::verify_file(*key, *signature, path); !verified)
    return Error{"the signature does not verify: " + verified.error()};

  // Tells the install which release directory this process runs from; it stays empty when no
  // install tree is found.
  std::optional<std::filesystem::path> running;
  if (registration_.executable)
    if (auto tree = release_tree::find(*registration_.executable)) running = tree->version_dir;
  return release_tree::install(root_, path, release.version, running);
}

// ---------------------------------------------------------------- the flow

UpdateResult run_update(const Registration& registration) {
  UpdaterBuilder builder(registration);
  // The variable changes the feed and nothing else: the URL must still be https and the package
  // must still verify with the registration's key.
  if (const char* env = std::getenv("BX_UPDATE_URL")) {
    const std::string_view raw(env);
    // A value that is not valid UTF-8 or is blank counts as not set, and the configured feed is
    // used.
    const auto trimmed = core_wasm::text::valid_utf8(raw) == raw ? core_wasm::text::trim_white_space(raw)
                                                                 : std::string_view();
    if (!trimmed.empty()) {
      auto url = api::parse_web_url(trimmed);
      if (!url) return Error{"BX_UPDATE_URL is not a URL: " + url_fault(trimmed)};
      bx_player::log::info(log_target, "update feed overridden by BX_UPDATE_URL: " + shown_url(*url));
      if (auto set = builder.endpoints({url->href()}); !set) return Error{"BX_UPDATE_URL: " + set.error()};
    }
  }
  auto updater = builder.build();
  if (!updater) return Error{"The updater is not available in this build: " + updater.error()};
  auto release = updater->check();
  if (!release) return Error{"The update check failed: " + release.error()};
  if (!*release) return std::optional<std::string>();
  const std::string version = (*release)->version;
  // The version comes from the feed, so it goes through log_safe before it is written to the log.
  bx_player::log::info(log_target, "update " + registration.current_version + " → " +
                                       bx_player::runtime::log_safe(version) + ": downloading");
  auto installed = updater->download_and_install(**release, [](std::uint64_t) {}, [&] {
    bx_player::log::info(log_target, "update " + bx_player::runtime::log_safe(version) + ": downloaded, installing");
  });
  if (!installed) return Error{"The update to " + version + " could not be installed: " + installed.error()};
  return std::optional<std::string>(version);
}

// The last flag is true only after an install, the one case in which the app has to restart.
UpdateAnswer answer_of(const UpdateResult& result) {
  if (!result) return UpdateAnswer{result.error(), false, false};
  if (!*result) return UpdateAnswer{"Already on the newest version (" + std::string(app_version) + ").", true, false};
  return UpdateAnswer{"Updated to " + **result + "; restarting the app.", true, true};
}

// Hands the job to `spawn` and blocks the caller until it has an answer, so the caller must not
// occupy the thread the job needs.
UpdateResult run_to_end(const std::function<void(std::function<void()>)>& spawn, std::function<UpdateResult()> job) {
  // The task holds the promise: a task dropped unrun breaks it, which ends the wait.
  auto done = std::make_shared<std::promise<UpdateResult>>();
  auto finished = done->get_future();
  spawn([done = std::move(done), job = std::move(job)] {
    try {
      done->set_value(job());
    } catch (const std::exception& e) {
      // An exception from the job becomes an ordinary error and does not leave the task.
      done->set_value(Error{std::string("The update failed: ") + e.what()});
    }
  });
  try {
    return finished.get();
  } catch (const std::future_error&) {
    // Only a broken promise leads here, since the task turns the job's standard exceptions into
    // results.
    return Error{"The update did not run: the app's tasks ended first."};
  }
}

namespace {

// The registration of this program's updates: they are given up as it ends.
std::shared_ptr<const Registration> ending_with(const Shared& shared) {
  // A copy, so that setting `abandon` leaves the shared registration as it was; without one in the
  // state, the built-in registration is used.
  auto registration = std::make_shared<Registration>(shared.app_updater ? *shared.app_updater : *default_registration());
  registration->abandon = shared.quitting.asker();
  return registration;
}

}  // namespace

UpdateAnswer update_now(const App&, const std::shared_ptr<Shared>& shared) {
  const auto registration = ending_with(*shared);
  // Without a pool for long tasks the update runs on the calling thread. Either way the caller
  // waits for the whole download and install.
  UpdateResult result = shared->long_tasks
                            ? run_to_end([&shared](std::function<void()> task) { shared->spawn_long(std::move(task)); },
                                         [registration] { return run_update(*registration); })
                            : run_update(*registration);
  UpdateAnswer answer = answer_of(result);
  if (!answer.ok) bx_player::log::warn(log_target, bx_player::runtime::log_safe(answer.text));
  return answer;
}

// ---------------------------------------------------------------- the night window

bool in_night_window(const bx_player::time::LocalTime& local) { return local.hour == 3 || local.hour == 4; }

std::optional<bx_player::time::LocalTime> local_now() {
  return bx_player::time::local_time_of_system(static_cast<std::int64_t>(bx_player::runtime::now_unix_ms()));
}

void night_pass(const Registration& registration, const std::function<void()>& restart, const NightTiming& timing) {
  const auto local = timing.local_time ? timing.local_time() : local_now();
  // When the local time cannot be told, the pass is skipped rather than risking a restart during
  // the day.
  if (!local || !in_night_window(*local)) return;
  auto result = run_update(registration);
  if (!result) {
    bx_player::log::warn(log_target, "background update: " + bx_player::runtime::log_safe(result.error()));
    // A failure ends this pass alone; background_update tries again after its next wait, if that
    // still falls in the window.
    return;
  }
  if (!*result) return;
  bx_player::log::info(log_target,
                       "updated to " + bx_player::runtime::log_safe(**result) + " in the night window; restarting");
  // Reached only after an install, so a night without a new release does not interrupt the player.
  if (restart) restart();
}

void background_update(std::shared_ptr<const Registration> registration, std::function<void()> restart,
                       NightTiming timing) {
  // A sleep from `timing` takes the place of the real one, so the loop can be run without waiting.
  auto sleep = timing.sleep ? timing.sleep : [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  sleep(timing.first_wait);
  // The loop has no end of its own, so this function has to be given a thread it may keep.
  for (;;) {
    night_pass(*registration, restart, timing);
    sleep(timing.pass_wait);
  }
}

void spawn_background_update(const App&, const std::shared_ptr<Shared>& shared, std::function<void()> restart) {
  auto registration = ending_with(*shared);
  // A thread of its own: it sleeps half an hour between passes, which would
  // hold a worker of the task pool (and its shutdown) for good.
  std::thread([registration, restart = std::move(restart)] {
    background_update(registration, restart, NightTiming{});
  }).detach();
}

}  // namespace updater
}  // namespace brastelline_desktop
