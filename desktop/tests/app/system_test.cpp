// What the shell asks of the computer: folders and network addresses.

#include "brastelline_desktop/platform/system.hpp"

#include <sys/stat.h>

#include <regex>

#include "support/temp_dir.hpp"

namespace sys = brastelline_desktop::system;
namespace fs = std::filesystem;

namespace {

TEST(System, PrivateTempFolder) {
  bx_test::TempDir tmp;
  auto made = sys::private_temp_dir(tmp.path(), "brastelline-player");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, tmp / "brastelline-player");
  EXPECT_EQ(bx_test::mode_of(*made), 0700u);
  // The second call finds the folder made by the first, so an existing folder that is already
  // private is accepted and not reported as a clash.
  EXPECT_TRUE(sys::private_temp_dir(tmp.path(), "brastelline-player"));

  // Open to others, a link to elsewhere, or a file: refused.
  fs::create_directory(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0777);
  // The mode comes from chmod because create_directory applies the umask, which could take away
  // the very bits this case needs.
  auto open = sys::private_temp_dir(tmp.path(), "open");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), (tmp / "open").string() + " may be entered by other users");
  fs::create_directory(tmp / "real");
  ::chmod((tmp / "real").c_str(), 0700);
  // The target of the link is itself a folder with mode 0700, so the refusal can only come from
  // the link.
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_FALSE(sys::private_temp_dir(tmp.path(), "link"));
  bx_test::write_file(tmp / "file", "x");
  EXPECT_FALSE(sys::private_temp_dir(tmp.path(), "file"));
  EXPECT_FALSE(sys::private_temp_dir(tmp / "missing", "x"));
}

TEST(System, NetworkAddressText) {
  const std::string text = sys::network_addresses_text();
  // Each entry "name=a.b.c.d", sorted, no loopback or link-local addresses.
  std::vector<std::string> entries;
  std::size_t start = 0;
  // An empty text gives no entries. On the last entry comma is npos, and substr then takes
  // everything up to the end.
  while (!text.empty() && start <= text.size()) {
    auto comma = text.find(',', start);
    entries.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
  for (const auto& e : entries) {
    EXPECT_TRUE(std::regex_match(e, std::regex(R"([^=,]+=\d+\.\d+\.\d+\.\d+)"))) << e;
    // The pattern above allows no equals sign in a name, so this search can only hit the start of
    // the address.
    EXPECT_EQ(e.find("=127."), std::string::npos);
    EXPECT_EQ(e.find("=169.254."), std::string::npos);
  }
  EXPECT_EQ(sys::network_addresses_text(), text);
}

TEST(System, Folders) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // The value is copied because the setenv calls below may invalidate the pointer; afterwards old
  // only tells whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(sys::roaming_data_dir(), fs::path("/srv/data"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  // A relative value is ignored and the default under HOME is used, which can be checked only when
  // HOME is set and not empty.
  if (const char* home = std::getenv("HOME"); home && *home)
    EXPECT_EQ(sys::roaming_data_dir(), fs::path(home) / ".local/share");
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  auto exe = sys::executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "brastelline_desktop_system_tests");
}

}  // namespace
