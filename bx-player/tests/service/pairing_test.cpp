// Pairing answers and timing, bundle answers, command lists and preview admission.
#include "bx_player/sensors/calib_preview/admission.hpp"
#include "bx_player/service/pairing/pairing.hpp"

#include <gtest/gtest.h>

#include "bx_player/base/time.hpp"

namespace bx_player::api {
namespace {

TEST(ReadPairCode, Answers) {
  const std::int64_t now = 1'000'000;
  auto ok = read_pair_code(R"({"code":"  ab12x ","poll_secret":" s3 ","expires_at":1700000000123.9})", now);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (PairCode{"AB12X", "s3", 1700000000123}));

  struct Case {
    const char* body;
    std::int64_t expires_at;
  };
  const Case expiry[] = {
      {R"({"code":"a","poll_secret":"s"})", now + 600000},
      {R"({"code":"a","poll_secret":"s","expires_at":"soon"})", now + 600000},
      {R"({"code":"a","poll_secret":"s","expires_at":null})", now + 600000},
      {R"({"code":"a","poll_secret":"s","expires_at":"2024-01-02T03:04:05.678Z"})", 1704164645678},
      {R"({"code":"a","poll_secret":"s","expires_at":"2024-01-02T05:04:05+02:00"})", 1704164645000},
      {R"({"code":"a","poll_secret":"s","expires_at":-12})", -12},
      {R"({"code":"a","poll_secret":"s","expires_at":18446744073709551615})", INT64_MAX},
      {R"({"code":"a","poll_secret":"s","expires_at":1e300})", INT64_MAX},
  };
  for (const auto& c : expiry) {
    auto r = read_pair_code(c.body, now);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->expires_at, c.expires_at) << c.body;
  }

  const char* no_code[] = {R"({"code":"a"})", R"({"poll_secret":"s"})", R"({"code":"  ","poll_secret":"s"})",
                           R"({"code":5,"poll_secret":"s"})", "[1]"};
  for (const char* body : no_code) {
    auto r = read_pair_code(body, now);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().status, 200);
    EXPECT_EQ(r.error().code, "bad_response");
    EXPECT_EQ(r.error().message, "Pairing answer had no code.");
    EXPECT_EQ(r.error().detail, Json::parse(body));
  }
  // A member given twice fails the reading.
  auto twice = read_pair_code(R"({"code":"a","poll_secret":"s","code":"b"})", now);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, "bad_response");
  EXPECT_EQ(twice.error().message, "duplicate field `code`");
  auto bad = read_pair_code("{nope", now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_response");
  EXPECT_EQ(bad.error().detail, nullptr);
}

TEST(ReadPairCodeField, NumbersAndDates) {
  const std::pair<Json, std::optional<std::int64_t>> cases[] = {
      {Json(5), 5},
      {Json(-5), -5},
      {Json(2.9), 2},
      {Json(-2.9), -2},
      {Json(std::nan("")), 0},
      {Json(-1e300), INT64_MIN},
      {Json("1970-01-01T00:00:01.2345Z"), 1234},
      {Json("2000-02-29T00:00:00Z"), 951782400000},
      {Json("2001-02-29T00:00:00Z"), std::nullopt},
      {Json("2024-01-02T03:04:05"), std::nullopt},
      {Json(true), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(read_pair_code_field(v), want) << v.dump();
}

TEST(Rfc3339, CalendarOffsetsAndForms) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645000},
      {"2024-01-02t03:04:05z", 1704164645000},
      {"2024-01-02 03:04:05Z", 1704164645000},
      {"2024-01-01T00:00:00-05:30", 1704087000000},
      {"1969-12-31T23:59:59.999999Z", -1},
      {"2016-12-31T23:59:60Z", 1483228800000},  // a leap second reads as the next one
      {"2400-02-29T00:00:00Z", 13574563200000},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"24-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(time::parse_rfc3339_ms(text), want) << text;
}

TEST(ReadPairStatus, StatusesAndBodies) {
  struct Case {
    std::uint16_t status;
    const char* body;
    std::optional<PairStatus::Kind> kind;
    const char* error_code;
    const char* message;
  };
  const Case cases[] = {
      {410, "not json at all", PairStatus::Kind::expired, "", ""},
      {404, "", PairStatus::Kind::expired, "", ""},
      {200, R"({"status":"expired"})", PairStatus::Kind::expired, "", ""},
      {200, R"({"status":"waiting"})", PairStatus::Kind::pending, "", ""},
      {200, "[]", PairStatus::Kind::pending, "", ""},
      {200, R"({"status":"paired","key":"   "})", std::nullopt, "bad_response", "Paired without a key."},
      {200, "{", std::nullopt, "bad_response", nullptr},
      {200, R"({"status":"paired","key":"k","key":"k2"})", std::nullopt, "bad_response", "duplicate field `key`"},
      {500, R"({"code":"busy","message":"Later."})", std::nullopt, "busy", "Later."},
      {500, "oops", std::nullopt, "http_500", "The server answered 500."},
  };
  for (const auto& c : cases) {
    auto r = read_pair_status(c.status, c.body);
    if (c.kind) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->kind, *c.kind) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().code, c.error_code);
      EXPECT_EQ(r.error().status, c.status);
      if (c.message) {
        EXPECT_EQ(r.error().message, c.message);
      }
    }
  }
  auto paired = read_pair_status(201, R"({"status":"paired","key":" bxd.k.s ","cell":{"id":"eu"}})");
  ASSERT_TRUE(paired);
  EXPECT_EQ(*paired, (PairStatus{PairStatus::Kind::paired, "bxd.k.s", Json{{"id", "eu"}}}));
  EXPECT_EQ(read_pair_status(200, R"({"status":"paired","key":"k"})")->cell, nullptr);
}

TEST(PairingTiming, StartDelaysAndPollDelays) {
  namespace st = pairing_state;
  namespace ev = pairing_event;
  PairingState s = pairing_state_from_answer(st::Idle{}, ev::Request{100});
  EXPECT_EQ(std::get<st::Requesting>(s), (st::Requesting{0, 100, std::nullopt}));
  const std::int64_t start_waits[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000, 60000, 60000, 60000};
  std::int64_t now = 1000;
  for (std::int64_t wait : start_waits) {
    s = pairing_state_from_answer(s, ev::StartFailed{"down", now});
    EXPECT_EQ(std::get<st::Requesting>(s).not_before, now + wait);
    EXPECT_EQ(std::get<st::Requesting>(s).last_error, "down");
    now += 1;
  }
  EXPECT_EQ(std::get<st::Requesting>(s).attempt, 12u);

  s = pairing_state_from_answer(s, ev::Started{"CODE", "sec", now + 10'000, now});
  auto w = std::get<st::Waiting>(s);
  EXPECT_EQ(w.expires_at, now + 60'000);  // a code that runs out in 10 s is kept for 60 s
  EXPECT_EQ(w.next_poll_at, now + 3000);
  const std::int64_t poll_waits[] = {3000, 6000, 12000, 24000, 30000, 30000};
  for (std::int64_t wait : poll_waits) {
    s = pairing_state_from_answer(s, ev::PollFailed{"timeout", now});
    EXPECT_EQ(std::get<st::Waiting>(s).next_poll_at, now + wait);
  }
  s = pairing_state_from_answer(s, ev::Pending{now});
  EXPECT_EQ(std::get<st::Waiting>(s).failures, 0u);
  EXPECT_EQ(std::get<st::Waiting>(s).last_error, std::nullopt);
  EXPECT_EQ(std::get<st::Waiting>(s).code, "CODE");
}

TEST(PairingTiming, TransitionTable) {
  namespace st = pairing_state;
  namespace ev = pairing_event;
  const st::Waiting waiting{"C", "S", 50'000, 10'000, 2, "x"};
  const st::Requesting requesting{3, 7, "e"};
  const st::Paired paired{"k", nullptr};
  struct Case {
    const char* what;
    PairingState state;
    PairingEvent event;
    PairingState want;
  };
  const Case cases[] = {
      {"request while paired", paired, ev::Request{1}, paired},
      {"request while waiting", waiting, ev::Request{9}, st::Requesting{0, 9, std::nullopt}},
      {"paired while requesting", requesting, ev::Paired{"k2", nullptr}, requesting},
      {"paired while waiting", waiting, ev::Paired{"k2", Json("c")}, st::Paired{"k2", Json("c")}},
      {"expired while waiting", waiting, ev::Expired{20}, st::Requesting{0, 20, std::nullopt}},
      {"tick before expiry", waiting, ev::Tick{49'999}, waiting},
      {"tick at expiry", waiting, ev::Tick{50'000}, st::Requesting{0, 50'000, std::nullopt}},
      {"pending while idle", st::Idle{}, ev::Pending{1}, st::Idle{}},
      {"started while waiting", waiting, ev::Started{"D", "T", 1, 1}, waiting},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_state_from_answer(c.state, c.event), c.want) << c.what;
}

TEST(PairingDue, Steps) {
  namespace st = pairing_state;
  namespace sp = pairing_step;
  const st::Waiting waiting{"C", "S", 50'000, 10'000, 0, std::nullopt};
  struct Case {
    PairingState state;
    std::int64_t now;
    PairingStep want;
  };
  const Case cases[] = {
      {st::Idle{}, 5, sp::Idle{}},
      {st::Paired{"k", nullptr}, 5, sp::Paired{}},
      {st::Requesting{0, 100, std::nullopt}, 99, sp::Wait{100}},
      {st::Requesting{0, 100, std::nullopt}, 100, sp::Request{}},
      {waiting, 9'999, sp::Wait{10'000}},
      {waiting, 10'000, sp::Poll{"C", "S"}},
      {waiting, 50'000, sp::Wait{50'000}},
      {st::Waiting{"C", "S", 8'000, 10'000, 0, std::nullopt}, 7'000, sp::Wait{8'000}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_due(c.state, c.now), c.want) << c.now;
}

TEST(RendererBundleRoute, PicksTheRendererRecord) {
  const std::string base = "https://srv.example/api";
  auto both = renderer_bundle_route(Json::parse(R"({
      "version":"1","url":"/b/all.zip","sha256":"AB",
      "renderer":{"version":"r1","url":"/b/r.zip","sha256":"CD","bytes":-1,"v":2},
      "renderer_bundle":{"version":"r2","url":"/b/r2.zip","sha256":"ef"}})"),
                                    base);
  ASSERT_TRUE(both.whole && both.renderer);
  EXPECT_EQ(both.whole->url, "https://srv.example/b/all.zip");
  EXPECT_EQ(both.whole->sha256, "ab");
  EXPECT_EQ(both.renderer->version, "r1");
  EXPECT_EQ(both.renderer->bytes, std::nullopt);
  EXPECT_EQ(both.renderer->v, 2u);

  auto second = renderer_bundle_route(
      Json::parse(R"({"renderer":"x","renderer_bundle":{"version":"r2","url":"r2.zip","sha256":"ef","bytes":9}})"), base);
  ASSERT_TRUE(second.renderer);
  EXPECT_EQ(second.renderer->url, "https://srv.example/api/r2.zip");
  EXPECT_EQ(second.renderer->bytes, 9u);
  EXPECT_FALSE(second.whole);

  auto pointer = renderer_bundle_route(
      Json::parse(R"({"bundles":{"renderer":{"version":" r3 ","url":"https://cdn/r3","sha256":"00"}}})"), base);
  ASSERT_TRUE(pointer.renderer);
  EXPECT_EQ(pointer.renderer->version, "r3");

  auto none = renderer_bundle_route(Json::parse(R"({"renderer":{"version":"r","sha256":"00"}})"), base);
  EXPECT_FALSE(none.renderer);
  EXPECT_FALSE(renderer_bundle_route(Json::array(), base).renderer);
}

TEST(ReadCommands, KeepsKnownCommands) {
  auto cmds = read_commands(Json::parse(R"([
      {"id":"1","kind":"reload"},
      {"id":"2","kind":"Reload"},
      {"id":3,"kind":"reload"},
      {"id":"4","kind":"upload_logs","args":{"x":1}},
      {"id":"5","kind":"dance"},
      "reload"])"));
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0]["id"], "1");
  EXPECT_EQ(cmds[1]["args"]["x"], 1);
  EXPECT_TRUE(read_commands(Json::parse(R"({"1":{"id":"1","kind":"reload"}})")).empty());
  EXPECT_TRUE(read_commands(nullptr).empty());
}

TEST(RefusedUrlError, CarriesBothTexts) {
  ApiError e = refused_url_error("not_server", "Pictures are fetched only from the player's server.");
  EXPECT_EQ(e, (ApiError{0, "refused_url", "not_server: Pictures are fetched only from the player's server.", nullptr}));
}

TEST(InputRefusalText, ChecksInOrder) {
  using K = PreviewAdmission::Kind;
  const PreviewRequest req{"sensor-1", "screen-a", "sess-1", "key-1", 10'000, "private-bx-calib-sess-1"};
  const std::vector<std::string> targets{"screen-a", "screen-b"};
  struct Case {
    const char* what;
    std::optional<PreviewRequest> current;
    std::optional<std::string> own;
    std::vector<std::string> targets;
    std::int64_t now;
    PreviewAdmission want;
  };
  const Case cases[] = {
      {"no own id", std::nullopt, std::nullopt, targets, 0, {K::Refused, "another input device"}},
      {"other device", std::nullopt, "sensor-2", targets, 0, {K::Refused, "another input device"}},
      {"no targets", std::nullopt, "sensor-1", {}, 0, {K::Refused, "not one of its targets"}},
      {"too late before later checks", PreviewRequest{"sensor-1", "screen-b", "sess-1", "other", 1}, "sensor-1",
       targets, 10'000, {K::Refused, "too late"}},
      {"new", std::nullopt, "sensor-1", targets, 9'999, {K::New, ""}},
      {"same", req, "sensor-1", targets, 0, {K::Same, ""}},
      {"same session other key", PreviewRequest{"sensor-1", "screen-a", "sess-1", "key-2", 1, req.channel}, "sensor-1",
       targets, 0, {K::Refused, "same session, another key"}},
      {"same session other channel", PreviewRequest{"sensor-1", "screen-a", "sess-1", "key-1", 1, "private-bx-calib-x"},
       "sensor-1", targets, 0, {K::Refused, "same session, another key"}},
      {"same session other target", PreviewRequest{"sensor-1", "screen-b", "sess-1", "key-1", 1, req.channel},
       "sensor-1", targets, 0, {K::Refused, "same session, another key"}},
      {"replace", PreviewRequest{"sensor-1", "screen-b", "sess-0", "key-0", 1}, "sensor-1", targets, 0,
       {K::Replace, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(input_refusal_text(c.current, req, c.own, c.targets, c.now), c.want) << c.what;
}

}  // namespace
}  // namespace bx_player::api

namespace bx_player::api {
namespace {

TEST(ServerBaseUrls, EnvironmentSwitch) {
  using E = store::Environment;
  using K = EnvironmentCheck::Kind;
  const std::string prod(store::production_base_url);
  const std::string dev(store::alternative_base_url);
  struct Case {
    const char* what;
    E current;
    std::string current_url;
    E target;
    std::optional<std::string> local;
    bool paired;
    EnvironmentCheck want;
  };
  const Case cases[] = {
      {"same", E::production, prod, E::production, std::nullopt, true, {K::same, E::production, "", false}},
      {"local without url", E::production, prod, E::local, std::nullopt, true, {K::bad_local, E::local, "", false}},
      {"local empty", E::production, prod, E::local, "", false, {K::bad_local, E::local, "", false}},
      {"local with space", E::production, prod, E::local, "h x", false, {K::bad_local, E::local, "", false}},
      {"to dev while paired", E::production, prod, E::dev, std::nullopt, true, {K::confirm, E::dev, dev, true}},
      {"to dev unpaired", E::production, prod, E::dev, std::nullopt, false, {K::confirm, E::dev, dev, false}},
      {"to local", E::production, prod, E::local, " Box.Lan:8080/ ", true,
       {K::confirm, E::local, "https://box.lan:8080", true}},
      {"same url, other name", E::local, prod, E::production, std::nullopt, true,
       {K::confirm, E::production, prod, false}},
      {"nothing stored", E::production, "", E::production, std::nullopt, false,
       {K::confirm, E::production, prod, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server_base_urls(c.current, c.current_url, c.target, c.local, c.paired), c.want) << c.what;
}

}  // namespace
}  // namespace bx_player::api
