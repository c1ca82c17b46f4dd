// The player's signed texts and MACs against an independent build of them in
// Python's standard library (hmac, hashlib), byte for byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bx_player/wire/hello.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/sensors/input_stream/relay.hpp"
#include "bx_player/wire/signatures.hpp"
#include "bx_player/wire/keyed_hash.hpp"
#include "bx_player/sensors/local_sensors/reading_texts.hpp"
#include "core_wasm/base/text.hpp"

namespace oracle_test {
namespace {

namespace is = bx_player::input_stream;
namespace ls = bx_player::local_sensors;
using is::Json;

// Runs the oracle on the query. scripts/install-deps installs python3, so a
// missing interpreter fails the test rather than hiding the comparison.
std::optional<Json> oracle(const Json& query) {
  if (std::system("python3 -c 'import hmac, hashlib' >/dev/null 2>&1") != 0) {
    // ADD_FAILURE is used because the fatal ASSERT macros work only in functions returning void;
    // the caller sees nullopt and stops.
    ADD_FAILURE() << "python3 with hmac and hashlib is needed (scripts/install-deps installs it)";
    return std::nullopt;
  }
  // Without BX_SOURCE_DIR the script path is relative, so the test must then be started from the
  // directory that holds bx-player.
  const char* src = std::getenv("BX_SOURCE_DIR");
  const std::filesystem::path script =
      std::filesystem::path(src ? src : ".") / "bx-player" / "tests" / "fixtures" / "input_oracle.py";
  // The process id keeps test processes running side by side from overwriting each other's input.
  // Calls within one process reuse the name, which works because they run one after another.
  const auto in = std::filesystem::temp_directory_path() / ("bx-oracle-" + std::to_string(::getpid()) + ".json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(in) << query.dump();
  // UTF-8 mode makes Python read and write UTF-8 whatever the locale is; the second set of inputs
  // holds non-ASCII text that would otherwise depend on it. Only standard output is captured here.
  FILE* p = ::popen(("python3 -X utf8 '" + script.string() + "' < '" + in.string() + "'").c_str(), "r");
  std::string out;
  char buf[4096];
  // A failed popen leaves p null and skips the loop. End of file is known only after a short read,
  // so the last pass may append fewer bytes than the buffer holds, or none.
  while (p && !std::feof(p)) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, p);
    out.append(buf, n);
  }
  // The -1 makes a pipe that never opened fail the exit code check below.
  const int rc = p ? ::pclose(p) : -1;
  // The input is removed only after pclose has waited for the script, which reads from it until
  // then.
  std::filesystem::remove(in);
  EXPECT_EQ(rc, 0) << out;
  // With exceptions turned off, text that is not JSON comes back as a discarded value, so the raw
  // output can be shown in the failure.
  Json parsed = Json::parse(out, nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "the oracle wrote no JSON: " << out;
    return std::nullopt;
  }
  return parsed;
}

// Two sets of inputs: plain ones, and ones with negative numbers, an empty
// group, a padded standard-alphabet secret and texts that need JSON escapes.
Json query(int n) {
  // The capitals in the host and the white space around the reading's timestamp are deliberate:
  // they exercise the lowercasing and trimming done before signing.
  if (n == 0)
    return Json{{"secret", "3q2-7_8AAQIDBAUGBwgJCgsMDQ4PEA"},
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
                           {"cap", "input:47772"}}},
                {"reading", {{"timestamp", " 1700000000456\t"}, {"id", "reading-0001"},
                             {"body", R"({"sensor":"door","id":"reading-0001","values":{"count":3}})"},
                             {"values", {{"count", "3"}, {"label", "front door"}}},
                             {"group", "wall-1"}, {"device", "dev-B"}, {"sensor", "door"}, {"at", 1700000000456}}}};
  return Json{{"secret", "3q2+0/1LDINPMCIORtdGYlqQXP9WYBTWPoELMwlWJFfaUE1cKkLkFvIwMVQpXIktGjvpBh1hSLXrAOL9Aeo0Ktw1VQ5/SL=="},
              {"timestamp", "0"},
              {"nonce", std::string(64, '_')},
              {"target", "stage:9"},
              {"device", "d"},
              {"host", "[FD00::1]:47772"},
              {"caps", ""},
              {"body", R"({"t":"facts","seq":0,"at":1,"sign":"caf\u00e9 \"x\""})"},
              {"relay", {{"group", "g"}, {"device", ""}, {"sensor", "sé"}, {"target", "t"},
                         {"seq", -9007199254740991}, {"at", 9007199254740991}}},
              {"hello", {{"group", "wall-2"}, {"device", "dev-É"}, {"seq", -3}, {"sent_at", 0},
                         {"cap", "input:00080"}}},
              {"reading", {{"timestamp", "-5"}, {"id", "r_2-xxxxxxxx"}, {"body", ""},
                           {"values", {{"b", "quote \" slash / back \\ nl \n tab \t bell \x07 del \x7f"},
                                       {"a\u00e9", "\u00e9\u2028\U0001F600"},
                                       {"Z", ""}}},
                           {"group", ""}, {"device", "dev-\u00c9"}, {"sensor", "s"}, {"at", -1}}}};
}

TEST(Oracle, SignedTextsAgree) {
  for (int n = 0; n < 2; ++n) {
  SCOPED_TRACE(n);
  const Json q = query(n);
  auto o = oracle(q);
  // oracle() has already reported its own failure, so this only stops the test before an empty
  // result is dereferenced.
  ASSERT_TRUE(o && o->is_object());
  const std::string secret = q["secret"];
  const std::string nonce = q["nonce"], target = q["target"], device = q["device"], body = q["body"];

  // The decoded key is compared first because the MACs below depend on it; if this fails, later
  // mismatches say little.
  auto key = bx_player::base64_decode(secret);
  ASSERT_TRUE(key);
  EXPECT_EQ(bx_player::hex_lower(*key), (*o)["key_hex"]);
  const std::string caps = q["caps"];
  // canonical_request is handed a host already in lower case, while sign_upgrade below gets it as
  // given. In the first set the two differ.
  EXPECT_EQ(is::canonical_request(q["timestamp"].get<std::string>(), nonce, target, device,
                                  core_wasm::text::ascii_lower(q["host"].get<std::string>()), caps),
            (*o)["canonical"]);
  EXPECT_EQ(is::sign_upgrade(secret, q["timestamp"].get<std::string>(), nonce, target, device,
                             q["host"].get<std::string>(), caps),
            (*o)["signature"].get<std::string>());
  // Here device comes before target, the reverse of sign_upgrade. Both are strings, so swapping
  // them still compiles and only shows up as a different key.
  auto session = is::session_key(secret, nonce, device, target);
  ASSERT_TRUE(session);
  EXPECT_EQ(bx_player::hex_lower(*session), (*o)["session_key_hex"]);
  EXPECT_EQ(is::answer_proof(secret, nonce, device, caps), (*o)["proof"].get<std::string>());
  // The proof with empty caps is compared on its own. In the second set caps is already empty, so
  // both calls take the same input there.
  EXPECT_EQ(is::answer_proof(secret, nonce, device, ""), (*o)["proof_bare"].get<std::string>());
  // The session key and body are the same in both calls; only the direction flag and the number
  // differ, and each pair has its own expected text.
  EXPECT_EQ(is::frame_text(*session, false, 0, body), (*o)["frame_s2r_0"]);
  EXPECT_EQ(is::frame_text(*session, true, 7, body), (*o)["frame_r2s_7"]);

  const Json& r = q["relay"];
  // signed_frame_mac takes the decoded key bytes, while signed_frame_json below takes the Base64
  // text. Both must arrive at the same MAC.
  EXPECT_EQ(is::signed_frame_mac(*key, r["group"].get<std::string>(), r["device"].get<std::string>(),
                                 r["sensor"].get<std::string>(), r["target"].get<std::string>(), r["seq"], r["at"], body),
            (*o)["relay_mac"]);
  auto record = is::signed_frame_json(r["group"].get<std::string>(), r["device"].get<std::string>(),
                                      r["sensor"].get<std::string>(), r["target"].get<std::string>(), r["seq"], r["at"],
                                      body, "cam.1", secret);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["mac"], (*o)["relay_mac"]);
  // This MAC takes only the sensor, target and body, without group, device, seq or time, so it is
  // compared with a separate value and not with relay_mac.
  EXPECT_EQ(is::relay_frame_mac(secret, r["sensor"].get<std::string>(), r["target"].get<std::string>(), body),
            (*o)["cloud_mac"].get<std::string>());

  const Json& h = q["hello"];
  EXPECT_EQ(is::hello_text(h["group"].get<std::string>(), h["device"].get<std::string>(), h["seq"], h["sent_at"],
                           h["cap"].get<std::string>()),
            (*o)["hello_text"]);
  Json hello = is::hello_json(h["device"].get<std::string>(), h["seq"], h["sent_at"], 47772);
  // The group and caps must be replaced before write_hello, which signs the object as it stands.
  // The second set needs this for "input:00080", which the port given to hello_json would not
  // produce.
  hello["group"] = h["group"];
  hello["caps"] = Json::array({h["cap"]});
  is::write_hello(hello, {is::InputKey{"cam.1", secret}});
  // Indexing a non-const Json creates missing entries, so absence has to be caught before the next
  // line.
  ASSERT_TRUE(hello.contains("input_macs"));
  EXPECT_EQ(hello["input_macs"][0]["mac"], (*o)["hello_mac"]);

  const Json& g = q["reading"];
  ls::KeptValues values;
  for (auto it = g["values"].begin(); it != g["values"].end(); ++it) values[it.key()] = it.value().get<std::string>();
  EXPECT_EQ(ls::readings_canonical(g["timestamp"].get<std::string>(), g["id"].get<std::string>(),
                                   g["body"].get<std::string>()),
            (*o)["reading_canonical"]);
  EXPECT_EQ(ls::sign_reading(secret, g["timestamp"].get<std::string>(), g["id"].get<std::string>(),
                             g["body"].get<std::string>()),
            (*o)["reading_signature"].get<std::string>());
  EXPECT_EQ(ls::values_text(values), (*o)["values_text"]);
  const std::string relay_text = ls::relay_canonical(g["group"].get<std::string>(), g["device"].get<std::string>(),
                                                     g["sensor"].get<std::string>(), g["id"].get<std::string>(),
                                                     g["at"], values);
  EXPECT_EQ(relay_text, (*o)["sensor_relay_canonical"]);
  // The relay MAC is put together from its two steps, the canonical text and then the hash under
  // the decoded key, so a mismatch in the text is reported separately just above.
  EXPECT_EQ(ls::hmac_hex(*key, relay_text), (*o)["sensor_relay_mac"]);
  }
}

}  // namespace
}  // namespace oracle_test
