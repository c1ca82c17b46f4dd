#include "bx_player/base/modules.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace bx_player::modules {
namespace {

// Modules loaded so far, by path: loading is done once per process.
std::mutex loaded_lock;
std::map<std::string, void*, std::less<>> loaded;

std::string loader_error() {
  const char* why = ::dlerror();
  return why != nullptr ? std::string(why) : std::string("unknown reason");
}

}  // namespace

std::vector<std::filesystem::path> search_folders() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&search_folders), &info) == 0 || info.dli_fname == nullptr ||
      *info.dli_fname == '\0')
    return {};
  std::error_code ec;
  std::filesystem::path here = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) here = info.dli_fname;
  const auto folder = here.parent_path();
  return {folder, (folder.parent_path() / "lib").lexically_normal()};
}

core_wasm::Result<void*> entry_in(const std::vector<std::filesystem::path>& folders, std::string_view file_name,
                                  const char* entry_name) {
  using R = core_wasm::Result<void*>;
  std::lock_guard lock(loaded_lock);
  // Linked into the process (a sanitized program, a test that links it).
  ::dlerror();
  if (void* linked = ::dlsym(RTLD_DEFAULT, entry_name)) return linked;
  std::string tried;
  for (const auto& folder : folders) {
    const std::string path = (folder / std::string(file_name)).string();
    void* module = nullptr;
    if (auto it = loaded.find(path); it != loaded.end()) {
      module = it->second;
    } else {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) {
        tried += (tried.empty() ? "" : "; ") + path + ": no such file";
        continue;
      }
      // Lazy binding, as the dynamic loader binds a program's own libraries;
      // local, so that its symbols never stand in for the program's.
      module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
      if (module == nullptr) {
        // The loader's text names the file itself.
        std::string why = loader_error();
        if (why.find(path) == std::string::npos) why = path + ": " + why;
        tried += (tried.empty() ? "" : "; ") + why;
        continue;
      }
      loaded.emplace(path, module);
    }
    ::dlerror();
    if (void* found = ::dlsym(module, entry_name)) return found;
    tried += (tried.empty() ? "" : "; ") + path + ": it has no " + entry_name;
  }
  if (tried.empty()) tried = "no folder to look in";
  return R::failure("cannot load " + std::string(file_name) + " (" + tried + ")");
}

core_wasm::Result<void*> entry(std::string_view file_name, const char* entry_name) {
  return entry_in(search_folders(), file_name, entry_name);
}

}  // namespace bx_player::modules
