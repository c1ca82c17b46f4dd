#pragma once
// Reading a whole file with a descriptor that no child process inherits
// (std::ifstream opens without close-on-exec). Implemented in files.cpp.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace bx_player::store {

// The first `limit` bytes of a regular file (all of it by default); none when
// it is missing, not a regular file or cannot be read. Never logs.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace bx_player::store
