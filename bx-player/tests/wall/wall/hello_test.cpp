// The wall hello: its text, its MACs and the checks of a wall's screens.

#include <gtest/gtest.h>

#include "bx_player/base/encoding.hpp"
#include "bx_player/wire/hello.hpp"

namespace {

namespace is = bx_player::input_stream;
using is::Json;

// "key-one" and "key-two" in base64 (standard alphabet, padding kept).
const is::InputKey k1{"k1", "a2V5LW9uZQ=="};
// Written without the trailing "==", so the signing test also covers a secret that comes unpadded.
const is::InputKey k2{"k2", "a2V5LXR3bw"};
// The space and the "!" lie outside the base64 alphabet, so this secret does not decode and the
// key cannot sign.
const is::InputKey bad{"kb", "not base64!"};

TEST(Hello, OwnHelloHasItsKeysInByteOrder) {
  Json h = is::hello_json("dev-a", 41, 1700000000000, 47772);
  // The whole string is compared, so a new, renamed or reordered field shows up here. A screen
  // that plays nothing still writes "playing" as null and "ready" as an empty array.
  EXPECT_EQ(h.dump(),
            R"({"caps":["input:47772"],"device":"dev-a","group":"","playing":null,"ready":[],"sent_at":1700000000000,)"
            R"("seq":41,"t":"hello","v":1})");
}

TEST(Hello, TextAndKnownMac) {
  EXPECT_EQ(is::hello_label.size(), 17u);
  std::string text = is::hello_text("wall", "dev-a", -3, 5, "input:1");
  // Six fields are joined by newlines with none at the end. Numbers are plain decimal, a negative
  // one with its sign.
  EXPECT_EQ(text, "bx-input-hello-v1\nwall\ndev-a\n-3\n5\ninput:1");
  // RFC 4231 test case 2.
  EXPECT_EQ(is::hmac_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hello, DecodeKeyTable) {
  // Padding is optional and both alphabets are read: "-_-_" and "+/+/" are each the sextets 62,
  // 63, 62, 63, which make the bytes fb ff bf. A space, or "=" ahead of more text, refuses the
  // whole input.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a2V5LW9uZQ==", "key-one"}, {"a2V5LW9uZQ", "key-one"}, {"", ""},           {"-_-_", "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf"},    {"a b", std::nullopt},     {"a=b", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(bx_player::base64_decode(text), want) << text;
}

TEST(Hello, InputCapTable) {
  auto cap = [](Json caps) { return is::input_cap(Json{{"caps", std::move(caps)}}); };
  // Ports run from 1 to 65535. An entry outside that range is passed over and does not end the
  // search.
  EXPECT_EQ(cap({"input:0", "input:123456", "input:47772"}), "input:47772");
  EXPECT_EQ(cap({"input:+4777"}), std::nullopt);
  // Entries of another kind, even a number among the strings, are skipped too.
  EXPECT_EQ(cap({"http:8080", 5, "input:65535"}), "input:65535");
  EXPECT_EQ(cap({"input:65536"}), std::nullopt);
  EXPECT_EQ(is::input_cap(Json{{"caps", "input:1"}}), std::nullopt);
}

TEST(Hello, SignThenCheck) {
  Json h = is::hello_json("dev-a", 41, 1000, 47772);
  // Each usable key adds one entry, in the order given. "bad" adds none and does not stop k2 after
  // it.
  is::write_hello(h, {k1, bad, k2});
  ASSERT_TRUE(h.contains("input_macs"));
  ASSERT_EQ(h["input_macs"].size(), 2u);
  EXPECT_EQ(h["input_macs"][0]["kid"], "k1");
  EXPECT_EQ(h["input_macs"][1]["kid"], "k2");
  // One known key is enough; the entry for k1 does not get in the way.
  EXPECT_TRUE(is::check_signed_hello(h, {k2}));
  // Both halves of a key count: first the right kid with another secret, then the right secret
  // under a kid the hello does not list.
  EXPECT_FALSE(is::check_signed_hello(h, {is::InputKey{"k2", "b3RoZXI="}}));
  EXPECT_FALSE(is::check_signed_hello(h, {is::InputKey{"k9", k1.secret}}));

  // A changed field breaks the MAC; seq written 41.0 still checks.
  Json moved = h;
  moved["sent_at"] = 1001;
  EXPECT_FALSE(is::check_signed_hello(moved, {k1}));
  Json as_float = h;
  // A whole-valued float gives the same signed text as the integer, so a JSON writer that turns 41
  // into 41.0 does not break the MAC.
  as_float["seq"] = 41.0;
  EXPECT_TRUE(is::check_signed_hello(as_float, {k1}));
  // Upper-case hex is not the MAC.
  Json upper = h;
  std::string mac = upper["input_macs"][0]["mac"];
  for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["input_macs"][0]["mac"] = mac;
  EXPECT_FALSE(is::check_signed_hello(upper, {k1}));
}

TEST(Hello, NotSignedWhenItCannotBe) {
  Json keep = is::hello_json("dev-a", 1, 2, 3);
  keep["input_macs"] = Json::array({"old"});
  // With no usable key the message is left as it was, including an "input_macs" it already had.
  is::write_hello(keep, {bad});
  EXPECT_EQ(keep["input_macs"], Json::array({"old"}));

  Json no_cap = is::hello_json("dev-a", 1, 2, 3);
  // The input capability is part of the signed text, so without one there is nothing to sign.
  no_cap["caps"] = Json::array({"http:80"});
  is::write_hello(no_cap, {k1});
  EXPECT_FALSE(no_cap.contains("input_macs"));

  // This beat has a capability, a counter and a time, yet only its type keeps it from being
  // signed.
  Json beat{{"t", "beat"}, {"caps", {"input:1"}}, {"seq", 1}, {"sent_at", 2}};
  is::write_hello(beat, {k1});
  EXPECT_FALSE(beat.contains("input_macs"));

  Json huge = is::hello_json("dev-a", 1, 2, 3);
  // This is 2^53; past it a double no longer holds every integer, so a counter this large is not
  // signed.
  huge["seq"] = 9007199254740992LL;
  is::write_hello(huge, {k1});
  EXPECT_FALSE(huge.contains("input_macs"));

  Json unkeyed = is::hello_json("dev-a", 1, 2, 3);
  is::write_hello(unkeyed, {});
  EXPECT_FALSE(unkeyed.contains("input_macs"));
}

TEST(Hello, HeaderAndFreshness) {
  Json m{{"v", 1}, {"t", "beat"}, {"group", "w"}, {"device", "b"}};
  EXPECT_TRUE(is::lan_hello_header(m, "w", "a"));
  // A screen's own message coming back to it is refused, as is one from another group.
  EXPECT_FALSE(is::lan_hello_header(m, "w", "b"));
  EXPECT_FALSE(is::lan_hello_header(m, "x", "a"));
  Json v2 = m;
  v2["v"] = 2;
  EXPECT_FALSE(is::lan_hello_header(v2, "w", "a"));
  Json vf = m;
  // The version must be an integer: 1.0 is refused here, while a "seq" of 5.0 is taken below.
  vf["v"] = 1.0;
  EXPECT_FALSE(is::lan_hello_header(vf, "w", "a"));

  EXPECT_TRUE(is::seq_is_newer(std::nullopt, Json{{"seq", 5}}));
  EXPECT_TRUE(is::seq_is_newer(4, Json{{"seq", 5.0}}));
  // Newer means strictly greater, so a repeated message is dropped.
  EXPECT_FALSE(is::seq_is_newer(5, Json{{"seq", 5}}));
  // A counter that is not a whole number is refused even when there is no earlier one to compare
  // it with.
  EXPECT_FALSE(is::seq_is_newer(std::nullopt, Json{{"seq", 5.5}}));
  EXPECT_FALSE(is::seq_is_newer(std::nullopt, Json{{"seq", "5"}}));
}

}  // namespace
