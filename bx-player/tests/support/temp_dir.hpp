#pragma once
// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the test ends.

#include <filesystem>
#include <string>
#include <string_view>

namespace bx_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Writes a file whole (creating its folders), without any of the player's rules.
void write_file(const std::filesystem::path& path, std::string_view content);
// The permission bits of a file or folder (e.g. 0600).
unsigned mode_of(const std::filesystem::path& path);
// The names in a folder, sorted.
std::string list_dir(const std::filesystem::path& folder);

}  // namespace bx_test
