// Session media and media tokens: the current session, one request at a time,
// renewal 10 minutes before the token runs out, the answer handed to the
// presenters, the retry after a failure, and the session's own media address
// asked without the device's access.
#include "bx_player/api/urls.hpp"
#include "fixture.hpp"
#include "support/null_neighbours.hpp"

namespace bx_player::runtime::playback_test {
namespace {

std::string b64url(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(abc[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(abc[((val << 8) >> (bits + 8)) & 0x3F]);
  return out;
}
// A media token that expires at `exp_s` (seconds).
std::string token_until(std::int64_t exp_s) {
  return "h." + b64url(Json{{"exp", exp_s}}.dump()) + ".sig";
}

struct Session : PlaybackFixture {
  Session() { playback->set_neighbours(std::make_shared<bx_player::testing::null_neighbours::NullStageNeighbours>()); }
  void play_session(const std::string& id, const std::string& key = "", Json extra = Json::object()) {
    Playing p = programme(key.empty() ? "s:" + id : key, Json::object());
    Json doc = {{"session", {{"_id", id}}}};
    doc.update(extra);
    p.session = doc;
    rt->stage.playing = p;
  }
  // Hands the posted answers to playback; how many there were.
  std::size_t answer_all() {
    std::size_t n = 0;
    for (auto& e : posted())
      if (auto* a = std::get_if<SessionMediaAnswer>(&e)) {
        playback->session_media_answer(*rt, *a);
        ++n;
      }
    return n;
  }
  std::size_t requests() const { return cloud.count("/api/player/session-media"); }
  void answer_with(const std::string& token) {
    cloud.script("GET", "/api/player/session-media", Reply::json({{"url", "wss://media"}, {"token", token}}));
  }
};

TEST_F(Session, CurrentSession) {
  EXPECT_FALSE(playback->session_id(*rt));
  rt->warm_session = Json{{"session", {{"_id", "warm"}}}};
  EXPECT_EQ(playback->session_id(*rt), "warm");
  EXPECT_EQ(playback->session_doc(*rt), *rt->warm_session);
  play_session("s1");
  EXPECT_EQ(playback->session_id(*rt), "s1");
  // A programme session without an id has no current session, warm or not.
  Playing p = programme("s:x", Json::object());
  p.session = Json{{"session", {{"title", "t"}}}};
  rt->stage.playing = p;
  EXPECT_FALSE(playback->session_id(*rt));
  // A programme without a session falls back to the warm one.
  rt->stage.playing = programme("p1", Json::object());
  EXPECT_EQ(playback->session_id(*rt), "warm");
}

TEST_F(Session, OneRequestAtATimeAndTheAnswerGoesToThePresenters) {
  play_session("s1");
  const std::int64_t exp = (rt->server_now() + 3'600'000) / 1000;
  answer_with(token_until(exp));
  playback->maybe_fetch_session_media(*rt, "s1", false);
  playback->maybe_fetch_session_media(*rt, "s1", false);
  playback->maybe_fetch_session_media(*rt, "s1", true);  // forced, but one is running
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(cloud.requests("/api/player/session-media")[0].param("session_id"), "s1");
  EXPECT_EQ(answer_all(), 1u);
  EXPECT_EQ(playback->state.session_media_id, "s1");
  EXPECT_EQ(playback->state.media_token_expiry, exp * 1000);
  const Json media = {{"token", token_until(exp)}, {"url", "wss://media"}};
  EXPECT_EQ(notes->with_prefix("presenters").back(), "presenters s1 " + media.dump());
}

TEST_F(Session, TokensAreRenewedTenMinutesBeforeTheyRunOut) {
  play_session("s1");
  playback->state.session_media_id = "s1";
  playback->state.session_media = Json{{"token", "t"}, {"url", nullptr}};
  playback->state.media_token_expiry = rt->server_now() + 600001;
  playback->maybe_fetch_session_media(*rt, "s1", false);
  EXPECT_EQ(requests(), 0u);
  const Json held = {{"token", "t"}, {"url", nullptr}};
  EXPECT_EQ(notes->count("presenters s1 " + held.dump()), 1u);
  playback->state.media_token_expiry = rt->server_now() + 600000;
  playback->maybe_fetch_session_media(*rt, "s1", false);
  EXPECT_EQ(requests(), 1u);
  // Forced: a valid token is asked for again.
  answer_all();
  playback->state.media_token_expiry = rt->server_now() + 3'000'000;
  playback->maybe_fetch_session_media(*rt, "s1", true);
  EXPECT_EQ(requests(), 2u);
}

TEST_F(Session, AnUnreadableTokenLastsAnHourAndAMissingUrlIsNull) {
  play_session("s1");
  cloud.script("GET", "/api/player/session-media", Reply::json({{"token", "not a token"}}));
  playback->maybe_fetch_session_media(*rt, "s1", false);
  answer_all();
  EXPECT_EQ(playback->state.media_token_expiry, rt->server_now() + 3'600'000);
  EXPECT_EQ(*playback->state.session_media, (Json{{"token", "not a token"}, {"url", nullptr}}));
}

TEST_F(Session, TheSessionChangesWhileTheRequestRuns) {
  play_session("s1");
  playback->maybe_fetch_session_media(*rt, "s1", false);
  play_session("s2");
  answer_all();
  EXPECT_EQ(playback->state.session_media_id, "s1");  // stored under the id it was asked for
  EXPECT_EQ(requests(), 2u);                           // and asked again for the new one
  EXPECT_EQ(cloud.requests("/api/player/session-media")[1].param("session_id"), "s2");
  EXPECT_TRUE(notes->with_prefix("presenters").empty());
}

TEST_F(Session, ARunProgrammeTellsThePresentersFirst) {
  play_session("s1", "session:s1:run:2");
  playback->maybe_fetch_session_media(*rt, "s1", false);
  EXPECT_EQ(notes->steps.at(0), "presenters s1 null");
  EXPECT_EQ(requests(), 1u);
  // In flight: the presenters again, no second request.
  playback->maybe_fetch_session_media(*rt, "s1", false);
  EXPECT_EQ(notes->count("presenters s1 null"), 2u);
  EXPECT_EQ(requests(), 1u);
}

TEST_F(Session, AFailureIsRetriedTenSecondsLater) {
  play_session("s1");
  cloud.script("GET", "/api/player/session-media", Reply::error(503, "busy", "Try later."));
  playback->maybe_fetch_session_media(*rt, "s1", false);
  const std::int64_t failed_at = rt->server_now();
  answer_all();
  ASSERT_TRUE(rt->last_error);
  EXPECT_EQ((*rt->last_error)["message"].get<std::string>().rfind("session media: ", 0), 0u);
  EXPECT_EQ(playback->state.session_media_retry_at, failed_at + 10000);
  time->advance(9999);
  playback->media_retry(*rt, "s1");
  EXPECT_EQ(requests(), 1u);
  time->advance(1);
  playback->media_retry(*rt, "s1");
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(playback->state.session_media_retry_at, 0);
}

TEST_F(Session, TheSessionsOwnMediaAddressGetsNoDeviceAccess) {
  FakeCloud media_host;
  const std::string url = media_host.base_url() + "/media/token?s=1";
  play_session("s1", "", Json{{"media_token_url", url}});
  media_host.script("GET", "/media/token", Reply::json({{"url", "wss://m"}, {"token", "t"}}));
  playback->maybe_fetch_session_media(*rt, "s1", false);
  ASSERT_EQ(media_host.count("/media/token"), 1u);
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(media_host.requests("/media/token")[0].header("authorization").has_value());
  answer_all();
  EXPECT_EQ((*playback->state.session_media)["token"], "t");
  // The standard route on the service itself carries it.
  play_session("s2");
  playback->maybe_fetch_session_media(*rt, "s2", false);
  ASSERT_EQ(requests(), 1u);
  EXPECT_TRUE(cloud.requests("/api/player/session-media")[0].header("authorization").has_value());
}

}  // namespace
}  // namespace bx_player::runtime::playback_test
