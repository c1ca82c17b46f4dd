// The renderer page's reports and audio actions: refusals, clipping, the
// media re-fetch gap, cast media records, sound timing, and hostile messages.
#include <random>

#include "fixture.hpp"

namespace bx_player::runtime::playback_test {
namespace {

// Feeds page messages to renderer_message and looks at what they leave behind: the playback state,
// the runtime's records and the events posted. A sound does not reach the host straight from a
// message. The message posts an AudioAction, the test takes it with actions() and hands it to
// rt->handle_event, and that step either calls the host's play_sound or drops the action as out of
// date. The clock moves when a test advances it, so gaps and sound positions come out exact.
struct Messages : PlaybackFixture {
  void send(Json m) { playback->renderer_message(*rt, m); }
  // Reading the posted events also empties the queue, so a second call in a row returns nothing.
  // Keep the result if an action is to be handed to the runtime later; events of other kinds are
  // dropped here.
  std::vector<AudioAction> actions() {
    std::vector<AudioAction> out;
    for (auto& e : posted())
      if (auto* a = std::get_if<AudioAction>(&e)) out.push_back(*a);
    return out;
  }
  // Puts the session on the stage directly. For "s1" the programme is "session:s1:0", and the same
  // id stands in the nested session record.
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
  // The decoders column is a running total, since all rows share one playback: the third row
  // raises it to 1 and the later rows leave it there. The long code makes 9 + 100 characters with
  // its prefix and is cut to 64, which keeps 55 of the c's. A message that is not text becomes
  // empty, and control characters are kept as visible escapes.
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
  // The text is plain ASCII, so bytes and characters are the same number here.
  EXPECT_LE((*rt->last_error)["message"].get<std::string>().size(), page_error_message_chars);
}

TEST_F(Messages, PerfKeepsTheMessageAndKnownTiers) {
  send({{"type", "perf"}, {"tier", "lite"}, {"heap", 5}});
  EXPECT_EQ(playback->state.renderer_tier, "lite");
  ASSERT_TRUE(playback->state.reports.perf);
  EXPECT_EQ((*playback->state.reports.perf)["heap"], 5);
  // An unknown tier leaves the last known one in place, but the message carrying it still replaces
  // the stored report.
  send({{"type", "perf"}, {"tier", "ultra"}, {"heap", 6}});
  EXPECT_EQ(playback->state.renderer_tier, "lite");
  EXPECT_EQ((*playback->state.reports.perf)["heap"], 6);
  // A huge message is not kept whole.
  send({{"type", "perf"}, {"tier", "full"}, {"pad", std::string(1 << 20, 'p')}});
  // The tier is taken even from a message too large to keep, so reading the tier must not depend
  // on storing the rest.
  EXPECT_EQ(playback->state.renderer_tier, "full");
  EXPECT_FALSE(playback->state.reports.perf->contains("pad"));
}

TEST_F(Messages, FailedMediaRefetchesOncePerGap) {
  play_session("s1");
  // Both failures arrive at the same clock time, so the second one falls inside the gap and asks
  // for nothing.
  send({{"type", "media"}, {"state", "failed"}, {"on_camera", {"a", 3, "b"}}, {"status", 4}});
  send({{"type", "media"}, {"state", "failed"}});
  EXPECT_EQ(notes->count("session_media s1 forced"), 1u);
  EXPECT_EQ(playback->state.reports.media.on_camera.size(), 0u);  // replaced by the second message
  // Waiting exactly the gap is enough; the bound is inclusive.
  time->advance(media_refetch_gap_ms);
  // A failure reported with native video asks for no media. It does not use up the gap either: the
  // next message comes at the same clock time and does fetch.
  send({{"type", "media"}, {"state", "failed"}, {"native_video", true}});
  EXPECT_EQ(notes->count("session_media s1 forced"), 1u);
  // Wrong kinds are dropped field by field: the 3 leaves the list while "a" and "b" stay, the
  // numeric status becomes empty text, and publishing is present but empty.
  send({{"type", "media"}, {"state", "failed"}, {"on_camera", {"a", 3, "b"}}, {"status", 4}, {"publishing", 1}});
  EXPECT_EQ(notes->count("session_media s1 forced"), 2u);
  const auto& m = playback->state.reports.media;
  EXPECT_EQ(m.on_camera, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.status, "");
  ASSERT_TRUE(m.publishing);
  EXPECT_TRUE(m.publishing->empty());
}

TEST_F(Messages, NoSessionNoRefetch) {
  // With no session on the stage there is nothing to fetch for, yet the reported state is still
  // recorded.
  send({{"type", "media"}, {"state", "failed"}});
  EXPECT_TRUE(notes->with_prefix("session_media").empty());
  EXPECT_EQ(playback->state.reports.media.state, "failed");
}

TEST_F(Messages, ChannelRecordAndReportDue) {
  // The name in the report comes from the playing programme's channels and not from the page,
  // which is why the unlisted c2 gets a null name below.
  rt->stage.playing = programme("p1", Json{{"channels", {{"c1", {{"name", "News"}}}}}});
  send({{"type", "channel"}, {"id", "c1"}, {"state", "live"}});
  ASSERT_TRUE(playback->state.reports.channel);
  EXPECT_EQ(*playback->state.reports.channel, (Json{{"id", "c1"}, {"name", "News"}, {"state", "live"}}));
  EXPECT_TRUE(rt->report_due_at.has_value());
  send({{"type", "channel"}, {"id", "c2"}});
  EXPECT_EQ(*playback->state.reports.channel, (Json{{"id", "c2"}, {"name", nullptr}, {"state", nullptr}}));
  // A channel message without an id clears the record.
  send({{"type", "channel"}});
  EXPECT_FALSE(playback->state.reports.channel);
}

TEST_F(Messages, CastMediaRecords) {
  // Most fields here are out of range or of the wrong kind. An unknown state falls back to idle,
  // warm is held to at most 2, a number is not accepted for audio, and the error is cut from 300
  // to 200 characters. A negative since is a valid integer and stays.
  send({{"type", "cast_media"}, {"state", "beaming"}, {"warm", 7}, {"since", -5}, {"audio", 1},
        {"error", std::string(300, 'e')}});
  EXPECT_EQ(rt->cast_state["state"], "idle");
  EXPECT_EQ(rt->cast_state["warm"], 2);
  EXPECT_EQ(rt->cast_state["since"], -5);
  EXPECT_EQ(rt->cast_state["audio"], false);
  EXPECT_EQ(rt->cast_state["plane"], "page");
  EXPECT_EQ(rt->cast_state["identity"], nullptr);
  EXPECT_EQ(rt->cast_state["error"].get<std::string>().size(), 200u);
  // The lower end of warm is 0. A since with a fraction is not rounded but replaced by 0.
  EXPECT_EQ(cast_media_record(Json{{"warm", -1}, {"since", 1.5}})["warm"], 0);
  EXPECT_EQ(cast_media_record(Json{{"since", 1.5}})["since"], 0);

  send({{"type", "cast_media"}, {"state", "playing"}, {"since", 1}});
  // The change to playing may have made a report due, so that is cleared first. The next message
  // differs only in since: the record follows it, but no new report is asked for.
  rt->report_due_at.reset();
  send({{"type", "cast_media"}, {"state", "playing"}, {"since", 2}});
  EXPECT_FALSE(rt->report_due_at.has_value());
  EXPECT_EQ(rt->cast_state["since"], 2);
}

TEST_F(Messages, ActionMilliseconds) {
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. Numbers outside the 64-bit
  // range stop at its ends: 2^63 is one more than INT64_MAX and becomes INT64_MAX. Text and null
  // give no value, which is different from 0.
  const std::vector<std::pair<Json, std::optional<std::int64_t>>> cases = {
      {1.5, 2}, {2.5, 3}, {-2.5, -3}, {"x", std::nullopt}, {Json(std::uint64_t(1) << 63), INT64_MAX},
      {1e300, INT64_MAX}, {-1e300, INT64_MIN}, {nullptr, std::nullopt}, {7, 7}};
  for (const auto& [v, want] : cases) EXPECT_EQ(action_ms(&v), want) << v.dump();
}

// ---- audio actions

TEST_F(Messages, AudioOffDoesNothing) {
  // The fixture starts with native audio off, and this test relies on that; the sound tests below
  // switch it on first.
  send({{"type", "audio"}, {"action", "stop"}});
  send({{"type", "audio"}, {"source", {{"kind", "url"}, {"url", "https://example.com/a.mp3"}}}});
  EXPECT_TRUE(host->calls("play_sound").empty());
  EXPECT_TRUE(actions().empty());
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
    // A fresh id for each case keeps it from being taken as a repeat or a change of the sound
    // before.
    Json m = {{"type", "audio"}, {"id", "s" + std::to_string(n++)},
              {"source", {{"kind", "url"}, {"url", "https://example.com/a.mp3"}}}};
    m.update(c.extra);
    send(m);
    auto a = actions();
    ASSERT_EQ(a.size(), 1u) << c.what;
    EXPECT_EQ(a[0].request.action, "play") << c.what;
    EXPECT_EQ(a[0].request.args["position"], c.position) << c.what;
    EXPECT_EQ(a[0].request.args["loop"], c.loop) << c.what;
    EXPECT_EQ(a[0].request.args["source"], "https://example.com/a.mp3") << c.what;
    // The event reaches the host through the runtime's handler.
    rt->handle_event(RuntimeEvent(a[0]));
    // The host's calls add up over the cases, and n has already been raised for this one.
    EXPECT_EQ(host->calls("play_sound").size(), std::size_t(n)) << c.what;
  }
}

TEST_F(Messages, AudioVolumesEndsAndRepeats) {
  playback->state.native_audio = true;
  const std::int64_t now = rt->server_now();
  Json base = {{"type", "audio"}, {"id", "bed"}, {"shot_at", now}, {"source", {{"kind", "url"}, {"url", "https://example.com/a.mp3"}}}};
  // Volume is held between 0 and 1, and a value that is not a number plays at full volume.
  for (auto [v, want] : std::vector<std::pair<Json, double>>{{3, 1.0}, {-1, 0.0}, {"loud", 1.0}, {0.5, 0.5}}) {
    Json m = base;
    m["id"] = "v" + v.dump();
    m["volume"] = v;
    send(m);
    auto a = actions();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_DOUBLE_EQ(a[0].request.args["volume"].get<double>(), want) << v.dump();
  }
  // An end already past: nothing starts.
  Json past = base;
  past["id"] = "past";
  // The end is counted from shot_at, which is now, so an end at 0 ms has been reached already.
  past["end_ms"] = 0;
  send(past);
  EXPECT_TRUE(actions().empty());
  EXPECT_FALSE(playback->state.sounds.contains("past"));

  // The same action twice: nothing the second time.
  send(base);
  // This play is taken from the queue but never handed to the runtime; the stop further down must
  // work all the same.
  ASSERT_EQ(actions().size(), 1u);
  send(base);
  EXPECT_TRUE(actions().empty());
  // A new end: no new play, one stop (due at once here), which the handler lets through.
  Json ended = base;
  ended["end_ms"] = 1;
  time->advance(1);
  send(ended);
  auto a = actions();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].request.action, "stop");
  rt->handle_event(RuntimeEvent(a[0]));
  EXPECT_EQ(host->calls("play_sound").back()["action"], "stop");
  // A handled stop must leave no planned entry behind for its id.
  EXPECT_FALSE(rt->planned_sounds.contains("bed"));
}

TEST_F(Messages, AudioLateEventsAreIgnored) {
  playback->state.native_audio = true;
  Json m = {{"type", "audio"}, {"id", "j"}, {"source", {{"kind", "url"}, {"url", "https://example.com/a.mp3"}}}};
  send(m);
  auto first = actions();
  ASSERT_EQ(first.size(), 1u);
  m["shot_at"] = rt->server_now() - 10;  // another shot replaces the sound
  send(m);
  ASSERT_EQ(actions().size(), 1u);
  // The first play is delivered after the second message took over id "j", so the handler must
  // drop it without a call to the host.
  rt->handle_event(RuntimeEvent(first[0]));
  EXPECT_TRUE(host->calls("play_sound").empty());
  // The table emptied while a timer waited: the generation changed.
  auto second_gen = rt->audio_generation;
  rt->planned_sounds.clear();
  // The table and the generation are set by hand, so "j" is planned again while the late action
  // still carries the earlier generation.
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
    // Cleared for each case, so an error left by the case before cannot satisfy the checks.
    rt->last_error.reset();
    send({{"type", "audio"}, {"id", "s"}, {"source", c.source}});
    ASSERT_TRUE(rt->last_error) << c.what;
    EXPECT_EQ((*rt->last_error)["code"], "audio_source") << c.what;
    EXPECT_EQ((*rt->last_error)["message"], *c.error) << c.what;
    EXPECT_TRUE(actions().empty()) << c.what;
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
  auto a = actions();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].request.args["source"], cache_part->manager()->store()->file_path("k1").string());
}

// ---- hostile pages

Json hostile_value(std::mt19937_64& rng, int depth) {
  // Arrays and objects are drawn only while depth is above 0. At depth 0 the range shrinks to the
  // seven plain kinds, and that ends the recursion.
  switch (rng() % (depth > 0 ? 9 : 7)) {
    case 0: return nullptr;
    case 1: return bool(rng() & 1);
    case 2: return std::int64_t(rng());
    case 3: return std::uint64_t(rng());
    // The factor runs from -500 to 499 and the exponent from -1000 to 999, so values are tiny or
    // huge but always finite.
    case 4: return std::ldexp(double(rng() % 1000) - 500, int(rng() % 2000) - 1000);
    // About a third of the texts are 70000 characters long. The character is below 128, so control
    // characters and NUL occur but the text stays valid UTF-8 and can be serialised.
    case 5: return std::string(rng() % 3 == 0 ? 70000 : rng() % 40, char(rng() % 128));
    case 6: return "decode";
    case 7: {
      Json a = Json::array();
      // The length, 0 to 4, is drawn once before the loop counts down; drawing it in the condition
      // would change the bound on every pass.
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

// Wraps the number 1 in n arrays, so deep(2) is [[1]]. This reaches nesting that hostile_value,
// limited by its depth, cannot.
Json deep(int n) {
  Json v = 1;
  for (int i = 0; i < n; ++i) v = Json::array({std::move(v)});
  return v;
}

TEST_F(Messages, HostileMessagesNeitherCrashNorGrow) {
  playback->state.native_audio = true;
  // The seed is fixed, so a message that fails comes back when the same build runs again.
  std::mt19937_64 rng(0x5eed19);
  const char* types[] = {"perf", "media", "error", "channel", "cast_media", "audio", "_beat", "planes", "fetch", "??"};
  const char* keys[] = {"tier", "state", "on_camera", "status", "publishing", "code", "message", "id", "since",
                        "warm", "audio", "error", "identity", "source", "shot_at", "end_ms", "start_ms",
                        "trim_in_ms", "loop_ms", "volume", "action", "native_video"};
  rt->stage.playing = programme("p", Json{{"channels", Json::object()}});
  for (int i = 0; i < 3000; ++i) {
    Json m = Json::object();
    m["type"] = types[rng() % std::size(types)];
    for (const char* k : keys)
      if (rng() % 3 == 0) m[k] = hostile_value(rng, 3);
    // This and the id below are set after the random keys, so they replace whatever was drawn. The
    // deep state occurs 30 times in the 3000 messages.
    if (i % 100 == 0) m["state"] = deep(500);
    if (rng() % 50 == 0) m["id"] = "id" + std::to_string(i);  // many sound ids
    send(m);
    (void)actions();
  }
  const auto& s = playback->state;
  EXPECT_LE(s.sounds.size(), page_sound_ids);
  EXPECT_LE(rt->planned_sounds.size(), page_sound_ids);
  if (s.reports.perf) EXPECT_LE(core_wasm::to_compact(*s.reports.perf).size(), page_message_bytes);
  if (s.reports.channel) EXPECT_LE(core_wasm::to_compact(*s.reports.channel).size(), page_message_bytes + 1024);
  EXPECT_LE(s.reports.media.on_camera.size(), page_list_items);
  // size() counts bytes, and a UTF-8 character takes up to four of them, hence the factor.
  for (const auto& t : s.reports.media.on_camera) EXPECT_LE(t.size(), 4 * page_text_chars);
  EXPECT_LE(rt->errors.size(), 100u);
  // Escaping can stretch text as well: a single control byte such as 0x1b is kept as the four
  // characters \x1b.
  if (rt->last_error) EXPECT_LE((*rt->last_error)["message"].get<std::string>().size(), 4 * page_error_message_chars);
}

}  // namespace
}  // namespace bx_player::runtime::playback_test
