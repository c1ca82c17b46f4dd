// Server addresses, player keys and the small text helpers.

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::store {
namespace {

// Tables of inputs and answers for text that people type or paste: server addresses and player
// keys. normalize_server_url brings the different spellings of an address to one text, so that
// equal servers compare equal, and answers nothing for what it refuses. player_key_id takes the id
// out of a key, and docs_dir turns that id into a folder name. The clipping and white-space
// helpers work on Unicode characters, not bytes.
TEST(NormalizeServerUrl, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      // bare host, trailing slash and scheme all give the same text
      {"player.example.com", "https://player.example.com"},
      {"player.example.com/", "https://player.example.com"},
      {"https://player.example.com", "https://player.example.com"},
      {"  https://player.example.com/  ", "https://player.example.com"},
      {"\u00A0player.example.com\u3000", "https://player.example.com"},
      // case of scheme and host, default ports
      {"HTTPS://Player.Example.COM", "https://player.example.com"},
      {"http://h:80/", "http://h"},
      {"https://h:443", "https://h"},
      {"http://h:443", "http://h:443"},
      {"https://h:8443/", "https://h:8443"},
      {"https://h:08443", "https://h:8443"},
      {"https://h:/x", "https://h/x"},
      {"https://h:65536", std::nullopt},
      {"https://h:12a", std::nullopt},
      // paths
      {"https://h/a/b//", "https://h/a/b"},
      {"https://h/", "https://h"},
      {"https://h/a/./b/../c/", "https://h/a/c"},
      {"https://h/a/%2e%2E/b", "https://h/b"},
      {"https://h/A%2fB", "https://h/A%2fB"},
      {"https://h/caf\u00E9", "https://h/caf%C3%A9"},
      {"https://h/a{b}", "https://h/a%7Bb%7D"},
      {"https://h\\api\\", "https://h/api"},
      // query, fragment and user information are dropped
      {"https://h/api?x=1#top", "https://h/api"},
      {"https://user:pass@h/api", "https://h/api"},
      {"h?x", "https://h"},
      // international names and IP addresses
      {"https://B\u00FCcher.example", "https://xn--bcher-kva.example"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://%62ucher.example", "https://bucher.example"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://0x7f.1", "http://127.0.0.1"},
      {"http://2130706433", "http://127.0.0.1"},
      {"http://1.2.3.256", std::nullopt},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"http://[2001:DB8:0:0:0:0:0:1]", "http://[2001:db8::1]"},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]"},
      {"http://[::1", std::nullopt},
      {"http://[zz::1]", std::nullopt},
      // refused
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"h /x", std::nullopt},
      {"https://h\t/x", std::nullopt},
      {"ftp://h", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript://h", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"https://user@", std::nullopt},
      {"https://h^x", std::nullopt},
      {"https://h%20x", std::nullopt},
      {"1https://h", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_server_url(text), expected) << text;
}

TEST(NormalizeServerUrl, BuiltInAddressesAreInNormalForm) {
  // A built-in address must come back unchanged. Otherwise the same server, typed in by hand and
  // normalized, would not equal the constant.
  EXPECT_EQ(normalize_server_url(production_base_url), std::string(production_base_url));
  EXPECT_EQ(normalize_server_url(alternative_base_url), std::string(alternative_base_url));
  EXPECT_NE(production_base_url, alternative_base_url);
}

TEST(PlayerKey, Identifier) {
  // A key has exactly three parts between dots: "bxd" in lower case, the id and the secret. White
  // space around the key is trimmed, but a space inside the id or a "+" in the secret refuses the
  // whole key.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"bxd.abc-123_X.s3cr3t", "abc-123_X"},
      {"  bxd.id.secret\n", "id"},
      {"bxd.id.secret.more", std::nullopt},
      {"bxd..secret", std::nullopt},
      {"bxd.id.", std::nullopt},
      {"BXD.id.secret", std::nullopt},
      {"bxe.id.secret", std::nullopt},
      {"bxd.i d.secret", std::nullopt},
      {"bxd.id.sec+ret", std::nullopt},
      {"bxd.id", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [key, id] : cases) EXPECT_EQ(api::player_key_id(key), id) << key;
}

TEST(DocsDir, NamedByThePlayerId) {
  const std::filesystem::path data = "/data";
  EXPECT_EQ(docs_dir(data, std::string("bxd.p42.secret")), data / "docs" / "p42");
  EXPECT_EQ(docs_dir(data, std::string("not a key")), data / "docs" / "none");
  // Text with dots and slashes is no valid key, so it falls back to "none" like a missing key and
  // never becomes part of the path.
  EXPECT_EQ(docs_dir(data, std::string("bxd.../..")), data / "docs" / "none");
  EXPECT_EQ(docs_dir(data, std::nullopt), data / "docs" / "none");
}

TEST(TextHelpers, ClipAndTrim) {
  EXPECT_EQ(runtime::clip_chars("h\u00E9llo", 2), "h\u00E9");
  EXPECT_EQ(runtime::clip_chars("h\u00E9llo", 0), "");
  EXPECT_EQ(runtime::clip_chars("h\u00E9llo", 5), "h\u00E9llo");
  EXPECT_EQ(runtime::clip_chars("h\u00E9llo", 50), "h\u00E9llo");
  // This character takes four bytes in UTF-8 and two units in UTF-16, yet counts as one.
  EXPECT_EQ(runtime::clip_chars("\U0001F600\U0001F600", 1), "\U0001F600");
  // Trimming works at the ends, so the space between x and y stays. The line separator, the
  // no-break space and U+0085 all count as white space.
  EXPECT_EQ(trim_white_space("\u2028\t x y \u00A0\u0085"), "x y");
  EXPECT_EQ(trim_white_space("\uFEFFx"), "\uFEFFx");  // a byte-order mark is no white space
  EXPECT_TRUE(has_white_space("a\u3000b"));
  EXPECT_FALSE(has_white_space("a\u200Bb"));  // zero-width space is no white space
}

}  // namespace
}  // namespace bx_player::store
