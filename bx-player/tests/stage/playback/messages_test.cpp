// The renderer page's reports and audio actions: refusals, clipping, the
// media re-fetch gap, cast media records, sound timing, and hostile messages.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "bx_player/loop/timers.hpp"

#include "core_wasm/base/lookup.hpp"
#include "fixture.hpp"
#include "support/eventually.hpp"
#include "support/null_neighbours.hpp"

namespace bx_player::runtime::playback_test {
namespace {

struct Messages : PlaybackFixture {
  void send(Json m) { playback->renderer_message(*rt, m); }
  // The sound events the runtime's timers sent, waiting up to 5 s for `want` of them.
  std::vector<AudioAction> actions(std::size_t want = 0) {
    std::vector<AudioAction> out;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      for (auto& e : posted())
        if (auto* a = std::get_if<AudioAction>(&e)) out.push_back(*a);
      if (out.size() >= want || std::chrono::steady_clock::now() > give_up) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The timers armed so far.
  std::uint64_t armed() const { return rt->timers ? rt->timers->armed() : 0; }
  void play_session(const std::string& id) {
    Playing p = programme("session:" + id + ":0", Json{{"shots", Json::array()}});
    p.session = Json{{"session", {{"_id", id}}}};
    rt->stage.playing = p;
  }
};

TEST_F(Messages, ErrorCodesAreClippedAndCounted) {
  struct Case {
    Json msg;
    std::string code;
    std::string message;
    std::uint32_t decoders;
  };
  const std::string long_code(100, 'c');
  const std::vector<Case> cases = {
      {{{"type", "error"}}, "renderer_renderer", "", 0},
      {{{"type", "error"}, {"code", ""}, {"message", 7}}, "renderer_renderer", "", 0},
      {{{"type", "error"}, {"code", "video_decode_failed"}, {"message", "bad frame"}},
       "renderer_video_decode_failed", "bad frame", 1},
      {{{"type", "error"}, {"code", long_code}}, ("renderer_" + long_code).substr(0, 64), "", 1},
      {{{"type", "error"}, {"code", "x"}, {"message", "line\nbreak\x1b[31m"}}, "renderer_x", "line\\nbreak\\x1b[31m", 1},
  };
  for (const auto& c : cases) {
    send(c.msg);
    ASSERT_TRUE(rt->last_error) << c.msg.dump();
    EXPECT_EQ((*rt->last_error)["code"], c.code) << c.msg.dump();
    EXPECT_EQ((*rt->last_error)["message"], c.message) << c.msg.dump();
    EXPECT_EQ(playback->state.reports.decoder_errors, c.decoders) << c.msg.dump();
  }
  EXPECT_EQ((*rt->last_error)["code"].get<std::string>().size(), 10u);
  // A page's long error text is clipped before it is kept.
  send({{"type", "error"}, {"code", "x"}, {"message", std::string(100000, 'm')}});
  EXPECT_LE((*rt->last_error)["message"].get<std::string>().size(), page_error_message_chars);
}

TEST_F(Messages, PerfKeepsTheMessageAndKnownTiers) {
  send({{"type", "perf"}, {"tier", "lite"}, {"heap", 5}});
  EXPECT_EQ(playback->state.renderer_tier, "lite");
  ASSERT_TRUE(playback->state.reports.perf);
  EXPECT_EQ((*playback->state.reports.perf)["heap"], 5);
  send({{"type", "perf"}, {"tier", "ultra"}, {"heap", 6}});
  EXPECT_EQ(playback->state.renderer_tier, "lite");
  EXPECT_EQ((*playback->state.reports.perf)["heap"], 6);
  // A huge message is not kept whole.
  send({{"type", "perf"}, {"tier", "full"}, {"pad", std::string(1 << 20, 'p')}});
  EXPECT_EQ(playback->state.renderer_tier, "full");
  EXPECT_FALSE(playback->state.reports.perf->contains("pad"));
}

TEST_F(Messages, FailedMediaRefetchesOncePerGap) {
  play_session("s1");
  send({{"type", "media"}, {"state", "failed"}, {"on_camera", {"a", 3, "b"}}, {"status", 4}});
  send({{"type", "media"}, {"state", "failed"}});
  EXPECT_EQ(notes->count("session_media s1 forced"), 1u);
  EXPECT_EQ(playback->state.reports.media.on_camera.size(), 0u);  // replaced by the second message
  time->advance(media_refetch_gap_ms);
  send({{"type", "media"}, {"state", "failed"}, {"native_video", true}});
  EXPECT_EQ(notes->count("session_media s1 forced"), 1u);
  send({{"type", "media"}, {"state", "failed"}, {"on_camera", {"a", 3, "b"}}, {"status", 4}, {"publishing", 1}});
  EXPECT_EQ(notes->count("session_media s1 forced"), 2u);
  const auto& m = playback->state.reports.media;
  EXPECT_EQ(m.on_camera, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.status, "");
  ASSERT_TRUE(m.publishing);
  EXPECT_TRUE(m.publishing->empty());
}

TEST_F(Messages, NoSessionNoRefetch) {
  send({{"type", "media"}, {"state", "failed"}});
  EXPECT_TRUE(notes->with_prefix("session_media").empty());
  EXPECT_EQ(playback->state.reports.media.state, "failed");
}

TEST_F(Messages, ChannelRecordAndReportDue) {
  rt->stage.playing = programme("p1", Json{{"channels", {{"c1", {{"name", "News"}}}}}});
  send({{"type", "channel"}, {"id", "c1"}, {"state", "live"}});
  ASSERT_TRUE(playback->state.reports.channel);
  EXPECT_EQ(*playback->state.reports.channel, (Json{{"id", "c1"}, {"name", "News"}, {"state", "live"}}));
  EXPECT_TRUE(rt->report_due_at.has_value());
  send({{"type", "channel"}, {"id", "c2"}});
  EXPECT_EQ(*playback->state.reports.channel, (Json{{"id", "c2"}, {"name", nullptr}, {"state", nullptr}}));
  send({{"type", "channel"}});
  EXPECT_FALSE(playback->state.reports.channel);
}

TEST_F(Messages, CastMediaRecords) {
  send({{"type", "cast_media"}, {"state", "beaming"}, {"warm", 7}, {"since", -5}, {"audio", 1},
        {"error", std::string(300, 'e')}});
  EXPECT_EQ((*playback->state.reports.cast)["state"], "idle");
  EXPECT_EQ((*playback->state.reports.cast)["warm"], 2);
  EXPECT_EQ((*playback->state.reports.cast)["since"], -5);
  EXPECT_EQ((*playback->state.reports.cast)["audio"], false);
  EXPECT_EQ((*playback->state.reports.cast)["plane"], "page");
  EXPECT_EQ((*playback->state.reports.cast)["identity"], nullptr);
  EXPECT_EQ((*playback->state.reports.cast)["error"].get<std::string>().size(), 200u);
  EXPECT_EQ(cast_media_record(Json{{"warm", -1}, {"since", 1.5}})["warm"], 0);
  EXPECT_EQ(cast_media_record(Json{{"since", 1.5}})["since"], 0);

  send({{"type", "cast_media"}, {"state", "playing"}, {"since", 1}});
  rt->report_due_at.reset();
  send({{"type", "cast_media"}, {"state", "playing"}, {"since", 2}});
  EXPECT_FALSE(rt->report_due_at.has_value());
  EXPECT_EQ((*playback->state.reports.cast)["since"], 2);
}

// ---- audio actions

TEST_F(Messages, AudioOffDoesNothing) {
  send({{"type", "audio"}, {"action", "stop"}});
  send({{"type", "audio"}, {"source", {{"kind", "url"}, {"url", "https://example.com/a.mp3"}}}});
  EXPECT_TRUE(host->calls("play_sound").empty());
  EXPECT_EQ(armed(), 0u);
}

TEST_F(Messages, AudioPositions) {
  playback->state.native_audio = true;
  const std::int64_t now = rt->server_now();
  struct Case {
    const char* what;
    Json extra;
    std::int64_t position;
    Json loop;
  };
  const std::vector<Case> cases = {
      {"loop", {{"shot_at", now - 7500}, {"start_ms", 2000}, {"loop_ms", 4000}, {"trim_in_ms", 100}}, 100 + 1500,
       Json{{"from", 100}, {"length", 4000}}},
      {"short loop", {{"shot_at", now - 7500}, {"start_ms", 2000}, {"loop_ms", 30}, {"trim_in_ms", 100}}, 100 + 5500,
       nullptr},
      {"negative trim", {{"shot_at", now - 7500}, {"start_ms", 2000}, {"trim_in_ms", -200}}, 5500, nullptr},
      {"text shot", {{"shot_at", "x"}}, 0, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json m = {{"type", "audio"}, {"id", "s" + std::to_string(n++)},
              {"source", {{"kind", "url"}, {"url", "https://example.com/a.mp3"}}}};
    m.update(c.extra);
    send(m);
    auto a = actions(1);
    ASSERT_EQ(a.size(), 1u) << c.what;
    EXPECT_EQ(a[0].request.action, "play") << c.what;
    EXPECT_EQ(a[0].request.args["position"], c.position) << c.what;
    EXPECT_EQ(a[0].request.args["loop"], c.loop) << c.what;
    EXPECT_EQ(a[0].request.args["source"], "https://example.com/a.mp3") << c.what;
    // The event reaches the host through the runtime's handler.
    rt->handle_event(RuntimeEvent(a[0]));
    EXPECT_EQ(host->calls("play_sound").size(), std::size_t(n)) << c.what;
  }
}

// A sound on the venue network plays when its origin is one of the sources
// the service lists for the stage, and only then.
TEST_F(Messages, AVenueSoundPlaysOnlyFromAListedSource) {
  playback->state.native_audio = true;
  Json m = manifest_doc("m1");
  m["stage"]["sources"] = Json::array({"not a url", 7, "http://192.168.1.4:80/menu/"});
  hold(m);
  send({{"type", "audio"}, {"id", "s"}, {"source", {{"kind", "url"}, {"url", "http://192.168.1.4/a.mp3"}}}});
  auto a = actions(1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].request.args["source"], "http://192.168.1.4/a.mp3");
  EXPECT_FALSE(rt->last_error);
  // Another port of the same address is another origin.
  send({{"type", "audio"}, {"id", "t"}, {"source", {{"kind", "url"}, {"url", "http://192.168.1.4:8080/a.mp3"}}}});
  ASSERT_TRUE(rt->last_error);
  EXPECT_EQ((*rt->last_error)["message"],
            "Sound t: Addresses on the venue network are fetched only for sources the server lists.");
}

TEST_F(Messages, AudioVolumesEndsAndRepeats) {
  playback->state.native_audio = true;
  const std::int64_t now = rt->server_now();
  Json base = {{"type", "audio"}, {"id", "bed"}, {"shot_at", now}, {"source", {{"kind", "url"}, {"url", "https://example.com/a.mp3"}}}};
  for (auto [v, want] : std::vector<std::pair<Json, double>>{{3, 1.0}, {-1, 0.0}, {"loud", 1.0}, {0.5, 0.5}}) {
    Json m = base;
    m["id"] = "v" + v.dump();
    m["volume"] = v;
    send(m);
    auto a = actions(1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_DOUBLE_EQ(a[0].request.args["volume"].get<double>(), want) << v.dump();
  }
  // An end already past: nothing starts.
  Json past = base;
  past["id"] = "past";
  past["end_ms"] = 0;
  const auto before = armed();
  send(past);
  EXPECT_EQ(armed(), before);
  EXPECT_FALSE(playback->state.sounds.contains("past"));

  // The same action twice: nothing the second time.
  send(base);
  ASSERT_EQ(actions(1).size(), 1u);
  const auto once = armed();
  send(base);
  EXPECT_EQ(armed(), once);
  // A new end: no new play, one stop (due at once here), which the handler lets through.
  Json ended = base;
  ended["end_ms"] = 1;
  time->advance(1);
  send(ended);
  EXPECT_EQ(armed(), once + 1);
  auto a = actions(1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].request.action, "stop");
  rt->handle_event(RuntimeEvent(a[0]));
  EXPECT_EQ(host->calls("play_sound").back()["action"], "stop");
  EXPECT_FALSE(rt->planned_sounds.contains("bed"));
}

TEST_F(Messages, AudioLateEventsAreIgnored) {
  playback->state.native_audio = true;
  Json m = {{"type", "audio"}, {"id", "j"}, {"source", {{"kind", "url"}, {"url", "https://example.com/a.mp3"}}}};
  send(m);
  auto first = actions(1);
  ASSERT_EQ(first.size(), 1u);
  m["shot_at"] = rt->server_now() - 10;  // another shot replaces the sound
  send(m);
  ASSERT_EQ(actions(1).size(), 1u);
  rt->handle_event(RuntimeEvent(first[0]));
  EXPECT_TRUE(host->calls("play_sound").empty());
  // The table emptied while a timer waited: the generation changed.
  auto second_gen = rt->audio_generation;
  rt->planned_sounds.clear();
  rt->audio_generation = second_gen + 1;
  rt->planned_sounds["j"] = "9/9";
  AudioAction late{SoundRequest{"play", "j", nullptr}, "p9", second_gen};
  rt->handle_event(RuntimeEvent(late));
  EXPECT_TRUE(host->calls("play_sound").empty());
}

TEST_F(Messages, AudioSources) {
  playback->state.native_audio = true;
  struct Case {
    const char* what;
    Json source;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"channel", {{"kind", "channel"}}, "A channel's sound cannot play natively on this player yet."},
      {"not an object", 5, "A channel's sound cannot play natively on this player yet."},
      {"missing asset", {{"kind", "asset"}, {"key", "nope"}}, "No source for sound s."},
      {"empty url", {{"kind", "url"}, {"url", ""}}, "No source for sound s."},
  };
  for (const auto& c : cases) {
    rt->last_error.reset();
    send({{"type", "audio"}, {"id", "s"}, {"source", c.source}});
    ASSERT_TRUE(rt->last_error) << c.what;
    EXPECT_EQ((*rt->last_error)["code"], "audio_source") << c.what;
    EXPECT_EQ((*rt->last_error)["message"], *c.error) << c.what;
    EXPECT_EQ(armed(), 0u) << c.what;
  }
  // A venue address is refused by the page URL policy.
  send({{"type", "audio"}, {"id", "s"}, {"source", {{"kind", "url"}, {"url", "http://192.168.1.4/a.mp3"}}}});
  ASSERT_TRUE(rt->last_error);
  EXPECT_TRUE((*rt->last_error)["message"].get<std::string>().starts_with("Sound s: "));
  // With native video a channel's sound is left to the page.
  playback->state.native_video = true;
  rt->last_error.reset();
  send({{"type", "audio"}, {"id", "s"}, {"source", {{"kind", "channel"}}}});
  EXPECT_FALSE(rt->last_error);
  // A cached asset plays from its file.
  hold(manifest_doc("m1", Json::array({{{"key", "k1"}, {"asset_id", "jingle"}, {"url", "/a/k1"}, {"bytes", 1},
                                        {"sha256", std::string(64, 'a')}}})));
  put_cached("k1");
  send({{"type", "audio"}, {"id", "s"}, {"source", {{"kind", "asset"}, {"key", "jingle"}}}});
  auto a = actions(1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].request.args["source"], cache_part->manager()->store()->file_path("k1").string());
}

TEST_F(Messages, AudioTimersWaitForTheirTime) {
  playback->state.native_audio = true;
  const std::int64_t now = rt->server_now();
  send({{"type", "audio"}, {"id", "j"}, {"shot_at", now}, {"start_ms", 800}, {"end_ms", 2000}, {"trim_in_ms", 50},
        {"source", {{"kind", "url"}, {"url", "https://example.com/a.mp3"}}}});
  EXPECT_EQ(armed(), 2u);  // the play and its end
  EXPECT_EQ(rt->timers->pending(), 2u);
  time->advance(799);
  time->run_due();
  EXPECT_TRUE(actions().empty());
  time->advance(1);
  auto a = actions(1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].request.action, "play");
  EXPECT_EQ(a[0].request.args["position"], 50);  // the start came: the trim alone
  rt->handle_event(RuntimeEvent(a[0]));
  time->advance(1199);
  time->run_due();
  EXPECT_TRUE(actions().empty());
  time->advance(1);
  a = actions(1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].request.action, "stop");
  rt->handle_event(RuntimeEvent(a[0]));
  auto calls = host->calls("play_sound");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["action"], "stop");
  EXPECT_FALSE(rt->planned_sounds.contains("j"));
}

// A long programme of short cues, one after the other, each with an id of
// its own: a cue that has ended makes room for the next, and the last is heard.
TEST_F(Messages, TwoHundredShortCuesOneAfterTheOtherAreAllHeard) {
  playback->state.native_audio = true;
  const Json url = {{"kind", "url"}, {"url", "https://example.com/cue.mp3"}};
  for (int i = 0; i < 200; ++i) {
    const std::string id = "cue-" + std::to_string(i);
    rt->last_error.reset();
    send({{"type", "audio"}, {"id", id}, {"shot_at", rt->server_now()}, {"end_ms", 100}, {"source", url}});
    ASSERT_FALSE(rt->last_error) << id << ": " << rt->last_error->dump();
    auto played = actions(1);
    ASSERT_EQ(played.size(), 1u) << id;
    ASSERT_EQ(played[0].request.action, "play") << id;
    rt->handle_event(RuntimeEvent(played[0]));
    ASSERT_EQ(host->calls("play_sound").back()["id"], id);
    ASSERT_EQ(host->calls("play_sound").back()["action"], "play") << id;
    // Its end comes; the loop passes the stop on.
    time->advance(100);
    auto stopped = actions(1);
    ASSERT_EQ(stopped.size(), 1u) << id;
    ASSERT_EQ(stopped[0].request.action, "stop") << id;
    rt->handle_event(RuntimeEvent(stopped[0]));
    ASSERT_EQ(host->calls("play_sound").back()["action"], "stop") << id;
  }
  EXPECT_EQ(host->calls("play_sound").size(), 400u);
  EXPECT_LE(playback->state.sounds.size(), page_sound_ids);
  EXPECT_TRUE(rt->planned_sounds.empty());
}

// A sound without an end that the shell tells has played out frees its place
// for the next: only its own play's word frees it, and the same action again
// does not sound it again.
TEST_F(Messages, ASoundThatPlayedOutFreesItsPlaceAndOnlyItsOwn) {
  playback->state.native_audio = true;
  const Json url = {{"kind", "url"}, {"url", "https://example.com/cue.mp3"}};
  // Plays `id` at `shot`; the play's number the host was given.
  auto play = [&](const std::string& id, std::int64_t shot) -> std::uint64_t {
    send({{"type", "audio"}, {"id", id}, {"shot_at", shot}, {"source", url}});
    auto a = actions(1);
    if (a.size() != 1u || a[0].request.action != "play") return 0;
    rt->handle_event(RuntimeEvent(a[0]));
    return host->calls("play_sound").back()["id"] == id ? a[0].request.play : 0;
  };
  struct Case {
    const char* what;
    // Plays the sound (and what else the case does); the word the shell then sends.
    std::function<SoundEnded(const std::string& id)> then;
    bool freed;
  };
  const std::int64_t now = rt->server_now();
  const std::vector<Case> cases = {
      {"its own play", [&](const std::string& id) { return SoundEnded{id, play(id, now)}; }, true},
      {"an earlier play of the id",
       [&](const std::string& id) {
         const auto first = play(id, now);
         play(id, now - 10);  // another shot replaces it
         return SoundEnded{id, first};
       },
       false},
      {"a play without a number", [&](const std::string& id) { play(id, now); return SoundEnded{id, 0}; }, false},
      {"another id", [&](const std::string& id) { return SoundEnded{id + "-x", play(id, now)}; }, false},
  };
  // Whether the sound holds a place: planned, and not played out.
  auto holds_place = [&](const std::string& id) {
    auto plan = rt->planned_sounds.find(id);
    return plan != rt->planned_sounds.end() && plan->second != Runtime::played_out;
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "c" + std::to_string(n++);
    const SoundEnded word = c.then(id);
    ASSERT_TRUE(holds_place(id)) << c.what;
    rt->handle_event(RuntimeEvent(word));
    EXPECT_EQ(holds_place(id), !c.freed) << c.what;
  }
  // The sound that played out is not played again by the same action, nor
  // by the same shot with an end of its own.
  const auto armed_before = armed();
  send({{"type", "audio"}, {"id", "c0"}, {"shot_at", now}, {"source", url}});
  send({{"type", "audio"}, {"id", "c0"}, {"shot_at", now}, {"end_ms", 60000}, {"source", url}});
  EXPECT_EQ(armed(), armed_before);
  EXPECT_TRUE(actions().empty());
  // A new shot plays it again.
  EXPECT_NE(play("c0", now - 5), 0u);
  // Two hundred sounds of ids of their own, each told played out: all play.
  for (int i = 0; i < 200; ++i) {
    const std::string id = "cue-" + std::to_string(i);
    rt->last_error.reset();
    const auto number = play(id, rt->server_now());
    ASSERT_NE(number, 0u) << id << ": " << (rt->last_error ? rt->last_error->dump() : "not played");
    rt->handle_event(RuntimeEvent(SoundEnded{id, number}));
  }
  EXPECT_LE(playback->state.sounds.size(), page_sound_ids);
}

// The sounds that played out give their places up when the page's table is
// full, yet they stay played: the page repeating one's action does not sound
// it again, before or after the places were given up; a new shot does, and
// so does the same shot once the page stopped the sound.
TEST_F(Messages, APlayedSoundDoesNotSoundAgainWhenItsPlaceWasGivenUp) {
  playback->state.native_audio = true;
  const Json url = {{"kind", "url"}, {"url", "https://example.com/cue.mp3"}};
  auto cue = [&](const std::string& id, std::int64_t shot) {
    return Json{{"type", "audio"}, {"id", id}, {"shot_at", shot}, {"source", url}};
  };
  // Sends the cue; the play's number the host was given, 0 when nothing sounded.
  auto play = [&](const std::string& id, std::int64_t shot) -> std::uint64_t {
    const auto before = host->calls("play_sound").size();
    send(cue(id, shot));
    auto a = actions(1);
    if (a.size() != 1u || a[0].request.action != "play") return 0;
    rt->handle_event(RuntimeEvent(a[0]));
    const auto calls = host->calls("play_sound");
    return calls.size() > before && calls.back()["id"] == id ? a[0].request.play : 0;
  };
  // Whether sending the cue again arms nothing and sounds nothing.
  auto silent = [&](const std::string& id, std::int64_t shot) {
    const auto armed_before = armed();
    const auto calls_before = host->calls("play_sound").size();
    send(cue(id, shot));
    return armed() == armed_before && actions().empty() && host->calls("play_sound").size() == calls_before;
  };
  const std::int64_t shot = rt->server_now();
  auto id_of = [](int i) { return "cue-" + std::to_string(i); };
  // Every place taken by a cue that played out.
  for (int i = 0; i < static_cast<int>(page_sound_ids); ++i) {
    const auto number = play(id_of(i), shot - i);
    ASSERT_NE(number, 0u) << id_of(i);
    rt->handle_event(RuntimeEvent(SoundEnded{id_of(i), number}));
  }
  EXPECT_TRUE(silent(id_of(0), shot));
  // One more cue: the played ones give their places up.
  const auto next = play("next", shot);
  ASSERT_NE(next, 0u) << (rt->last_error ? rt->last_error->dump() : "not played");
  EXPECT_LT(playback->state.sounds.size(), page_sound_ids);
  // The first and the last of them, repeated, stay silent, also with an end.
  EXPECT_TRUE(silent(id_of(0), shot));
  EXPECT_TRUE(silent(id_of(63), shot - 63));
  EXPECT_TRUE(silent(id_of(0), shot)) << "repeated once more";
  send(Json{{"type", "audio"}, {"id", id_of(1)}, {"shot_at", shot - 1}, {"end_ms", 60000}, {"source", url}});
  EXPECT_TRUE(actions().empty());
  // A new shot of the first sounds.
  EXPECT_NE(play(id_of(0), shot - 1000), 0u);
  // The page stops the second: its same shot sounds again, as after any stop.
  send(Json{{"type", "audio"}, {"id", id_of(2)}, {"action", "stop"}});
  EXPECT_NE(play(id_of(2), shot - 2), 0u);
  // A long programme of cues that play out: the record of played ones stays
  // small, and the latest of them, repeated, stays silent.
  for (int i = 100; i < 400; ++i) {
    const auto number = play(id_of(i), shot - i);
    ASSERT_NE(number, 0u) << id_of(i);
    rt->handle_event(RuntimeEvent(SoundEnded{id_of(i), number}));
  }
  EXPECT_LE(playback->state.sounds.size(), page_sound_ids);
  EXPECT_LE(playback->state.played_sounds.size(), page_played_sounds);
  EXPECT_TRUE(silent(id_of(399), shot - 399));
  EXPECT_TRUE(silent(id_of(200), shot - 200));
}

TEST_F(Messages, AStopOrAnEmptiedTableDropsTheTimers) {
  playback->state.native_audio = true;
  const Json url = {{"kind", "url"}, {"url", "https://example.com/a.mp3"}};
  const std::int64_t now = rt->server_now();
  send({{"type", "audio"}, {"id", "a"}, {"shot_at", now}, {"start_ms", 60000}, {"end_ms", 90000}, {"source", url}});
  send({{"type", "audio"}, {"id", "b"}, {"shot_at", now}, {"start_ms", 60000}, {"source", url}});
  EXPECT_EQ(rt->timers->pending(), 3u);
  // A new end for the same shot replaces the pending stop.
  send({{"type", "audio"}, {"id", "a"}, {"shot_at", now}, {"start_ms", 60000}, {"end_ms", 95000}, {"source", url}});
  EXPECT_EQ(rt->timers->pending(), 3u);
  send({{"type", "audio"}, {"id", "a"}, {"action", "stop"}});
  EXPECT_EQ(rt->timers->pending(), 1u);
  EXPECT_EQ(host->calls("play_sound").back()["action"], "stop");
  rt->planned_sounds["b"] = "9/9";  // as planned
  rt->stage.playing = programme("p1", Json::object());
  playback->play_or_unload(*rt, Playing::blank());  // the table is emptied
  EXPECT_EQ(rt->timers->pending(), 0u);
}

TEST_F(Messages, EndedReportsThePassesPlayed) {
  const Json rolls = Json::array({{{"placement_id", "a"}, {"pass", 1}, {"now", Json::array({{{"ref", "r1"}}})}},
                                  {{"placement_id", "b"}, {"pass", 2}, {"now", Json::array()}}});
  Playing p = programme("p1", Json{{"rolls", rolls}});
  p.story_id = "story-1";
  rt->stage.playing = p;
  send({{"type", "ended"}, {"placement_ids", {"b", 5}}});
  auto played = cloud.requests("/api/player/played");
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].json()["story_id"], "story-1");
  ASSERT_EQ(played[0].json()["passes"].size(), 1u);
  EXPECT_EQ(played[0].json()["passes"][0]["placement_id"], "b");
  // No ids with the programme's own story: every roll.
  send({{"type", "ended"}});
  ASSERT_EQ(cloud.count("/api/player/played"), 2u);
  EXPECT_EQ(cloud.requests("/api/player/played")[1].json()["passes"].size(), 2u);
  // Ids that match no roll: nothing.
  send({{"type", "ended"}, {"placement_ids", {"zz"}}});
  EXPECT_EQ(cloud.count("/api/player/played"), 2u);
  // The story of a session value needs ids.
  p.story_id.reset();
  p.session = Json{{"session", {{"_id", "sess"}, {"story_id", "story-2"}}}};
  rt->stage.playing = p;
  send({{"type", "ended"}});
  EXPECT_EQ(cloud.count("/api/player/played"), 2u);
  send({{"type", "ended"}, {"placement_ids", {"a"}}});
  ASSERT_EQ(cloud.count("/api/player/played"), 3u);
  EXPECT_EQ(cloud.requests("/api/player/played")[2].json()["story_id"], "story-2");
  // Not a programme: nothing.
  rt->stage.playing = Playing::idle_card();
  send({{"type", "ended"}, {"placement_ids", {"a"}}});
  EXPECT_EQ(cloud.count("/api/player/played"), 3u);
}

TEST_F(Messages, FetchReadsDeckPartsOrGoesThroughTheProxy) {
  hold(manifest_doc("m1", Json::array({{{"key", "kd"}, {"asset_id", "deck:talk"}, {"url", "/a/kd"}, {"bytes", 1},
                                         {"sha256", std::string(64, 'a')}}})));
  const std::string local = host->asset_url("kd");
  struct Case {
    std::string query;
    std::uint64_t part;
  };
  const std::vector<Case> cases = {{"?part=+3&x=1", 3},         {"?part=-3", 0},   {"?x=1&part=7", 7},
                                   {"?part=123456789012345678901", 0}, {"", 0}, {"?part=", 0},
                                   {"?part=+", 0},              {"?part=4x", 0},   {"?part=18446744073709551615", 18446744073709551615ull}};
  for (const auto& c : cases) {
    notes->steps.clear();
    send({{"type", "fetch"}, {"id", 9}, {"url", local + c.query}});
    EXPECT_EQ(notes->steps, std::vector<std::string>{"deck kd " + std::to_string(c.part) + " 9"}) << c.query;
  }
  // A trailing "/" is no deck: the proxy answers the page.
  notes->steps.clear();
  host->clear();
  send({{"type", "fetch"}, {"id", "f1"}, {"url", local + "/?part=1"}});
  EXPECT_TRUE(notes->with_prefix("deck").empty());
  auto results = host->rendered();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["type"], "fetch_result");
  EXPECT_EQ(results[0]["id"], "f1");
}

// Keeps the tasks instead of running them.
struct HoldingSpawner : TaskSpawner {
  std::vector<std::function<void()>> held;
  void spawn(Pool, std::function<void()> task) override { held.push_back(std::move(task)); }
  void spawn_loop(std::function<void()>) override {}
};

TEST_F(Messages, APageCannotQueueTasksWithoutBound) {
  auto holding = std::make_shared<HoldingSpawner>();
  rt->spawner = holding;
  for (int i = 0; i < page_tasks + 4; ++i) send({{"type", "fetch"}, {"id", i}, {"url", "/api/player/x"}});
  EXPECT_EQ(holding->held.size(), std::size_t(page_tasks));
  auto busy = host->rendered();
  ASSERT_EQ(busy.size(), 4u);
  EXPECT_EQ(busy[0]["id"], page_tasks);
  EXPECT_EQ(busy[0]["code"], "busy");
  // Once they have run, pages may fetch again.
  holding->held.clear();
  EXPECT_EQ(playback->state.page_tasks_running->load(), 0);
  send({{"type", "fetch"}, {"id", "again"}, {"url", "/api/player/x"}});
  EXPECT_EQ(holding->held.size(), 1u);
}

// A page that floods fetches at an upstream that answers late takes the page
// workers only: the link's own requests (here the session) still run at once,
// and the fetches past the limit are refused as busy.
TEST_F(Messages, AFloodOfPageFetchesLeavesTheLinkItsRequests) {
  FakeCloud upstream;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  upstream.route("GET", "/slow*", [&](const testing::Recorded&) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    return Reply::text(200, "late");
  });
  auto release = [&] {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  };
  // The page's fetches go to the service's origin (the upstream); the link's requests to the cloud.
  rt->config.server_url = upstream.base_url();
  auto pools = std::make_shared<TaskPools>();
  rt->spawner = pools;
  for (int i = 0; i < page_tasks + 8; ++i) send({{"type", "fetch"}, {"id", i}, {"url", upstream.base_url() + "/slow/" + std::to_string(i)}});
  // Every worker the upstream has is held by one of them.
  ASSERT_TRUE(bx_player::testing::eventually([&] { return upstream.requests().size() >= 4; }, std::chrono::seconds(30)));
  auto busy = host->rendered();
  ASSERT_EQ(busy.size(), 8u);
  for (const auto& b : busy) EXPECT_EQ(b["code"], "busy") << b.dump();

  rt->start_session();
  bool started = bx_player::testing::eventually(
      [&] {
        for (auto& e : posted())
          if (std::holds_alternative<SessionStarted>(e)) return true;
        return false;
      },
      std::chrono::seconds(20));
  release();
  EXPECT_TRUE(started) << "the session request waited behind the page's fetches";
  ASSERT_TRUE(bx_player::testing::eventually([&] { return host->rendered().size() == 8u + page_tasks; },
                                             std::chrono::seconds(30)));
  rt->spawner = std::make_shared<InlineRequests>();
  pools.reset();  // waits for the tasks
}

TEST_F(Messages, WithoutADeckReaderThePageIsTold) {
  playback->set_neighbours(std::make_shared<bx_player::testing::null_neighbours::NullStageNeighbours>());
  hold(manifest_doc("m1", Json::array({{{"key", "kd"}, {"asset_id", "deck:talk"}, {"url", "/a/kd"}, {"bytes", 1},
                                         {"sha256", std::string(64, 'a')}}})));
  send({{"type", "fetch"}, {"id", 4}, {"url", host->asset_url("kd") + "?part=0"}});
  auto results = host->rendered();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["type"], "fetch_result");
  EXPECT_EQ(results[0]["id"], 4);
  EXPECT_TRUE(results[0].contains("error"));
}

TEST_F(Messages, PlanesBootedAndExtensions) {
  send({{"type", "planes"}, {"web", 3}});
  EXPECT_EQ(playback->state.web_planes, 1u);
  rt->boot_progress = BootProgress{};
  send({{"type", "booted"}});
  EXPECT_TRUE(rt->boot_progress->finished);
  // Extensions: only those the manifest offers, with the capabilities it allows.
  const std::string sha(64, 'b');
  Json m = manifest_doc("m1");
  m["extensions"] = Json::array({{{"id", "clock"}, {"url", "https://x/e.js"}, {"sha256", sha}, {"version", "1"},
                                  {"caps", {"camera"}}}});
  hold(m);
  playback->apply_extensions(*rt);
  send({{"type", "ext_mount"}, {"id", "clock"}, {"sha256", sha}, {"caps", {"camera", "mic", 3}}});
  ASSERT_EQ(rt->mounted_extensions.mounted.size(), 1u);
  EXPECT_EQ(rt->mounted_extensions.mounted[0].caps, std::vector<std::string>{"camera"});
  rt->last_error.reset();
  send({{"type", "ext_mount"}, {"id", std::string(100, 'x')}, {"sha256", sha}});
  ASSERT_TRUE(rt->last_error);
  EXPECT_EQ((*rt->last_error)["code"], "extension");
  EXPECT_EQ((*rt->last_error)["message"],
            "Extension " + std::string(64, 'x') + " (" + sha.substr(0, 12) + ") is not in this stage's manifest.");
  EXPECT_EQ(rt->mounted_extensions.mounted.size(), 1u);
  send({{"type", "ext_unmount"}, {"id", "clock"}, {"sha256", sha}});
  EXPECT_TRUE(rt->mounted_extensions.mounted.empty());

  // A page that mounts an offered extension past the most it may is told so,
  // not that the manifest lacks it; one the manifest lacks is still told that.
  for (std::size_t i = 0; i < zone_deck::MountedExtensions::most; ++i)
    send({{"type", "ext_mount"}, {"id", "clock"}, {"sha256", sha}});
  ASSERT_EQ(rt->mounted_extensions.mounted.size(), zone_deck::MountedExtensions::most);
  rt->last_error.reset();
  send({{"type", "ext_mount"}, {"id", "clock"}, {"sha256", sha}});
  ASSERT_TRUE(rt->last_error);
  EXPECT_EQ((*rt->last_error)["code"], "extension");
  EXPECT_EQ((*rt->last_error)["message"],
            "Too many extensions are mounted; extension clock (" + sha.substr(0, 12) + ") is not mounted.");
  send({{"type", "ext_mount"}, {"id", "other"}, {"sha256", sha}});
  EXPECT_EQ((*rt->last_error)["message"], "Extension other (" + sha.substr(0, 12) + ") is not in this stage's manifest.");
  EXPECT_EQ(rt->mounted_extensions.mounted.size(), zone_deck::MountedExtensions::most);
}

// ---- hostile pages

Json hostile_value(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 0 ? 9 : 7)) {
    case 0: return nullptr;
    case 1: return bool(rng() & 1);
    case 2: return std::int64_t(rng());
    case 3: return std::uint64_t(rng());
    case 4: return std::ldexp(double(rng() % 1000) - 500, int(rng() % 2000) - 1000);
    case 5: return std::string(rng() % 3 == 0 ? 70000 : rng() % 40, char(rng() % 128));
    case 6: return "decode";
    case 7: {
      Json a = Json::array();
      for (std::size_t i = rng() % 5; i > 0; --i) a.push_back(hostile_value(rng, depth - 1));
      return a;
    }
    default: {
      Json o = Json::object();
      for (const char* k : {"kind", "url", "key", "state", "id"})
        if (rng() & 1) o[k] = hostile_value(rng, depth - 1);
      return o;
    }
  }
}

Json deep(int n) {
  Json v = 1;
  for (int i = 0; i < n; ++i) v = Json::array({std::move(v)});
  return v;
}

TEST_F(Messages, HostileMessagesNeitherCrashNorGrow) {
  playback->state.native_audio = true;
  std::mt19937_64 rng(0x5eed19);
  const char* types[] = {"perf",   "media",     "error",       "channel",     "cast_media", "audio",
                         "_beat",  "planes",    "fetch",       "ended",       "booted",     "ext_mount",
                         "ext_unmount", "interaction", "engage_fetch", "booth_start", "ready", "??"};
  const char* keys[] = {"tier",     "state",      "on_camera",  "status",    "publishing", "code",
                        "message",  "id",         "since",      "warm",      "audio",      "error",
                        "identity", "source",     "shot_at",    "end_ms",    "start_ms",   "trim_in_ms",
                        "loop_ms",  "volume",     "action",     "native_video", "placement_ids", "caps",
                        "sha256",   "url",        "v",          "capabilities", "renderer_version"};
  Json rolls = Json::array();
  for (int i = 0; i < 4; ++i) rolls.push_back({{"placement_id", "id" + std::to_string(i)}, {"pass", i}});
  Playing p = programme("p", Json{{"channels", Json::object()}, {"rolls", rolls}});
  p.story_id = "s";
  rt->stage.playing = p;
  for (int i = 0; i < 3000; ++i) {
    Json m = Json::object();
    m["type"] = types[rng() % std::size(types)];
    for (const char* k : keys)
      if (rng() % 3 == 0) m[k] = hostile_value(rng, 3);
    if (i % 100 == 0) m["state"] = deep(500);
    if (rng() % 50 == 0) m["id"] = "id" + std::to_string(i);  // many sound ids
    send(m);
    (void)actions();
  }
  const auto& s = playback->state;
  EXPECT_LE(s.sounds.size(), page_sound_ids);
  EXPECT_LE(rt->planned_sounds.size(), page_sound_ids);
  if (rt->timers) {
    EXPECT_LE(rt->timers->pending(), 2 * page_sound_ids);
  }
  if (s.reports.perf) {
    EXPECT_LE(core_wasm::to_compact(*s.reports.perf).size(), page_message_bytes);
  }
  if (s.reports.channel) {
    EXPECT_LE(core_wasm::to_compact(*s.reports.channel).size(), page_message_bytes + 1024);
  }
  EXPECT_LE(s.reports.media.on_camera.size(), page_list_items);
  for (const auto& t : s.reports.media.on_camera) EXPECT_LE(t.size(), 4 * page_text_chars);
  EXPECT_LE(rt->errors.size(), 100u);
  if (rt->last_error) {
    EXPECT_LE((*rt->last_error)["message"].get<std::string>().size(), 4 * page_error_message_chars);
  }
}

}  // namespace
}  // namespace bx_player::runtime::playback_test
