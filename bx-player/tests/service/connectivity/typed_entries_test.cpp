// The typed entries of the per-tick steps answer as the JSON entry does, step
// after step, with the state kept as a record on one side and as JSON on the other.
#include <gtest/gtest.h>

#include "bx_player/base/core.hpp"
#include "core_wasm/base/reader.hpp"
#include "core_wasm/lib.hpp"

namespace bx_player::core {
namespace {

using core_wasm::reader::take;
using core_wasm::reader::write;

Json json_step(std::string_view op, const Json& state, const Json& event, std::optional<std::int64_t> now = {}) {
  Json input{{"state", state}, {"event", event}};
  if (now) input["now"] = *now;
  auto answer = core_wasm::call_op(op, input);
  EXPECT_TRUE(answer) << answer.error();
  return answer ? *answer : Json();
}

TEST(TypedEntries, DegradedStep) {
  const std::vector<Json> events = {
      {{"type", "tick"}, {"now", 1000}},
      {{"type", "manifest"}, {"now", 2000}, {"expires_at", 90000}, {"has_program", true}},
      {{"type", "http"}, {"now", 3000}, {"ok", false}, {"seed", 0.25}},
      {{"type", "http"}, {"now", 4000}, {"ok", false}, {"seed", 0.75}},
      {{"type", "tick"}, {"now", 95000}},
      {{"type", "lan"}, {"now", 96000}, {"leader", true}},
      {{"type", "http"}, {"now", 97000}, {"ok", true}, {"seed", 0.5}},
      {{"type", "realtime"}, {"now", 98000}, {"up", true}},
      {{"type", "tick"}, {"now", 50}},  // the clock stepped back
      {{"type", "manifest"}, {"now", 60}},
  };
  Json json_state = nullptr;
  std::optional<core_wasm::degraded::DegradedState> state;
  for (const auto& e : events) {
    Json expected = json_step("degraded.step", json_state, e);
    auto typed = degraded_step_record(state, take<core_wasm::degraded::DegradedEvent>(Json(e)));
    EXPECT_EQ(core_wasm::degraded::write_answer(typed), expected) << e.dump();
    json_state = expected["state"];
    state = std::move(typed.state);
  }
}

Json sync_msg(const char* type, const char* device, std::int64_t seq, const Json& body = Json::object()) {
  Json m = {{"t", type}, {"v", 1}, {"group", "g"}, {"device", device}, {"seq", seq}, {"sent_at", 10000}};
  for (auto it = body.begin(); it != body.end(); ++it) m[it.key()] = *it;
  return m;
}

Json recv(const Json& m, const char* transport, std::int64_t at) {
  return {{"type", "recv"}, {"msg", m}, {"transport", transport}, {"received_at", at}};
}

TEST(TypedEntries, SyncStep) {
  const std::vector<Json> events = {
      {{"type", "config"},
       {"config", {{"group", "g"}, {"transports", {"lan", "realtime"}}, {"beat_ms", 1000}}},
       {"device", "b"},
       {"caps", {"http:47771"}}},
      {{"type", "tick"}, {"now", 10000}, {"jump_ms", 0}},
      recv(sync_msg("hello", "a", 1), "lan", 10010),
      recv(sync_msg("ready", "a", 2, {{"manifest_version", "m2"}}), "lan", 10020),
      {{"type", "staged"}, {"manifest_version", "m2"}},
      {{"type", "local_ready"}, {"manifest_version", "m2"}},
      {{"type", "tick"}, {"now", 11000}, {"jump_ms", 0}},
      {{"type", "playing"}, {"manifest_version", "m2"}, {"epoch", 9000}, {"position_ms", 2000}, {"loop_ms", 60000}},
      recv(sync_msg("beat", "a", 3, {{"epoch", 9000}, {"position_ms", 2100}, {"playing", "m2"}}), "realtime", 11100),
      {{"type", "tick"}, {"now", 12500}, {"jump_ms", 0}, {"lan_only", true}},
      {{"type", "peer_left"}, {"device", "a"}, {"transport", "realtime"}},
      {{"type", "tick"}, {"now", 40000}, {"jump_ms", 0}},
  };
  Json json_state = nullptr;
  std::optional<core_wasm::sync::SyncState> state;
  for (const auto& e : events) {
    Json expected = json_step("sync.step", json_state, e);
    auto typed = sync_step_record(state, take<core_wasm::sync::SyncEvent>(Json(e)));
    EXPECT_EQ(Json({{"effects", typed.effects}, {"state", write(typed.state)}}), expected) << e.dump();
    json_state = expected["state"];
    state = std::move(typed.state);
  }
  EXPECT_FALSE(json_state["peers"].empty() && json_state["seq"] == 0);  // the run did something
}

TEST(TypedEntries, RealtimeStep) {
  const std::vector<std::pair<Json, std::int64_t>> events = {
      {{{"type", "subscribe"}, {"id", 1}, {"channel", "bx-stage-lobby"}, {"private", false}}, 0},
      {{{"type", "subscribe"}, {"id", 2}, {"channel", "private-x"}, {"private", true}}, 0},
      {{{"type", "open"}}, 100},
      {{{"type", "token"}, {"id", 2}, {"gen", 0}, {"token", "tk"}}, 150},
      {{{"type", "presence_join"}, {"channel", "private-x"}, {"user_id", "u"}}, 200},
      {{{"type", "tick"}}, 5000},
      {{{"type", "closed"}}, 6000},
      {{{"type", "tick"}}, 9000},
      {{{"type", "unsubscribe"}, {"id", 1}}, 9100},
  };
  Json json_state = nullptr;
  std::optional<core_wasm::realtime::RealtimeState> state;
  for (const auto& [e, now] : events) {
    Json expected = json_step("realtime.step", json_state, e, now);
    auto typed = realtime_step_record(state, take<core_wasm::realtime::RealtimeEvent>(Json(e)), now);
    EXPECT_EQ(Json({{"effects", typed.effects}, {"state", write(typed.state)}}), expected) << e.dump();
    json_state = expected["state"];
    state = std::move(typed.state);
  }
}

}  // namespace
}  // namespace bx_player::core
