/*
 * Turns a program path and its arguments into the text of a desktop entry and keeps that entry as
 * a file in an autostart folder. Writing goes through a temporary file that is renamed into place,
 * and switching off deletes the entry. No state is kept between calls: whether autostart is on is
 * read from the folder itself, so writer and check must get the same folder and id.
 */
#include "brastelline_desktop/platform/autostart.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brastelline_desktop::platform {

namespace {

// One argument of an Exec line: quoted when it holds a reserved character,
// with ", `, $ and \ escaped inside the quotes; "%" doubled as field codes need.
std::string exec_argument(const std::string& arg) {
  std::string escaped;
  for (char c : arg) {
    if (c == '%') {
      escaped += "%%";
    } else {
      escaped += c;
    }
  }
  // An empty argument is not plain, so it comes out as "" and keeps its place on the line. A
  // doubled % alone needs no quotes: 50% gives 50%%, while a b$ gives "a b\$".
  bool plain = !escaped.empty() &&
               escaped.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos;
  if (plain) return escaped;
  std::string out = "\"";
  for (char c : escaped) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Values of a desktop entry stay on one line.
std::string one_line(std::string text) {
  for (auto& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::string default_autostart_dir() {
  // A relative XDG_CONFIG_HOME is ignored, as is an empty one.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::string(config) + "/autostart";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/autostart";
}

std::string autostart_entry(const std::string& app_name, const std::string& executable,
                            const std::vector<std::string>& args) {
  std::string exec = exec_argument(executable);
  for (const auto& arg : args) exec += " " + exec_argument(arg);
  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=" + one_line(app_name) + "\n";
  out += "Exec=" + one_line(exec) + "\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

core_wasm::Result<void> write_autostart(const std::string& folder, const std::string& app_id,
                                        const std::string& app_name, const std::string& executable,
                                        const std::vector<std::string>& args, bool enabled) {
  namespace fs = std::filesystem;
  // The id becomes a file name, so a slash or a leading dot, as in "../x", must not lead out of
  // the folder.
  if (app_id.empty() || app_id.find('/') != std::string::npos || app_id.front() == '.') {
    return core_wasm::Result<void>::failure("not a usable application id: " + app_id);
  }
  fs::path path = fs::path(folder) / (app_id + ".desktop");
  std::error_code ec;
  if (!enabled) {
    // Removing a file that does not exist sets no error, so switching off twice succeeds.
    fs::remove(path, ec);
    if (ec) return core_wasm::Result<void>::failure("cannot remove " + path.string() + ": " + ec.message());
    return {};
  }
  fs::create_directories(folder, ec);
  if (ec) return core_wasm::Result<void>::failure("cannot make " + folder + ": " + ec.message());
  // The temporary file sits beside the entry so that the rename stays on one file system and
  // replaces the old entry in one step.
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << autostart_entry(app_name, executable, args);
    // Flushed before the check, so that a full disk shows here; a failed open is caught by the
    // same check.
    out.flush();
    if (!out) {
      fs::remove(temp, ec);
      return core_wasm::Result<void>::failure("cannot write " + temp.string());
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    // A separate code keeps the rename's error for the message below.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return core_wasm::Result<void>::failure("cannot write " + path.string() + ": " + ec.message());
  }
  return {};
}

bool autostart_present(const std::string& folder, const std::string& app_id) {
  std::error_code ec;
  // An error while looking counts as not present.
  return std::filesystem::is_regular_file(std::filesystem::path(folder) / (app_id + ".desktop"), ec);
}

std::string running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

}  // namespace brastelline_desktop::platform
