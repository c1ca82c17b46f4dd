// Key texts, keyed hashes, venue addresses and UTC texts.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bx_player/wire/keyed_hash.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/sensors/local_sensors/keys.hpp"
#include "bx_player/sensors/local_sensors/reading_texts.hpp"

namespace keyed_hash_test {
namespace {

namespace ls = bx_player::local_sensors;

// Padding is optional, but when present it must fill the last group of four exactly: "QUI" and
// "QUI=" both give "AB", while "QUI==" is refused. A lone leftover character holds six bits, too
// few for a byte, so "A" and "QUJDR" give nothing. The two alphabets may be mixed in one text.
// Empty text decodes to an empty string, which callers must tell apart from nullopt.
TEST(KeyedHash, DecodeKeyTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"QUJD", "ABC"},          {"QUJD=", std::nullopt}, {"QUJD==", std::nullopt}, {"QUI", "AB"},
      {"QUI=", "AB"},           {"QUI==", std::nullopt}, {"QQ", "A"},             {"QQ==", "A"},
      {"QQ=", std::nullopt},    {"QUJDR", std::nullopt}, {"AAAA=", std::nullopt}, {"A", std::nullopt},
      {"", ""},                 {"=", std::nullopt},     {"-_-_", "\xfb\xff\xbf"}, {"+/+/", "\xfb\xff\xbf"},
      {"-/+_", "\xfb\xff\xbf"}, {"QU JD", std::nullopt}, {"QU\nJD", std::nullopt}, {"QU=JD", std::nullopt},
      {"QUJD*", std::nullopt},  {"a2V5LW9uZQ", "key-one"}, {"a2V5LW9uZQ==", "key-one"},
      // Bits left over after the last byte are dropped, whatever they hold.
      {"QUJ", "AB"},            {"QUJ=", "AB"},          {"QR", "A"},             {"QR==", "A"}};
  for (const auto& [text, want] : cases) EXPECT_EQ(bx_player::base64_decode(text), want) << '"' << text << '"';
}

TEST(KeyedHash, HmacKnownAnswers) {
  // RFC 4231 cases 1 and 2, and a key longer than the block (case 6).
  EXPECT_EQ(ls::hmac_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(ls::hmac_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // 131 bytes is over SHA-256's 64-byte block, so HMAC hashes this key down to 32 bytes before
  // using it.
  EXPECT_EQ(ls::hmac_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key still gives a full MAC, so a caller that must not accept one has to test for it
  // before hashing.
  EXPECT_EQ(ls::hmac_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(KeyedHash, EachThreadGetsTheSameMacs) {
  // Every thread keeps its own context; a key never carries over to the next call.
  const std::string want_jefe = ls::hmac_hex("Jefe", "what do ya want for nothing?");
  const std::string want_empty = ls::hmac_hex("", "");
  std::vector<std::thread> threads;
  // The workers only count mismatches; the one assertion on the total runs on the main thread once
  // they have finished.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The two keys alternate on purpose. A context that kept its old key when handed a
        // zero-length one would answer the second call with a MAC under "Jefe".
        if (ls::hmac_hex("Jefe", "what do ya want for nothing?") != want_jefe) ++wrong;
        if (ls::hmac_hex("", "") != want_empty) ++wrong;
      }
    });
  // The lambdas hold references to locals, and destroying a joinable std::thread ends the process,
  // so the joins must come before the count is read and the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // The threads were compared only with a value computed by the same function, so the fixed text
  // here catches an error shared by them all.
  EXPECT_EQ(want_empty, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Capital digits and surrounding white space, including U+00A0 and U+3000, are accepted. The
// length is not flexible: 62, 63 or 66 characters fail, and so does a non-hex digit.
TEST(KeyedHash, VerifyTable) {
  const std::string mac = ls::hmac_hex("Jefe", "msg");
  std::string upper = mac;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string changed = mac;
  // Changing the last digit to another valid one keeps 64 hex characters, so only the comparison
  // of the MACs themselves can refuse this text.
  changed[63] = changed[63] == '0' ? '1' : '0';
  const std::pair<std::string, bool> cases[] = {
      {mac, true},           {upper, true},           {"  " + mac + "\t\n", true}, {"\u00a0" + mac + "\u3000", true},
      {mac.substr(0, 63), false}, {mac.substr(0, 62), false}, {mac + "00", false},      {mac.substr(0, 63) + "g", false},
      {changed, false},      {"", false}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ls::verify_hmac_hex("Jefe", "msg", text), want) << text;
  EXPECT_FALSE(ls::verify_hmac_hex("Jeff", "msg", mac));
}

// The window is 30000 ms in both directions with both ends included, so a sender's clock may run
// ahead as far as behind.
TEST(KeyedHash, Freshness) {
  EXPECT_TRUE(ls::is_fresh(100000 - 30000, 100000));
  EXPECT_TRUE(ls::is_fresh(100000 + 30000, 100000));
  EXPECT_FALSE(ls::is_fresh(100000 - 30001, 100000));
  EXPECT_FALSE(ls::is_fresh(100000 + 30001, 100000));
  // This difference does not fit in 64 bits. A plain signed subtraction would overflow, which is
  // undefined behaviour and could make the pair look close together.
  EXPECT_FALSE(ls::is_fresh(INT64_MIN, INT64_MAX));
}

TEST(KeyedHash, LanAddressTable) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", false},  {"169.254.1.1", false},     {"::1", false},           {"fe80::1", false},
      {"8.8.8.8", false},    {"10.1.2.3", true},         {"172.31.255.255", true}, {"192.168.0.10", true},
      {"100.64.0.1", true},  {"fd12::1", true},          {"fc00::", true},         {"::ffff:192.168.1.5", true},
      {"172.32.0.1", false}, {"100.128.0.1", false},     {"::ffff:127.0.0.1", false}, {"::", false},
      {"::10.0.0.1", false}, {"172.15.255.255", false}, {"100.63.0.1", false}};
  for (const auto& [text, want] : cases) {
    auto a = ls::parse_address(text);
    // Addresses off the venue network must still parse; refusing them is the job of is_lan_address
    // alone.
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(ls::is_lan_address(*a), want) << text;
  }
  EXPECT_FALSE(ls::parse_address("10.0.0"));
  EXPECT_FALSE(ls::parse_address("fd00::1%eth0"));
  // Capitals and zero groups are normalised, so address texts can be compared as strings.
  EXPECT_EQ(ls::address_text(*ls::parse_address("FD00:0:0::1")), "fd00::1");
}

std::vector<ls::Address> addrs(std::initializer_list<const char*> texts) {
  std::vector<ls::Address> out;
  // The parse result is dereferenced unchecked, so pass only well-formed addresses.
  for (const char* t : texts) out.push_back(*ls::parse_address(t));
  return out;
}

std::vector<std::string> texts(const std::vector<ls::Address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(ls::address_text(a));
  return out;
}

TEST(KeyedHash, FilterLan) {
  using V = std::vector<std::string>;
  auto list = addrs({"fd00::2", "192.168.1.20", "10.0.0.5", "127.0.0.1", "10.0.0.5", "8.8.8.8", "fd00::1"});
  EXPECT_EQ(texts(ls::filter_lan(list, std::nullopt)), (V{"10.0.0.5", "192.168.1.20", "fd00::1", "fd00::2"}));
  EXPECT_EQ(texts(ls::filter_lan(list, *ls::parse_address("192.168.1.20"))),
            (V{"192.168.1.20", "10.0.0.5", "fd00::1", "fd00::2"}));
  // A probed address that is not listed, or not on the venue network, is not put first.
  EXPECT_EQ(texts(ls::filter_lan(addrs({"192.168.1.20", "10.0.0.5"}), *ls::parse_address("10.9.9.9"))),
            (V{"10.0.0.5", "192.168.1.20"}));
  EXPECT_EQ(texts(ls::filter_lan(addrs({"127.0.0.1", "10.0.0.5"}), *ls::parse_address("127.0.0.1"))),
            (V{"10.0.0.5"}));
  auto five = addrs({"10.0.0.5", "10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1"});
  EXPECT_EQ(texts(ls::filter_lan(five, std::nullopt)), (V{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  EXPECT_TRUE(ls::filter_lan({}, *ls::parse_address("10.0.0.1")).empty());
}

TEST(KeyedHash, TimestampText) {
  EXPECT_EQ(ls::timestamp_text(0), "1970-01-01T00:00:00.000Z");
  // Negative times round down to the earlier second, leaving 999 ms. Rounding toward zero would
  // give second 0 with a remainder of -1.
  EXPECT_EQ(ls::timestamp_text(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(ls::timestamp_text(1700000000123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(ls::timestamp_text(253402300799999), "9999-12-31T23:59:59.999Z");
}

TEST(ReadingTexts, LinesAndKeys) {
  const std::string body = R"({"sensor":"door","id":"reading-01"})";
  // The timestamp is trimmed; the last line is the SHA-256 of the body.
  EXPECT_EQ(ls::readings_canonical(" 17\t", "reading-01", body),
            "bx-sensor-reading:v1\nPOST\n/bx/v1/sensors/readings\n17\nreading-01\n"
            "eeec1879e439fcbe606965f9ba40fd222f14657360d83a6be35516de1d3d5f7f");
  // An empty key still signs; a text that is not Base64 gives nothing.
  EXPECT_EQ(ls::sign_reading("", "17", "reading-01", body),
            "v1=" + ls::hmac_hex("", ls::readings_canonical("17", "reading-01", body)));
  EXPECT_EQ(ls::sign_reading("not base64!", "17", "reading-01", body), std::nullopt);
  EXPECT_EQ(ls::values_text({}), "{}");
  // Keys are written in byte order with no spaces, and control characters are escaped, because
  // this text is hashed and both sides need the same bytes.
  EXPECT_EQ(ls::values_text({{"b", "x\"y"}, {"a", "\x01"}}), R"({"a":"\u0001","b":"x\"y"})");
  EXPECT_EQ(ls::relay_canonical("wall", "dev-a", "door", "reading-01", -5, {}),
            "bx-sensor-relay:v1\nwall\ndev-a\ndoor\nreading-01\n-5\n"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");  // SHA-256 of "{}"
}

// A sensor's key text reads the same however it is padded: the screen checks a
// reading signed under "c2VjcmV0" with the text "c2VjcmV0=" it was handed.
TEST(ReadingTexts, KeyTextsSignTheSameWhateverTheirPadding) {
  const std::string body = R"({"sensor":"door","id":"reading-01"})";
  const auto exact = ls::sign_reading("c2VjcmV0", "17", "reading-01", body);
  ASSERT_TRUE(exact);
  // The strict base64_decode refuses such forms, as "QUJD=" and "QUJDR" show in its table, so
  // signing has to read key texts more leniently. The trailing "A" adds six bits, not enough for a
  // byte, and is dropped.
  for (const char* text : {"c2VjcmV0=", "c2VjcmV0==", "c2VjcmV0A", "c2VjcmV0A=="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ls::sign_reading(text, "17", "reading-01", body), exact);
    ls::SensorKey sensor;
    sensor.secret = text;
    EXPECT_EQ(ls::sensor_secret(sensor), "secret");
  }
  ls::SensorKey padded;
  padded.secret = "QUJDRA=";
  EXPECT_EQ(ls::sensor_secret(padded), "ABCD");
  padded.secret = "===";  // no bytes: no key
  EXPECT_EQ(ls::sensor_secret(padded), std::nullopt);
}

}  // namespace
}  // namespace keyed_hash_test
