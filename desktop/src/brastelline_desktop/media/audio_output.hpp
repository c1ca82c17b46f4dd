#pragma once
// The shell's sound output: sample sources and their adapters (skip, take,
// keep decoded, repeat), players that play a queue of sources without gaps
// with volume, pause, stop and seek, a mixer that sums the players after
// converting each to the output's channels and rate (libswresample), and two
// outputs: ALSA's device "default" written on a thread of its own in periods
// of about 10 ms, and a headless one whose mix the caller pulls and which
// records what it was asked.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core_wasm/base/result.hpp"

namespace brastelline_desktop::codecs {
class Resampler;
}

namespace brastelline_desktop::audio {

// A stream of interleaved 32-bit float samples.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // Writes up to `max` samples (whole frames) into `out` and answers how many;
  // 0 when the source has ended. One read never spans a change of format:
  // channels() and sample_rate() describe the samples the last read gave.
  virtual std::size_t read(float* out, std::size_t max) = 0;
  virtual std::uint16_t channels() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual std::optional<std::chrono::milliseconds> total_duration() const { return std::nullopt; }
  // Moves to a time from the source's start; the error text when it cannot.
  virtual std::optional<std::string> seek(std::chrono::milliseconds) { return std::string("this source cannot seek"); }
};
using SourcePtr = std::unique_ptr<SampleSource>;

// Frames in `ms` at a rate, rounded to the nearest frame.
std::uint64_t frames_in(std::int64_t ms, std::uint32_t rate);

// Drops the first `ms` of the source (at the rate and channel count of its first samples).
SourcePtr skip_source(SourcePtr inner, std::int64_t ms);
// Ends the source after `ms`.
SourcePtr take_source(SourcePtr inner, std::int64_t ms);

// Samples decoded once and shared by every copy: each copy replays them from
// the start, decoding further only when it gets past what is kept. Copies are
// meant for one pulling thread (the output's); they take no lock.
class KeptSamples : public std::enable_shared_from_this<KeptSamples> {
 public:
  explicit KeptSamples(SourcePtr inner) : inner_(std::move(inner)) {}
  static std::shared_ptr<KeptSamples> keep(SourcePtr inner) { return std::make_shared<KeptSamples>(std::move(inner)); }
  // A source that plays the kept samples from the start.
  SourcePtr copy();
  std::size_t kept() const { return samples_.size(); }

 private:
  friend class KeptCopy;
  // Makes sure samples up to `index` are kept, when the source has them.
  bool reach(std::size_t index);
  SourcePtr inner_;
  std::vector<float> samples_;
  std::vector<float> chunk_;
  std::uint16_t channels_ = 2;
  std::uint32_t rate_ = 44100;
  bool done_ = false;
};

// Plays the sources that `make` gives one after another without end. A pass
// that gives no sample at all ends it (an empty section never spins).
SourcePtr repeat_source(std::function<SourcePtr()> make);

// One sound on the output: a queue of sources played in order without gaps.
class Player {
 public:
  Player(std::uint16_t out_channels, std::uint32_t out_rate);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  void append(SourcePtr source);
  void set_volume(float volume) { volume_.store(volume); }
  float volume() const { return volume_.load(); }
  void pause() { paused_.store(true); }
  void play() { paused_.store(false); }
  bool is_paused() const { return paused_.load(); }
  // Falls silent at once and plays nothing more.
  void stop();
  // Moves the source that plays to a time. Waits for the output thread to be
  // out of this player's samples, so the next period already plays from there.
  std::optional<std::string> seek(std::chrono::milliseconds to);
  // True once every queued source has ended (also after stop).
  bool empty() const;
  // Runs `hook` once, on the output's thread, when the queue has played to its
  // end; never after stop().
  void on_end(std::function<void()> hook);

  // The output's side: adds up to `frames` frames of this player, scaled by
  // its volume, into `out` (the output's channels, interleaved).
  void mix_into(float* out, std::size_t frames);

 private:
  // Converted samples ready for the output; false when nothing more comes.
  bool fill(std::size_t samples_wanted);
  void reset_converter();

  const std::uint16_t out_channels_;
  const std::uint32_t out_rate_;
  std::atomic<float> volume_{1.0f};
  std::atomic<bool> paused_{true};  // a new player waits for play()
  std::atomic<bool> stopped_{false};
  std::atomic<bool> empty_{true};
  mutable std::mutex mutex_;
  std::deque<SourcePtr> queue_;
  std::function<void()> on_end_;
  std::vector<float> ready_;  // output format
  std::size_t ready_pos_ = 0;
  std::vector<float> scratch_;
  // The media module's converter, while the source's format is not the output's.
  std::unique_ptr<codecs::Resampler> converter_;
  std::uint16_t converter_channels_ = 0;
  std::uint32_t converter_rate_ = 0;
};

// Sums the players that still exist; dropping a player takes it out.
class Mixer {
 public:
  Mixer(std::uint16_t channels, std::uint32_t rate) : channels_(channels), rate_(rate) {}
  std::shared_ptr<Player> add_player();
  // Writes `frames` mixed frames (silence when nothing plays) into `out`.
  void mix(float* out, std::size_t frames);
  std::uint16_t channels() const { return channels_; }
  std::uint32_t rate() const { return rate_; }
  std::size_t live_players();

 private:
  const std::uint16_t channels_;
  const std::uint32_t rate_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Player>> players_;
};

// An open output. It stays open while the object lives.
class Output {
 public:
  virtual ~Output() = default;
  // A new, paused player on the output's mixer; "NoDevice" once the output is gone.
  virtual core_wasm::Result<std::shared_ptr<Player>> make_player() = 0;
  virtual std::uint16_t channels() const = 0;
  virtual std::uint32_t rate() const = 0;
};
using OutputPtr = std::shared_ptr<Output>;
// Opens an output, or answers why it cannot.
using OutputOpener = std::function<core_wasm::Result<OutputPtr>()>;

// ALSA's PCM device (default: "default"), 48 kHz stereo 32-bit float.
core_wasm::Result<OutputPtr> open_alsa_output(const std::string& device = "default");

// The headless output: nothing is written anywhere; the caller pulls the mix.
class MemoryOutput final : public Output {
 public:
  MemoryOutput(std::uint16_t channels = 2, std::uint32_t rate = 48000) : mixer_(channels, rate) {}
  core_wasm::Result<std::shared_ptr<Player>> make_player() override;
  std::uint16_t channels() const override { return mixer_.channels(); }
  std::uint32_t rate() const override { return mixer_.rate(); }
  // The next `frames` frames of the mix.
  std::vector<float> pull(std::size_t frames);
  // From now on the output counts as gone.
  void go_away() { gone_.store(true); }
  int players_made() const { return players_made_.load(); }
  Mixer& mixer() { return mixer_; }

 private:
  Mixer mixer_;
  std::atomic<bool> gone_{false};
  std::atomic<int> players_made_{0};
};

}  // namespace brastelline_desktop::audio
