// The signed texts of an input stream, the frame MACs, the header readers and
// the nonce cache.

#include <gtest/gtest.h>

#include <set>

#include "bx_player/wire/labels.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/wire/signatures.hpp"
#include "bx_player/wire/keyed_hash.hpp"

namespace signatures_test {
namespace {

namespace is = bx_player::input_stream;
namespace ls = bx_player::local_sensors;

// "sensor-secret-1" in the standard alphabet and its URL-safe, unpadded form.
const std::string secret = "c2Rgd31dPBWsW9PqkS5y";
// Twenty characters from the URL-safe alphabet, so the value also passes valid_nonce, which wants
// 16 to 64.
const std::string nonce = "AbCdEfGh-_0123456789";

// A label that gains or loses a character fails here. Equal lengths occur, such as 11 for upgrade
// and relay, hence the separate check for repeats.
TEST(Labels, LengthsAndDistinct) {
  const std::pair<std::string_view, std::size_t> labels[] = {
      {is::upgrade_label, 11},        {is::session_label, 19},        {is::proof_label, 17},
      {is::frame_label, 17},          {is::relay_label, 11},          {is::hello_label, 17},
      {is::cloud_label, 17},          {is::sensor_reading_label, 20}, {is::sensor_relay_label, 18},
      {is::booth_preview_label, 19},  {is::booth_aad_label, 15},      {is::calib_preview_label, 19}};
  std::set<std::string_view> seen;
  for (const auto& [label, size] : labels) {
    EXPECT_EQ(label.size(), size) << label;
    EXPECT_TRUE(label.starts_with("bx-")) << label;
    EXPECT_TRUE(seen.insert(label).second) << label;
    // Printable ASCII without the space: codes 33 to 126. A newline inside a label would blur the
    // line structure of a text such as canonical_request builds.
    for (char c : label) EXPECT_TRUE(c > ' ' && c < 127) << label;
  }
}

// parse_caps trims the words, folds them to lower case, drops empty ones and repeats, then sorts:
// " Booth,,booth, A1_-x" becomes "a1_-x,booth". An empty string means no words, while nullopt
// means a refused value, so callers must keep the two apart.
TEST(Signatures, CapsTable) {
  const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
      {" Booth,,booth, A1_-x", "a1_-x,booth"},
      {std::nullopt, ""},
      {"", ""},
      {" , ,", ""},
      {"b,a,c,b", "a,b,c"},
      {"a,b,c,d,e,f,g,h", "a,b,c,d,e,f,g,h"},
      {"a,b,c,d,e,f,g,h,i", std::nullopt},
      {"a,a,a,a,a,a,a,a,a", std::nullopt},  // nine words before repeats are dropped
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), std::nullopt},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"a.b", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(is::parse_caps(value), want) << value.value_or("<absent>");
  const std::string long_value = std::string(64, 'a') + "," + std::string(64, ' ');
  EXPECT_EQ(long_value.size(), 129u);
  EXPECT_EQ(is::parse_caps(long_value), std::nullopt);
  EXPECT_EQ(is::parse_caps(long_value.substr(0, 128)), std::nullopt);  // the word is too long, yet not the value
  // 2 + 32 + 94 is exactly 128 characters. The value is measured with its spaces and the word
  // after trimming, so both sit on their limit and pass.
  EXPECT_EQ(is::parse_caps("  " + std::string(32, 'b') + std::string(94, ' ')), std::string(32, 'b'));
}

// The texts have no closing newline. With empty caps the last line is left out altogether, giving
// eight lines and seven newlines; with caps a ninth line follows the host. Both ends must agree on
// this, since the signature covers the exact bytes.
TEST(Signatures, CanonicalRequestLines) {
  const std::string plain = is::canonical_request("1700000000000", nonce, "lobby", "dev-a", "10.0.0.5:47772", "");
  EXPECT_EQ(plain, "bx-input:v2\nGET\n/bx/v1/input\n1700000000000\n" + nonce + "\nlobby\ndev-a\n10.0.0.5:47772");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 7);
  EXPECT_EQ(is::canonical_request("1", nonce, "t", "d", "h", "booth"), "bx-input:v2\nGET\n/bx/v1/input\n1\n" + nonce +
                                                                          "\nt\nd\nh\nbooth");
}

TEST(Signatures, UpgradeSignatureFoldsHost) {
  // The mixed-case host goes in here, and the check below rebuilds the text with the lower-case
  // one, so it passes only if sign_upgrade folds the host before signing.
  auto sig = is::sign_upgrade(secret, "1700000000000", nonce, "lobby", "dev-a", "Screen-A.Local:47772", "booth");
  ASSERT_TRUE(sig);
  ASSERT_TRUE(sig->starts_with("v2="));
  EXPECT_EQ(sig->size(), 67u);
  auto key = bx_player::base64_decode(secret);
  EXPECT_TRUE(ls::verify_hmac_hex(
      *key, is::canonical_request("1700000000000", nonce, "lobby", "dev-a", "screen-a.local:47772", "booth"),
      sig->substr(3)));
  // The URL-safe, unpadded form of the secret signs the same.
  EXPECT_EQ(is::sign_upgrade("-_-_", "1", nonce, "t", "d", "h", ""), is::sign_upgrade("+/+/", "1", nonce, "t", "d", "h", ""));
  EXPECT_EQ(is::sign_upgrade("", "1", nonce, "t", "d", "h", ""), std::nullopt);
  EXPECT_EQ(is::sign_upgrade("not base64!", "1", nonce, "t", "d", "h", ""), std::nullopt);
}

TEST(Signatures, SessionKeyAndProof) {
  auto k = is::session_key(secret, nonce, "dev-a", "lobby");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 32u);
  EXPECT_NE(k, is::session_key(secret, nonce, "dev-a", "hall"));
  EXPECT_EQ(is::session_key("", nonce, "dev-a", "lobby"), std::nullopt);

  auto proof = is::answer_proof(secret, nonce, "dev-a", "booth");
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof->starts_with("v1="));
  // answer_proof took the normal form "booth", while verify_proof takes the raw value and
  // normalises it first, so " Booth" matches.
  EXPECT_TRUE(is::verify_proof(secret, nonce, "dev-a", *proof, " Booth"));
  EXPECT_FALSE(is::verify_proof(secret, nonce, "dev-a", *proof, std::nullopt));
  EXPECT_FALSE(is::verify_proof(secret, nonce, "dev-a", std::nullopt, "booth"));
  EXPECT_FALSE(is::verify_proof(secret, nonce, "dev-b", *proof, "booth"));
  // "a.b" is no valid caps value, so the proof fails whatever its MAC.
  EXPECT_FALSE(is::verify_proof(secret, nonce, "dev-a", *proof, "a.b"));
  EXPECT_FALSE(is::verify_proof(secret, nonce, "dev-a", proof->substr(0, 66), "booth"));
  auto bare = is::answer_proof(secret, nonce, "dev-a", "");
  EXPECT_TRUE(is::verify_proof(secret, nonce, "dev-a", *bare, std::nullopt));
  EXPECT_TRUE(is::verify_proof(secret, nonce, "dev-a", *bare, ""));
}

TEST(Signatures, FrameMacs) {
  const std::string key(32, 'k');
  const std::string body = R"({"t":"ping"})";
  EXPECT_EQ(is::frame_mac(key, false, 0, body).size(), 32u);
  // The direction flag and the sequence number are part of the MAC, so a frame can neither be sent
  // back to its author nor be moved to another place in the stream.
  EXPECT_NE(is::frame_mac(key, false, 0, body), is::frame_mac(key, true, 0, body));
  EXPECT_NE(is::frame_mac(key, false, 0, body), is::frame_mac(key, false, 1, body));

  // mac_outgoing signs with the current seq and then raises it, so two calls use 0 and 1 and leave
  // 2. The same body therefore gives two different frames.
  is::StreamMac out{key, 0, false};
  const std::string f0 = is::mac_outgoing(out, body);
  const std::string f1 = is::mac_outgoing(out, body);
  EXPECT_EQ(out.seq, 2u);
  EXPECT_EQ(f0, is::frame_text(key, false, 0, body));
  EXPECT_EQ(f1, is::frame_text(key, false, 1, body));

  auto check = [&](std::string_view text, std::uint64_t seq = 0) -> std::string {
    auto r = is::check_frame_mac(key, false, seq, text);
    if (auto* e = std::get_if<is::MacError>(&r)) return std::string(is::mac_error_code(*e));
    return "body:" + std::string(std::get<std::string_view>(r));
  };
  // A frame is 32 lower-case hex digits, a colon and the body. Raising one letter to upper case
  // breaks that form, so the answer is no_mac, not bad_mac.
  std::string upper = f0;
  for (int i = 0; i < 32; ++i)
    if (upper[i] >= 'a' && upper[i] <= 'f') {
      upper[i] = static_cast<char>(upper[i] - 32);
      break;
    }
  std::string flipped = f0;
  flipped[5] = flipped[5] == '0' ? '1' : '0';
  const std::string empty = is::frame_mac(key, false, 0, "") + ":";
  EXPECT_EQ(check(f0), "body:" + body);
  EXPECT_EQ(check(f1, 1), "body:" + body);
  EXPECT_EQ(check(f1, 0), "bad_mac");
  EXPECT_EQ(check(flipped), "bad_mac");
  EXPECT_EQ(check(upper), "no_mac");
  EXPECT_EQ(check(empty), "body:");
  EXPECT_EQ(check(std::string(32, '0') + ":"), "bad_mac");
  EXPECT_EQ(check(f0.substr(0, 32)), "no_mac");
  EXPECT_EQ(check(f0.substr(0, 32) + body), "no_mac");
  EXPECT_EQ(check(""), "no_mac");
  // The screen's own frames do not pass as the sensor's.
  EXPECT_EQ(std::get<is::MacError>(is::check_frame_mac(key, true, 0, f0)), is::MacError::bad_mac);
}

TEST(Signatures, HeaderReaders) {
  const std::pair<const char*, std::optional<std::int64_t>> stamps[] = {
      {"0", 0},           {"1700000000000", 1700000000000}, {"9999999999999999", 9999999999999999},
      {"", std::nullopt}, {"+123", std::nullopt},          {"-1", std::nullopt},
      {"12345678901234567", std::nullopt}, {"12a", std::nullopt}, {" 1", std::nullopt}};
  // At most 16 digits and nothing else: no sign, no spaces. The limit keeps the number far below
  // the int64 maximum, so it cannot overflow.
  for (const auto& [text, want] : stamps) EXPECT_EQ(is::parse_timestamp(text), want) << text;

  // The id ends at the last dot, so it may hold dots itself: "a.b.3" gives "a.b". Without a dot,
  // or with nothing before it, the result is empty.
  EXPECT_EQ(is::kid_sensor_id("lobby-cam.3"), "lobby-cam");
  EXPECT_EQ(is::kid_sensor_id("a.b.3"), "a.b");
  EXPECT_EQ(is::kid_sensor_id("nodot"), "");
  EXPECT_EQ(is::kid_sensor_id(".3"), "");

  EXPECT_TRUE(is::valid_id("a"));
  EXPECT_TRUE(is::valid_id("A-z.0:_"));
  EXPECT_TRUE(is::valid_id(std::string(128, 'x')));
  EXPECT_FALSE(is::valid_id(std::string(129, 'x')));
  EXPECT_FALSE(is::valid_id(""));
  EXPECT_FALSE(is::valid_id("a b"));
  EXPECT_FALSE(is::valid_id("a/b"));

  EXPECT_TRUE(is::valid_nonce(std::string(16, 'a')));
  EXPECT_TRUE(is::valid_nonce(std::string(64, '_')));
  EXPECT_FALSE(is::valid_nonce(std::string(15, 'a')));
  EXPECT_FALSE(is::valid_nonce(std::string(65, 'a')));
  EXPECT_FALSE(is::valid_nonce(std::string(15, 'a') + "."));
}

TEST(Signatures, NonceCacheAges) {
  is::NonceCache cache;
  EXPECT_FALSE(is::nonce_seen(cache, nonce));
  cache.insert(nonce, 1000);
  cache.insert("other-nonce-00000", 1001);
  // An entry lives while its age is under 120000 ms. At 120999 the first is 119999 old and stays;
  // at 121000 it goes, while the second, inserted at 1001, is 119999 old and stays.
  cache.prune(1000 + 119999);
  EXPECT_TRUE(is::nonce_seen(cache, nonce));
  cache.prune(1000 + 120000);
  EXPECT_FALSE(is::nonce_seen(cache, nonce));
  EXPECT_TRUE(is::nonce_seen(cache, "other-nonce-00000"));
}

TEST(Signatures, RelayedFrame) {
  EXPECT_EQ(is::relay_replay_key("dev-a", "cam", "lobby"), "dev-a|cam|lobby");
  const std::string mac = is::signed_frame_mac("key", "wall", "dev-a", "cam", "lobby", 12, 1700000000000, "frame");
  // Sixty-four characters here, against the 32 of frame_mac. Changing 12 to 13 alone must change
  // the MAC.
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_NE(mac, is::signed_frame_mac("key", "wall", "dev-a", "cam", "lobby", 13, 1700000000000, "frame"));
}

}  // namespace
}  // namespace signatures_test
