// The sealed calibration preview's pure half: the start arguments, the key
// check and agreement, the picture ladder and the two messages, opened by a
// console stand-in here and once by Python's cryptography package.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <turbojpeg.h>

#include "bx_player/audience/camera/frames.hpp"
#include "bx_player/base/encoding.hpp"
#include "sensors/calib_preview/console.hpp"

namespace bx_player::calib_preview {
namespace {

using core_wasm::Json;
using testing::ConsoleKey;

// Has the accepted form, 32 lowercase hex digits, and contains letters, so that turning it to
// uppercase really changes it.
const std::string sid = "0123456789abcdef0123456789abcdef";

// A complete, valid start. The tests change one field at a time from here, and the key text is a
// parameter because a console may send it in two base64 forms.
Json good_args(const std::string& epk) {
  return Json{{"session", sid},
              {"epk", epk},
              {"channel", "private-bx-calib-" + sid},
              {"sensor_id", "sn-1"},
              {"target", "st-1"},
              {"token", "tok"},
              {"until", 1700000060000}};
}

// The parser returns either the arguments or a failure text; "" stands for success here, so a case
// that wants "" expects the start to be accepted.
std::string failure(const Json& args) {
  auto r = parse_session_command(args);
  auto* f = std::get_if<std::string>(&r);
  return f ? *f : "";
}

// The order of the checks is part of what is tested: when several fields are bad, the text names
// the first of them.
TEST(SessionArguments, FailureTextsInOrder) {
  ConsoleKey console;
  const Json good = good_args(console.epk_standard());
  auto with = [&](const char* key, Json value) {
    Json a = good;
    a[key] = std::move(value);
    return a;
  };
  auto without = [&](const char* key) {
    Json a = good;
    a.erase(key);
    return a;
  };
  std::string upper = sid;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  std::string channel_case = "private-bx-calib-" + sid;
  channel_case[0] = 'P';
  struct Case {
    const char* name;
    Json args;
    std::string want;
  };
  // The limits are tried from both sides: a target of 128 bytes passes and one of 129 fails.
  // "until" must be a JSON integer that fits a signed 64-bit number, so 1700000060000.0 is refused
  // though it is whole, and so is 2^64 - 1. A negative value passes, because whether the time is
  // over is not decided here.
  const std::vector<Case> cases = {
      {"not an object", Json::array(), "no session"},
      {"uppercase hex", with("session", upper), "no session"},
      {"31 characters", with("session", sid.substr(1)), "no session"},
      {"33 characters", with("session", sid + "0"), "no session"},
      {"a g", with("session", "g" + sid.substr(1)), "no session"},
      {"everything missing but the session", Json{{"session", sid}}, "no key"},
      {"epk of spaces", with("epk", "   "), "no key"},
      {"epk not a key", with("epk", "AAAA"), "not a P-256 key"},
      {"no channel", without("channel"), "no channel"},
      {"channel differs in case", with("channel", channel_case), "not this session's channel"},
      {"no sensor", with("sensor_id", 5), "no sensor"},
      {"target of 129 bytes", with("target", std::string(129, 't')), "no target"},
      {"no token", with("token", ""), "no token"},
      {"until with a fraction", with("until", 1700000060000.0), "no until"},
      {"until as a text", with("until", "1700000060000"), "no until"},
      {"until beyond 64 bits", with("until", std::numeric_limits<std::uint64_t>::max()), "no until"},
      {"the first failure wins", Json{{"session", sid}, {"epk", console.epk_url()}, {"token", ""}}, "no channel"},
      {"target of 128 bytes", with("target", std::string(128, 't')), ""},
      {"negative until", with("until", -5), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.args), c.want);
  }
  // Trimmed texts are what the session keeps.
  Json spaced = good;
  spaced["session"] = "  " + sid + "\n";
  spaced["target"] = " st-1 ";
  auto a = std::get<SessionArgs>(parse_session_command(spaced));
  EXPECT_EQ(a.session, sid);
  EXPECT_EQ(a.target, "st-1");
  EXPECT_EQ(a.until, 1700000060000);
}

// A bad setting never refuses the start. Too large a number is cut to the cap (fps 9 becomes 5),
// while zero, a negative number, a fraction or another type gives the default (fps "3" becomes 4).
// A whole number written as 300.0 counts as another type too.
TEST(SessionArguments, SettingsHaveDefaultsAndCaps) {
  ConsoleKey console;
  struct Case {
    const char* key;
    Json value;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"long_px", 1000, 480}, {"long_px", 0, 480},     {"long_px", -5, 480},  {"long_px", 2.5, 480},
      {"long_px", 300.0, 480}, {"long_px", 320, 320}, {"fps", 9, 5},         {"fps", "3", 4},
      {"fps", 2, 2},           {"max_bytes", 60000, 48000}, {"max_bytes", 20000, 20000},
      {"max_bytes", nullptr, 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    Json args = good_args(console.epk_url());
    args[c.key] = c.value;
    auto a = std::get<SessionArgs>(parse_session_command(args));
    // The settings are widened to one type so that a single table can check all three.
    const std::uint64_t got = std::string(c.key) == "long_px" ? a.long_px : std::string(c.key) == "fps" ? a.fps : a.max_bytes;
    EXPECT_EQ(got, c.want);
  }
}

TEST(ConsoleKeyCheck, RefusesWhatIsNoP256Point) {
  ConsoleKey console;
  EXPECT_TRUE(check_peer_key(console.epk_standard()));
  EXPECT_TRUE(check_peer_key(console.epk_url()));
  // 101 bytes of text (a valid key with padding and more after it).
  EXPECT_FALSE(check_peer_key(console.epk_standard() + std::string(13, 'A')));
  // The compressed form of the same key.
  std::string compressed = console.public_bytes.substr(0, 33);
  // The compressed form is the X coordinate behind a prefix that tells whether Y is even (0x02) or
  // odd (0x03), which the last bit of byte 64 decides. The result is a true encoding of the same
  // point, so only its form can be the reason for the refusal.
  compressed[0] = static_cast<char>(0x02 + (static_cast<unsigned char>(console.public_bytes[64]) & 1));
  EXPECT_FALSE(check_peer_key(bx_player::base64url_encode(compressed)));
  // 65 bytes with 0x04 whose point is off the curve.
  std::string off = console.public_bytes;
  // Changing the lowest bit of Y keeps the length and the prefix right, so only a check of the
  // curve equation can notice it.
  off[64] = static_cast<char>(off[64] ^ 1);
  EXPECT_FALSE(check_peer_key(bx_player::base64url_encode(off)));
  EXPECT_EQ(failure(good_args(bx_player::base64url_encode(off))), "not a P-256 key");
  EXPECT_FALSE(check_peer_key("not*base64"));
}

// A console's key text is read whatever padding it carries: the 87-character
// URL-safe form with "=" after it, the 88-character standard form with more.
TEST(ConsoleKeyCheck, TakesTheKeyWhateverItsPadding) {
  ConsoleKey console;
  const std::string url = console.epk_url();
  const std::string standard = console.epk_standard();
  // A point is 65 bytes, or 520 bits, which take 87 base64 characters of 6 bits; padding to a
  // multiple of four makes 88.
  ASSERT_EQ(url.size(), 87u);
  ASSERT_EQ(standard.size(), 88u);
  for (const std::string& epk : {url + "=", url + "==", url + "===", standard + "=", standard + "==",
                                 std::string(standard, 0, 87)}) {
    SCOPED_TRACE(epk);
    EXPECT_TRUE(check_peer_key(epk));
    auto args = parse_session_command(good_args(epk));
    // The message is built only when the check fails. That matters, since std::get for the text
    // would throw when the arguments are there.
    ASSERT_TRUE(std::holds_alternative<SessionArgs>(args)) << std::get<std::string>(args);
    // The session opens and its pictures open at the console with the key text as sent.
    auto session = PreviewSession::open(std::get<SessionArgs>(args), 1000, 0);
    ASSERT_TRUE(session);
    // The text is kept exactly as it was sent, odd padding included. It enters the key derivation,
    // so a tidied copy would give the device another key than the console has.
    EXPECT_EQ(session->epk, epk);
    EXPECT_EQ(console.open(frame_message(*session, "picture"), epk), "picture");
  }
  // Padding is accepted only at the end: a "=" in front or in the middle makes the text no key.
  EXPECT_FALSE(check_peer_key("=" + url));
  EXPECT_FALSE(check_peer_key(url.substr(0, 40) + "=" + url.substr(40)));
}

TEST(KeyAgreement, BothKeyTextsOpenWithDifferentKeys) {
  ConsoleKey console;
  const std::string standard = console.epk_standard(), url = console.epk_url();
  ASSERT_EQ(standard.size(), 88u);
  ASSERT_EQ(url.size(), 87u);
  ConsoleKey device;  // a fixed device key, to compare the derivations
  auto a = derive_key(device.key.get(), check_peer_key(standard).get(), sid, standard, "dpk");
  auto b = derive_key(device.key.get(), check_peer_key(url).get(), sid, url, "dpk");
  // Takes the peer key from the URL form but derives with the standard text. It equals `a`, so the
  // difference between `a` and `b` comes from the text alone and not from how the point was read.
  auto a2 = derive_key(device.key.get(), check_peer_key(url).get(), sid, standard, "dpk");
  EXPECT_NE(a, b);   // the text enters the derivation
  EXPECT_EQ(a, a2);  // the shared secret is the same
  // Each text opens a session whose pictures the console opens with that text.
  for (const auto& epk : {standard, url}) {
    SCOPED_TRACE(epk);
    auto args = std::get<SessionArgs>(parse_session_command(good_args(epk)));
    auto s = PreviewSession::open(args, 5000, 100);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->deadline, 5000);
    EXPECT_EQ(s->started, 100);
    auto frame = frame_message(*s, "picture");
    EXPECT_EQ(console.open(frame, epk), "picture");
    // With the right private key but the other spelling of its own public key, the console still
    // cannot open the picture.
    EXPECT_FALSE(console.open(frame, epk == standard ? url : standard));
  }
}

TEST(Sealing, NonceCountersAndMessages) {
  // The nonce is 0x03, three zero bytes and the counter as eight bytes, highest first. The second
  // case has a different value in each counter byte, so a swapped byte order would show.
  EXPECT_EQ(seal_nonce(1), (std::array<std::uint8_t, 12>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(seal_nonce(0x0102030405060708), (std::array<std::uint8_t, 12>{3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  ConsoleKey console, stranger;
  auto s = *PreviewSession::open(std::get<SessionArgs>(parse_session_command(good_args(console.epk_url()))), 0, 0);
  EXPECT_EQ(s.dpk.size(), 87u);
  // The number goes up before it is used: a new session stands at 0 and its first picture carries
  // 1.
  EXPECT_EQ(s.seq, 0u);
  auto first = frame_message(s, "one");
  // An empty picture is sealed like any other and uses up a number.
  auto second = frame_message(s, "");
  EXPECT_EQ(first["n"], 1);
  EXPECT_EQ(second["n"], 2);
  EXPECT_EQ(s.sent, 2u);
  EXPECT_EQ(first["dpk"], s.dpk);
  EXPECT_EQ(second["dpk"], s.dpk);
  EXPECT_EQ(first["t"], "calib_frame");
  EXPECT_EQ(first["v"], 1);
  EXPECT_EQ(first["session"], sid);
  // 0x03, the ciphertext, the tag: 1 + 3 + 16 bytes.
  EXPECT_EQ(bx_player::base64_decode(first["data"].get<std::string>())->size(), 20u);
  EXPECT_EQ(console.open(first, console.epk_url()), "one");
  EXPECT_EQ(console.open(second, console.epk_url()), "");
  EXPECT_FALSE(stranger.open(first, console.epk_url()));
  // A frame renumbered does not open.
  Json moved = first;
  // The number is part of both the nonce and the authenticated data, so a picture cannot be passed
  // off as another one in the sequence.
  moved["n"] = 2;
  EXPECT_FALSE(console.open(moved, console.epk_url()));
  // The whole text is compared, so a field too many or too few fails as well. The message is
  // plain: it is built from the session id and the reason, without any key.
  EXPECT_EQ(state_message(sid, "lapsed").dump(),
            R"({"on":false,"reason":"lapsed","session":")" + sid + R"(","t":"calib_state","v":1})");
}

TEST(Sealing, OpensWithPythonCryptography) {
  if (std::system("python3 -c 'import cryptography' 2>/dev/null") != 0)
    GTEST_SKIP() << "needs python3-cryptography (scripts/install-deps)";
  ConsoleKey console;
  auto s = *PreviewSession::open(std::get<SessionArgs>(parse_session_command(good_args(console.epk_standard()))), 0, 0);
  // The first message is thrown away so that the one under test has number 2; a counter stuck at 1
  // would then be noticed.
  frame_message(s, "first");
  auto frame = frame_message(s, "a picture, sealed");
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs side by side from overwriting each other's script.
  const fs::path script = fs::temp_directory_path() / ("bx-calib-open-" + std::to_string(::getpid()) + ".py");
  // The script works the key out again from the console's private key, the key text and the
  // message alone, so an error made alike in the sealing code and in the C++ console would still
  // show. The temporary stream closes at the end of this statement, so the file is complete before
  // Python reads it.
  std::ofstream(script) << R"(import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
priv_hex, epk, frame = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
b64 = lambda t: base64.urlsafe_b64decode(t + '=' * (-len(t) % 4))
console = ec.derive_private_key(int(priv_hex, 16), ec.SECP256R1())
device = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b64(frame['dpk']))
secret = console.exchange(ec.ECDH(), device)
info = (frame['session'] + '\n' + epk + '\n' + frame['dpk']).encode()
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=b'bx-calib-preview:v1', info=info).derive(secret)
data = b64(frame['data'])
assert data[0] == 3
n = frame['n']
nonce = bytes([3, 0, 0, 0]) + n.to_bytes(8, 'big')
aad = ('bx-calib-preview:v1\n' + frame['session'] + '\n' + str(n)).encode()
sys.stdout.write(AESGCM(key).decrypt(nonce, data[1:], aad).decode())
)";
  // The JSON is full of double quotes and goes through a shell, hence the single quotes. Its
  // values are hex, base64 and plain words, none of which contains a single quote.
  const std::string cmd = "python3 " + script.string() + " " + console.private_hex() + " '" + console.epk_standard() +
                          "' '" + frame.dump() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A wrong tag makes the script raise and end with a status other than 0, so a failed opening
  // shows here too.
  EXPECT_EQ(::pclose(p), 0);
  fs::remove(script);
  EXPECT_EQ(out, "a picture, sealed");
}

// Reads only the header, which is enough to learn the size the encoder chose.
std::pair<int, int> jpeg_size(const std::string& jpeg) {
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub, &cs);
  tjDestroy(d);
  return {w, h};
}

TEST(PictureEncoding, SizesAndTheQualityLadder) {
  struct Case {
    std::uint64_t w, h;
    int want_w, want_h;
  };
  // The longer side is brought down to 480 and the other follows: 1920 x 1080 is divided by 4 and
  // gives 480 x 270. A width of 1 would shrink to 0.48 and is kept at 1. A picture that already
  // fits, 400 x 300, is not enlarged.
  for (const auto& c : {Case{640, 480, 480, 360}, Case{1920, 1080, 480, 270}, Case{1, 1000, 1, 480},
                        Case{400, 300, 400, 300}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::string rgb(c.w * c.h * 3, '\x80');
    auto jpeg = encode_frame(rgb, c.w, c.h, 480, 48000);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg_size(*jpeg), (std::pair{c.want_w, c.want_h}));
  }
  // A 4 x 4 picture needs 4 * 4 * 3 = 48 bytes. Ten bytes, or a side of zero, give no picture.
  EXPECT_FALSE(encode_frame(std::string(10, '\0'), 4, 4, 480, 48000));
  EXPECT_FALSE(encode_frame("", 0, 4, 480, 48000));
  // Noise: each quality is larger than the next; a cap between two picks the lower one.
  std::mt19937 gen(7);
  std::string noise(320 * 240 * 3, '\0');
  for (auto& ch : noise) ch = static_cast<char>(gen());
  std::vector<std::size_t> sizes;
  // Each quality is encoded by itself to learn its size; these sizes then serve as exact caps for
  // the whole ladder.
  for (int q : {70, 55, 40, 28}) {
    const int one[] = {q};
    sizes.push_back(camera::encode_jpeg(std::span(reinterpret_cast<const std::uint8_t*>(noise.data()), noise.size()),
                                        320, 240, 480, one, std::nullopt)
                        ->size());
  }
  ASSERT_GT(sizes[0], sizes[1]);
  ASSERT_GT(sizes[2], sizes[3]);
  // The cap is inclusive: a picture of exactly that size passes, and with one byte less allowed
  // the next quality is taken.
  EXPECT_EQ(encode_frame(noise, 320, 240, 480, sizes[0])->size(), sizes[0]);
  EXPECT_EQ(encode_frame(noise, 320, 240, 480, sizes[0] - 1)->size(), sizes[1]);
  EXPECT_EQ(encode_frame(noise, 320, 240, 480, sizes[2] - 1)->size(), sizes[3]);
  // When even the lowest quality is too large there is no picture at all, not one over the cap.
  EXPECT_FALSE(encode_frame(noise, 320, 240, 480, sizes[3] - 1));
}

}  // namespace
}  // namespace bx_player::calib_preview
