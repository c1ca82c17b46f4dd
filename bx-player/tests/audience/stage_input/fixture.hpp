#pragma once
// A runtime with the stage's input plugged in: stage playback and the zone
// deck sharing one StageInput, a recording host, a scripted core (each
// operation answered by the test, or by the real core), camera threads that
// are only recorded, a recording booth host and a recording engagement
// channel, and a clock moved by the test.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "bx_player/show/run_show.hpp"
#include "bx_player/loop/runtime.hpp"
#include "bx_player/stage/stage_input.hpp"
#include "bx_player/settings/settings.hpp"
#include "bx_player/store/store.hpp"
#include "core_wasm/lib.hpp"
#include "support/null_parts.hpp"
#include "support/recording_host.hpp"
#include "support/runtime_fakes.hpp"
#include "support/temp_dir.hpp"

namespace bx_player::runtime::stage_input_test {

using testing::RecordingHost;

inline constexpr std::int64_t wall_start = 1'700'000'000'000;

// The core as a test scripts it: an operation with a script answers from it;
// the others go to the real core. Every call is recorded.
struct ScriptedCore {
  using Answer = core_wasm::Result<Json>;
  std::map<std::string, std::function<Answer(const Json&)>, std::less<>> scripts;
  std::vector<std::pair<std::string, Json>> calls;
  interaction::CoreCall call() {
    return [this](std::string_view op, Json input) -> Answer {
      calls.emplace_back(std::string(op), input);
      if (auto it = scripts.find(op); it != scripts.end()) return it->second(input);
      return core_wasm::call_op(op, std::move(input));
    };
  }
  std::vector<Json> inputs(std::string_view op) const {
    std::vector<Json> out;
    for (const auto& [o, in] : calls)
      if (o == op) out.push_back(in);
    return out;
  }
  void answer(const std::string& op, Json value) {
    scripts[op] = [value](const Json&) { return Answer(value); };
  }
  void fail(const std::string& op, std::string text) {
    scripts[op] = [text](const Json&) { return Answer::failure(text); };
  }
};

// An engagement channel that records subscriptions and lets the test deliver messages.
struct RecordingChannel : EngageChannel {
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::pair<std::string, realtime::MessageCallback>> subs;
  std::vector<std::string> log;  // "+name" / "-name"
  std::uint64_t subscribe(std::string channel, realtime::MessageCallback cb) override {
    log.push_back("+" + channel);
    subs[next] = {channel, std::move(cb)};
    return next++;
  }
  void unsubscribe(std::uint64_t id) override {
    log.push_back("-" + subs[id].first);
    subs.erase(id);
  }
  void deliver(const std::string& channel, const Json& message) {
    for (auto& [id, s] : subs)
      if (s.first == channel) s.second(message);
  }
};

using testing::InlineRequests;

// Counts the show runner's forced selections.
struct CountingShow : run_show::ShowRunner {
  using ShowRunner::ShowRunner;
  int forced = 0;
  void select(Runtime& rt, bool force) override {
    if (force) ++forced;
    ShowRunner::select(rt, force);
  }
};

// Remote input whose senders offer what the test names.
struct OfferingRemoteInput : testing::null_parts::NullRemoteInput {
  std::set<std::string, std::less<>> offered;
  bool offers(Runtime&, std::string_view what) override { return offered.contains(what); }
};

// The runtime and its stand-ins; a test may make more than one.
struct StageInputRig {
  bx_test::TempDir dir;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(wall_start, 0);
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  ScriptedCore core;
  std::vector<std::string> spawned;  // camera thread names, in order
  std::shared_ptr<RecordingBoothDriver> booth = std::make_shared<RecordingBoothDriver>();
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  std::shared_ptr<StageInput> input;
  std::shared_ptr<InputZoneDeck> deck;
  std::shared_ptr<CountingShow> show;
  std::shared_ptr<InputPlayback> playback;
  std::shared_ptr<OfferingRemoteInput> remote_senders = std::make_shared<OfferingRemoteInput>();
  std::optional<EventReceiver> rx;
  std::unique_ptr<Runtime> rt;

  explicit StageInputRig(std::optional<std::string> server_url = std::nullopt) {
    StageInputHooks hooks;
    hooks.core = core.call();
    hooks.spawn = [this](const std::shared_ptr<camera::Shared>&, const std::string& name, CameraBody) {
      spawned.push_back(name);
    };
    hooks.raspberry_pi = [] { return false; };
    hooks.booth = booth;
    hooks.engage_channel = [this](Runtime&) { return std::static_pointer_cast<EngageChannel>(channel); };
    input = std::make_shared<StageInput>(std::move(hooks));
    deck = std::make_shared<InputZoneDeck>(input);
    show = std::make_shared<CountingShow>(deck);
    playback = std::make_shared<InputPlayback>(input);
    auto c = testing::test_runtime_config(server_url.value_or("http://127.0.0.1:9"), dir.path());
    RuntimeParts parts;
    parts.playback = playback;
    parts.show = show;
    parts.remote_input = remote_senders;
    rt = testing::make_test_runtime(c, host, time, std::make_shared<InlineRequests>(), parts, rx);
    rt->zone_budget = 4;
    rt->store = store::KvStore::open_kv(dir.path());
    rt->link_state = "running";
    rt->booted_at = wall_start;
  }
  virtual ~StageInputRig() {
    if (input->state.camera_shared) input->state.camera_shared->release_camera();
  }

  void hold(Json manifest) { rt->stage.manifest = std::make_shared<const Json>(std::move(manifest)); }
  // A renderer that said hello with these capabilities.
  void renderer(Json caps) {
    rt->renderer_ready = true;
    playback->state.renderer_capabilities = std::move(caps);
    playback->state.first_ready_at = time->wall_ms();
  }
  // The stage's interaction settings, applied.
  void interaction(Json value, Json extra_stage = Json::object()) {
    Json stage{{"_id", "st"}, {"interaction", std::move(value)}};
    stage.update(extra_stage);
    hold(Json{{"manifest_version", "m1"}, {"stage", stage}});
    input->apply_interaction_config(*rt);
  }
  // Events the runtime posted to itself, by kind name.
  std::vector<RuntimeEvent> drain() {
    std::vector<RuntimeEvent> out;
    while (auto e = rx->try_take()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<Json> rendered_of(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& m : host->rendered())
      if (m.value("type", std::string()) == type) out.push_back(m);
    return out;
  }
  // The zone messages as (zone, message).
  std::vector<std::pair<std::string, Json>> zone_sent() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& c : host->calls("zones_message"))
      out.emplace_back(c["zone"].is_null() ? std::string("*") : c["zone"].get<std::string>(), c["msg"]);
    return out;
  }
  // Two zones side by side on a 1920 x 1080 stage.
  void two_zones() {
    zones::Arrangement a;
    a.id = "halves";
    a.zones = {zones::Zone{"A", {0, 0, 960, 1080}, true}, zones::Zone{"B", {960, 0, 960, 1080}, false}};
    deck->current = a;
    deck->zones_active = true;
  }
  // A settings handle whose local layer sets what `edit` changes.
  std::shared_ptr<settings::PlayerSettings> settings_with(const std::function<void(settings::DeviceSettings&)>& edit) {
    auto handle = settings::PlayerSettings::load(dir.path(), [] { return std::string("production"); });
    auto d = handle->effective();
    edit(d);
    handle->set_local(d, false);
    host->answers.settings = handle;
    return handle;
  }
};

struct StageInputFixture : ::testing::Test, StageInputRig {
  explicit StageInputFixture(std::optional<std::string> server_url = std::nullopt) : StageInputRig(std::move(server_url)) {}
};

}  // namespace bx_player::runtime::stage_input_test
