// Session media and media tokens: the current session, the fetch of its media
// (one at a time, renewed 10 minutes before the token runs out), the answer
// handed to the presenters, and the retry 10 s after a failure.
#include "bx_player/stage/playback.hpp"
#include "bx_player/link/requests.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/content/render/session_refresh.hpp"
#include "core_wasm/base/arith.hpp"
#include "core_wasm/base/lookup.hpp"

namespace bx_player::runtime {

namespace {

// A held token with this much left or less is renewed.
constexpr std::int64_t media_renew_ms = 600000;
constexpr std::int64_t media_retry_ms = 10000;

// "session"."_id" of a session document when it is a non-empty text.
std::optional<std::string> id_of_session(const Json& doc) {
  const Json* inner = core_wasm::object_member(doc, "session");
  const std::string* id = inner ? core_wasm::text_member(*inner, "_id") : nullptr;
  if (!id || id->empty()) return std::nullopt;
  return *id;
}

bool is_run_programme(const Playing& p) {
  if (!p.is_programme()) return false;
  if (p.key.starts_with("run:")) return true;
  return p.key.starts_with("session:") &&
         (p.key.find(":run:") != std::string::npos || p.key.find(":run-outro:") != std::string::npos);
}

}  // namespace

void StagePlayback::request_session_media(Runtime& rt, const std::string& id, bool force) {
  const std::int64_t now = rt.server_now();
  // Reuse a token with more than 10 minutes left.
  if (!force && state.session_media_id == id && state.session_media &&
      core_wasm::arith::sat_sub(state.media_token_expiry, now) > media_renew_ms) {
    rt.parts.link->presenters(rt, id, *state.session_media);
    return;
  }
  // A run programme of this session has its presenters told first.
  const Playing& p = rt.stage.playing;
  if (is_run_programme(p) && p.session && id_of_session(*p.session) == id)
    rt.parts.link->presenters(rt, id, nullptr);
  // One fetch at a time.
  if (state.session_fetch_in_flight) return;
  state.session_fetch_in_flight = true;
  // The session's own media address, when it names one.
  std::optional<std::string> media_url;
  if (session_id(rt) == id) {
    const Json doc = session_doc(rt);
    if (const std::string* url = core_wasm::text_member(doc, "media_token_url"); url && !url->empty())
      media_url = *url;
  }
  rt.spawn(Pool::requests, [client = rt.api, tx = rt.events, id, media_url] {
    fetch_session_media(client, tx, id, media_url);
  });
}

void StagePlayback::session_media_answer(Runtime& rt, SessionMediaAnswer& answer) {
  BX_ASSERT_ON_LOOP(rt);
  media_token(rt, answer.session_id, answer.result);
}

void StagePlayback::media_token(Runtime& rt, const std::string& id, const api::ApiResult<Json>& outcome) {
  state.session_fetch_in_flight = false;
  const std::int64_t now = rt.server_now();
  if (!outcome) {
    // A failure tries again after a while.
    state.session_media_retry_at = core_wasm::arith::sat_add(now, media_retry_ms);
    rt.record_error(outcome.error().code, "session media: " + outcome.error().message);
    return;
  }
  // The token, its expiry and the media address; the presenters hear them when
  // they are for the session playing, else the session playing fetches its own.
  const Json& answer = *outcome;
  const std::string* token = core_wasm::text_member(answer, "token");
  const std::string token_text = token ? *token : std::string();
  state.media_token_expiry = session_refresh::token_exp(token_text, now);
  state.session_media = core_wasm::json_object("token", token_text, "url", core_wasm::member_or_null(answer, "url"));
  state.session_media_id = id;
  auto current = session_id(rt);
  if (!current) return;
  if (*current != id) {
    neighbours->maybe_fetch_session_media(rt, *current, false);
    return;
  }
  rt.parts.link->presenters(rt, id, *state.session_media);
}

void StagePlayback::retry_session_media(Runtime& rt, const std::string& id) {
  if (state.session_fetch_in_flight || state.session_media_id == id) return;
  if (state.session_media_retry_at <= 0 || rt.server_now() < state.session_media_retry_at) return;
  state.session_media_retry_at = 0;
  neighbours->maybe_fetch_session_media(rt, id, false);
}

void StagePlayback::hand_to_presenters(Runtime& rt) {
  auto id = session_id(rt);
  if (!id || state.session_media_id != *id || !state.session_media) return;
  rt.parts.link->presenters(rt, *id, *state.session_media);
}

}  // namespace bx_player::runtime
