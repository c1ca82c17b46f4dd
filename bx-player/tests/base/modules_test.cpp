// The loader of the player's late modules, on a real module file built for
// the test (fixtures/modules/answer_module.cpp) and on files that are not one.
#include "bx_player/base/modules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace bx_player::modules {
namespace {

namespace fs = std::filesystem;

using Answer = int (*)(int);
constexpr const char* module_file = "libbx_test_answer_module.so";
constexpr const char* module_entry = "bx_test_module_answer";

fs::path built_folder() { return fs::path(BX_TEST_MODULE_DIR); }

TEST(Modules, LoadsTheEntryFromTheFirstFolderThatHoldsTheModuleOnce) {
  bx_test::TempDir empty;
  auto first = entry_in({empty.path(), built_folder()}, module_file, module_entry);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(reinterpret_cast<Answer>(first.value())(1), 43);
  auto again = entry_in({built_folder()}, module_file, module_entry);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), first.value());
}

TEST(Modules, SaysWhichFilesItTriedAndWhyNoneServed) {
  bx_test::TempDir dir;
  const fs::path none = dir.path() / "none";
  const fs::path junk = dir.path() / "junk";
  fs::create_directories(none);
  fs::create_directories(junk);
  std::ofstream(junk / module_file) << "not a library\n";
  struct Case {
    const char* name;
    std::vector<fs::path> folders;
    const char* entry;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"no folder", {}, module_entry, {"cannot load libbx_test_answer_module.so (no folder to look in)"}},
      {"no file",
       {none},
       module_entry,
       {"cannot load libbx_test_answer_module.so (" + (none / module_file).string() + ": no such file)"}},
      // The loader's own words follow the file's name.
      {"not a library", {junk}, module_entry, {"(" + (junk / module_file).string() + ": "}},
      {"every folder named",
       {none, junk},
       module_entry,
       {(none / module_file).string() + ": no such file; " + (junk / module_file).string() + ": "}},
      {"no such entry",
       {built_folder()},
       "bx_test_module_missing",
       {(built_folder() / module_file).string() + ": it has no bx_test_module_missing"}},
  };
  for (const auto& c : cases) {
    auto found = entry_in(c.folders, module_file, c.entry);
    ASSERT_FALSE(found.ok()) << c.name;
    for (const auto& text : c.said) EXPECT_NE(found.error().find(text), std::string::npos) << c.name << ": " << found.error();
    if (std::string(c.name) == "not a library")
      EXPECT_EQ(found.error().find("no such file"), std::string::npos) << found.error();
  }
}

TEST(Modules, AnEntryTheProcessAlreadyHoldsNeedsNoFile) {
  // The C library is linked into every program: its entries are found as a
  // linked module's would be, without a folder to look in.
  auto found = entry_in({}, "libnothing.so", "strlen");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_NE(found.value(), nullptr);
}

TEST(Modules, LooksBesideThisCodeAndInTheLibFolderBesideIt) {
  const auto folders = search_folders();
  ASSERT_EQ(folders.size(), 2u);
  // This code is in the test program (bin/) or in the runtime's library (lib/).
  EXPECT_TRUE(folders[0].filename() == "bin" || folders[0].filename() == "lib") << folders[0];
  EXPECT_EQ(folders[1], (folders[0].parent_path() / "lib").lexically_normal());
}

}  // namespace
}  // namespace bx_player::modules
