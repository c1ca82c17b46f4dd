#include "brastelline_desktop/platform/player_module.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "brastelline_desktop/platform/system.hpp"

namespace brastelline_desktop {

std::filesystem::path player_module_path(const std::filesystem::path& executable) {
  return executable.parent_path().parent_path() / "lib" / std::string(player_module_name);
}

int run_player_module(int argc, char** argv) {
  auto exe = system::executable_path();
  if (!exe) {
    std::fputs("brastelline_desktop: cannot find the program's own file\n", stderr);
    return 1;
  }
  const auto path = player_module_path(*exe);
  // Lazy binding, as the dynamic loader binds a program's own libraries. The
  // layers stay loaded with the module, which needs them.
  for (const char* layer : player_module_layers) (void)::dlopen(layer, RTLD_LAZY | RTLD_LOCAL);
  void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "brastelline_desktop: cannot load the player (%s): %s\n", path.c_str(), why ? why : "?");
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(module, player_module_entry));
  if (entry == nullptr) {
    std::fprintf(stderr, "brastelline_desktop: %s has no player entry\n", path.c_str());
    return 1;
  }
  // The module stays loaded to the process's end: its threads and exit
  // handlers may still run after the entry returns.
  return entry(argc, argv);
}

}  // namespace brastelline_desktop
