// The bundle store's slots: staging with the digest check, promotion, roll-back.

#include "bx_player/content/bundle.hpp"

#include "bx_player/api/urls.hpp"
#include "support/temp_dir.hpp"

namespace b = bx_player::bundle;
namespace fs = std::filesystem;

namespace {

// Checks that a slot counts only when its page and its meta.json agree. The tests stage, promote
// and roll back in temporary folders, and some edit the slot files by hand between the calls to
// see which reads are refused. A bundle moves from pending to current to previous, and a roll-back
// takes it from previous to current again. stage gives an error text or nothing; the other store
// calls give a value or nothing. file_for leaves size and v unset, so tests that need them set
// them afterwards. The renderer record tests only turn JSON into a URL and digest and touch no
// folder.
b::BundleFile file_for(std::string_view bytes, std::string version) {
  return b::BundleFile{std::move(version), "https://cdn.example/r.html", bx_player::api::sha256_hex(bytes), {}, {}};
}

TEST(BundleSlots, StagePromoteRollBack) {
  bx_test::TempDir tmp;
  const fs::path store = tmp / "bundles";
  // An empty store is a normal state: no version is promoted and no current page is found.
  EXPECT_FALSE(b::promote(store, b::BundleKind::Renderer));
  EXPECT_FALSE(b::current_path(store, b::BundleKind::Renderer));

  ASSERT_FALSE(b::stage(store, b::BundleKind::Renderer, file_for("one", "1.0"), "one"));
  auto pending = b::read_meta(store, b::BundleKind::Renderer, "pending");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->version, "1.0");
  // The size is that of the staged bytes, since file_for named none.
  EXPECT_EQ(pending->bytes, 3u);
  EXPECT_EQ(pending->url, "https://cdn.example/r.html");
  EXPECT_GT(pending->stored_at, 0);
  EXPECT_EQ(b::promote(store, b::BundleKind::Renderer), "1.0");
  auto current = b::current_path(store, b::BundleKind::Renderer);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->first, store / "renderer" / "current" / "bundle.html");
  EXPECT_EQ(bx_test::read_file(current->first), "one");
  // The bundle has moved on to current, so pending must read as empty.
  EXPECT_FALSE(b::read_meta(store, b::BundleKind::Renderer, "pending"));

  ASSERT_FALSE(b::stage(store, b::BundleKind::Renderer, file_for("two", "2.0"), "two"));
  EXPECT_EQ(b::promote(store, b::BundleKind::Renderer), "2.0");
  EXPECT_EQ(b::read_meta(store, b::BundleKind::Renderer, "previous")->version, "1.0");
  // A third promotion empties the former previous slot.
  ASSERT_FALSE(b::stage(store, b::BundleKind::Renderer, file_for("three", "3.0"), "three"));
  EXPECT_EQ(b::promote(store, b::BundleKind::Renderer), "3.0");
  EXPECT_EQ(b::read_meta(store, b::BundleKind::Renderer, "previous")->version, "2.0");

  // Here 3.0 is current and 2.0 previous. After the roll-back 2.0 is current and the previous slot
  // is empty, so 3.0 does not take its place and a second roll-back gives nothing.
  EXPECT_EQ(b::roll_back(store, b::BundleKind::Renderer), "2.0");
  EXPECT_EQ(b::current_path(store, b::BundleKind::Renderer)->second.version, "2.0");
  EXPECT_FALSE(b::roll_back(store, b::BundleKind::Renderer));
  // Kinds keep their own folders.
  EXPECT_FALSE(b::current_path(store, b::BundleKind::StockRenderer));
}

TEST(BundleSlots, DigestMismatchKeepsThePendingSlot) {
  bx_test::TempDir tmp;
  ASSERT_FALSE(b::stage(tmp.path(), b::BundleKind::Player, file_for("good", "1"), "good"));
  // Staging must refuse these bytes before it gives up the old pending slot: version 1 is still
  // there afterwards.
  auto error = b::stage(tmp.path(), b::BundleKind::Player, file_for("good", "2"), "evil");
  ASSERT_TRUE(error);
  const std::string got = bx_player::api::sha256_hex("evil"), want = bx_player::api::sha256_hex("good");
  // The message shows the first 12 digits of each digest, the one computed from the bytes first.
  EXPECT_EQ(*error, "sha256 mismatch: got " + got.substr(0, 12) + "…, expected " + want.substr(0, 12) + "…");
  EXPECT_EQ(b::read_meta(tmp.path(), b::BundleKind::Player, "pending")->version, "1");
}

TEST(BundleSlots, SlotWithoutPageDoesNotCount) {
  bx_test::TempDir tmp;
  ASSERT_FALSE(b::stage(tmp.path(), b::BundleKind::Player, file_for("x", "1"), "x"));
  // meta.json stays in place, so this shows that a record alone does not make a bundle.
  fs::remove(tmp / "player" / "pending" / "bundle.html");
  EXPECT_FALSE(b::read_meta(tmp.path(), b::BundleKind::Player, "pending"));
  EXPECT_FALSE(b::promote(tmp.path(), b::BundleKind::Player));
}

TEST(BundleSlots, StockRendererRecord) {
  const std::string base = "https://srv.example";
  using J = core_wasm::Json;
  // An upper-case digest is turned to lower case, and a missing "file" means renderer.html under
  // /player/.
  auto page = b::renderer_page(J{{"renderer", {{"version", "5"}, {"sha256", "AB"}, {"bytes", 7}}}}, base);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->url, "https://srv.example/player/renderer.html");
  EXPECT_EQ(page->sha256, "ab");
  EXPECT_EQ(page->bytes, 7u);
  // A bare name goes under /player/; a leading slash makes the path start at the server's root.
  EXPECT_EQ(b::renderer_page(J{{"renderer", {{"version", "5"}, {"sha256", "ab"}, {"file", "r2.html"}}}}, base)->url,
            "https://srv.example/player/r2.html");
  EXPECT_EQ(b::renderer_page(J{{"renderer", {{"version", "5"}, {"sha256", "ab"}, {"file", "/x/r.html"}}}}, base)->url,
            "https://srv.example/x/r.html");
  // Both records lack something needed: the first the digest, the second the renderer itself.
  EXPECT_FALSE(b::renderer_page(J{{"renderer", {{"version", "5"}}}}, base));
  EXPECT_FALSE(b::renderer_page(J{{"other", 1}}, base));
}

TEST(BundleSlots, EverySlotReadIsVerified) {
  bx_test::TempDir tmp;
  auto info = file_for("page-one", "1");
  info.v = 4;
  ASSERT_FALSE(b::stage(tmp.path(), b::BundleKind::Renderer, info, "page-one"));
  const fs::path pending = b::slot_dir(tmp.path(), b::BundleKind::Renderer, "pending");
  // The raw text is compared because the order of the members is part of the format, which a
  // parsed read would not show.
  const std::string meta_text = bx_test::read_file(pending / "meta.json");
  // Six members in the record's order.
  EXPECT_EQ(meta_text.substr(0, 12), "{\"version\":\"");
  EXPECT_NE(meta_text.find("\"url\":\"https://cdn.example/r.html\",\"v\":4,\"stored_at\":"), std::string::npos);
  EXPECT_EQ(b::read_meta(tmp.path(), b::BundleKind::Renderer, "pending")->v, 4u);
  // The page changed after staging: no bundle, and promote touches nothing.
  bx_test::write_file(pending / "bundle.html", "page-two");
  // "page-two" is as long as "page-one", 8 bytes, so a size check alone would accept it; only the
  // digest tells them apart.
  EXPECT_FALSE(b::read_meta(tmp.path(), b::BundleKind::Renderer, "pending"));
  EXPECT_FALSE(b::promote(tmp.path(), b::BundleKind::Renderer));
  // The refused promotion leaves the pending files where they were and does not even create the
  // current folder.
  EXPECT_TRUE(fs::exists(pending / "meta.json"));
  EXPECT_FALSE(fs::exists(b::slot_dir(tmp.path(), b::BundleKind::Renderer, "current")));
}

TEST(BundleSlots, MetaRecordsAsTheyAreRead) {
  bx_test::TempDir tmp;
  const std::string page = "html";
  const std::string sha = bx_player::api::sha256_hex(page);
  // This slot is written by hand, without stage, so that meta.json can hold records stage would
  // not write.
  const fs::path slot = b::slot_dir(tmp.path(), b::BundleKind::Player, "current");
  bx_test::write_file(slot / "bundle.html", page);
  struct Case {
    std::string meta;
    bool reads;
  };
  // The members all object cases share are valid for the page, so a refusal comes from what a case
  // adds or leaves out.
  const std::string base = "\"version\":\"1\",\"sha256\":\"" + sha + "\",\"url\":\"u\"";
  // A record may be an object or an array. In an object v may be absent or null and unknown
  // members are ignored. An array holds version, digest, bytes, url, v and stored_at in that order
  // and needs exactly six elements: v may be null there but not left out, so the ones with five
  // and seven are refused. The last case is well formed and fails only because its digest is not
  // the page's.
  const std::vector<Case> cases = {
      {"{" + base + ",\"bytes\":4,\"stored_at\":5,\"extra\":true}", true},
      {"{" + base + ",\"bytes\":4,\"stored_at\":5,\"v\":null}", true},
      {"{" + base + ",\"bytes\":4}", false},                          // no stored_at
      {"{" + base + ",\"bytes\":4.5,\"stored_at\":5}", false},        // a fraction
      {"{" + base + ",\"bytes\":4,\"stored_at\":5,\"v\":-1}", false},  // out of range
      {"[\"1\",\"" + sha + "\",4,\"u\",null,5]", true},
      {"[\"1\",\"" + sha + "\",4,\"u\",2,5]", true},
      {"[\"1\",\"" + sha + "\",4,\"u\",5]", false},
      {"[\"1\",\"" + sha + "\",4,\"u\",null,5,6]", false},
      {"{\"version\":\"1\",\"sha256\":\"" + std::string(64, '0') + "\",\"url\":\"u\",\"bytes\":4,\"stored_at\":5}", false},
  };
  for (const auto& c : cases) {
    // Only the record changes from case to case while the page stays "html", 4 bytes, which is why
    // the good cases say 4.
    bx_test::write_file(slot / "meta.json", c.meta);
    EXPECT_EQ(b::read_meta(tmp.path(), b::BundleKind::Player, "current").has_value(), c.reads) << c.meta;
  }
  // The loop ended on a refused record, so a good one is put back before current_path reads the
  // slot.
  bx_test::write_file(slot / "meta.json", "[\"1\",\"" + sha + "\",4,\"u\",2,5]");
  auto cur = b::current_path(tmp.path(), b::BundleKind::Player);
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->second.v, 2u);
  EXPECT_EQ(cur->second.stored_at, 5);
}

TEST(BundleSlots, StageChecksSizeAndReplacesThePendingSlot) {
  bx_test::TempDir tmp;
  auto info = file_for("twelve bytes", "1");
  // The text is 12 bytes long and its digest is right, so the size is the only thing that can be
  // refused.
  info.bytes = 13;
  EXPECT_EQ(b::stage(tmp.path(), b::BundleKind::Player, info, "twelve bytes"), "12 bytes, expected 13");
  info.bytes.reset();  // no size given: not compared
  const fs::path pending = b::slot_dir(tmp.path(), b::BundleKind::Player, "pending");
  // A stray file in the slot shows that staging replaces the whole folder and does not just
  // overwrite the two files it knows.
  bx_test::write_file(pending / "leftover.txt", "old");
  ASSERT_FALSE(b::stage(tmp.path(), b::BundleKind::Player, info, "twelve bytes"));
  EXPECT_FALSE(fs::exists(pending / "leftover.txt"));
  // A promote with no previous slot keeps the old current as previous; a second gives nothing.
  ASSERT_FALSE(b::stage(tmp.path(), b::BundleKind::Player, file_for("a", "A"), "a"));
  ASSERT_EQ(b::promote(tmp.path(), b::BundleKind::Player), "A");
  ASSERT_FALSE(b::stage(tmp.path(), b::BundleKind::Player, file_for("b", "B"), "b"));
  ASSERT_EQ(b::promote(tmp.path(), b::BundleKind::Player), "B");
  EXPECT_EQ(b::read_meta(tmp.path(), b::BundleKind::Player, "previous")->version, "A");
  // The promotion of B emptied pending, and this empty attempt must not push B out of current: the
  // roll-back below still finds A as previous.
  EXPECT_FALSE(b::promote(tmp.path(), b::BundleKind::Player));
  // Roll back right after: the old one is current, no previous remains.
  EXPECT_EQ(b::roll_back(tmp.path(), b::BundleKind::Player), "A");
  EXPECT_FALSE(fs::exists(b::slot_dir(tmp.path(), b::BundleKind::Player, "previous")));
  EXPECT_FALSE(b::roll_back(tmp.path(), b::BundleKind::Player));
}

TEST(BundleSlots, StockRendererInfoByItsName) {
  using J = core_wasm::Json;
  // The base has a path of its own, yet the page's URL starts at the server's root: /base/ does
  // not appear in it.
  const std::string base = "https://srv.example/base/";
  auto info = b::stock_renderer_info(J{{"renderer", {{"version", "5"}, {"sha256", "ab"}, {"file", "renderer.html"}, {"v", 3}}}}, base);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->url, "https://srv.example/player/renderer.html");
  EXPECT_EQ(info->v, 3u);
  // A full URL in "file" is taken as it stands, so the page may come from another host than the
  // base.
  EXPECT_EQ(b::stock_renderer_info(J{{"renderer", {{"version", "5"}, {"sha256", "ab"}, {"file", "https://cdn.example/r.html"}}}}, base)->url,
            "https://cdn.example/r.html");
  EXPECT_EQ(b::stock_renderer_info(J{{"renderer", {{"version", "5"}, {"sha256", "ab"}, {"file", ""}}}}, base)->url,
            "https://srv.example/player/");
  // Here too a record without a digest gives nothing, even though it names a version and a file.
  EXPECT_FALSE(b::stock_renderer_info(J{{"renderer", {{"version", "5"}, {"file", "r.html"}}}}, base));
}

}  // namespace
