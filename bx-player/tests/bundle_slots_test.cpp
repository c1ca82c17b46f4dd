// The bundle store's slots: staging with the digest check, promotion, roll-back.

#include "bx_player/bundle.hpp"

#include "bx_player/api/urls.hpp"
#include "support/temp_dir.hpp"

namespace b = bx_player::bundle;
namespace fs = std::filesystem;

namespace {

// Each slot test works in a temporary folder of its own: it stages bytes as pending, promotes them
// and reads the slots back from disk. stage answers with an error text, so a false result means
// success, while promote and roll_back answer with the version that became current, or with
// nothing when there was none to move. file_for takes the digest from the bytes it is given and
// leaves the last two fields empty, so a test makes a mismatch by staging other bytes than the
// ones it described.
b::BundleFile file_for(std::string_view bytes, std::string version) {
  return b::BundleFile{std::move(version), "https://cdn.example/r.html", bx_player::api::sha256_hex(bytes), {}, {}};
}

TEST(BundleSlots, StagePromoteRollBack) {
  bx_test::TempDir tmp;
  const fs::path store = tmp / "bundles";
  // Nothing is staged yet, so both calls must answer with nothing instead of failing.
  EXPECT_FALSE(b::promote(store, b::BundleKind::Renderer));
  EXPECT_FALSE(b::current_path(store, b::BundleKind::Renderer));

  ASSERT_FALSE(b::stage(store, b::BundleKind::Renderer, file_for("one", "1.0"), "one"));
  auto pending = b::read_meta(store, b::BundleKind::Renderer, "pending");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->version, "1.0");
  // file_for gave no size; the 3 is the length of the staged "one".
  EXPECT_EQ(pending->bytes, 3u);
  EXPECT_EQ(pending->url, "https://cdn.example/r.html");
  EXPECT_GT(pending->stored_at, 0);
  EXPECT_EQ(b::promote(store, b::BundleKind::Renderer), "1.0");
  auto current = b::current_path(store, b::BundleKind::Renderer);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->first, store / "renderer" / "current" / "bundle.html");
  EXPECT_EQ(bx_test::read_file(current->first), "one");
  // Promotion uses up the pending slot, so one staged bundle cannot be promoted twice.
  EXPECT_FALSE(b::read_meta(store, b::BundleKind::Renderer, "pending"));

  ASSERT_FALSE(b::stage(store, b::BundleKind::Renderer, file_for("two", "2.0"), "two"));
  EXPECT_EQ(b::promote(store, b::BundleKind::Renderer), "2.0");
  EXPECT_EQ(b::read_meta(store, b::BundleKind::Renderer, "previous")->version, "1.0");
  // A third promotion empties the former previous slot.
  ASSERT_FALSE(b::stage(store, b::BundleKind::Renderer, file_for("three", "3.0"), "three"));
  EXPECT_EQ(b::promote(store, b::BundleKind::Renderer), "3.0");
  EXPECT_EQ(b::read_meta(store, b::BundleKind::Renderer, "previous")->version, "2.0");

  // With 3.0 current and 2.0 previous, the roll-back brings 2.0 back and uses up the previous
  // slot. A second one finds nothing, as 1.0 was dropped by the third promotion.
  EXPECT_EQ(b::roll_back(store, b::BundleKind::Renderer), "2.0");
  EXPECT_EQ(b::current_path(store, b::BundleKind::Renderer)->second.version, "2.0");
  EXPECT_FALSE(b::roll_back(store, b::BundleKind::Renderer));
  // Kinds keep their own folders.
  EXPECT_FALSE(b::current_path(store, b::BundleKind::StockRenderer));
}

TEST(BundleSlots, DigestMismatchKeepsThePendingSlot) {
  bx_test::TempDir tmp;
  ASSERT_FALSE(b::stage(tmp.path(), b::BundleKind::Player, file_for("good", "1"), "good"));
  // The record describes "good" but the bytes are "evil". The refusal must come without touching
  // what is already staged, so version 1 stays pending.
  auto error = b::stage(tmp.path(), b::BundleKind::Player, file_for("good", "2"), "evil");
  ASSERT_TRUE(error);
  const std::string got = bx_player::api::sha256_hex("evil"), want = bx_player::api::sha256_hex("good");
  EXPECT_EQ(*error, "sha256 mismatch: got " + got.substr(0, 12) + "…, expected " + want.substr(0, 12) + "…");
  EXPECT_EQ(b::read_meta(tmp.path(), b::BundleKind::Player, "pending")->version, "1");
}

TEST(BundleSlots, SlotWithoutPageDoesNotCount) {
  bx_test::TempDir tmp;
  ASSERT_FALSE(b::stage(tmp.path(), b::BundleKind::Player, file_for("x", "1"), "x"));
  // Only the page goes; the slot's metadata stays behind and must not be enough to read or promote
  // it.
  fs::remove(tmp / "player" / "pending" / "bundle.html");
  EXPECT_FALSE(b::read_meta(tmp.path(), b::BundleKind::Player, "pending"));
  EXPECT_FALSE(b::promote(tmp.path(), b::BundleKind::Player));
}

TEST(BundleSlots, StockRendererRecord) {
  const std::string base = "https://srv.example";
  using J = core_wasm::Json;
  // The digest comes back in lower case, and without a "file" member the URL falls back to
  // renderer.html under /player/.
  auto page = b::renderer_page(J{{"renderer", {{"version", "5"}, {"sha256", "AB"}, {"bytes", 7}}}}, base);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->url, "https://srv.example/player/renderer.html");
  EXPECT_EQ(page->sha256, "ab");
  EXPECT_EQ(page->bytes, 7u);
  // A bare file name is placed under /player/, while one with a leading slash starts at the
  // server's root.
  EXPECT_EQ(b::renderer_page(J{{"renderer", {{"version", "5"}, {"sha256", "ab"}, {"file", "r2.html"}}}}, base)->url,
            "https://srv.example/player/r2.html");
  EXPECT_EQ(b::renderer_page(J{{"renderer", {{"version", "5"}, {"sha256", "ab"}, {"file", "/x/r.html"}}}}, base)->url,
            "https://srv.example/x/r.html");
  // A renderer without a digest could not be checked when staged, so no page is given.
  EXPECT_FALSE(b::renderer_page(J{{"renderer", {{"version", "5"}}}}, base));
  EXPECT_FALSE(b::renderer_page(J{{"other", 1}}, base));
}

}  // namespace
