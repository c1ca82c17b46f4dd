#include "brastelline_desktop/platform/system.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <vector>

#include "bx_player/store/read_file.hpp"

namespace fs = std::filesystem;

namespace brastelline_desktop::system {
namespace {

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

std::optional<fs::path> xdg_dir(const char* variable, const char* fallback) {
  // The variables must hold absolute paths; a relative one is ignored.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return fs::path(value);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<fs::path> roaming_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> local_data_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

core_wasm::Result<fs::path> private_temp_dir(const fs::path& temp_root, std::string_view name) {
  const fs::path dir = temp_root / name;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return core_wasm::Result<fs::path>::failure("cannot create " + dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return core_wasm::Result<fs::path>::failure("cannot read " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return core_wasm::Result<fs::path>::failure(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid())
    return core_wasm::Result<fs::path>::failure(dir.string() + " belongs to another user");
  if ((st.st_mode & 07777) != 0700)
    return core_wasm::Result<fs::path>::failure(dir.string() + " may be entered by other users");
  return dir;
}

std::string network_addresses_text() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> entries;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr.s_addr);
    if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    entries.push_back(std::string(a->ifa_name) + "=" + text);
  }
  ::freeifaddrs(list);
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

std::optional<std::string> host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::string os_name() {
  std::istringstream in(bx_player::store::read_file("/etc/os-release").value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  return "Linux";
}

std::optional<std::string> machine_arch() {
  struct utsname names {};
  if (::uname(&names) != 0 || names.machine[0] == '\0') return std::nullopt;
  return std::string(names.machine);
}

}  // namespace brastelline_desktop::system
