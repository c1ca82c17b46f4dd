// Decoding every format the player reads, the decoder's errors, and sections
// played from their phase (exact, with a sound whose samples hold their index).

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "brastelline_desktop/media/codecs.hpp"
#include "sound_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace audio = brastelline_desktop::audio;
namespace codecs = brastelline_desktop::codecs;
using namespace bx_sound_test;
using bx_test::TempDir;

namespace {

// One row of the format table. ffmpeg takes the container from the extension of file and the codec
// from args. The name becomes part of the generated test's name, so it must be unique in the table
// and hold letters, digits and underscores only.
struct Format {
  const char* name;
  const char* file;
  std::string args;  // after the tone input
  // Used twice: the tone is made with this many channels, and the decoder must report the same
  // number.
  int channels;
  // How far from one second the decoded sound may be: lossy codecs' delay and
  // padding are left out; ADPCM fills its last block.
  double tolerance = 0.005;
};

// The rows share one temporary directory, so each row needs a file name of its own, as with a.wav,
// ms.wav and ima.wav; otherwise one row's sound would overwrite another's.
class SoundFormats : public ::testing::TestWithParam<Format> {
 protected:
  // Runs once before the first row. The directory is held by a raw pointer so that it is removed
  // when the suite ends, not at the destruction of statics.
  static void SetUpTestSuite() { dir_ = new TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* SoundFormats::dir_ = nullptr;

TEST_P(SoundFormats, DecodesTheWholeToneWithoutItsEncoderDelay) {
  if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg program is missing; it makes the sounds of this test";
  const Format& f = GetParam();
  const auto path = dir_->path() / f.file;
  ASSERT_TRUE(ffmpeg_make(tone_input(f.channels) + " " + f.args, path)) << f.name;
  // Opening the file and reading its format are checked apart, so a failure tells whether the file
  // could not be opened or the decoder could not read it.
  auto stream = audio::open_source(audio::SoundFile{path});
  ASSERT_TRUE(stream) << stream.error();
  // The stream moves into the decoder and must not be used here afterwards. The false means that
  // the sound is not opened for looping.
  auto decoder = codecs::open_decoder(std::move(*stream), false);
  ASSERT_TRUE(decoder) << f.name << ": " << decoder.error();
  const auto samples = drain(**decoder);
  EXPECT_EQ((*decoder)->channels(), f.channels) << f.name;
  const std::uint32_t rate = (*decoder)->sample_rate();
  // The drained samples are interleaved, so the count is divided by the channels before the rate:
  // 96,000 samples in 2 channels at 48,000 Hz are 1.0 second.
  const double seconds = double(samples.size()) / f.channels / rate;
  EXPECT_NEAR(seconds, 1.0, f.tolerance) << f.name << " at " << rate << " Hz";
  // A tone at half scale: its RMS is 0.5 / sqrt(2).
  EXPECT_NEAR(rms(samples), 0.3536, 0.03) << f.name;
}

// The tolerance of 0.0001 s is under five frames at 48 kHz, so a single MP3 frame of 1,152 samples
// left in as delay or padding fails the test. The default of 0.005 s allows 240 frames at that
// rate.
INSTANTIATE_TEST_SUITE_P(
    EveryFormat, SoundFormats,
    ::testing::Values(Format{"mp3", "a.mp3", "-c:a libmp3lame -b:a 192k", 2, 0.0001},
                      Format{"aac_mp4", "a.mp4", "-c:a aac -b:a 192k", 2},
                      Format{"alac_m4a", "a.m4a", "-c:a alac", 2, 0.0001}, Format{"flac", "a.flac", "-c:a flac", 2, 0.0001},
                      Format{"vorbis_ogg", "a.ogg", "-c:a libvorbis -q:a 6", 2},
                      Format{"wav_pcm", "a.wav", "-c:a pcm_s16le", 2},
                      Format{"wav_ms_adpcm", "ms.wav", "-c:a adpcm_ms", 1, 0.025},
                      Format{"wav_ima_adpcm", "ima.wav", "-c:a adpcm_ima_wav", 1, 0.025},
                      Format{"caf", "a.caf", "-c:a pcm_s24le", 2}, Format{"matroska", "a.mkv", "-c:a flac", 2},
                      Format{"pcm_mov", "a.mov", "-c:a pcm_s16le", 2}),
    [](const ::testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- errors

core_wasm::Result<std::shared_ptr<audio::Player>> decode_bytes(audio::Output& out, std::vector<std::uint8_t> bytes) {
  // Plain playback, with no looping, no section and a start at 0, so a test that calls this sees
  // the effect of the bytes and the output alone.
  return audio::decode_sound(out, audio::SoundData{std::move(bytes)}, false, std::nullopt, 0);
}

TEST(SoundErrors, ATextFileIsNotASound) {
  audio::MemoryOutput out;
  const std::string text = "This is a note about the sounds of the lobby.\nNothing here plays.\n";
  auto made = decode_bytes(out, std::vector<std::uint8_t>(text.begin(), text.end()));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("not a sound this player reads (")) << made.error();
  EXPECT_TRUE(made.error().ends_with(")")) << made.error();
  // The parentheses must hold some detail. Its wording is left free, because the length alone is
  // compared.
  EXPECT_GT(made.error().size(), std::string("not a sound this player reads ()").size());
}

// The container itself can be read, so the answer must differ from the one for a file that is no
// sound at all.
TEST(SoundErrors, AVideoWithoutSoundHasNoSoundTrack) {
  if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg program is missing; it makes the video of this test";
  TempDir dir;
  const auto path = dir.path() / "video.mp4";
  ASSERT_TRUE(ffmpeg_make("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4 -an", path));
  audio::MemoryOutput out;
  auto made = audio::decode_sound(out, audio::SoundFile{path}, false, std::nullopt, 0);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no sound track");
}

TEST(SoundErrors, ATrackWithoutSamplesHasNoSoundInIt) {
  audio::MemoryOutput out;
  // A WAV header with no samples after it: the track is found, and it is its emptiness that is
  // reported.
  auto made = decode_bytes(out, wav_s32({}, 8000));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no sound in it");
}

TEST(SoundErrors, AMissingFileGivesTheSystemsText) {
  audio::MemoryOutput out;
  auto made = audio::decode_sound(out, audio::SoundFile{"/nonexistent/bx/a.mp3"}, false, std::nullopt, 0);
  ASSERT_FALSE(made);
  // The whole text is compared, so the system's message for ENOENT must arrive without a path or
  // prefix added.
  EXPECT_EQ(made.error(), "No such file or directory");
}

TEST(SoundErrors, AFaultInsideTheDecoderIsCaught) {
  audio::MemoryOutput out;
  // Stands in for the decoder's opener, the last argument of decode_sound. What it throws must
  // come back as an error value, and with a fixed text: the exception's own words are not passed
  // on.
  auto throwing = [](audio::StreamPtr, bool) -> core_wasm::Result<audio::SourcePtr> {
    throw std::runtime_error("index out of range");
  };
  auto made = audio::decode_sound(out, audio::SoundData{index_wav(100)}, false, std::nullopt, 0, throwing);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "the decoder crashed on this file");
  // The player made for it is gone again: nothing is mixed.
  EXPECT_EQ(out.mixer().live_players(), 0u);
}

TEST(SoundErrors, AnOutputThatIsGoneGivesNoDevice) {
  audio::MemoryOutput out;
  // The output goes away before the sound is decoded, and the bytes are a valid sound, so the
  // error can come from the output alone.
  out.go_away();
  auto made = decode_bytes(out, index_wav(100));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "NoDevice");
}

// ---------------------------------------------------------------- sections, exactly

// What a section plays: after its phase, the section's samples over and over.
std::vector<long> expected_section(std::int64_t from_ms, std::int64_t len_ms, std::int64_t start_ms, int count) {
  const std::int64_t from = std::max<std::int64_t>(from_ms, 0);
  const std::int64_t len = len_ms < 1 ? 1 : len_ms;
  // The phase is taken from the unclamped from_ms, while positions count from the clamped one.
  // With from -500, length 2000 and start 0 the phase is 500, so the first sample is 0 + 500 =
  // 500; clamping first would give 0.
  const std::int64_t phase = audio::section_phase(start_ms, from_ms, len);
  std::vector<long> out;
  for (int k = 0; k < count; ++k) out.push_back(static_cast<long>(from + (phase + k) % len));
  return out;
}

// Meant for an output of one channel at 1000 Hz, where one frame is one sample and lasts 1 ms, so
// that indices can be read as milliseconds. Silence gives -1.
std::vector<long> pull_indices(audio::MemoryOutput& out, int frames) {
  std::vector<long> got;
  for (float s : out.pull(static_cast<std::size_t>(frames))) got.push_back(index_of(s));
  return got;
}

struct SectionCase {
  const char* name;
  std::int64_t from_ms, len_ms, start_ms;
  // Written by hand, because expected_section gets its phase from audio::section_phase: a wrong
  // phase there could otherwise agree with itself unnoticed.
  long first;  // the first sample that plays
};

class SoundSections : public ::testing::TestWithParam<SectionCase> {};

TEST_P(SoundSections, PlayFromThePhaseThenRepeatTheSection) {
  const SectionCase& c = GetParam();
  // The same layout and rate as the sound's, so no conversion alters the samples that carry the
  // indices.
  audio::MemoryOutput out(1, 1000);
  auto player = audio::decode_sound(out, audio::SoundData{index_wav(10000)}, false,
                                    audio::LoopSection{c.from_ms, c.len_ms}, c.start_ms);
  ASSERT_TRUE(player) << player.error();
  (*player)->play();
  // Three and a half rounds of a 2000 ms section, so the wrap from its end to its start is checked
  // several times.
  const auto got = pull_indices(out, 7000);
  EXPECT_EQ(got.front(), c.first);
  EXPECT_EQ(got, expected_section(c.from_ms, c.len_ms, c.start_ms, 7000));
  // The section repeats without end even though the looping argument is false.
  EXPECT_FALSE((*player)->empty());
}

// The phase is start minus from, wrapped into the section's length and never negative. From 5000
// and start 0 give -5000, which wraps to 1000 in 2000, so sample 6000 is first; from 1000 and
// start 7500 give 6500, which wraps to 500, so 1500 is first. Lengths below 1 become 1 ms, where
// the phase can only be 0.
INSTANTIATE_TEST_SUITE_P(
    Phases, SoundSections,
    ::testing::Values(SectionCase{"from5000_start0", 5000, 2000, 0, 6000},
                      SectionCase{"from4000_start0", 4000, 2000, 0, 4000},
                      SectionCase{"from1000_start7500", 1000, 2000, 7500, 1500},
                      SectionCase{"negative_from_starts_500_in", -500, 2000, 0, 500},
                      SectionCase{"start_before_from_stays_inside", 3000, 2000, 1500, 3500},
                      SectionCase{"zero_length_loops_1ms", 3000, 0, 0, 3000},
                      SectionCase{"negative_length_loops_1ms", 2500, -40, 999, 2500}),
    [](const ::testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

// A sound in another layout and rate than the output's goes through the
// media module's converter, to its last sample.
TEST(SoundConversion, AMonoSoundAtAnotherRateIsConvertedWholeToBothChannels) {
  audio::MemoryOutput out(2, 48000);
  // Half a second of a constant level at 8 kHz, mono.
  const std::vector<std::int32_t> level(4000, 1 << 30);
  auto player = audio::decode_sound(out, audio::SoundData{wav_s32(level, 8000)}, false, std::nullopt, 0);
  ASSERT_TRUE(player) << player.error();
  (*player)->play();
  // One second is pulled for a sound of half a second, so its end and the silence after it are
  // included and the player must have run empty.
  const auto got = out.pull(48000);
  std::size_t sounding = 0;
  for (std::size_t i = 0; i + 1 < got.size(); i += 2) {
    EXPECT_FLOAT_EQ(got[i], got[i + 1]) << "frame " << i / 2;
    // The threshold lies between silence and the expected level of about 0.354, so this counts the
    // frames in which the sound plays.
    if (std::abs(got[i]) > 0.25f) ++sounding;
  }
  // 24,000 frames at the output's rate, give or take the converter's filter.
  EXPECT_NEAR(static_cast<double>(sounding), 24000.0, 100.0);
  // In the middle, the level (a half of full scale) on each channel at -3 dB,
  // as the converter mixes a centre channel into two.
  EXPECT_NEAR(got[2 * 12000], 0.5f / std::sqrt(2.0f), 0.001f);
  EXPECT_TRUE((*player)->empty());
}

TEST(SoundSections, ASectionPastTheEndLeavesThePlayerEmptyAtOnce) {
  audio::MemoryOutput out(1, 1000);
  // The section begins at 5000 ms in a sound of 3000 ms. Nothing is left to repeat, and the loop
  // must end instead of asking for samples for ever.
  auto player = audio::decode_sound(out, audio::SoundData{index_wav(3000)}, true, audio::LoopSection{5000, 1000}, 0);
  ASSERT_TRUE(player) << player.error();
  (*player)->play();
  const auto got = out.pull(100);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float s) { return s == 0.0f; }));
  EXPECT_TRUE((*player)->empty());
}

TEST(SoundSections, ASectionIsDecodedOnceAndKept) {
  // Repeating the section does not read the sound again: a source that
  // counts its reads shows the decoder ends once, when the section is kept.
  int reads = 0;
  struct Counting : audio::SampleSource {
    explicit Counting(int& reads) : reads(reads) {}
    // A reference to the test's own counter, since the source itself is moved away and can no
    // longer be asked.
    int& reads;
    int pos = 0;
    // Returns fewer samples than asked for near the end, and 0 once its 300 are used up, which
    // marks the end of the sound.
    std::size_t read(float* out, std::size_t max) override {
      ++reads;
      std::size_t n = 0;
      while (n < max && pos < 300) out[n++] = index_value(pos++);
      return n;
    }
    std::uint16_t channels() const override { return 1; }
    std::uint32_t sample_rate() const override { return 1000; }
  };
  auto counting = std::make_unique<Counting>(reads);
  // Skipping 100 and taking 100 leaves the samples 100 to 199.
  auto kept = audio::KeptSamples::keep(audio::take_source(audio::skip_source(std::move(counting), 100), 100));
  // Each pass starts from a new copy of the kept samples, so the counting source is not needed
  // again. The lambda holds its own share of them.
  auto looped = audio::repeat_source([kept] { return kept->copy(); });
  std::vector<float> buffer(1000);
  // A read may return less than was asked for, so the buffer is filled in steps. The 1000 samples
  // are ten whole passes of 100.
  std::size_t total = 0;
  while (total < 1000) total += looped->read(buffer.data() + total, 1000 - total);
  const int reads_after_first_pass = reads;
  for (int i = 0; i < 5; ++i) looped->read(buffer.data(), buffer.size());
  EXPECT_EQ(reads, reads_after_first_pass);
  // The earlier reads stopped at the end of a pass, so as long as a read returns whole passes, the
  // next one begins at the section's first sample, 100.
  EXPECT_EQ(index_of(buffer[0]), 100);
  EXPECT_EQ(kept->kept(), 100u);
}

TEST(SoundLoops, AWholeSoundLoopRewinds) {
  audio::MemoryOutput out(1, 1000);
  auto player = audio::decode_sound(out, audio::SoundData{index_wav(3000)}, true, std::nullopt, 0);
  ASSERT_TRUE(player) << player.error();
  (*player)->play();
  // Two and a half rounds: sample 3000 must be index 0 again, with no gap or repeated sample at
  // the seam.
  const auto got = pull_indices(out, 7500);
  for (int k = 0; k < 7500; ++k) ASSERT_EQ(got[static_cast<std::size_t>(k)], k % 3000) << "at " << k;
}

// A stream that stops seeking once the container is open (as a pipe would).
class StopsSeeking final : public audio::ByteStream {
 public:
  explicit StopsSeeking(audio::StreamPtr inner) : inner_(std::move(inner)) {}
  std::int64_t read(std::uint8_t* out, std::size_t max) override { return inner_->read(out, max); }
  // With seekable false the inner stream is not touched, so a refused seek leaves its read
  // position where it was.
  bool seek(std::int64_t offset) override { return seekable && inner_->seek(offset); }
  // The size is withheld along with seeking, as a stream of unknown length would do.
  std::optional<std::int64_t> size() override { return seekable ? inner_->size() : std::nullopt; }
  bool seekable = true;

 private:
  audio::StreamPtr inner_;
};

TEST(SoundLoops, ASoundThatCannotRewindPlaysOnce) {
  audio::MemoryOutput out(1, 1000);
  auto forward_only = [](audio::StreamPtr stream, bool looping) -> core_wasm::Result<audio::SourcePtr> {
    auto wrapped = std::make_unique<StopsSeeking>(std::move(stream));
    // The wrapper is about to move into the decoder, so this pointer is kept to reach its switch
    // later. It does not own the wrapper.
    StopsSeeking* raw = wrapped.get();
    auto d = codecs::open_decoder(std::move(wrapped), looping);
    if (!d) return core_wasm::Error{d.error()};
    // Set after the error check, because a failed open may already have destroyed the wrapper, and
    // after opening, because the container may need seeks to be read.
    raw->seekable = false;
    return std::move(*d);
  };
  // Larger than the 64 KiB read buffer, so a rewind would need the stream.
  auto player = audio::decode_sound(out, audio::SoundData{index_wav(40000)}, true, std::nullopt, 0, forward_only);
  ASSERT_TRUE(player) << player.error();
  (*player)->play();
  const auto got = pull_indices(out, 41000);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[39999], 39999);
  // Silence 500 samples past the end; had the sound started over, this would be index 500.
  EXPECT_EQ(got[40500], -1);
  EXPECT_TRUE((*player)->empty());
}

TEST(SoundSeek, ThePlayerPlaysFromTheTimeItWasMovedTo) {
  audio::MemoryOutput out(1, 1000);
  auto player = audio::decode_sound(out, audio::SoundData{index_wav(10000)}, false, std::nullopt, 0);
  ASSERT_TRUE(player) << player.error();
  // An empty optional means that the seek succeeded. At 1000 Hz, 2500 ms is sample 2500.
  EXPECT_EQ((*player)->seek(std::chrono::milliseconds(2500)), std::nullopt);
  (*player)->play();
  const auto got = pull_indices(out, 10);
  EXPECT_EQ(got[0], 2500);
  EXPECT_EQ(got[9], 2509);
}

TEST(SoundMix, ThePlayersAreSummedAfterTheirVolume) {
  audio::MemoryOutput out(1, 1000);
  auto a = audio::decode_sound(out, audio::SoundData{index_wav(1000)}, false, std::nullopt, 0);
  auto b = audio::decode_sound(out, audio::SoundData{index_wav(1000)}, false, std::nullopt, 0);
  ASSERT_TRUE(a && b);
  (*a)->set_volume(0.5f);
  (*a)->play();
  (*b)->play();
  const auto got = out.pull(1000);
  // Both players start in the same pull, so their indices line up: half of one plus the whole of
  // the other is 1.5 times the sample.
  EXPECT_FLOAT_EQ(got[400], 1.5f * index_value(400));
  // A paused player waits; a dropped one is out of the mix.
  (*b)->pause();
  EXPECT_FLOAT_EQ(out.pull(1)[0], 0.0f);
}

TEST(SoundMix, ASoundIsConvertedToTheOutputsChannelsAndRate) {
  audio::MemoryOutput out(2, 48000);
  auto player = audio::decode_sound(out, audio::SoundData{index_wav(1000)}, false, std::nullopt, 0);
  ASSERT_TRUE(player);
  (*player)->play();
  // Counts frames up to the first zero on the left channel. Zeros among the first 100 frames do
  // not stop the count, so a quiet beginning is not taken for the end.
  std::size_t frames = 0;
  std::vector<float> all;
  // Twelve pulls of 4800 frames are 1.2 seconds, enough for the one-second sound to finish.
  // Pulling in pieces also checks that the conversion carries on from one pull to the next.
  for (int i = 0; i < 12; ++i) {
    auto got = out.pull(4800);
    all.insert(all.end(), got.begin(), got.end());
  }
  while (frames * 2 < all.size() && (all[frames * 2] != 0.0f || frames < 100)) ++frames;
  // One second at 1 kHz becomes about one second at 48 kHz, the same on both channels.
  EXPECT_NEAR(double(frames), 48000.0, 100.0);
  EXPECT_FLOAT_EQ(all[2 * 24000], all[2 * 24000 + 1]);
  EXPECT_TRUE((*player)->empty());
}

}  // namespace
