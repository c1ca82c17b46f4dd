// The audio thread: requests in order, one sound per id, volume, stop, the
// log lines, and a thread without an output that drops everything quietly.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "bx_player/base/log.hpp"
#include "bx_player/content/render/fetch.hpp"
#include "sound_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace audio = brastelline_desktop::audio;
namespace rt = bx_player::runtime;
using namespace bx_sound_test;
using bx_player::testing::eventually;
using bx_test::TempDir;
using core_wasm::Json;

namespace {

// These tests drive the audio thread through its handle: a request goes into the handle's channel,
// the thread carries it out, and the result is read back from the samples pulled out of a memory
// output and from the recorded log lines. The index sounds hold i + 1 at sample i, so a single
// pulled sample tells both where a sound is and how loud it plays. Requests are handled
// asynchronously, so a test waits for a log line, a player count or a hook before it pulls. The
// memory output moves on as the test pulls, which keeps positions exact. The later tests start
// threads of their own to watch opening, ending and a missing output.
struct AudioThreadFixture : ::testing::Test {
  bx_player::log::RecordGuard logs;
  TempDir dir;
  // The same mono 1000 Hz layout as the index sounds, so one pulled sample is one sample of the
  // file. The fixture keeps its own reference in order to pull while the thread plays into it.
  std::shared_ptr<audio::MemoryOutput> out = std::make_shared<audio::MemoryOutput>(1, 1000);
  audio::AudioHandle handle;

  void SetUp() override {
    // The opener gets its own copy of the pointer, so the thread and the fixture share one output.
    handle = audio::spawn_output_thread([o = out] { return core_wasm::Result<audio::OutputPtr>(audio::OutputPtr(o)); },
                                        bx_player::render::media_client());
  }
  std::string index_file(const char* name, int count) {
    const auto path = dir.path() / name;
    write_file(path, index_wav(count));
    return path.string();
  }
  // Keys in more replace the defaults whole and the rest stay: {"volume", 0.5} changes just the
  // volume, and a "loop" object takes the place of the null.
  rt::SoundRequest play(const std::string& id, const std::string& source, Json more = Json::object()) {
    Json args = {{"source", source}, {"position", 0}, {"volume", 1.0}, {"loop", nullptr}, {"video", false}};
    for (auto it = more.begin(); it != more.end(); ++it) args[it.key()] = it.value();
    return rt::SoundRequest{"play", id, args};
  }
  // Waits until the thread has handled everything sent so far.
  bool settled() {
    // The queue is read under the channel's own mutex because the audio thread takes requests from
    // it at the same time.
    return eventually([&] {
      std::lock_guard lock(handle.sender.channel()->mutex);
      return handle.sender.channel()->queue.empty();
    });
  }
  // Matches a part of the message, so a test can wait for "audio a7: playing" without knowing the
  // rest of the line.
  int lines_with(std::string_view part) {
    int n = 0;
    for (const auto& r : logs.recorder().records())
      if (r.message.find(part) != std::string::npos) ++n;
    return n;
  }
};

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux lists each thread of the process as a directory here, and its comm file holds the
  // thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST_F(AudioThreadFixture, TheOutputOpensAndThePlayLineNamesVolumeAndSection) {
  EXPECT_TRUE(handle.output_open->load());
  const auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "bx-audio"), names.end());
  EXPECT_TRUE(eventually([&] { return logs.recorder().contains(bx_player::log::Level::info, "audio: output open"); }));
  // The start at 0 lies before the section, which covers samples 2000 to 9999 of the 20000 in the
  // file, so the phase has to be wrapped into it.
  audio::send_request(handle, play("a7", index_file("a.wav", 20000),
                                   Json{{"volume", 0.8}, {"loop", {{"from", 2000}, {"length", 8000}}}}));
  // The line shows that the play was handled; a pull made earlier could return silence.
  ASSERT_TRUE(eventually([&] { return lines_with("audio a7: playing") > 0; }));
  EXPECT_TRUE(logs.recorder().contains(
      bx_player::log::Level::info,
      "audio a7: playing (from 0 ms, volume 0.80, section Some(LoopSection { from_ms: 2000, len_ms: 8000 }))"));
  // The section plays from its phase (0 - 2000 mod 8000 = 6000 in): 8000 onwards, at 0.8.
  EXPECT_FLOAT_EQ(out->pull(1)[0], 0.8f * index_value(8000));
  // Looks at each audio line recorded so far, not just the two expected above.
  for (const auto& r : logs.recorder().records()) {
    if (r.message.starts_with("audio")) {
      EXPECT_EQ(r.target, "brastelline_desktop::audio");
    }
  }
}

TEST_F(AudioThreadFixture, AStartAboveZeroSeeksOnlyWithoutASection) {
  // Three sounds play the same file at once and the output adds them up, so one sample checks all
  // three starts: 2501 + 501 + 1 = 3003, over 2^23.
  const std::string file = index_file("a.wav", 10000);
  audio::send_request(handle, play("plain", file, Json{{"position", 2500}}));
  audio::send_request(handle, play("looped", file, Json{{"position", 2500}, {"loop", {{"from", 100}, {"length", 1000}}}}));
  // A negative position plays from the first sample, while the log line keeps the -300 that was
  // asked for.
  audio::send_request(handle, play("early", file, Json{{"position", -300}}));
  // Requests are handled in order, so the line of the last play means the two before it have been
  // handled as well.
  ASSERT_TRUE(eventually([&] { return lines_with("audio early: playing") > 0; }));
  // plain from 2500, looped from 100 + (2500 - 100) mod 1000 = 500, early from 0.
  EXPECT_FLOAT_EQ(out->pull(1)[0], index_value(2500) + index_value(500) + index_value(0));
  EXPECT_TRUE(logs.recorder().contains("audio early: playing (from -300 ms, volume 1.00, section None)"));
}

TEST_F(AudioThreadFixture, ASecondPlayOfAnIdStopsTheFirstEvenWhenItCannotBeDecoded) {
  audio::send_request(handle, play("x", index_file("a.wav", 10000)));
  ASSERT_TRUE(eventually([&] { return lines_with("audio x: playing") == 1; }));
  // The first sound has to be heard before it is replaced; otherwise the silence further down
  // would prove nothing.
  EXPECT_EQ(index_of(out->pull(1)[0]), 0);
  const auto note = dir.path() / "note.txt";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the play is sent.
  std::ofstream(note) << "not a sound at all, only words in a file\n";
  audio::send_request(handle, play("x", note.string()));
  ASSERT_TRUE(eventually([&] { return lines_with("audio x: not a sound this player reads (") == 1; }));
  // Had the first sound gone on, this sample would hold index 1.
  EXPECT_EQ(out->pull(1)[0], 0.0f);
  // Waited for, since the mixer may let go of the player a little after the sound falls silent.
  EXPECT_TRUE(eventually([&] { return out->mixer().live_players() == 0; }));
}

TEST_F(AudioThreadFixture, VolumeAndStopOfAnUnknownIdDoNothing) {
  audio::send_request(handle, play("a", index_file("a.wav", 10000), Json{{"volume", 0.5}}));
  audio::send_request(handle, rt::SoundRequest{"volume", "b", Json{{"volume", 1.0}}});
  audio::send_request(handle, rt::SoundRequest{"stop", "b", nullptr});
  ASSERT_TRUE(eventually([&] { return lines_with("audio a: playing") == 1; }));
  // The requests for b must have left the queue before the lines are counted, or a line they
  // caused could be missed.
  ASSERT_TRUE(settled());
  // The baseline for the last check: the volume and stop requests from here on must leave this
  // count as it is.
  const std::size_t lines = logs.recorder().records().size();
  // Takes samples 0 to 100. The last one holds 101 and comes out at 0.5, so the volume of 1.0 sent
  // for b did not reach a.
  const auto got = out->pull(101);
  EXPECT_FLOAT_EQ(got[100], 0.5f * index_value(100));
  // Volume and stop write no line of their own.
  audio::send_request(handle, rt::SoundRequest{"volume", "a", Json{{"volume", 0.25}}});
  // 101 samples are already gone, so the next pull gives sample 101. Each try pulls one sample and
  // raises next by one, which keeps the two in step however long the new volume takes to apply.
  // Scaling by 0.25 is exact in a float, so == can be used.
  long next = 101;
  EXPECT_TRUE(eventually([&] {
    const float s = out->pull(1)[0];
    return s == 0.25f * index_value(next++);
  }));
  audio::send_request(handle, rt::SoundRequest{"stop", "a", nullptr});
  // By now a has been asked to stop, so this also covers stopping everything when no sound is
  // left.
  audio::send_request(handle, rt::SoundRequest::stop_all());
  ASSERT_TRUE(settled());
  EXPECT_TRUE(eventually([&] { return out->pull(1)[0] == 0.0f; }));
  EXPECT_EQ(logs.recorder().records().size(), lines);
}

TEST_F(AudioThreadFixture, StopAllSilencesEverySound) {
  const std::string file = index_file("a.wav", 10000);
  audio::send_request(handle, play("a", file));
  audio::send_request(handle, play("b", file));
  ASSERT_TRUE(eventually([&] { return lines_with("audio b: playing") == 1; }));
  // Nothing was pulled between the two plays, so both sounds start on the same sample and each
  // value comes out doubled: 2 / 2^23, then 4 / 2^23.
  EXPECT_FLOAT_EQ(out->pull(1)[0], 2 * index_value(0));
  EXPECT_FLOAT_EQ(out->pull(1)[0], 2 * index_value(1));
  audio::send_request(handle, rt::SoundRequest::stop_all());
  ASSERT_TRUE(eventually([&] { return out->mixer().live_players() == 0; }));
  EXPECT_EQ(out->pull(1)[0], 0.0f);
}

TEST_F(AudioThreadFixture, SoundsThatEndedAreSweptAtTheNextRequest) {
  audio::send_request(handle, play("short", index_file("a.wav", 50)));
  ASSERT_TRUE(eventually([&] { return lines_with("audio short: playing") == 1; }));
  // 200 samples run well past the 50 of the sound, so it has ended by itself.
  out->pull(200);
  ASSERT_EQ(out->mixer().live_players(), 1u);  // still in the table
  // The request names an id that is not playing: its arrival alone sets off the sweep.
  audio::send_request(handle, rt::SoundRequest{"volume", "other", Json{{"volume", 1.0}}});
  EXPECT_TRUE(eventually([&] { return out->mixer().live_players() == 0; }));
}

// Whoever asked for a sound hears once that it stopped sounding by itself
// (played to its end, or could not be played), and never of a sound that was
// stopped, replaced or loops.
TEST_F(AudioThreadFixture, ASoundThatStopsByItselfIsToldOnceAndAStoppedOneNever) {
  // The hooks are not called by the test itself, so the counts are shared between threads and need
  // a lock.
  std::mutex mutex;
  std::map<std::string, int> told;
  auto hook = [&](const std::string& name) {
    // The name is copied into the hook, which is called long after this function has returned.
    return [&, name] {
      std::lock_guard lock(mutex);
      told[name] += 1;
    };
  };
  auto times_told = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    // Asking contains first keeps a mere question from adding an entry to the map.
    return told.contains(name) ? told[name] : 0;
  };
  // The short sound ends within the 200 samples pulled for each case; the long one is still far
  // from its end after all the cases.
  const std::string short_file = index_file("short.wav", 30), long_file = index_file("long.wav", 100000);
  const auto note = dir.path() / "note.txt";
  std::ofstream(note) << "not a sound at all\n";
  // The wanted counts are listed by hook name, and 0 stands for a hook that must never be called.
  struct Case {
    const char* what;
    std::function<void()> run;  // plays what the case names under its hooks
    std::map<std::string, int> want;
  };
  const std::vector<Case> cases = {
      {"played to its end", [&] { audio::send_request(handle, play("end", short_file), hook("end")); }, {{"end", 1}}},
      {"could not be decoded", [&] { audio::send_request(handle, play("bad", note.string()), hook("bad")); },
       {{"bad", 1}}},
      {"stopped",
       [&] {
         audio::send_request(handle, play("stopped", long_file), hook("stopped"));
         // Sent right after the play, so the sound is stopped before a sample of it is pulled.
         audio::send_request(handle, rt::SoundRequest{"stop", "stopped", nullptr});
       },
       {{"stopped", 0}}},
      {"stopped with every sound",
       [&] {
         audio::send_request(handle, play("all", long_file), hook("all"));
         audio::send_request(handle, rt::SoundRequest::stop_all());
       },
       {{"all", 0}}},
      {"replaced by a later play of its id",
       [&] {
         // One id under two hooks: the replaced play must stay silent about its end, and the later
         // one is told when its 30 samples are over.
         audio::send_request(handle, play("again", long_file), hook("first"));
         audio::send_request(handle, play("again", short_file), hook("second"));
       },
       {{"first", 0}, {"second", 1}}},
      {"looping", [&] {
         // The section is 20 samples long, so the 200 pulled below take it round about ten times
         // without counting as an end.
         audio::send_request(handle, play("loop", short_file, Json{{"loop", {{"from", 0}, {"length", 20}}}}), hook("loop"));
       },
       {{"loop", 0}}},
  };
  // A sound that cannot be decoded, asked after the others: once it is told,
  // the thread has handled all that came before it.
  int marker = 0;
  // Each call uses a fresh name, marker-0, marker-1 and so on, so a count of 1 belongs to this
  // call and not to an earlier one.
  auto handled = [&] {
    const std::string name = "marker-" + std::to_string(marker++);
    audio::send_request(handle, play(name, note.string()), hook(name));
    return eventually([&] { return times_told(name) == 1; });
  };
  for (const auto& c : cases) {
    c.run();
    // The case's sounds must be in the output before the pull; a sound that started after it would
    // not reach its end.
    ASSERT_TRUE(handled()) << c.what;
    out->pull(200);  // past every short sound's end
    // Told as it ends, before any further request.
    for (const auto& entry : c.want)
      if (entry.second > 0)
        EXPECT_TRUE(eventually([&] { return times_told(entry.first) == entry.second; })) << c.what << ": " << entry.first;
    // A count of 0 cannot be waited for. One more marker going through gives a wrong call time to
    // show before the counts are compared.
    ASSERT_TRUE(handled()) << c.what;
    for (const auto& [name, times] : c.want) EXPECT_EQ(times_told(name), times) << c.what << ": " << name;
    // Clears the long and looping sounds, so the next case does not start on top of them.
    audio::send_request(handle, rt::SoundRequest::stop_all());
  }
  // Told once only, also after the sweep of a later request took the sound.
  audio::send_request(handle, rt::SoundRequest{"volume", "other", Json{{"volume", 1.0}}});
  ASSERT_TRUE(settled());
  // The sound of the first case ended many requests ago, and its count must still be 1.
  EXPECT_EQ(times_told("end"), 1);
}

TEST_F(AudioThreadFixture, APlayWithNeitherFileNorAddressIsDropped) {
  // The arguments have no "source", so there is nothing to open: no player is made and no line
  // names the id.
  audio::send_request(handle, rt::SoundRequest{"play", "none", Json{{"volume", 1.0}}});
  ASSERT_TRUE(settled());
  EXPECT_EQ(out->players_made(), 0);
  EXPECT_EQ(lines_with("audio none"), 0);
}

// An output that notes when it goes.
class NotingOutput final : public audio::Output {
 public:
  // The flag is shared because the test reads it after the output has been destroyed.
  explicit NotingOutput(std::shared_ptr<std::atomic<bool>> gone) : gone_(std::move(gone)) {}
  // Runs when the last reference to the output goes, which is how the test sees that the thread
  // let go of it.
  ~NotingOutput() override { gone_->store(true); }
  core_wasm::Result<std::shared_ptr<audio::Player>> make_player() override { return mixer_.add_player(); }
  std::uint16_t channels() const override { return mixer_.channels(); }
  std::uint32_t rate() const override { return mixer_.rate(); }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
  audio::Mixer mixer_{1, 1000};
};

TEST(AudioThreadEnd, TheEndIsToldOnlyOnceTheLastSenderWentAndTheOutputClosed) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> ended;
  // An optional, so that the test can give up its sender at a chosen moment with reset().
  std::optional<audio::RequestSender> kept;
  TempDir dir;
  write_file(dir.path() / "a.wav", index_wav(100000));
  {
    // The opener keeps no reference to the output it makes, so nothing on the test's side can hold
    // it open.
    auto handle = audio::spawn_output_thread(
        [gone] { return core_wasm::Result<audio::OutputPtr>(audio::OutputPtr(std::make_shared<NotingOutput>(gone))); },
        bx_player::render::media_client());
    ASSERT_TRUE(handle.output_open->load());
    ASSERT_TRUE(handle.ended.valid());
    // The sound lasts 100 seconds, so the thread still has it in hand when the handle goes.
    audio::send_request(handle, rt::SoundRequest{"play", "a", Json{{"source", (dir.path() / "a.wav").string()}}});
    // Copied out because the handle is destroyed at the end of this block.
    ended = handle.ended;
    kept = handle.sender;  // as a download still running holds one
  }
  // A sender is left: the thread serves on and its output stays open.
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(gone->load());
  // A true result shows that the channel still takes requests after the handle has gone.
  EXPECT_TRUE(kept->send(audio::StopRequest{"a"}));
  // This was the last sender, so the thread can now finish.
  kept.reset();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Checked without waiting: the output must already be closed at the moment the end is told.
  EXPECT_TRUE(gone->load());
}

TEST(AudioThreadStart, TheStartGoesOnWhileTheOutputOpensAndIsToldWhenItIs) {
  // An output that opens only when the test lets it.
  auto let_open = std::make_shared<std::promise<void>>();
  // A shared future can be copied into the opener, and its wait returns at once if the promise was
  // already kept.
  std::shared_future<void> may_open = let_open->get_future().share();
  auto handle = audio::start_output_thread(
      [may_open] {
        // Blocks whoever opens the output. If the start did this on the calling thread, the test
        // would hang here, because the promise is kept further down.
        may_open.wait();
        return core_wasm::Result<audio::OutputPtr>(audio::OutputPtr(std::make_shared<audio::MemoryOutput>(1, 1000)));
      },
      bx_player::render::media_client());
  ASSERT_TRUE(handle.opened.valid());
  // A wait of zero seconds just asks: timeout means the opening is still under way.
  EXPECT_EQ(handle.opened.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(handle.output_open->load());
  let_open->set_value();
  ASSERT_EQ(handle.opened.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The future also carries the outcome, true for an output that opened, and the flag agrees with
  // it.
  EXPECT_TRUE(handle.opened.get());
  EXPECT_TRUE(handle.output_open->load());
}

TEST(AudioThreadWithoutOutput, WarnsOnceAndDropsEveryRequestQuietly) {
  bx_player::log::RecordGuard logs;
  auto handle = audio::spawn_output_thread([] { return core_wasm::Result<audio::OutputPtr>(core_wasm::Error{"boom"}); },
                                           bx_player::render::media_client());
  EXPECT_FALSE(handle.output_open->load());
  TempDir dir;
  // A real sound file, so the missing output is the one thing left to warn about.
  write_file(dir.path() / "a.wav", index_wav(100));
  audio::send_request(handle, rt::SoundRequest{"play", "a", Json{{"source", (dir.path() / "a.wav").string()}}});
  audio::send_request(handle, rt::SoundRequest{"stop", "a", nullptr});
  // The queue must drain even though nothing can be played.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(handle.sender.channel()->mutex);
    return handle.sender.channel()->queue.empty();
  }));
  const auto records = logs.recorder().records();
  // One record in all: neither the play nor the stop adds a line to the warning.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, bx_player::log::Level::warn);
  EXPECT_EQ(records[0].message, "audio: no output device (boom); the renderer keeps its own sound");
}

TEST(AudioRequests, TheRuntimesRequestReadsAsWhatItAsks) {
  auto ask = audio::read_sound_request(rt::SoundRequest{
      "play", "j1",
      Json{{"source", "/data/cache-v1/ab"}, {"position", 1500}, {"volume", 0.4}, {"loop", {{"from", 10}, {"length", 20}}},
           {"video", false}}});
  ASSERT_TRUE(ask);
  const auto& play = std::get<audio::SoundPlay>(*ask);
  // A source that is a file path fills path and leaves url empty; a web address below goes into
  // url.
  EXPECT_EQ(play.path, "/data/cache-v1/ab");
  EXPECT_EQ(play.url, std::nullopt);
  EXPECT_EQ(play.start_ms, 1500);
  EXPECT_FLOAT_EQ(play.volume, 0.4f);
  EXPECT_EQ(play.section, (audio::LoopSection{10, 20}));
  // A section does not set this flag, so the two have to be read separately.
  EXPECT_FALSE(play.looping);
  auto by_url = audio::read_sound_request(rt::SoundRequest{"play", "j2", Json{{"source", "https://cdn.example/a.mp3"}}});
  EXPECT_EQ(std::get<audio::SoundPlay>(*by_url).url, "https://cdn.example/a.mp3");
  // Without a "loop" key there is no section at all, rather than one of zero length.
  EXPECT_EQ(std::get<audio::SoundPlay>(*by_url).section, std::nullopt);
  EXPECT_EQ(audio::debug_text(std::optional<audio::LoopSection>()), "None");
}

}  // namespace
