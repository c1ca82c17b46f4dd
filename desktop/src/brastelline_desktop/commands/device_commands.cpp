/*
 * Answers the service's device commands: device_command picks a body by the command's kind, and
 * each body gives back a sentence with a success flag or a file to upload. The bodies reach the
 * system through actions(), which merges replacements from set_system_actions with the real
 * program runner and restart. Moving and unpairing hand their slow part to the delayed tasks and
 * answer at once, while a reboot, a screenshot and a shell update work before they answer. Errors
 * come back as values and end up in the answer's sentence.
 */
#include "brastelline_desktop/commands/device_commands.hpp"
#include "brastelline_desktop/platform/log_target.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "brastelline_desktop/updates/app_update.hpp"
#include "brastelline_desktop/process/lifecycle.hpp"
#include "brastelline_desktop/platform/folders.hpp"
#include "brastelline_desktop/commands/setup_state.hpp"
#include "brastelline_desktop/platform/system.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/service/device_commands.hpp"
#include "bx_player/store/read_file.hpp"
#include "bx_player/base/time.hpp"
#include "core_wasm/base/text.hpp"

// POSIX leaves this declaration to the program; the spawn calls below pass it on so that a started
// program inherits this process's environment.
extern char** environ;

namespace brastelline_desktop {
namespace {

namespace rt = bx_player::runtime;
using Outcome = rt::CommandOutcome;

// Guards actions_override, which set_system_actions may replace while a command reads it.
std::mutex actions_mutex;
SystemActions actions_override;

// Works on a copy, so the lock is released before a command calls a member; a long wait for a
// program never holds the mutex.
SystemActions actions() {
  std::lock_guard lock(actions_mutex);
  SystemActions a = actions_override;
  if (!a.run_and_wait) a.run_and_wait = run_program_and_wait;
  if (!a.restart_app) a.restart_app = spawn_restart_later;
  return a;
}

Outcome done(std::string text, bool ok) { return Outcome{Outcome::Reply{std::move(text), ok}}; }

// The whole file as UTF-8 text; none when missing, unreadable or not UTF-8.
std::optional<std::string> read_utf8(const std::filesystem::path& path) {
  auto read = bx_player::store::read_file(path);
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  // The text passes only if cleaning it to valid UTF-8 changes nothing; one bad byte leaves out
  // the whole file.
  if (core_wasm::text::valid_utf8(text) != text) return std::nullopt;
  return text;
}

// Stores the new pairing before anything else changes; the local settings are reset and the
// restart is queued only once the store has succeeded.
Outcome move(const App& app, const std::shared_ptr<Shared>& shared, const Json& command) {
  auto args = rt::move_args(command);
  if (!args) return done("The move command had no stage.", false);
  // The cell is kept as its text: a wall cell is "2,3" or a name, not a number.
  bx_player::store::CellValue cell;
  if (args->cell) cell = std::string(core_wasm::text::trim_white_space(*args->cell));
  // Taken before set_pairing, because the failure branch needs the old key, cell and pairing time.
  const auto before = shared->store->config();
  auto stored = shared->store->set_pairing(args->key, cell, static_cast<std::int64_t>(bx_player::runtime::now_unix_ms()));
  if (!stored) {
    // Without the new pairing on disk the next start would come back to the old stage: stay where we are,
    // in memory too, and say why.
    if (before.player_key) {
      bx_player::store::CellValue old_cell;
      if (before.cell) old_cell = *before.cell;
      (void)shared->store->set_pairing(*before.player_key, old_cell, before.paired_at.value_or(0));
    }
    bx_player::log::warn(log_target, "move not stored: " + stored.error());
    return done("The move could not be stored: " + stored.error(), false);
  }
  (void)shared->settings->reset_local();
  // The task holds its own copies of app and shared, so both outlive this call.
  shared->delayed.spawn([app, shared] { delayed_restart_player(app, shared); });
  return done("Moving to " + args->stage_name + ".", true);
}

// Only a kiosk is rebooted. In the other cases the app restarts instead and the answer is marked
// as not carried out, since the reboot itself did not happen.
Outcome reboot(const App& app, const std::shared_ptr<Shared>& shared) {
  if (!shared->store->config().kiosk) {
    actions().restart_app(app, shared);
    return done(
        "This computer is not a dedicated player (kiosk mode is off), so it was not rebooted; the app restarted "
        "instead.",
        false);
  }
  auto ran = actions().run_and_wait(reboot_command);
  // Stays empty on success; otherwise it holds the start error or the way the program ended, for
  // both the log and the answer.
  std::string reason;
  if (!ran) reason = ran.error();
  else if (!ran->success) reason = "exit " + ran->text;
  else return done("Rebooting the computer.", true);
  bx_player::log::warn(log_target, "reboot refused: " + reason);
  actions().restart_app(app, shared);
  return done("The computer refused to reboot (" + reason + "); the app restarted instead.", false);
}

Outcome unpair(const App& app, const std::shared_ptr<Shared>& shared) {
  (void)shared->settings->reset_local();
  shared->delayed.spawn([app, shared] { delayed_unpair(app, shared); });
  return done("Unpaired; showing the pairing code.", true);
}

Outcome screenshot(const App& app, const Json& command) {
  // The longer side's limit when the command brings no usable capture arguments.
  std::uint32_t max_px = 1280;
  if (auto capture = rt::capture_args(command)) max_px = capture->max_px;
  if (!app->window_exists("player")) return done("The player window is not open.", false);
  auto image = app->capture_window("player");
  if (!image) return done("The player window could not be captured: " + image.error(), false);
  if (image->width == 0 || image->height == 0) return done("The player window is empty.", false);
  auto jpeg = screenshot_jpeg(*image, max_px);
  if (!jpeg) return done("The screenshot could not be encoded: " + jpeg.error(), false);
  auto [w, h] = jpeg->second;
  return Outcome{Outcome::Upload{"image/jpeg", std::move(jpeg->first),
                                 "Screenshot sent (" + std::to_string(w) + "×" + std::to_string(h) + ")."}};
}

Outcome upload_logs() {
  const auto logs = logs_dir();
  if (logs.empty()) return done("This player keeps no log file.", false);
  std::string text = log_upload_text(logs);
  // Measured before the text is moved into the upload, and rounded down: 2047 bytes read as 1 KB.
  const std::size_t kb = text.size() / 1024;
  return Outcome{Outcome::Upload{"text/plain", std::move(text), "Logs sent (" + std::to_string(kb) + " KB)."}};
}

}  // namespace

void set_system_actions(SystemActions replacement) {
  std::lock_guard lock(actions_mutex);
  actions_override = std::move(replacement);
}

core_wasm::Result<ProgramExit> run_program_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return core_wasm::Error{"no program"};
  std::vector<char*> args;
  // The pointers lead into argv's own strings, so argv must stay unchanged until the spawn has
  // returned; the array itself has to end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int made = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns the error number instead of setting errno, so the text is made from its
  // result.
  if (made != 0) return core_wasm::Error{std::string(std::strerror(made))};
  int status = 0;
  // A signal handled during the wait interrupts waitpid with EINTR; the wait then starts again
  // instead of reporting a failure.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return core_wasm::Error{std::string(std::strerror(errno))};
  // The raw status packs the exit code and the signal together, so the macros must take it apart:
  // exit code 3 gives success false and "exit code: 3".
  if (WIFEXITED(status))
    return ProgramExit{WEXITSTATUS(status) == 0, "exit code: " + std::to_string(WEXITSTATUS(status))};
  if (WIFSIGNALED(status)) return ProgramExit{false, "signal: " + std::to_string(WTERMSIG(status))};
  return ProgramExit{false, "status: " + std::to_string(status)};
}

// Success means only that the program was started; how it ends is not reported.
core_wasm::Result<void> start_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return core_wasm::Error{"no program"};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int made = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (made != 0) return core_wasm::Error{std::string(std::strerror(made))};
  // Not watched: its end is only collected, so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// player.log is appended last and the cut takes from the front, so the header and the text of
// player.log.1 are the first to go.
std::string log_upload_text(const std::filesystem::path& logs) {
  std::string text = "Brastelline desktop player " + std::string(app_version) + " · " + std::string(platform_tag) + "\n\n";
  for (const char* name : {"player.log.1", "player.log"})
    if (auto part = read_utf8(logs / name)) text += *part;
  if (text.size() > max_log_upload) {
    // With 8 bytes too many, start is 8; if that byte is a UTF-8 continuation byte (binary
    // 10xxxxxx), start moves on to the next character, and the result ends up slightly below the
    // limit.
    std::size_t start = text.size() - max_log_upload;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    text.erase(0, start);
  }
  return text;
}

core_wasm::Result<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>> screenshot_jpeg(
    const platform::Image& image, std::uint32_t max_px) {
  using Answer = std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>;
  // The loop and GdkPixbuf below rely on exactly four bytes per pixel. The cast widens the
  // product, which could overflow in 32 bits.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return core_wasm::Error{"the picture has no pixels"};
  // Without the alpha channel.
  const auto data = std::make_shared<std::string>();
  data->reserve(static_cast<std::size_t>(image.width) * image.height * 3);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) data->append(image.rgba, i, 3);
  // GdkPixbuf does not copy these pixels and gets no function to free them, so data has to live
  // until the pixbuf is released or replaced by the scaled one. A row is width * 3 bytes, without
  // padding.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(data->data()), GDK_COLORSPACE_RGB, FALSE,
                                               8, static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width) * 3, nullptr, nullptr);
  if (pixbuf == nullptr) return core_wasm::Error{"the picture could not be read"};
  std::uint32_t width = image.width, height = image.height;
  const std::uint32_t longer = std::max(width, height);
  // Pictures are only ever shrunk: 3840×2160 with max_px 1280 becomes 1280×720. The floor of 1
  // keeps a very thin picture valid: 5000×1 would otherwise round to a height of 0.
  if (longer > max_px) {
    const double factor = static_cast<double>(max_px) / longer;
    width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(width * factor)));
    height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(height * factor)));
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, static_cast<int>(width), static_cast<int>(height),
                                                GDK_INTERP_BILINEAR);
    // Released before the check, so the source is freed whether or not scaling worked.
    g_object_unref(pixbuf);
    if (scaled == nullptr) return core_wasm::Error{"the picture could not be scaled"};
    pixbuf = scaled;
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &error, "quality", "80", nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    // The message belongs to the error object and must be copied before that is freed.
    std::string text = error != nullptr ? error->message : "no JPEG encoder";
    if (error != nullptr) g_error_free(error);
    return core_wasm::Error{text};
  }
  // Copied by size, as JPEG data may contain zero bytes; the buffer belongs to the caller and is
  // released with g_free.
  std::string jpeg(buffer, size);
  g_free(buffer);
  return Answer{std::move(jpeg), {width, height}};
}

Outcome device_command(const App& app, const std::shared_ptr<Shared>& shared, const std::string& kind,
                       const Json& command) {
  // The length narrows the choice before the texts are compared, so a new kind must stand under
  // the case of its exact length or it never matches.
  switch (kind.size()) {
    case 4:
      if (kind == "move") return move(app, shared, command);
      break;
    case 6:
      if (kind == "reboot") return reboot(app, shared);
      if (kind == "unpair") return unpair(app, shared);
      break;
    case 10:
      if (kind == "screenshot") return screenshot(app, command);
      break;
    case 11:
      if (kind == "upload_logs") return upload_logs();
      if (kind == "restart_app") {
        actions().restart_app(app, shared);
        return done("Restarting the app.", true);
      }
      break;
    case 12:
      if (kind == "update_shell") {
        // Blocks until the update run ends; the arguments are not used.
        auto answer = updater::update_now(app, shared);
        // The restart is requested only when the update's answer asks for it, whatever its success
        // flag says.
        if (answer.restart) actions().restart_app(app, shared);
        return done(std::move(answer.text), answer.ok);
      }
      break;
    default:
      break;
  }
  // An unknown kind lands here, and so does a known length with another text.
  return Outcome{};
}

}  // namespace brastelline_desktop
