#pragma once
// The player as a module of its own. The program's entry holds only the
// supervisor, so that starting it loads none of GTK, WebKit, FFmpeg or the
// runtime's libraries; the player process loads them with this module, which
// lies in "lib/" beside the program's "bin/" (in a build folder and in a
// release tree alike).

#include <filesystem>
#include <string_view>

namespace brastelline_desktop {

// The module's file name and the entry it offers: int entry(int argc, char** argv).
inline constexpr std::string_view player_module_name = "libbrastelline_desktop_player.so";
inline constexpr const char* player_module_entry = "brastelline_desktop_player_main";

// The module's largest libraries, bottom layer first, loaded one by one ahead
// of it: each layer's symbols are then bound within its own libraries instead
// of through the whole module's list of them, which takes the loader about a
// fifth less time (20 ms of 105 on the build machine). One that cannot be
// loaded is left to the module's own load, which says why.
inline constexpr const char* player_module_layers[] = {"libgtk-3.so.0", "libwebkit2gtk-4.1.so.0"};

// Where the module of the program at `executable` lies: "<executable's folder>/../lib/<name>".
std::filesystem::path player_module_path(const std::filesystem::path& executable);

// Loads the module of the running program and runs the player with this
// command line; 1, with the reason on the standard error stream, when the
// module cannot be found or loaded.
int run_player_module(int argc, char** argv);

}  // namespace brastelline_desktop
