// The client's pure rules: error bodies, errors inside answers, API bases and the realtime address.
#include <gtest/gtest.h>

#include "bx_player/api/error.hpp"
#include "bx_player/api/session.hpp"
#include "bx_player/api/urls.hpp"

namespace bx_player::api {
namespace {

// Code and message fall back separately: a code of 7 is not a text and becomes http_403, while the
// message beside it is kept. The detail holds whatever JSON was parsed, even an array, and is null
// for an empty body or one that is not JSON.
TEST(ReadErrorBody, StatusCodeMessageDetail) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code, message;
    Json detail;
  };
  const Case cases[] = {
      {500, "<html>oops</html>", "http_500", "The server answered 500.", nullptr},
      {500, R"({"code":"busy"})", "busy", "The server answered 500.", Json{{"code", "busy"}}},
      {403, R"({"code":7,"message":"No."})", "http_403", "No.", Json{{"code", 7}, {"message", "No."}}},
      {404, "[1,2]", "http_404", "The server answered 404.", Json::array({1, 2})},
      {401, R"({"code":"revoked","message":"Gone."})", "revoked", "Gone.", Json{{"code", "revoked"}, {"message", "Gone."}}},
      {502, "", "http_502", "The server answered 502.", nullptr},
  };
  for (const auto& c : cases) {
    ApiError e = read_error_body(c.status, c.body);
    // Compares all four members at once, so a change in any of them shows.
    EXPECT_EQ(e, (ApiError{c.status, c.code, c.message, c.detail})) << c.body;
  }
  // Pins the one-line form: code, status in brackets, then the message.
  EXPECT_EQ(read_error_body(500, "oops").text(), "http_500 (500): The server answered 500.");
}

// Covers errors that arrive inside an answer, where no HTTP status tells the kind. The status is
// derived from the code, and a code without an entry, such as "teapot" or the empty text, gives
// 500.
TEST(ReadServerError, ErrorObjectsAndStatuses) {
  const std::pair<const char*, std::uint16_t> statuses[] = {
      {"bad_request", 400}, {"unauthorized", 401}, {"revoked", 401}, {"forbidden", 403}, {"wrong_stage", 403},
      {"not_found", 404},   {"device_limit", 409}, {"too_large", 413}, {"no_desk", 503},  {"teapot", 500},
      {"", 500}};
  for (auto [code, status] : statuses) {
    // The nested braces build {"error": {"code": ...}}.
    auto r = read_server_error(Json{{"error", {{"code", code}}}});
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().status, status) << code;
    EXPECT_EQ(r.error().code, code);
    EXPECT_EQ(r.error().message, "The server could not answer.");
    EXPECT_EQ(r.error().detail, (Json{{"code", code}}));
  }
  // A missing code becomes "error", unlike the empty code above, which is kept as it is.
  auto no_code = read_server_error(Json{{"error", {{"message", "Busy."}}}});
  ASSERT_FALSE(no_code);
  EXPECT_EQ(no_code.error().code, "error");
  EXPECT_EQ(no_code.error().status, 500);
  EXPECT_EQ(no_code.error().message, "Busy.");

  // Only an object under "error" counts as an error. A text there, other members, an array or null
  // pass through unchanged.
  for (const char* unchanged : {R"({"error":"device_limit"})", R"({"ok":1})", "[1]", "null"}) {
    auto r = read_server_error(Json::parse(unchanged));
    ASSERT_TRUE(r) << unchanged;
    EXPECT_EQ(*r, Json::parse(unchanged));
  }
}

// Only the host has to match, in either case of letters; scheme, port and path may differ. Slashes
// at the end are dropped and the spelling of the new address is kept. Without a usable base
// nothing is accepted.
TEST(AcceptApiBase, SameHostOnly) {
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"https://api.example.com", "https://API.Example.com/cell-eu//", "https://API.Example.com/cell-eu"},
      {"https://api.example.com/v1", "http://api.example.com:8443", "http://api.example.com:8443"},
      {"https://api.example.com", "https://other.example.com/", std::nullopt},
      {"https://api.example.com", "not a url", std::nullopt},
      {"", "https://api.example.com", std::nullopt},
  };
  for (const auto& [base, api_base, want] : cases) EXPECT_EQ(accept_api_base(base, api_base), want) << api_base;
}

// When the hosts differ, the realtime address takes the base's host and port, and ws or wss after
// its scheme. Its path stays, its query and fragment go, and the default port 443 is left out.
// With the same host in any letter case, without a scheme or without a base, it is returned
// unchanged.
TEST(WsUrl, RealtimeAddressRule) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://api.example.com:8443", "wss://rt.example.net/socket/v2?x=1#f", "wss://api.example.com:8443/socket/v2"},
      {"https://api.example.com:443", "wss://rt.example.net/socket", "wss://api.example.com/socket"},
      {"http://api.example.com", "wss://rt.example.net/s", "ws://api.example.com/s"},
      {"https://api.example.com", "wss://API.example.com/s?x=1", "wss://API.example.com/s?x=1"},
      {"https://api.example.com", "rt.example.net/s", "rt.example.net/s"},
      {"", "wss://rt.example.net/s", "wss://rt.example.net/s"},
  };
  for (const auto& [base, rt, want] : cases) EXPECT_EQ(ws_url(base, rt), want) << base << " " << rt;
}

// Signatures travel in the query, so the text is cut at the first "?" or "#"; a plain path stays
// whole.
TEST(UrlForLog, DropsQueryAndFragment) {
  EXPECT_EQ(url_for_log("https://m.example/p.jpg?sig=s3cret&expires=1"), "https://m.example/p.jpg");
  EXPECT_EQ(url_for_log("/api/player/data#x"), "/api/player/data");
  EXPECT_EQ(url_for_log("/api/player/time"), "/api/player/time");
}

// Unknown members are ignored, an absent workspace id reads as empty and a null api_base as none.
TEST(ReadSession, MembersAndRefusals) {
  auto full = read_session(R"({"access_token":"a","refresh_token":"r","expires_at":5,"stage_id":"s",
      "api_base":null,"stage_channel":{"channel":"c","token":"t"},"presence_channel":["p","q"],"other":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->workspace_id, "");
  EXPECT_EQ(full->api_base, std::nullopt);
  EXPECT_EQ(full->stage_channel, (StageChannel{"c", "t"}));
  // A channel may also be written as an array, channel first and token second.
  EXPECT_EQ(full->presence_channel, (StageChannel{"p", "q"}));
  // The session itself may be an array too, its values in the order of the fields.
  EXPECT_TRUE(read_session(R"(["a","r",5,"s"])"));

  // In order: a missing stage_id, a fractional time, a time one above the signed 64-bit maximum, a
  // channel that is a plain text, a repeated member, a token of the wrong type, and a bare string.
  // A repeated member is refused rather than letting either value win.
  const char* refused[] = {
      R"({"access_token":"a","refresh_token":"r","expires_at":5})",
      R"({"access_token":"a","refresh_token":"r","expires_at":5.5,"stage_id":"s"})",
      R"({"access_token":"a","refresh_token":"r","expires_at":9223372036854775808,"stage_id":"s"})",
      R"({"access_token":"a","refresh_token":"r","expires_at":5,"stage_id":"s","stage_channel":"c"})",
      R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":5,"stage_id":"s"})",
      R"({"access_token":1,"refresh_token":"r","expires_at":5,"stage_id":"s"})",
      R"("session")",
  };
  for (const char* text : refused) EXPECT_FALSE(read_session(text)) << text;
  // The exact message is pinned, since it names the field that is missing.
  EXPECT_EQ(read_session(R"({"access_token":"a","refresh_token":"r","expires_at":5})").error(),
            "missing field `stage_id`");
}

}  // namespace
}  // namespace bx_player::api
