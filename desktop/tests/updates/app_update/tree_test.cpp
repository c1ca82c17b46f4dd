// Release tarballs unpacked into the install tree, the switch of "current",
// and the tarballs refused for paths or links outside the tree.

#include <sys/stat.h>

#include "brastelline_desktop/updates/release_tree.hpp"
#include "release_fixture.hpp"

using namespace release_test;
namespace tree = bd::release_tree;

namespace {

// A tarball made by Python's tarfile from (name, kind, target-or-content) rows.
fs::path crafted_tar(const fs::path& dir, const std::string& rows) {
  const fs::path out = dir / "crafted.tar";
  const std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w')\n"
      "for row in sys.argv[2].split(';'):\n"
      "    name, kind, extra = row.split(',')\n"
      "    i = tarfile.TarInfo(name)\n"
      "    if kind == 'f':\n"
      "        data = extra.encode(); i.size = len(data); i.mode = 0o6755; t.addfile(i, io.BytesIO(data))\n"
      "    else:\n"
      "        i.type = {'d': tarfile.DIRTYPE, 's': tarfile.SYMTYPE, 'h': tarfile.LNKTYPE, 'c': tarfile.CHRTYPE}[kind]\n"
      "        i.linkname = extra; i.mode = 0o755; t.addfile(i)\n"
      "t.close()\n";
  EXPECT_TRUE(run({"python3", "-c", script, out.string(), rows}));
  return out;
}

}  // namespace

TEST(ReleaseTree, UnpackRefusesWhatLeavesTheTree) {
  bx_test::TempDir tmp;
  if (!have_program("python3")) GTEST_SKIP() << "needs python3 to craft tarballs";
  struct Case {
    const char* rows;
    bool ok;
  };
  const Case cases[] = {
      {"./VERSION,f,1.0.0;bin,d,;bin/x,f,run;bin/y,s,x;lib,s,bin;bin/z,h,bin/x", true},
      {"/etc/passwd2,f,x", false},
      {"../escape,f,x", false},
      {"a/../../escape,f,x", false},
      {"link,s,/etc/passwd", false},
      {"bin,d,;bin/up,s,../../outside", false},
      {"hard,h,../outside", false},
      {"dev,c,", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path into = tmp / ("into" + std::to_string(n++));
    fs::create_directories(into);
    auto r = tree::unpack(crafted_tar(tmp.path(), c.rows), into);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.rows << (r ? "" : ": " + r.error());
  }
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  EXPECT_FALSE(fs::exists(tmp / "outside"));
  // Set-user-id bits are not kept.
  EXPECT_EQ(bx_test::mode_of(tmp / "into0" / "bin" / "x"), 0755u);
  EXPECT_EQ(bx_test::read_file(tmp / "into0" / "lib" / "x"), "run");
}

TEST(ReleaseTree, InstallSwitchesCurrentAndKeepsThePrevious) {
  ReleaseFixture f;
  REQUIRE_RELEASE_TOOLS(f);
  const auto running = f.root / "versions" / "0.4.18";
  auto found = tree::find(running / "bin" / "brastelline_desktop");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root, f.root);
  EXPECT_FALSE(tree::current_moved(*found));
  EXPECT_FALSE(tree::find(f.tmp / "bin" / "brastelline_desktop"));

  for (const char* v : {"0.5.0", "0.6.0", "0.7.0"}) ASSERT_TRUE(tree::install(f.root, f.package(v), v, running)) << v;
  EXPECT_TRUE(tree::current_moved(*found));
  EXPECT_EQ(fs::read_symlink(f.root / "current"), "versions/0.7.0");
  EXPECT_EQ(bx_test::read_file(tree::current_program(f.root)), "#!/bin/sh\nexit 0\n");
  // 0.5.0 is neither the previous nor the running release.
  EXPECT_EQ(f.versions(), "0.4.18 0.6.0 0.7.0");

  // A package that is not what it claims changes nothing.
  auto r = tree::install(f.root, f.package("0.8.0", "0.3.0"), "0.8.0", running);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the package holds version 0.3.0, not the announced 0.8.0");
  r = tree::install(f.root, f.package("0.8.0"), "../0.8.0", running);
  EXPECT_FALSE(r);
  EXPECT_EQ(fs::read_symlink(f.root / "current"), "versions/0.7.0");
  EXPECT_EQ(f.versions(), "0.4.18 0.6.0 0.7.0");
}
