#pragma once
// What the shell asks of the computer: its folders, its network addresses and
// its description.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core_wasm/base/result.hpp"

namespace brastelline_desktop {

// The application identifier: names the data and logs folders.
inline constexpr std::string_view app_identifier = "com.brastelline.player";
inline constexpr std::string_view app_version = "0.4.18";
inline constexpr std::string_view product_name = "Brastelline Player";

namespace system {

// The user's folder for application data that follows the user
// ($XDG_DATA_HOME, else "~/.local/share"); none without a home folder.
std::optional<std::filesystem::path> roaming_data_dir();
// The user's folder for data of this computer only ($XDG_STATE_HOME, else
// "~/.local/state"); none without a home folder.
std::optional<std::filesystem::path> local_data_dir();

// The path of the running executable; none when it cannot be read.
std::optional<std::filesystem::path> executable_path();

// The fallback data folder under the shared temporary folder. It is created
// (0700) when missing; an existing one is taken only when it is a real folder
// (no symbolic link) that belongs to this user and that no one else may enter
// (0700): another user could otherwise plant or read the player's files there.
core_wasm::Result<std::filesystem::path> private_temp_dir(const std::filesystem::path& temp_root,
                                                          std::string_view name);

// The local IPv4 addresses as "name=a.b.c.d", without 127.x.x.x and
// 169.254.x.x, sorted by bytes and joined with ","; empty when there is none.
std::string network_addresses_text();

// The computer's host name; none when it cannot be read.
std::optional<std::string> host_name();
// The operating system's name ("PRETTY_NAME" of os-release, else "Linux").
std::string os_name();
// The machine's architecture as the kernel names it ("x86_64", "aarch64", as
// `uname -m` prints it); none when it cannot be read.
std::optional<std::string> machine_arch();

}  // namespace system
}  // namespace brastelline_desktop
