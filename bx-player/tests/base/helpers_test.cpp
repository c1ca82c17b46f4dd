// URL, text, digest and clock helpers shared by the player's modules.
#include <gtest/gtest.h>

#include <thread>

#include "bx_player/api/urls.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/content/localhttp.hpp"
#include "bx_player/content/render.hpp"
#include "bx_player/base/clock.hpp"
#include "bx_player/store/store.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player {
namespace {

TEST(PercentEncode, UnreservedStayEveryOtherByteEscaped) {
  // A space becomes %20 rather than "+", and "/" is escaped too, so a value can stand as one path
  // segment. Escapes use upper-case digits.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a b/c~", "a%20b%2Fc~"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+%", "%2B%25"},
      {"\xC3\xA9", "%C3%A9"},          // é: each byte on its own
      {std::string("\0\x7F", 2), "%00%7F"},
      {"\xFF", "%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(api::percent_encode(in), want) << in;
}

TEST(PercentDecode, EscapesPlusAndInvalidUtf8) {
  struct Case {
    std::string in;
    bool plus;
    std::string want;
  };
  // A "%" without two hex digits after it stays as text: in "%4x41" the pair would be "4x". With
  // `plus` set only a literal "+" turns into a space, while "%2B" still yields "+". The decoded
  // bytes are then made valid UTF-8, so a lone C3 comes out as U+FFFD.
  const Case cases[] = {
      {"a%2fb", false, "a/b"},
      {"a%2Fb", false, "a/b"},
      {"%zz", false, "%zz"},
      {"a%", false, "a%"},
      {"a%4", false, "a%4"},
      {"%4x41", false, "%4x41"},
      {"%41%42", false, "AB"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      {"a+b", false, "a+b"},
      {"%C3", false, "\xEF\xBF\xBD"},
      {"%C3%A9", false, "\xC3\xA9"},
      // One replacement for each maximal invalid subsequence: E2 82 is one, FF another.
      {"%E2%82A%FF", false, "\xEF\xBF\xBD" "A" "\xEF\xBF\xBD"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(localhttp::percent_decode(c.in, c.plus), c.want) << c.in;
}

TEST(ValidUtf8, MaximalSubpartsBecomeOneReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A sequence is given up at the first byte that cannot continue it, and reading resumes at that
  // byte. After ED only 80 to 9F may follow, so ED, A0 and 80 are replaced one by one. In the last
  // case the second E2 ends the broken pair and starts a whole character, which survives.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", fffd},                 // truncated four-byte sequence: one
      {"\xC0\xAF", fffd + fffd},              // overlong lead: every byte
      {"\xED\xA0\x80", fffd + fffd + fffd},   // surrogate: second byte out of range
      {"a\x80z", "a" + fffd + "z"},
      {"\xE2\x82\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(core_wasm::text::valid_utf8(in), want);
}

TEST(UnicodeTrim, WhiteSpaceSetAtBothEnds) {
  // White space is judged by character, not by byte, and what lies between the ends is kept: "a b"
  // stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // U+00A0 and U+3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // U+200B is not white space
      {"\xC2\x85x\xE2\x80\xA8", "x"},          // U+0085 and U+2028
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << in;
  // Unlike the trim, this looks inside the text as well, again beyond ASCII.
  EXPECT_TRUE(has_white_space("h\xE2\x80\x89x"));  // U+2009
  EXPECT_FALSE(has_white_space("h-x"));
}

TEST(AbsoluteUrl, JoinRules) {
  struct Case {
    std::string base, url, want;
  };
  const Case cases[] = {
      {"https://h/api", "  https://h2/x ", "https://h2/x"},
      {"https://h/api", "http://h2/x", "http://h2/x"},
      {"https://h:8443/api/", "/a/b", "https://h:8443/a/b"},
      {"https://h:443/api/", "/a/b", "https://h/a/b"},
      {"https://user:pw@H.example/api?q#f", "/a", "https://h.example/a"},
      {"http://[::1]:8080/x", "/a", "http://[::1]:8080/a"},
      {"https://h/api//", "a/b", "https://h/api/a/b"},
      {"https://h/api//", "", "https://h/api/"},
      {"https://h/api", "HTTPS://x", "https://h/api/HTTPS://x"},
      {"not a url", "/a", "not a url//a"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::absolute_url(c.base, c.url), c.want) << c.base << " + " << c.url;
}

TEST(PlayerKeyId, ReadsOnlyTheKeyForm) {
  // After trimming there must be exactly three parts: the lower-case prefix "bxd", an id and a
  // secret, both non-empty and made of letters, digits, "-" and "_". Only the id is returned,
  // never the secret.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"bxd.abc-1_Z.s3cr-et_", "abc-1_Z"},
      {" \tbxd.id.secret\n", "id"},
      {"bxd.id.secret.more", std::nullopt},
      {"bxd..secret", std::nullopt},
      {"bxd.id.", std::nullopt},
      {"BXD.id.secret", std::nullopt},
      {"bxd.id.sec.ret", std::nullopt},
      {"bxd.i d.secret", std::nullopt},
      {"bxd.id.sec+ret", std::nullopt},
      {"bxd.id", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(api::player_key_id(in), want) << in;
}

TEST(NormalizeServerUrl, NormalForms) {
  // Different spellings of one server end up as the same text: https is assumed when no scheme is
  // given, the host is lower-cased, and default ports, user, query, fragment and trailing slashes
  // are dropped. Other schemes and a host with a space give no value.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"h /x", std::nullopt},
      {"", std::nullopt},
      {"  \t", std::nullopt},
      {"Api.Example.com", "https://api.example.com"},
      {"  api.example.com/base  ", "https://api.example.com/base"},
      {"http://h:80/", "http://h"},
      {"https://h:443", "https://h"},
      {"https://h:8443/x/", "https://h:8443/x"},
      {"https://h/a/b//", "https://h/a/b"},
      {"https://h/", "https://h"},
      {"ftp://h", std::nullopt},
      {"https://h/p?q=1#frag", "https://h/p"},
      {"https://user:pw@h/p", "https://h/p"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(store::normalize_server_url(in), want) << in;
}

TEST(ClipChars, CountsCharactersNotBytes) {
  // The limit counts code points: two of them from "été" take three bytes. A limit beyond the end
  // returns the whole text.
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 10, "abc"},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      {"e\xCC\x81x", 2, "e\xCC\x81"},  // a combining mark counts on its own
  };
  for (const auto& [in, n, want] : cases) EXPECT_EQ(runtime::clip_chars(in, n), want) << in << " " << n;
}

// A text from outside, fit for one log line: escaped, read as UTF-8, and cut
// between whole characters and escapes, with a mark, to the bytes given.
TEST(LogSafe, EscapesControlsAndClipsBetweenWholeCharacters) {
  using runtime::log_text_bytes;
  // Three bytes long, and they count against the limit: with a limit of 6, only 3 bytes are left
  // for text once something is cut.
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    const char* what;
    std::string in;
    std::size_t max;
    std::string want;
  };
  // Length is measured after escaping. "ab\ncde" grows to 7 bytes, over its limit of 6; beside the
  // mark there is room for 3, and "ab" plus the two-byte escape needs 4, so the escape is dropped
  // whole. A limit below 3 leaves out the mark and keeps the whole characters that fit.
  // Backslashes are not escaped, so a typed "\n" and an escaped line feed look alike in the log.
  const Case cases[] = {
      {"plain", "pairing: busy", log_text_bytes, "pairing: busy"},
      {"empty", "", log_text_bytes, ""},
      {"line breaks and a terminal sequence", "a\nb\x1b[2Jc\t", log_text_bytes, "a\\nb\\x1b[2Jc\\t"},
      {"a forged line", "busy\r\n06:00:00.000Z INFO  bx_player::runtime: paired", log_text_bytes,
       "busy\\r\\n06:00:00.000Z INFO  bx_player::runtime: paired"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), log_text_bytes, "a\\x00b\\x7f"},
      {"C1 control and the separators", "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9", log_text_bytes,
       "a\\u0085b\\u2028c\\u2029"},
      {"a right-to-left override", "key \xE2\x80\xAE" "cod.exe", log_text_bytes, "key \\u202ecod.exe"},
      {"every bidirectional control",
       "\xD8\x9C" "\xE2\x80\x8E" "\xE2\x80\x8F" "\xE2\x80\xAA" "\xE2\x80\xAB" "\xE2\x80\xAC" "\xE2\x80\xAD"
       "\xE2\x80\xAE" "\xE2\x81\xA6" "\xE2\x81\xA7" "\xE2\x81\xA8" "\xE2\x81\xA9",
       log_text_bytes,
       "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069"},
      {"their neighbours stay", "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B", log_text_bytes,
       "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B"},
      {"an escaped override is not cut", "abcd\xE2\x80\xAE", 9, "abcd" + ellipsis},
      {"backslashes and other characters stay", "C:\\x \xC3\xA9\xF0\x9F\x98\x80", log_text_bytes,
       "C:\\x \xC3\xA9\xF0\x9F\x98\x80"},
      {"not UTF-8", "a\xFF" "b\xC3", log_text_bytes, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"exactly the bytes given", "abcdef", 6, "abcdef"},
      {"one byte more: cut with the mark inside the bytes", "abcdefg", 6, "abc" + ellipsis},
      {"an escape is not cut", "ab\ncde", 6, "ab" + ellipsis},
      {"an escape that fits whole", "abc\n", 5, "abc\\n"},
      {"two-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 7, "\xC3\xA9\xC3\xA9" + ellipsis},
      {"a four-byte character is not cut", "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "a" + ellipsis},
      {"too little room for the mark", "\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9"},
      {"long: the whole default", std::string(600, 'x'), log_text_bytes,
       std::string(log_text_bytes - ellipsis.size(), 'x') + ellipsis},
  };
  for (const auto& c : cases) {
    const std::string got = runtime::log_safe(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.what;
    // These two checks hold for every case: the limit is never exceeded, and no cut leaves a
    // broken character.
    EXPECT_LE(got.size(), c.max) << c.what;
    EXPECT_EQ(core_wasm::text::valid_utf8(got), got) << c.what;
  }
  // A mebibyte of line feeds and bytes that are not UTF-8: one line, within the bytes.
  std::string huge;
  // Four bytes a round, 2^18 rounds. C3 followed by "(" is a broken pair, so each round needs one
  // escape and two replacements.
  for (int i = 0; i < (1 << 18); ++i) huge += "\n\xFF\xC3\x28";
  const std::string got = runtime::log_safe(huge);
  EXPECT_LE(got.size(), log_text_bytes);
  EXPECT_TRUE(got.ends_with(ellipsis));
  EXPECT_EQ(got.find('\n'), std::string::npos);
  EXPECT_EQ(core_wasm::text::valid_utf8(got), got);
}

TEST(Digests, HexAndSha256) {
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(hex_lower(""), "");
  // The known SHA-256 values of the empty text and "abc", in lower-case hex.
  EXPECT_EQ(api::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(api::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AddressRefused, DisplayText) {
  // The first field opens the sentence and the second closes it in brackets.
  EXPECT_EQ((render::AddressRefused{"cam.example", "venue"}).text(),
            "cam.example resolves to an address that is not fetched (venue)");
}

TEST(Clocks, WallClockAndUptime) {
  using namespace std::chrono;
  auto before = static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  auto now = runtime::now_unix_ms();
  EXPECT_GE(now, before);
  // A second of slack covers a slow machine between the two readings.
  EXPECT_LE(now, before + 1000);

  auto a = runtime::uptime_ms();
  std::this_thread::sleep_for(milliseconds(20));
  auto b = runtime::uptime_ms();
  // `sleep_for` may last longer than asked but not shorter, so only a lower bound is checked.
  EXPECT_GE(b, a + 20);
}

}  // namespace
}  // namespace bx_player
