// The screen's judgement of an input-stream upgrade: each check's code,
// status and sentence, the first failing check deciding.

#include <gtest/gtest.h>

#include "bx_player/sensors/input_stream/admission.hpp"

namespace admission_test {
namespace {

namespace is = bx_player::input_stream;
namespace ls = bx_player::local_sensors;

const std::string secret = "c2Rgd31dPBWsW9PqkS5y";  // "sensor-secret-1"
// Twenty characters, with "-" and "_" among them; the refusal table shows that 15 are too few.
const std::string nonce = "AbCdEfGh-_0123456789";
// A fixed clock in milliseconds. Stamps are set relative to it, so no result depends on when the
// tests run.
constexpr std::int64_t now = 1700000000000;

// The view points at the fixture's own nonce cache, also in a copy.
struct Fixture {
  is::UpgradeRequest request;
  is::AdmissionView view;
  is::NonceCache nonces;

  // The address is taken in the body, when all members exist, although nonces is declared after
  // view.
  Fixture() { view.nonces = &nonces; }
  // A default copy would leave view.nonces on the other fixture's cache, dangling once that
  // fixture is gone. Because the copy operations are declared, there are no implicit moves, so a
  // move also comes through here.
  Fixture(const Fixture& o) : request(o.request), view(o.view), nonces(o.nonces) { view.nonces = &nonces; }
  Fixture& operator=(const Fixture& o) {
    request = o.request;
    view = o.view;
    nonces = o.nonces;
    // Must follow the copy of view, which brings in the other fixture's pointer.
    view.nonces = &nonces;
    return *this;
  }
};

// A request that passes every check, signed over the given fields.
Fixture good(std::string_view caps = "", std::int64_t stamp = now, std::string host = "192.168.1.20:47772") {
  Fixture f;
  f.view.device_id = "dev-a";
  // Kept in lower case, the form in which a request's host is signed and compared.
  f.view.hosts = {"192.168.1.20:47772", "[fd00::1]:47772"};
  // The refusal cases change "cam" as sensors[1], so its place matters. Only "cam" lists "lobby",
  // the target that the request asks for.
  f.view.sensors = {{"other", "other.1", secret, {"hall"}}, {"cam", "cam.2", secret, {"lobby", "hall"}}};
  f.view.now_ms = now;
  f.view.nonces = &f.nonces;
  // One string serves both the header and the signature, so the signed text is exactly what is
  // sent.
  const std::string ts = std::to_string(stamp);
  f.request.peer = *ls::parse_address("192.168.1.30");
  f.request.method = "GET";
  f.request.target = "/bx/v1/input";
  f.request.headers = {{"upgrade", "websocket"},
                       {"connection", "Upgrade"},
                       {"sec-websocket-version", "13"},
                       {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                       {"host", host},
                       {"x-bx-kid", "cam.2"},
                       {"x-bx-nonce", nonce},
                       {"x-bx-target", "lobby"},
                       {"x-bx-timestamp", ts}};
  // Empty caps mean no header at all, which is not the same as a header with an empty value.
  if (!caps.empty()) f.request.headers.emplace_back("x-bx-caps", std::string(caps));
  // The signature covers the normal form of the caps, not the raw header text. With no header, or
  // caps that do not parse, an empty string is signed.
  auto normal = is::parse_caps(caps.empty() ? std::nullopt : std::optional<std::string_view>(caps));
  // The header keeps the host as given, while the signature is made over its lower-case form.
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  f.request.headers.emplace_back("x-bx-signature",
                                 *is::sign_upgrade(secret, ts, nonce, "lobby", "dev-a", lower, normal.value_or("")));
  return f;
}

// Names are compared exactly, so they must be given in lower case as in good(). The first match is
// replaced; a missing header is appended, which lets a case add x-bx-caps.
void set(is::UpgradeRequest& r, const std::string& name, std::string value) {
  for (auto& [n, v] : r.headers)
    if (n == name) {
      v = std::move(value);
      return;
    }
  r.headers.emplace_back(name, std::move(value));
}

// Removes each header of that name, so a check sees it as absent and not as empty.
void drop(is::UpgradeRequest& r, const std::string& name) {
  std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
}

// The refusal code, or "admitted".
std::string judge(const Fixture& f) {
  auto r = is::admit_upgrade(f.request, f.view);
  // A null pointer here means the other alternative, an admitted request.
  if (auto* refusal = std::get_if<is::Refusal>(&r)) return refusal->code;
  return "admitted";
}

// Resigns the request after its fields changed.
void resign(Fixture& f, std::string_view caps_norm = "") {
  // Reads the headers as they are now, so call this after the last change. It lets a case get past
  // the signature check: a new target without a new signature would not match the signed one. Caps
  // are not read from the headers; their normal form must be passed in.
  auto h = [&](const char* n) { return std::string(f.request.header(n)); };
  std::string host = h("host");
  for (char& c : host) c = static_cast<char>(std::tolower(c));
  set(f.request, "x-bx-signature",
      is::sign_upgrade(secret, h("x-bx-timestamp"), h("x-bx-nonce"), h("x-bx-target"), f.view.device_id, host, caps_norm)
          .value());
}

// The first case breaks both the peer and the method, and not_lan shows that the peer is judged
// first. Nonce, target and host are spoilt without resigning, and the answer is still invalid, so
// the field checks come before the signature. The timestamps with a plus sign or extra zeros are
// resigned and still refused: a matching MAC does not excuse a malformed stamp.
TEST(Admission, RefusalTexts) {
  const std::tuple<std::function<void(Fixture&)>, std::string, int, std::string> cases[] = {
      {[](Fixture& f) { f.request.peer = *ls::parse_address("127.0.0.1"); f.request.method = "POST"; }, "not_lan", 403,
       "Input comes from the venue network only."},
      {[](Fixture& f) { f.request.peer = *ls::parse_address("8.8.8.8"); }, "not_lan", 403,
       "Input comes from the venue network only."},
      {[](Fixture& f) { f.request.method = "POST"; }, "not_found", 404, "Only GET /bx/v1/input is here."},
      {[](Fixture& f) { f.request.target = "/bx/v1/input/"; }, "not_found", 404, "Only GET /bx/v1/input is here."},
      {[](Fixture& f) { f.request.target = "/bx/v1/input?x=1"; }, "not_found", 404, "Only GET /bx/v1/input is here."},
      {[](Fixture& f) { set(f.request, "sec-websocket-version", "8"); }, "upgrade_required", 426,
       "Open this route as a WebSocket."},
      {[](Fixture& f) { drop(f.request, "connection"); }, "upgrade_required", 426, "Open this route as a WebSocket."},
      {[](Fixture& f) { set(f.request, "sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ="); }, "upgrade_required", 426,
       "Open this route as a WebSocket."},
      {[](Fixture& f) { drop(f.request, "x-bx-kid"); }, "invalid", 400,
       "Send Host, X-BX-Kid, X-BX-Nonce and X-BX-Target."},
      {[](Fixture& f) { set(f.request, "x-bx-nonce", std::string(15, 'a')); }, "invalid", 400,
       "Send Host, X-BX-Kid, X-BX-Nonce and X-BX-Target."},
      {[](Fixture& f) { set(f.request, "x-bx-target", std::string(129, 'a')); }, "invalid", 400,
       "Send Host, X-BX-Kid, X-BX-Nonce and X-BX-Target."},
      {[](Fixture& f) { set(f.request, "host", std::string(81, 'a')); }, "invalid", 400,
       "Send Host, X-BX-Kid, X-BX-Nonce and X-BX-Target."},
      {[](Fixture& f) { set(f.request, "x-bx-caps", "a.b"); }, "invalid", 400,
       "Send Host, X-BX-Kid, X-BX-Nonce and X-BX-Target."},
      {[](Fixture& f) { set(f.request, "host", "10.0.0.9:47772"); resign(f); }, "wrong_host", 421,
       "This is not the address that was signed for."},
      {[](Fixture& f) { set(f.request, "x-bx-kid", "nobody.2"); }, "not_allowed", 403,
       "This screen takes no input from that sensor."},
      {[](Fixture& f) { set(f.request, "x-bx-kid", "cam.1"); }, "unknown_kid", 401,
       "The key id is not this sensor's current one (rotated?)."},
      {[](Fixture& f) {
         auto s = std::string(f.request.header("x-bx-signature"));
         for (char& c : s) c = static_cast<char>(std::toupper(c));
         // Restores the prefix that the loop turned into "V2=". Only the hex digits now differ in
         // case, so the refusal shows that they are compared exactly.
         s[0] = 'v';
         set(f.request, "x-bx-signature", s);
       },
       "bad_signature", 401, "The signature does not match."},
      {[](Fixture& f) { set(f.request, "x-bx-timestamp", "+" + std::to_string(now)); resign(f); }, "bad_signature", 401,
       "The signature does not match."},
      {[](Fixture& f) { set(f.request, "x-bx-timestamp", "00" + std::to_string(now) + "00"); resign(f); },
       "bad_signature", 401, "The signature does not match."},
      {[](Fixture& f) { f.view.sensors[1].secret = "not base64!"; }, "bad_signature", 401,
       "The signature does not match."},
      {[](Fixture& f) {
         // An empty secret: a MAC anyone can make is still refused.
         f.view.sensors[1].secret = "";
         set(f.request, "x-bx-signature",
             "v2=" + ls::hmac_hex("", is::canonical_request(std::to_string(now), nonce, "lobby", "dev-a",
                                                             "192.168.1.20:47772", "")));
       },
       "bad_signature", 401,
       "The signature does not match."},
      {[](Fixture& f) { f.view.now_ms = now + 30001; }, "stale", 401,
       "The timestamp is more than 30 s from this screen\u2019s clock."},
      {[](Fixture& f) { f.nonces.insert(nonce, 5); }, "replay", 409, "This nonce was already taken."},
      {[](Fixture& f) { set(f.request, "x-bx-target", "stage-9"); resign(f); }, "not_target", 403,
       "This screen does not play that target."},
      {[](Fixture& f) { f.view.wall = is::WallRole{false, "ws://192.168.1.21:47772/bx/v1/input"}; }, "not_leader", 409,
       "Another screen of this wall takes the input."},
  };
  // Each case starts from a fresh admitted request, so its own change is the sole cause of the
  // refusal.
  for (const auto& [change, code, status, message] : cases) {
    Fixture f = good();
    change(f);
    auto r = is::admit_upgrade(f.request, f.view);
    // Has to be fatal, because std::get below would throw on an admitted request.
    ASSERT_TRUE(std::holds_alternative<is::Refusal>(r)) << code;
    const auto& refusal = std::get<is::Refusal>(r);
    EXPECT_EQ(refusal.code, code);
    EXPECT_EQ(refusal.status, status) << code;
    EXPECT_EQ(refusal.message, message) << code;
    // The leader's URL goes with not_leader and with no other code.
    EXPECT_EQ(refusal.leader_url.has_value(), code == "not_leader") << code;
  }
  // The size is in bytes: the sentence has 57 characters, and its curly apostrophe takes three
  // bytes in UTF-8.
  EXPECT_EQ(std::string("The timestamp is more than 30 s from this screen\u2019s clock.").size(), 59u);
}

TEST(Admission, TimeWindowAndOrder) {
  // Both ends of the window count as inside: 30000 ms early or late is admitted, 30001 ms is
  // stale. good() signs the shifted stamp, so only the time decides.
  EXPECT_EQ(judge(good("", now - 30000)), "admitted");
  EXPECT_EQ(judge(good("", now + 30000)), "admitted");
  EXPECT_EQ(judge(good("", now - 30001)), "stale");
  EXPECT_EQ(judge(good("", now + 30001)), "stale");
  // A stale request with a wrong signature is refused for its signature first.
  Fixture f = good("", now - 60000);
  set(f.request, "x-bx-signature", "v2=" + std::string(64, '0'));
  EXPECT_EQ(judge(f), "bad_signature");
  // A leader, or a screen outside any wall, admits.
  f = good();
  f.view.wall = is::WallRole{true, std::nullopt};
  EXPECT_EQ(judge(f), "admitted");
  // Mixed-case tokens among others; the host in capitals, signed in lower case.
  f = good("", now, "[FD00::1]:47772");
  set(f.request, "upgrade", "h2c, WebSocket");
  set(f.request, "connection", "keep-alive, upgrade");
  // No resigning is needed after the two changes, since neither header is part of the signed
  // fields. Admission needs the tokens to be found inside a list without regard to case, and the
  // host to match the lower-case entry in view.hosts.
  EXPECT_EQ(judge(f), "admitted");
}

TEST(Admission, AdmittedCapsProofAndKey) {
  // Offered "booth" while the booth slot is empty: no caps, a proof without caps line.
  Fixture f = good(" Booth,x1");
  auto r = is::admit_upgrade(f.request, f.view);
  ASSERT_TRUE(std::holds_alternative<is::Admitted>(r));
  auto a = std::get<is::Admitted>(r);
  EXPECT_EQ(a.caps, "");
  // With no caps agreed, answer_proof takes an empty string where verify_proof takes nullopt; both
  // stand for the same proof.
  EXPECT_EQ(a.proof, is::answer_proof(secret, nonce, "dev-a", ""));
  EXPECT_TRUE(is::verify_proof(secret, nonce, "dev-a", a.proof, std::nullopt));
  // The target goes into the key, so the same nonce and screen give another key for another
  // target.
  EXPECT_EQ(a.session_key, is::session_key(secret, nonce, "dev-a", "lobby"));
  EXPECT_EQ(a.sensor_id, "cam");
  EXPECT_EQ(a.kid, "cam.2");
  // Handed on because the Sec-WebSocket-Accept header of the upgrade answer is computed from it.
  EXPECT_EQ(a.websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");

  // The offer " Booth,x1" is trimmed and lowered before it is matched, so "booth" is agreed and
  // "x1" falls away.
  f.view.caps = {"booth"};
  // The same request is admitted a second time with the same cache, so admit_upgrade does not
  // record the nonce itself. The caller has to insert it, or a replay would pass.
  a = std::get<is::Admitted>(is::admit_upgrade(f.request, f.view));
  EXPECT_EQ(a.caps, "booth");
  EXPECT_TRUE(is::verify_proof(secret, nonce, "dev-a", a.proof, "booth"));
  // The proof covers the agreed caps, so checking it as if there were none fails.
  EXPECT_FALSE(is::verify_proof(secret, nonce, "dev-a", a.proof, std::nullopt));
}

TEST(Admission, NonceTakenByLaterRefusals) {
  is::Refusal r{"not_target", "x", 403, std::nullopt};
  // Only the code changes between these checks, so it alone decides. The nonce is spent by
  // not_target and not_leader although no stream opens, while stale leaves it unspent.
  EXPECT_TRUE(is::refusal_takes_nonce(r));
  r.code = "not_leader";
  EXPECT_TRUE(is::refusal_takes_nonce(r));
  r.code = "stale";
  EXPECT_FALSE(is::refusal_takes_nonce(r));
  // The status is not repeated in the body, and a missing leader URL leaves its key out instead of
  // writing null.
  EXPECT_EQ(is::refusal_body(is::Refusal{"not_leader", "Another screen of this wall takes the input.", 409, "ws://x"}),
            R"({"code":"not_leader","leader_url":"ws://x","message":"Another screen of this wall takes the input."})");
  EXPECT_EQ(is::refusal_body(is::Refusal{"replay", "This nonce was already taken.", 409, std::nullopt}),
            R"({"code":"replay","message":"This nonce was already taken."})");
}

}  // namespace
}  // namespace admission_test
