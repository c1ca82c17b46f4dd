/*
 * Plays the screen behind RemoteHost without network, threads or a real clock. Tests script
 * answers by writing the public fields, and the overrides record what the remote input code asked
 * for in lists and counters the tests read back. Time is the plain number wall_ms: service time
 * and the warning gate both derive from it, so nothing ages until a test adds to it. Token
 * callbacks handed over on subscribing are kept by id, and a test calls them itself when it wants
 * a token to be fetched.
 */
#pragma once
// A screen for the remote input tests: the stage, the wall and the runtime's
// services recorded and scripted.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bx_player/sensors/remote_input/intake.hpp"

namespace remote_input_test {

using bx_player::runtime::remote_input::InputSensor;
using bx_player::runtime::remote_input::RemoteHost;
using core_wasm::Json;

class FakeHost : public RemoteHost {
 public:
  // The size turns relative positions into pixels: x 0.5 on this stage becomes 960. Resetting the
  // optional makes manifest() return null.
  std::optional<Json> held_manifest = Json{{"stage", {{"_id", "st1"}, {"width", 1920}, {"height", 1080}}}};
  std::vector<bx_player::zones::Zone> zones{{"z1", {100, 50, 400, 200}, false}};
  std::vector<std::pair<Json, std::string>> events;
  std::vector<std::pair<Json, Json>> facts;
  std::optional<std::string> group;
  std::string role = "solo";
  std::optional<bx_player::local_sensors::GroupKey> key;
  std::vector<Json> sent;
  std::vector<Json> repeated;
  bool lan_up = true;
  std::int64_t wall_ms = 1'700'000'000'000;

  const Json* manifest() override { return held_manifest ? &*held_manifest : nullptr; }
  std::vector<bx_player::zones::Zone> zone_rects() override { return zones; }
  void on_event(const Json& event, std::string_view source) override { events.emplace_back(event, source); }
  void apply_presence_facts(const Json& s, const Json& c) override { facts.emplace_back(s, c); }
  std::optional<std::string> wall_group() override { return group; }
  std::string wall_role() override { return role; }
  std::optional<bx_player::local_sensors::GroupKey> sensor_group_key(std::string_view id) override {
    return id == "s1" ? key : std::nullopt;
  }
  // Service time runs 5 ms ahead of the wall clock, so code that mixes the two gives wrong ages: a
  // frame 151 ms old would read as 146.
  std::int64_t offset = 5;  // the held clock offset
  std::int64_t service_time() override { return wall_ms + offset; }
  std::int64_t now_unix_ms() override { return wall_ms; }
  std::string device_id() override { return "screen-a1"; }
  bool send_on_lan(const Json& f) override {
    if (lan_up) sent.push_back(f);
    return lan_up;
  }
  void repeat_relay_frame(Json f) override { repeated.push_back(std::move(f)); }

  // ---- the remote input task's side
  std::vector<InputSensor> sensors;
  bool realtime = true;
  std::map<std::uint64_t, std::pair<std::string, std::string>> subscriptions;  // id: channel, target
  std::map<std::uint64_t, std::function<std::optional<std::string>()>> token_sources;
  std::vector<std::uint64_t> unsubscribed;
  // Ids are not reused after an unsubscribe, so next_id - 1 is the number of subscriptions ever
  // made.
  std::uint64_t next_id = 1;
  int token_requests = 0;
  int fetches = 0;
  bx_player::api::ApiResult<Json> fetch_answer = Json::object();
  std::vector<bx_player::api::ApiResult<Json>> posted;
  std::map<std::string, std::int64_t, std::less<>> gate;
  int status_reports = 0;
  std::vector<std::string> sessions;

  std::vector<InputSensor> snapshot() override { return sensors; }
  bool has_realtime() override { return realtime; }
  std::uint64_t subscribe(const std::string& channel, std::function<std::optional<std::string>()> tokens,
                          const std::string& target) override {
    auto id = next_id++;
    subscriptions[id] = {channel, target};
    token_sources[id] = std::move(tokens);
    return id;
  }
  void unsubscribe(std::uint64_t id) override {
    unsubscribed.push_back(id);
    subscriptions.erase(id);
  }
  void start_token_request() override { ++token_requests; }
  bool warn_gate(std::string_view key) override {
    auto it = gate.find(key);
    // A refused call leaves the stored time alone, so the minute counts from the last call that
    // passed: 59999 ms later is refused, 60000 passes.
    if (it != gate.end() && wall_ms - it->second < 60000) return false;
    gate[std::string(key)] = wall_ms;
    return true;
  }
  void arm_status_report() override { ++status_reports; }
  void send_session(const std::string& target) override { sessions.push_back(target); }
  std::function<bx_player::api::ApiResult<Json>()> token_fetcher() override {
    // The answer is read when the fetcher runs, so a test can change it after handing the fetcher
    // out. The host must outlive the fetcher.
    return [this] {
      ++fetches;
      return fetch_answer;
    };
  }
  std::function<void(bx_player::api::ApiResult<Json>)> token_poster() override {
    return [this](bx_player::api::ApiResult<Json> a) { posted.push_back(std::move(a)); };
  }

  void make_leader() {
    // The group here and the one inside the key must name the same wall. sensor_group_key gives
    // the key out for sensor "s1" alone.
    group = "wall-1";
    role = "leader";
    key = bx_player::local_sensors::GroupKey{"wall-1", "g.1", "c2VjcmV0LWtleS1ieXRlcw=="};
  }
};

}  // namespace remote_input_test
