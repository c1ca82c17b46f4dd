#pragma once
// Libraries the player loads when it first needs them instead of at start:
// the dynamic loader's work for the vision and sound libraries (OpenCV,
// FFmpeg and theirs) is a large share of the player's start-up, and a screen
// without a camera or sound never needs them.
//
// A module is a shared library of this project that offers one entry. It lies
// beside the library or program holding this code (the player module in
// "lib/"), or in "../lib" beside a program in "bin/" (the build folder's
// tools and tests). A program that links a module itself finds its entry
// without loading anything.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core_wasm/base/result.hpp"

namespace bx_player::modules {

// The folders a module is looked for in, in order: the folder of the file
// holding this code, then that folder's "../lib".
std::vector<std::filesystem::path> search_folders();

// The address of `entry` in the module file `file_name` (a bare file name):
// the process's own when a library it has loaded offers it, else the
// module's, loaded once (and never unloaded) from the first search folder
// that holds the file. An error says which files were tried and why each
// could not be used.
core_wasm::Result<void*> entry(std::string_view file_name, const char* entry_name);

// The same, searching the given folders only (for tests).
core_wasm::Result<void*> entry_in(const std::vector<std::filesystem::path>& folders, std::string_view file_name,
                                  const char* entry_name);

}  // namespace bx_player::modules
