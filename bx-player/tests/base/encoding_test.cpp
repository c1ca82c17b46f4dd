// Hex and base64: the exact texts peers and stored files hold.
#include "bx_player/base/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bx_player {
namespace {

TEST(Hex, BothCasesOutAndIn) {
  const std::string all = std::string("\x00\x0f\xab\xff\x10", 5);
  EXPECT_EQ(hex_lower(all), "000fabff10");
  EXPECT_EQ(hex_upper(all), "000FABFF10");
  EXPECT_EQ(hex_upper(""), "");
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", ""},
      {"000fabff10", all},
      {"000FABff10", all},
      {"0", std::nullopt},  // odd count
      {"0g", std::nullopt},
      {" 00", std::nullopt},
      {"00 ", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(hex_decode(text), want) << '"' << text << '"';
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
  EXPECT_EQ(hex_digit_value('/'), -1);
}

TEST(Base64, StandardPaddedAndUrlBare) {
  struct Case {
    std::string bytes, standard, url;
  };
  for (const Case& c : {
           Case{"", "", ""},
           Case{"A", "QQ==", "QQ"},
           Case{"AB", "QUI=", "QUI"},
           Case{"ABC", "QUJD", "QUJD"},
           Case{"\xfb\xff\xbf", "+/+/", "-_-_"},
           Case{"key-one", "a2V5LW9uZQ==", "a2V5LW9uZQ"},
       }) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(base64_decode(c.url), c.bytes) << c.url;
  }
  // Every byte value, past one line of OpenSSL's own line-wrapped form.
  std::string bytes;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  const std::string text = base64_encode(bytes);
  EXPECT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(base64_decode(text), bytes);
  EXPECT_EQ(base64_decode(base64url_encode(bytes)), bytes);
}

// Key texts: any number of trailing "=" is dropped and bits short of a byte
// at the end are ignored, so a key reads the same however its sender padded it.
TEST(Base64, KeyTextsTakeAnyPadding) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"QUJD", "ABC"},
      {"QUJD=", "ABC"},
      {"QUJD==", "ABC"},
      {"QUJD===", "ABC"},
      {"QUJDRA", "ABCD"},
      {"QUJDRA=", "ABCD"},
      {"QUJDRA==", "ABCD"},
      {"QUI", "AB"},
      {"QUI==", "AB"},
      {"QQ=", "A"},
      {"QR", "A"},  // non-zero bits after the last byte
      {"QUJDR", "ABC"},  // a lone last character adds nothing
      {"QUJDR=", "ABC"},
      {"A", ""},
      {"", ""},
      {"=", ""},
      {"===", ""},
      {"-_-_", "\xfb\xff\xbf"},
      {"-/+_==", "\xfb\xff\xbf"},
      {"QU=JD", std::nullopt},
      {"=QUJD", std::nullopt},
      {"QU JD", std::nullopt},
      {"QUJD\n", std::nullopt},
      {"QUJD =", std::nullopt},
      {"QUJD*", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decode_key(text), want) << '"' << text << '"';
  // The general reader stays exact about padding.
  EXPECT_EQ(base64_decode("QUJDRA="), std::nullopt);
  EXPECT_EQ(base64_decode("QUJD="), std::nullopt);
}

}  // namespace
}  // namespace bx_player
