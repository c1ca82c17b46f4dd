// The player's signed texts and MACs against an independent build of them in
// Python's standard library (hmac, hashlib), byte for byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bx_player/input_stream/hello.hpp"
#include "bx_player/input_stream/relay.hpp"
#include "bx_player/input_stream/signatures.hpp"
#include "bx_player/local_sensors/keyed_hash.hpp"

namespace {

namespace is = bx_player::input_stream;
using is::Json;

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char a byte from 0x80 up would be negative and index
  // before the table. As written, 0xAB gives 10 and 11, hence "ab".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Runs the oracle on the query; none (and a skip) without python3.
std::optional<Json> oracle(const Json& query) {
  // A non-zero status means that python3 or one of the modules is missing. The caller turns the
  // empty result into a skip, so such a machine does not fail the test.
  if (std::system("python3 -c 'import hmac, hashlib' >/dev/null 2>&1") != 0) return std::nullopt;
  const char* src = std::getenv("BX_SOURCE_DIR");
  // Without BX_SOURCE_DIR the script is looked for below the current directory.
  const std::filesystem::path script =
      std::filesystem::path(src ? src : ".") / "bx-player" / "tests" / "fixtures" / "input_oracle.py";
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's query.
  const auto in = std::filesystem::temp_directory_path() / ("bx-oracle-" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the script opens it.
  std::ofstream(in) << query.dump();
  FILE* p = ::popen(("python3 '" + script.string() + "' < '" + in.string() + "'").c_str(), "r");
  std::string out;
  char buf[4096];
  // The end shows only after a read has met it, so the last short block is still appended. When
  // popen failed, the loop is not entered.
  while (p && !std::feof(p)) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, p);
    out.append(buf, n);
  }
  // pclose waits for the script to end and gives its status; only then may the input file go. The
  // -1 for a failed popen makes the expectation below fail.
  const int rc = p ? ::pclose(p) : -1;
  std::filesystem::remove(in);
  EXPECT_EQ(rc, 0) << out;
  // With exceptions off, output that is not JSON gives a discarded value, which the caller's
  // is_object check reports.
  return Json::parse(out, nullptr, false);
}

TEST(Oracle, SignedTextsAgree) {
  // The secret in the URL-safe alphabet without padding, and a host with capitals and a port.
  const Json q{{"secret", "3q2-7_8AAQIDBAUGBwgJCgsMDQ4PEA"},
               {"timestamp", "1700000000123"},
               {"nonce", "Nonce_0123456789-abc"},
               {"target", "lobby.main"},
               {"device", "dev-A"},
               {"host", "Screen-7.LOCAL:47772"},
               {"caps", "booth,x1"},
               {"body", R"({"at":1700000000123,"ev":{"kind":"swipe","dir":"up","source":"hand"},"seq":4,"t":"in"})"},
               {"relay", {{"group", "wall-1"}, {"device", "dev-B"}, {"sensor", "cam"}, {"target", "lobby.main"},
                          {"seq", 1700000000999}, {"at", -5}}},
               {"hello", {{"group", ""}, {"device", "dev-A"}, {"seq", 41}, {"sent_at", 1700000000000},
                          {"cap", "input:47772"}}}};
  auto o = oracle(q);
  if (!o) GTEST_SKIP() << "python3 with hmac and hashlib is not installed";
  ASSERT_TRUE(o->is_object());
  const std::string secret = q["secret"];
  const std::string nonce = q["nonce"], target = q["target"], device = q["device"], body = q["body"];

  auto key = bx_player::local_sensors::decode_key(secret);
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(*key), (*o)["key_hex"]);
  // canonical_request is handed the host already in small letters, while sign_upgrade below gets
  // it with its capitals as the query has it.
  EXPECT_EQ(is::canonical_request(q["timestamp"].get<std::string>(), nonce, target, device, "screen-7.local:47772",
                                  "booth,x1"),
            (*o)["canonical"]);
  EXPECT_EQ(is::sign_upgrade(secret, q["timestamp"].get<std::string>(), nonce, target, device,
                             q["host"].get<std::string>(), "booth,x1"),
            (*o)["signature"].get<std::string>());
  // The device comes before the target here, the other way round from sign_upgrade. All are
  // strings, so a swap would compile and show only as a different key.
  auto session = is::session_key(secret, nonce, device, target);
  ASSERT_TRUE(session);
  EXPECT_EQ(hex(*session), (*o)["session_key_hex"]);
  EXPECT_EQ(is::answer_proof(secret, nonce, device, "booth,x1"), (*o)["proof"].get<std::string>());
  EXPECT_EQ(is::answer_proof(secret, nonce, device, ""), (*o)["proof_bare"].get<std::string>());
  // The flag picks the direction and the number is the frame's counter: false with 0 is held
  // against frame_s2r_0, true with 7 against frame_r2s_7.
  EXPECT_EQ(is::frame_text(*session, false, 0, body), (*o)["frame_s2r_0"]);
  EXPECT_EQ(is::frame_text(*session, true, 7, body), (*o)["frame_r2s_7"]);

  const Json& r = q["relay"];
  // This call takes the decoded key, while signed_frame_json and relay_frame_mac take the secret
  // as text.
  EXPECT_EQ(is::signed_frame_mac(*key, r["group"].get<std::string>(), r["device"].get<std::string>(),
                                 r["sensor"].get<std::string>(), r["target"].get<std::string>(), r["seq"], r["at"], body),
            (*o)["relay_mac"]);
  // The record is also given the name "cam.1", yet its MAC must equal the one computed without it,
  // so that name is not part of what is signed.
  auto record = is::signed_frame_json(r["group"].get<std::string>(), r["device"].get<std::string>(),
                                      r["sensor"].get<std::string>(), r["target"].get<std::string>(), r["seq"], r["at"],
                                      body, "cam.1", secret);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["mac"], (*o)["relay_mac"]);
  EXPECT_EQ(is::relay_frame_mac(secret, r["sensor"].get<std::string>(), r["target"].get<std::string>(), body),
            (*o)["cloud_mac"].get<std::string>());

  const Json& h = q["hello"];
  EXPECT_EQ(is::hello_text("", device, 41, 1700000000000, "input:47772"), (*o)["hello_text"]);
  // hello_json takes the bare port 47772, which has to end up in the signed text as "input:47772".
  // No group is passed, matching the empty group in the query.
  Json hello = is::hello_json(device, 41, 1700000000000, 47772);
  // write_hello adds the MACs to the finished hello. The single key given here yields the entry
  // read at index 0.
  is::write_hello(hello, {is::InputKey{"cam.1", secret}});
  EXPECT_EQ(hello["input_macs"][0]["mac"], (*o)["hello_mac"]);
  (void)h;
}

}  // namespace
