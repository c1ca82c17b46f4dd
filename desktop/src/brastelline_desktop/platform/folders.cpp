/*
 * Picks the data and log folders from the BX_DATA_DIR variable, the system's folders or a
 * fallback, and keeps one log folder for the whole process behind a mutex.
 */
#include "brastelline_desktop/platform/folders.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "brastelline_desktop/platform/system.hpp"

namespace fs = std::filesystem;

namespace brastelline_desktop {
namespace {

std::mutex logs_dir_mutex;
std::optional<fs::path> logs_dir_value;

}  // namespace

core_wasm::Result<fs::path> resolve_data_dir() {
  if (const char* dir = std::getenv("BX_DATA_DIR")) return fs::path(dir);
  if (auto roaming = system::roaming_data_dir()) return *roaming / app_identifier;
  std::error_code ec;
  // The error_code overload reports a failed lookup without throwing, so /tmp can step in.
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  auto dir = system::private_temp_dir(temp, "brastelline-player");
  if (!dir) return core_wasm::Error{"no data folder: " + dir.error()};
  return *dir;
}

fs::path resolve_logs_dir(const fs::path& data_dir) {
  // Checked before the system's folder, so that the override keeps logs beside the data: /x gives
  // /x/logs.
  if (std::getenv("BX_DATA_DIR") != nullptr) return data_dir / "logs";
  if (auto local = system::local_data_dir()) return *local / app_identifier / "logs";
  return data_dir / "logs";
}

fs::path logs_dir() {
  std::lock_guard lock(logs_dir_mutex);
  // An empty path means that no folder has been set yet.
  return logs_dir_value.value_or(fs::path());
}

void set_logs_dir(const fs::path& dir) {
  std::lock_guard lock(logs_dir_mutex);
  // The first call wins; later ones change nothing.
  if (!logs_dir_value) logs_dir_value = dir;
}

}  // namespace brastelline_desktop
