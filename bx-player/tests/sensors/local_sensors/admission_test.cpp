// Admission of posted readings: the ten checks in order, the rates, the
// replay memory and the values a sensor keeps.
#include <gtest/gtest.h>

#include <cmath>

#include "bx_player/sensors/local_sensors/admission.hpp"

namespace admission_cases {

namespace ls = bx_player::local_sensors;
using ls::Json;

// Wall-clock time in milliseconds, held fixed. handle_readings takes a second, monotonic time for
// the rates and the replay memory, and the tests move only that one.
constexpr std::int64_t now = 1'700'000'000'000;

ls::Keys keys_with(std::vector<ls::SensorKey> sensors) {
  return ls::Keys{1, "v1", "dev-1", std::move(sensors)};
}

ls::SensorKey sensor(std::string id = "s1") {
  ls::SensorKey k;
  k.sensor_id = std::move(id);
  k.key = "door";
  k.kind = "count";
  k.collection_id = "c1";
  k.fields = {{"n", "number"}, {"t", "text"}};
  k.kid = "k1";
  k.secret = "c2VjcmV0";
  return k;
}

// The defaults make a post that is accepted once a body is set, so a test changes one part and
// sees the refusal that part causes.
struct Post {
  std::string body;
  std::string timestamp = std::to_string(now);
  std::string kid = "k1";
  std::optional<std::string> signature;  // none: signed correctly
  std::string peer = "192.168.1.20";
  std::string method = "POST";
  std::string path = "/bx/v1/sensors/readings";

  // The reading id is passed in because it is signed as a part of its own, next to the body that
  // also carries it. The body and the timestamp must be final before the call, since the signature
  // is computed here.
  ls::ReadingRequest request(const std::string& reading_id) const {
    ls::ReadingRequest r;
    r.kid = kid;
    r.timestamp = timestamp;
    r.signature = signature ? *signature : *ls::sign_reading("c2VjcmV0", timestamp, reading_id, body);
    r.method = method;
    r.path = path;
    r.body = body;
    r.peer = *ls::parse_address(peer);
    return r;
  }
};

std::string body_of(const std::string& id, const std::string& values = R"({"n":" 0x10 "})") {
  return R"({"sensor":"s1","id":")" + id + R"(","values":)" + values + "}";
}

std::string code_of(const std::variant<ls::AcceptedReading, ls::Refusal>& r) {
  return std::holds_alternative<ls::Refusal>(r) ? std::get<ls::Refusal>(r).code : "accepted";
}

// The state lives for one test, so taken ids and spent tokens add up from one post to the next
// within it.
class ReadingsAdmission : public ::testing::Test {
 protected:
  void SetUp() override { state.set_keys(keys_with({sensor()})); }
  std::string post(const std::string& id, Post p = {}, std::int64_t mono = 1000) {
    // p is a copy, so the caller's Post keeps its empty body. An empty body cannot be sent through
    // this helper, because it is filled in.
    if (p.body.empty()) p.body = body_of(id);
    return code_of(ls::handle_readings(state, p.request(id), now, mono));
  }
  ls::AdmissionState state;
};

TEST_F(ReadingsAdmission, TheTenRefusalsInOrderWithTheirMessages) {
  // Puts reading-01 into the replay memory for the last table row and takes one token at time
  // 1000.
  ASSERT_EQ(post("reading-01"), "accepted");
  struct Case {
    const char* code;
    std::uint16_t status;
    const char* message;
    Post post;
    std::string id = "reading-02";
  };
  // Two faults at once: the answer not_lan shows that the peer is checked before the path.
  Post loopback_wrong_path;
  loopback_wrong_path.peer = "127.0.0.1";
  loopback_wrong_path.path = "/nope";
  Post get;
  get.method = "GET";
  Post slash;
  slash.path += "/";
  Post big;
  big.body = body_of("reading-02", "{\"t\":\"" + std::string(8192, 'x') + "\"}");
  Post values_list;
  values_list.body = body_of("reading-02", "[1]");
  Post unknown;
  unknown.body = R"({"sensor":"s9","id":"reading-02"})";
  Post old_kid;
  old_kid.kid = "k0";
  Post v2;
  v2.signature = "v2=00";
  Post stale;
  stale.timestamp = std::to_string(now - 30001);
  std::vector<Case> cases{
      {"not_lan", 403, "Local readings come from the venue network only.", loopback_wrong_path},
      {"not_found", 404, "Only POST /bx/v1/sensors/readings is here.", get},
      {"not_found", 404, "Only POST /bx/v1/sensors/readings is here.", slash},
      {"too_large", 413, "A reading is at most 8 KB.", big},
      {"invalid", 400, "Send JSON { sensor, id, values? } with Content-Type: application/json.", values_list},
      {"not_allowed", 403, "This screen takes no readings for that sensor.", unknown},
      {"unknown_kid", 401, "The key id is not this sensor's current one (rotated?).", old_kid},
      {"bad_signature", 401, "The signature does not match.", v2},
      {"stale", 401, "The timestamp is more than 30 s from this screen\u2019s clock.", stale},
      {"replay", 409, "This reading id was already taken.", Post{}, "reading-01"},
  };
  for (auto& c : cases) {
    if (c.post.body.empty()) c.post.body = body_of(c.id);
    // These refusals take no token: at 2000 the sensor's bucket is back from 59 to 60, and the 60
    // posts after the loop still pass.
    auto result = ls::handle_readings(state, c.post.request(c.id), now, 2000);
    ASSERT_TRUE(std::holds_alternative<ls::Refusal>(result)) << c.code;
    const auto& refusal = std::get<ls::Refusal>(result);
    EXPECT_EQ(refusal.code, c.code);
    EXPECT_EQ(refusal.status, c.status) << c.code;
    EXPECT_EQ(refusal.message, c.message) << c.code;
  }
  // The tenth: rate_limited (a second later the bucket is full again: 60 more pass).
  for (int i = 0; i < 60; ++i) ASSERT_EQ(post("burst-" + std::to_string(1000 + i), {}, 2000), "accepted") << i;
  Post burst;
  burst.body = body_of("burst-9999");
  auto limited = ls::handle_readings(state, burst.request("burst-9999"), now, 2000);
  ASSERT_TRUE(std::holds_alternative<ls::Refusal>(limited));
  EXPECT_EQ(std::get<ls::Refusal>(limited).status, 429);
  EXPECT_EQ(std::get<ls::Refusal>(limited).message,
            "Too many readings: at most 60 a minute per sensor, 240 per screen.");
}

TEST_F(ReadingsAdmission, BodySizeBoundary) {
  auto padded = [](std::size_t total) {
    // The pad member fills the body to the exact total. total must be at least the length of head
    // and tail together, or the unsigned subtraction would wrap.
    std::string head = R"({"sensor":"s1","id":"sized-0001","pad":")";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  Post exact;
  exact.body = padded(8192);
  ASSERT_EQ(exact.body.size(), 8192u);
  EXPECT_EQ(post("sized-0001", exact), "accepted");
  Post over;
  over.body = padded(8193);
  // sized-0001 was taken just above, yet the answer is too_large: the size is checked before the
  // replay memory.
  EXPECT_EQ(post("sized-0001", over), "too_large");
  Post marked;
  marked.body = body_of("sized-0002");
  auto r = marked.request("sized-0002");
  r.too_large = true;
  EXPECT_EQ(code_of(ls::handle_readings(state, r, now, 1000)), "too_large");
}

TEST_F(ReadingsAdmission, ReadingIdsAndValuesShapes) {
  // Ids have 8 to 64 characters; 7 and 65 are refused, and so are a point and a space.
  EXPECT_EQ(post("1234567"), "invalid");
  EXPECT_EQ(post(std::string(65, 'a')), "invalid");
  EXPECT_EQ(post("with.point"), "invalid");
  EXPECT_EQ(post("with space"), "invalid");
  EXPECT_EQ(post("12345678"), "accepted");
  EXPECT_EQ(post(std::string(64, 'a')), "accepted");
  Post number_values;
  number_values.body = body_of("values-num", "5");
  EXPECT_EQ(post("values-num", number_values), "invalid");
  Post null_values;
  null_values.body = body_of("values-null", "null");
  auto r = ls::handle_readings(state, null_values.request("values-null"), now, 1000);
  ASSERT_TRUE(std::holds_alternative<ls::AcceptedReading>(r));
  EXPECT_TRUE(std::get<ls::AcceptedReading>(r).values.empty());
}

TEST_F(ReadingsAdmission, SignatureRules) {
  Post no_kid;
  auto r = no_kid.request("sig-00001");
  r.kid.reset();
  r.body = body_of("sig-00001");
  r.signature = *ls::sign_reading("c2VjcmV0", r.timestamp.value(), "sig-00001", r.body);
  EXPECT_EQ(code_of(ls::handle_readings(state, r, now, 1000)), "unknown_kid");

  // Builds a correct signature and hands it to change, so the outcome depends on that edit alone.
  auto signed_with = [&](const std::string& id, auto change) {
    Post p;
    p.body = body_of(id);
    std::string sig = *ls::sign_reading("c2VjcmV0", p.timestamp, id, p.body);
    p.signature = change(sig);
    return post(id, p);
  };
  EXPECT_EQ(signed_with("sig-00002", [](std::string s) { return "V1=" + s.substr(3); }), "bad_signature");
  EXPECT_EQ(signed_with("sig-00003", [](std::string) { return std::string("v1="); }), "bad_signature");
  EXPECT_EQ(signed_with("sig-00004",
                        [](std::string s) {
                          // toupper raises the prefix too, which is why the first three characters
                          // are replaced by "v1=" afterwards. The cast is needed because toupper
                          // is undefined for negative char values.
                          for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                          return "  v1=" + s.substr(3) + " ";
                        }),
            "accepted");
  // Spaces around the timestamp count neither in the signed text nor in the time.
  Post spaced;
  spaced.timestamp = "  " + std::to_string(now) + " ";
  EXPECT_EQ(post("sig-00005", spaced), "accepted");
  // A time with a fraction or an exponent, signed correctly, is still refused.
  for (const char* t : {"1.5e12", "1700000000000.0", "1.7e12"}) {
    Post p;
    p.timestamp = t;
    EXPECT_EQ(post("sig-00006", p), "bad_signature") << t;
  }
  // Another sensor's secret.
  Post other;
  other.body = body_of("sig-00007");
  other.signature = *ls::sign_reading("b3RoZXI=", other.timestamp, "sig-00007", other.body);
  EXPECT_EQ(post("sig-00007", other), "bad_signature");
}

TEST_F(ReadingsAdmission, FreshnessWindow) {
  Post early;
  // Both edges of the window belong to it: 30000 ms early or late passes, 30001 does not.
  early.timestamp = std::to_string(now - 30000);
  EXPECT_EQ(post("fresh-001", early), "accepted");
  Post late;
  late.timestamp = std::to_string(now + 30000);
  EXPECT_EQ(post("fresh-002", late), "accepted");
  Post stale;
  stale.timestamp = std::to_string(now + 30001);
  EXPECT_EQ(post("fresh-003", stale), "stale");
}

TEST_F(ReadingsAdmission, ReplayMemoryAcrossSensorsAndExpiry) {
  // The same kid and secret as s1, so the post from s2 signs correctly and reaches the replay
  // check.
  auto second = sensor("s2");
  state.set_keys(keys_with({sensor(), second}));
  EXPECT_EQ(post("replay-01", {}, 1000), "accepted");
  Post from_s2;
  from_s2.body = R"({"sensor":"s2","id":"replay-01"})";
  EXPECT_EQ(post("replay-01", from_s2, 5000), "replay");
  EXPECT_EQ(post("replay-01", {}, 1000 + 119999), "replay");
  // The memory runs 120000 ms from the accepted post at 1000. The refused tries at 5000 and 120999
  // did not extend it, or this post would be refused too.
  EXPECT_EQ(post("replay-01", {}, 1000 + 120000), "accepted");
}

TEST_F(ReadingsAdmission, RatesPerSensorAndPerScreen) {
  for (int i = 0; i < 60; ++i) ASSERT_EQ(post("rate-" + std::to_string(10000 + i), {}, 5000), "accepted");
  EXPECT_EQ(post("rate-limited", {}, 5000), "rate_limited");
  // Not remembered: the same id passes later.
  EXPECT_EQ(post("rate-limited", {}, 6000), "accepted");
  // One second brought back one token, at 60 a minute, and the post before this one used it.
  EXPECT_EQ(post("rate-again1", {}, 6000), "rate_limited");

  // The screen's 240 over five sensors.
  ls::AdmissionState screen;
  std::vector<ls::SensorKey> sensors;
  for (int s = 0; s < 5; ++s) sensors.push_back(sensor("s" + std::to_string(s)));
  screen.set_keys(keys_with(sensors));
  // Five sensors at 60 posts offer 300, none above its own limit, and the time stays at 0, so the
  // screen's limit alone stops the count at 240.
  int taken = 0;
  for (int s = 0; s < 5; ++s)
    for (int i = 0; i < 60; ++i) {
      const std::string id = "scr-" + std::to_string(s) + "-" + std::to_string(1000 + i);
      Post p;
      p.body = R"({"sensor":"s)" + std::to_string(s) + R"(","id":")" + id + "\"}";
      if (code_of(ls::handle_readings(screen, p.request(id), now, 0)) == "accepted") ++taken;
    }
  EXPECT_EQ(taken, 240);
}

TEST_F(ReadingsAdmission, NewKeysDropTheBucketsOfSensorsNoLongerHeld) {
  for (int i = 0; i < 60; ++i) ASSERT_EQ(post("drop-" + std::to_string(10000 + i), {}, 5000), "accepted");
  EXPECT_EQ(post("drop-limited", {}, 5000), "rate_limited");
  // Only s2 is held now, so the bucket of s1 goes and comes back full when s1 returns;
  // drop-limited then passes at the same time 5000. The screen's bucket stays, or new keys would
  // reset its limit.
  state.set_keys(keys_with({sensor("s2")}));
  EXPECT_FALSE(state.sensor_buckets.contains("s1"));
  EXPECT_TRUE(state.screen_bucket.has_value());
  state.set_keys(keys_with({sensor()}));
  EXPECT_EQ(post("drop-limited", {}, 5000), "accepted");
  state.set_keys(std::nullopt);
  EXPECT_TRUE(state.sensor_buckets.empty());
  // Taken ids outlive the keys, so removing and restoring keys does not open the way for a replay.
  EXPECT_FALSE(state.taken_ids.empty());
  EXPECT_EQ(post("drop-nokeys", {}, 5000), "not_allowed");
}

TEST(KeepValues, ConversionsOfDeclaredFields) {
  // An empty type behaves like text: false is kept as "false" under t.
  std::vector<ls::Field> fields{{"n", "number"}, {"t", ""}, {"b", "text"}};
  auto kept = [&](const char* values) { return ls::keep_values(fields, Json::parse(values)); };
  // Numbers are stored as text in the form JavaScript prints: plain decimals down to 0.000001,
  // exponents from 1e-7 and from 1e21. A string is trimmed and read first, so " 0x10 " becomes
  // "16".
  EXPECT_EQ(kept(R"({"n":" 0x10 "})").at("n"), "16");
  EXPECT_EQ(kept(R"({"n":1e21})").at("n"), "1e+21");
  EXPECT_EQ(kept(R"({"n":100})").at("n"), "100");
  EXPECT_EQ(kept(R"({"n":0.000001})").at("n"), "0.000001");
  EXPECT_EQ(kept(R"({"n":1e-7})").at("n"), "1e-7");
  EXPECT_EQ(kept(R"({"n":"-0"})").at("n"), "0");
  // A value that yields no finite number is dropped, not kept as text; a boolean or null is not
  // turned into 1 or 0.
  for (const char* dropped : {R"({"n":"abc"})", R"({"n":""})", R"({"n":"  "})", R"({"n":true})", R"({"n":null})",
                              R"({"n":"Infinity"})", R"({"n":"-0x10"})", R"({"n":[1]})"})
    EXPECT_FALSE(kept(dropped).contains("n")) << dropped;
  EXPECT_EQ(kept(R"({"t":false})").at("t"), "false");
  EXPECT_EQ(kept(R"({"t":2.50})").at("t"), "2.5");
  EXPECT_EQ(kept(R"({"t":"x"})").at("t"), "x");
  EXPECT_FALSE(kept(R"({"t":null})").contains("t"));
  EXPECT_FALSE(kept(R"({"t":{}})").contains("t"));
  EXPECT_EQ(kept(("{\"b\":\"" + std::string(600, 'y') + "\"}").c_str()).at("b"), std::string(500, 'y'));
  EXPECT_FALSE(kept(R"({"undeclared":"1"})").contains("undeclared"));
  EXPECT_TRUE(ls::keep_values(fields, Json::array()).empty());
}

TEST(KeepValues, TextConversionsAndClipping) {
  // The no-break space and U+0085 are trimmed like blanks, the byte order mark is not.
  EXPECT_EQ(ls::string_to_number(" \u00a0 12 \u0085"), 12);
  EXPECT_TRUE(std::isnan(ls::string_to_number("\ufeff12")));
  EXPECT_EQ(ls::string_to_number("0b101"), 5);
  EXPECT_EQ(ls::string_to_number("0O17"), 15);
  EXPECT_EQ(ls::string_to_number(".5"), 0.5);
  EXPECT_EQ(ls::string_to_number("5."), 5);
  EXPECT_EQ(ls::string_to_number("-Infinity"), -INFINITY);
  EXPECT_TRUE(std::isnan(ls::string_to_number("infinity")));
  EXPECT_TRUE(std::isnan(ls::string_to_number(".")));
  EXPECT_TRUE(std::isnan(ls::string_to_number("1 000")));
  // A character outside the basic plane counts two units and is never cut.
  const std::string face = "\U0001F600";
  const std::string text = std::string(499, 'a') + face;
  // 499 units plus 2 make 501, over the limit of 500, so the whole character goes and 499 remain.
  // With 498 it ends exactly at 500 and only the b is cut.
  EXPECT_EQ(ls::clip_text(text), std::string(499, 'a'));
  EXPECT_EQ(ls::clip_text(std::string(498, 'a') + face + "b"), std::string(498, 'a') + face);
  EXPECT_EQ(ls::parse_decimal_i64("+12"), 12);
  EXPECT_EQ(ls::parse_decimal_i64("-9223372036854775808"), INT64_MIN);
  // One past the int64 maximum gives no value instead of wrapping round.
  EXPECT_FALSE(ls::parse_decimal_i64("9223372036854775808"));
  EXPECT_FALSE(ls::parse_decimal_i64("1e3"));
  EXPECT_FALSE(ls::parse_decimal_i64("-"));
}

TEST(AcceptedReadingEvent, RoundTrip) {
  // relayed is set to true so that a reader that leaves it false fails below.
  ls::AcceptedReading r{sensor(), "reading-01", now, {{"n", "16"}}, true};
  auto back = ls::read_accepted(ls::accepted_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, r.key);
  EXPECT_EQ(back->id, r.id);
  EXPECT_EQ(back->at, r.at);
  EXPECT_EQ(back->values, r.values);
  EXPECT_TRUE(back->relayed);
}

}  // namespace
