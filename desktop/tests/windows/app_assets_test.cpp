// The setup window's own page and pictures: stored compressed in the program,
// served whole with their types, and nothing else.
#include "brastelline_desktop/windows/app_assets.hpp"

#include <gtest/gtest.h>

namespace a = brastelline_desktop::app_assets;

namespace {

// Keys in the table carry a leading slash, while find() also takes a path without one, so both
// spellings appear in this test.
TEST(AppAssets, ThePageAndItsPicturesAreStoredCompressed) {
  const auto& table = a::compressed();
  for (const char* route : {"/index.html", "/brand/logo.svg", "/brand/wordmark.svg"}) {
    auto it = table.find(route);
    ASSERT_NE(it, table.end()) << route;
    // gzip's magic bytes, and a body that really is smaller than the page.
    ASSERT_GT(it->second.size(), 2u);
    // The cast matters: where char is signed, 0x8b reads back as -117 and would never equal 139.
    EXPECT_EQ(static_cast<unsigned char>(it->second[0]), 0x1f) << route;
    EXPECT_EQ(static_cast<unsigned char>(it->second[1]), 0x8b) << route;
  }
  auto page = a::find("index.html");
  ASSERT_TRUE(page);
  // The loop above has already asserted that this key exists, so at() cannot throw here.
  EXPECT_LT(table.at("/index.html").size(), page->body.size() / 2);
}

TEST(AppAssets, ServesEachAssetWholeWithItsType) {
  struct Case {
    const char* path;
    const char* type;
    const char* holds;
  };
  // Four spellings (with and without the slash, empty, and "/") must all reach the page. Each
  // looks for a different text in it, and "</html>" shows that the end was not cut off.
  for (const Case& c : {Case{"index.html", "text/html; charset=utf-8", "Ready to pair"},
                        Case{"/index.html", "text/html; charset=utf-8", "</html>"},
                        Case{"", "text/html; charset=utf-8", "Use a player link instead"},
                        Case{"/", "text/html; charset=utf-8", "Code valid for "},
                        Case{"brand/logo.svg", "image/svg+xml", "<svg"},
                        Case{"/brand/wordmark.svg", "image/svg+xml", "Brastelline"}}) {
    auto asset = a::find(c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
    EXPECT_NE(asset->body.find(c.holds), std::string::npos) << c.path;
  }
  // Near misses: a shortened name, a bare directory, an unknown sibling, a climb out of the root
  // and a path that is no asset. None may fall back to the page as "" and "/" do.
  for (const char* path : {"index.htm", "brand/", "brand/other.svg", "../index.html", "tests/setup_page.test.js"})
    EXPECT_FALSE(a::find(path)) << path;
}

TEST(AppAssets, DamagedOrTruncatedDataIsRefused) {
  std::string packed(a::compressed().at("/brand/logo.svg"));
  auto whole = a::gunzip(packed);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->starts_with("<svg"));
  EXPECT_FALSE(a::gunzip(packed.substr(0, packed.size() / 2)));
  EXPECT_FALSE(a::gunzip(packed.substr(0, packed.size() - 4)));  // no length trailer
  std::string flipped = packed;
  // XOR with a nonzero value always changes the byte. Being in the middle, it leaves the gzip
  // header intact, so the damage has to be noticed while unpacking or by the checksum.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  EXPECT_FALSE(a::gunzip(flipped));
  EXPECT_FALSE(a::gunzip("not gzip"));
  EXPECT_FALSE(a::gunzip(""));
  EXPECT_FALSE(a::gunzip(packed + "x"));  // trailing bytes after the member
}

}  // namespace
