// Media expiry, change keys, story steps, refresh reasons and played passes.
#include "bx_player/content/render/session_refresh.hpp"

#include <gtest/gtest.h>

#include "bx_player/base/encoding.hpp"

namespace bx_player::session_refresh {
namespace {

using core_wasm::Json;

// Base64 with the standard or the URL alphabet, with or without "=" padding.
std::string base64(std::string_view bytes, bool url_alphabet, bool pad) {
  std::string out = url_alphabet ? base64url_encode(bytes) : base64_encode(bytes);
  // The outer % 4 keeps a full length unchanged: 10 characters get two "=", 12 get none. Text the
  // encoder has already padded is a multiple of four and gains nothing more.
  if (pad) out.append((4 - out.size() % 4) % 4, '=');
  else
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The first and last parts are not real Base64 JSON or a real signature, so a test passes only if
// the middle part alone is read.
std::string token(std::string_view payload, bool url = false, bool pad = false) {
  return "h." + base64(payload, url, pad) + ".sig";
}

TEST(TokenExp, ReadsExpOrFallsBackToAnHour) {
  // `now` and the results are in milliseconds, while "exp" inside a token is in seconds: 1000
  // becomes 1'000'000.
  const std::int64_t now = 5'000;
  const std::int64_t fallback = now + 3'600'000;
  // A payload whose standard Base64 holds "+" and "/", to prove both alphabets decode alike.
  const std::string odd = "{\"exp\":1000,\"x\":\"?>?>?\?>>\"}";
  // Stops the test if the payload ever loses these characters, since both alphabets would then
  // give the same text and the two rows would check one thing twice.
  ASSERT_NE(base64(odd, false, false).find_first_of("+/"), std::string::npos);
  struct Case {
    std::string token;
    std::int64_t want;
  };
  // Only a whole number above zero in an object counts. 9223372036854775808 is 2^63, one more than
  // a signed 64-bit integer holds, so it falls back like text, fractions and tokens that do not
  // decode.
  const Case cases[] = {
      {token("{\"exp\":1000}"), 1'000'000},
      {token(odd, false), 1'000'000},
      {token(odd, true), 1'000'000},
      {token("{\"exp\":1000}", false, true), 1'000'000},
      {"h." + base64("{\"exp\":7}", false, false), 7'000},  // no third part
      {token("{\"exp\":0}"), fallback},
      {token("{\"exp\":-5}"), fallback},
      {token("{\"exp\":1.5}"), fallback},
      {token("{\"exp\":\"10\"}"), fallback},
      {token("{\"nbf\":10}"), fallback},
      {token("[1000]"), fallback},
      {token("{\"exp\":9223372036854775808}"), fallback},
      {"nodots", fallback},
      {"h.eyJl eA.s", fallback},  // a space inside the middle part
      {"h..s", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(token_exp(c.token, now), c.want) << c.token;
}

TEST(UrlExpires, FirstExpiresParameter) {
  // The whole value must be a number, with an optional sign, that fits 64 bits: "12x" and a lone
  // "+" give nothing, while the smallest 64-bit value still reads. The name must match in full, so
  // "expiresx" is passed over. The number comes back as written, not turned into milliseconds.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"https://m/x.jpg?expires=1700&sig=ab", 1700},
      {"https://m/x?a=1&expires=+17", 17},
      {"https://m/x?expires=-3", -3},
      {"https://m/x?expires=", std::nullopt},
      {"https://m/x?expires=12x", std::nullopt},
      {"https://m/x?expires=5&expires=6", 5},
      {"https://m/x?expires=+", std::nullopt},
      {"https://m/x?expires=99999999999999999999", std::nullopt},
      {"https://m/x?expires=-9223372036854775808", INT64_MIN},
      {"https://m/x?expiresx=3&expires=4", 4},
      {"https://m/x#frag?expires=8", 8},  // "#" is not special
      {"https://m/x", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(url_expires(url), want) << url;
}

TEST(UrlsExpireAt, EarliestOfTheTexts) {
  // The smaller of 20 and 10 seconds wins and is returned in milliseconds. The number under "n" is
  // skipped, not treated as an error.
  EXPECT_EQ(urls_expire_at(Json::parse(R"({"urls":{"a":"https://m/a?expires=20","b":"https://m/b?expires=10","n":5}})")),
            10'000);
  EXPECT_EQ(urls_expire_at(Json::parse(R"({"urls":{}})")), std::nullopt);
  EXPECT_EQ(urls_expire_at(Json::parse(R"({"urls":{"a":"https://m/a"}})")), std::nullopt);
  // "urls" has to be an object: the address in this list would expire at 1, but it is not looked
  // at.
  EXPECT_EQ(urls_expire_at(Json::parse(R"({"urls":["https://m/a?expires=1"]})")), std::nullopt);
  EXPECT_EQ(urls_expire_at(Json::parse("[]")), std::nullopt);
}

TEST(StripSignedQuery, DropsExpiresAndSig) {
  // The names are matched with their case, so "Sig" stays. Empty parts, as between "&&", are
  // dropped, and so is a "?" with nothing left after it.
  const std::pair<std::string, std::string> cases[] = {
      {"https://m/x?expires=1&sig=x", "https://m/x"},
      {"https://m/x?w=2&&sig=x&h=3", "https://m/x?w=2&h=3"},
      {"https://m/x?Sig=1&expires=2", "https://m/x?Sig=1"},
      {"https://m/x", "https://m/x"},
      {"https://m/x?", "https://m/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_signed_query(in), want) << in;
  EXPECT_EQ(strip_url_entry("a", "https://m/x?sig=1&k=2"), (std::pair<std::string, Json>{"a", "https://m/x?k=2"}));
  // A value that is not text passes through unchanged.
  EXPECT_EQ(strip_url_entry("n", 5).second, Json(5));
}

TEST(CanonicalJson, SortedAndCompact) {
  Json ba = Json::object();
  ba["b"] = Json::array({1, 2.5, "x", nullptr, true});
  ba["a"] = Json{{"z", 1}, {"y", Json::object()}};
  std::string out = "pre:";
  write_canonical_json(ba, out);
  // The text is added to what `out` already holds, so the "pre:" in front must survive.
  EXPECT_EQ(out, R"(pre:{"a":{"y":{},"z":1},"b":[1,2.5,"x",null,true]})");
  std::string again;
  write_canonical_json(Json::parse(R"({ "a" : {"z":1, "y":{}}, "b":[1, 2.5, "x", null, true] })"), again);
  // The same value read from text with other spacing and member order gives the same characters,
  // which lets two documents be compared by their text.
  EXPECT_EQ("pre:" + again, out);
}

TEST(StepPosition, ValidatesIndexTimeAndTexts) {
  const std::int64_t now = 1'000'000;
  // 200 characters but 400 bytes: the limit on a key counts characters, so this one is taken and
  // one more "x" is refused.
  const std::string long200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xC3\xA9";  // 200 characters of two bytes each
    return s;
  }();
  struct Case {
    Json message;
    bool taken;
  };
  // A time may lie up to 10'000 ms ahead, that value included, and may be a fraction. The index
  // must be stored as a whole number from zero up, so even 1.0 is refused. "key" and "by" may be
  // missing or null, but "by" may not be a number.
  const Case cases[] = {
      {{{"index", 0}, {"at", now + 10'000}}, true},
      {{{"index", 0}, {"at", now + 10'001}}, false},
      {{{"index", 3}, {"at", 1.5}, {"key", long200}, {"by", nullptr}}, true},
      {{{"index", 3}, {"at", 1}, {"key", long200 + "x"}}, false},
      {{{"index", -1}, {"at", 1}}, false},
      {{{"index", 1.0}, {"at", 1}}, false},
      {{{"index", "1"}, {"at", 1}}, false},
      {{{"at", 1}}, false},
      {{{"index", 1}}, false},
      {{{"index", 1}, {"at", "1"}}, false},
      {{{"index", 1}, {"at", 1}, {"by", 5}}, false},
      {Json::array({1, 2}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(step_position(c.message, now).has_value(), c.taken) << c.message.dump();
  auto step = step_position(Json::parse(R"({"index":2,"at":1000,"key":"k","extra":1})"), now);
  ASSERT_TRUE(step);
  // The result has exactly these four members: "extra" is dropped and the missing "by" is filled
  // in as null.
  EXPECT_EQ(core_wasm::to_compact(*step), R"({"at":1000,"by":null,"index":2,"key":"k"})");
  // An exponent is a number for "at" but not for "index".
  EXPECT_TRUE(step_position(Json::parse(R"({"index":2,"at":1e3})"), now).has_value());
  EXPECT_FALSE(step_position(Json::parse(R"({"index":2e0,"at":1})"), now).has_value());
}

TEST(MergeStoryStep, SessionStaleAndUpdated) {
  const std::int64_t now = 100'000;
  Json held = Json::parse(R"({"session":{"_id":"s1","story_step":{"at":5000,"index":1}},"other":1})");
  // `at` is a double, so a message made with 10 carries 10.0, as the last check of this test
  // shows.
  auto msg = [](const char* sid, double at) { return Json{{"session_id", sid}, {"index", 2}, {"at", at}}; };

  // A step with the same time as the held one is taken, and its index 2 replaces 1; only an
  // earlier time, such as 4999, is stale. The other members of the state are kept.
  auto same = merge_story_step(held, msg("s1", 5000), now);
  ASSERT_TRUE(std::holds_alternative<Updated>(same));
  EXPECT_EQ(std::get<Updated>(same).state["session"]["story_step"]["index"], 2);
  EXPECT_EQ(std::get<Updated>(same).state["other"], 1);

  EXPECT_TRUE(std::holds_alternative<Stale>(merge_story_step(held, msg("s1", 4999), now)));
  EXPECT_TRUE(std::holds_alternative<NotForThisSession>(merge_story_step(held, msg("s2", 6000), now)));
  EXPECT_TRUE(std::holds_alternative<NotForThisSession>(merge_story_step(std::nullopt, msg("s1", 6000), now)));
  EXPECT_TRUE(std::holds_alternative<NotForThisSession>(merge_story_step(held, msg("", 6000), now)));
  // The session matches, but 20 seconds ahead is past the limit for a step's time. Such a message
  // gets the same answer as one for another session.
  EXPECT_TRUE(std::holds_alternative<NotForThisSession>(merge_story_step(held, msg("s1", now + 20'000), now)));

  Json fresh = Json::parse(R"({"session":{"_id":"s1"}})");
  // With no held step there is nothing to be older than, so even a time of 10 is taken.
  auto added = merge_story_step(fresh, msg("s1", 10), now);
  ASSERT_TRUE(std::holds_alternative<Updated>(added));
  EXPECT_EQ(core_wasm::to_compact(std::get<Updated>(added).state),
            R"({"session":{"_id":"s1","story_step":{"at":10.0,"by":null,"index":2,"key":null}}})");
}

TEST(RefreshReason, ReasonsAndVersions) {
  // A filled text reason decides alone. If it is missing, empty or not text, the versions decide:
  // a data version by itself asks for no refresh, but one beside a manifest version does. A
  // message that tells nothing, or is no object, leads to a refresh.
  const std::pair<const char*, bool> cases[] = {
      {R"({"reason":"vars"})", false},
      {R"({"reason":"data"})", false},
      {R"({"reason":"player_link"})", false},
      {R"({"reason":"schedule"})", true},
      {R"({"reason":"","data_version":"3"})", false},
      {R"({"data_version":"3"})", false},
      {R"({"data_version":"3","manifest_version":"4"})", true},
      {R"({"reason":5,"data_version":"3"})", false},
      {R"({})", true},
      {R"("text")", true},
  };
  for (auto [text, want] : cases) EXPECT_EQ(refresh_reason(Json::parse(text)), want) << text;
}

TEST(PlayedPasses, WantedAndAllRolls) {
  Json rolls = Json::parse(R"([
    {"placement_id":"p1","pass":{"n":1},"now":[{"ref":"a"},{"x":1},{"ref":"b"}]},
    "not an object",
    {"placement_id":7,"pass":2},
    {"placement_id":"p2","now":"none"}
  ])");
  // An empty list of wanted ids means every roll, including the entry that is no object, so four
  // come back.
  auto all = played_passes(rolls, {});
  ASSERT_EQ(all.size(), 4u);
  // The second item has no "ref" and leaves a null, so the refs keep their places. Below, a "now"
  // that is no list gives no refs.
  EXPECT_EQ(core_wasm::to_compact(all[0]), R"({"pass":{"n":1},"placement_id":"p1","refs":["a",null,"b"]})");
  EXPECT_EQ(core_wasm::to_compact(all[1]), R"({"pass":null,"placement_id":null,"refs":[]})");
  EXPECT_EQ(core_wasm::to_compact(all[3]), R"({"pass":null,"placement_id":"p2","refs":[]})");

  // The ids are compared as text: the roll whose placement_id is the number 7 does not match "7",
  // so only p2 is found.
  auto wanted = played_passes(rolls, {"p2", "7"});
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0]["placement_id"], "p2");
  EXPECT_TRUE(played_passes(Json::object(), {}).empty());
}

}  // namespace
}  // namespace bx_player::session_refresh
