/*
 * Pulls sound through a chain: an output asks its Mixer for frames, the Mixer asks each living
 * Player, and a Player reads its queued sources, converts them where their format differs and adds
 * them to the buffer. Adapters wrap a source to skip, cut, repeat or keep its samples, and do
 * their work inside read. Callers' threads control a Player through atomics and its mutex, while
 * the pulling thread holds that mutex as it takes samples and runs the end hook after letting go.
 * The ALSA output pulls from its own writer thread; the memory output pulls on the caller's.
 */
#include "brastelline_desktop/media/audio_output.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" {
#include <alsa/asoundlib.h>
}

#include "brastelline_desktop/media/codecs.hpp"
#include "bx_player/base/log.hpp"

namespace brastelline_desktop::audio {

namespace {

constexpr std::string_view output_log_target = "brastelline_desktop::audio";
// Samples a player reads from its source at a time.
constexpr std::size_t player_chunk_samples = 4096;

void log_no_converter(const std::string& why) {
  bx_player::log::warn(output_log_target, "audio: a sound in a format the output cannot take ends: " + why);
}

}  // namespace

std::uint64_t frames_in(std::int64_t ms, std::uint32_t rate) {
  if (ms <= 0) return 0;
  // Adding 500 before the division rounds to the nearest frame: 15 ms at 44100 Hz is 661.5 frames
  // and gives 662.
  return (static_cast<std::uint64_t>(ms) * rate + 500) / 1000;
}

// ---------------------------------------------------------------- adapters

namespace {

// Reads and throws away samples until the skipped time is used up. For 500 ms of 48 kHz stereo
// that is 48000 samples: with reads of 4096, eleven go whole, and the twelfth loses 2944 and gives
// 1152.
class SkipSource final : public SampleSource {
 public:
  SkipSource(SourcePtr inner, std::int64_t ms) : inner_(std::move(inner)), ms_(ms) {}
  std::size_t read(float* out, std::size_t max) override {
    for (;;) {
      const std::size_t n = inner_->read(out, max);
      if (n == 0) return 0;
      // Worked out only after a read, because a source's format describes the samples it last
      // gave.
      if (!drop_) drop_ = frames_in(ms_, inner_->sample_rate()) * inner_->channels();
      if (*drop_ == 0) return n;
      // A read that is dropped exactly to its end also loops, since answering 0 here would mean
      // the source has ended.
      if (*drop_ >= n) {
        *drop_ -= n;
        continue;
      }
      const std::size_t keep = n - static_cast<std::size_t>(*drop_);
      std::copy(out + *drop_, out + n, out);
      *drop_ = 0;
      return keep;
    }
  }
  std::uint16_t channels() const override { return inner_->channels(); }
  std::uint32_t sample_rate() const override { return inner_->sample_rate(); }

 private:
  SourcePtr inner_;
  std::int64_t ms_;
  std::optional<std::uint64_t> drop_;
};

// Counts down the samples still allowed and then answers 0 without asking the inner source again.
class TakeSource final : public SampleSource {
 public:
  TakeSource(SourcePtr inner, std::int64_t ms) : inner_(std::move(inner)), ms_(ms) {}
  std::size_t read(float* out, std::size_t max) override {
    if (left_ && *left_ == 0) return 0;
    // Before the first read the format, and so the limit, is unknown. That read may take too much,
    // and the surplus is cut below: 10 ms of 44100 Hz mono gives 441 samples of a 4096-sample
    // read.
    const std::size_t n = inner_->read(out, left_ ? std::min<std::uint64_t>(max, *left_) : max);
    if (n == 0) return 0;
    if (!left_) left_ = frames_in(ms_, inner_->sample_rate()) * inner_->channels();
    const std::size_t given = static_cast<std::size_t>(std::min<std::uint64_t>(n, *left_));
    *left_ -= given;
    return given;
  }
  std::uint16_t channels() const override { return inner_->channels(); }
  std::uint32_t sample_rate() const override { return inner_->sample_rate(); }

 private:
  SourcePtr inner_;
  std::int64_t ms_;
  std::optional<std::uint64_t> left_;
};

class RepeatSource final : public SampleSource {
 public:
  // make_ is declared before current_, so it is already set when current_ is initialized by
  // calling it.
  explicit RepeatSource(std::function<SourcePtr()> make) : make_(std::move(make)), current_(make_()) {}
  std::size_t read(float* out, std::size_t max) override {
    for (;;) {
      if (!current_) return 0;
      const std::size_t n = current_->read(out, max);
      if (n > 0) {
        gave_this_pass_ = true;
        // The format is copied because current_ may be replaced or dropped before the caller asks
        // for it.
        channels_ = current_->channels();
        rate_ = current_->sample_rate();
        return n;
      }
      if (!gave_this_pass_) {
        current_.reset();  // a pass with nothing in it: stop instead of spinning
        return 0;
      }
      gave_this_pass_ = false;
      current_ = make_();
    }
  }
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }

 private:
  std::function<SourcePtr()> make_;
  SourcePtr current_;
  bool gave_this_pass_ = false;
  std::uint16_t channels_ = 2;
  std::uint32_t rate_ = 44100;
};

}  // namespace

// One reader's position in the shared samples. It holds a share of the KeptSamples, so they live
// as long as any copy does.
class KeptCopy final : public SampleSource {
 public:
  explicit KeptCopy(std::shared_ptr<KeptSamples> kept) : kept_(std::move(kept)) {}
  std::size_t read(float* out, std::size_t max) override {
    // After a true answer pos_ is below the kept size, so at least one sample can be copied and
    // the subtraction cannot wrap.
    if (!kept_->reach(pos_)) return 0;
    const std::size_t n = std::min(max, kept_->samples_.size() - pos_);
    std::copy_n(kept_->samples_.data() + pos_, n, out);
    pos_ += n;
    return n;
  }
  std::uint16_t channels() const override { return kept_->channels_; }
  std::uint32_t sample_rate() const override { return kept_->rate_; }

 private:
  std::shared_ptr<KeptSamples> kept_;
  std::size_t pos_ = 0;
};

// shared_from_this needs the object to be owned by a shared_ptr already, as keep() arranges.
SourcePtr KeptSamples::copy() { return std::make_unique<KeptCopy>(shared_from_this()); }

bool KeptSamples::reach(std::size_t index) {
  if (chunk_.empty()) chunk_.resize(player_chunk_samples);
  // Decoding goes on only as far as the index asks: with 4096 samples kept, index 4095 reads
  // nothing and index 4096 reads another chunk.
  while (index >= samples_.size() && !done_) {
    const std::size_t n = inner_->read(chunk_.data(), chunk_.size());
    if (n == 0) {
      done_ = true;
      inner_.reset();  // the decoder is not needed any more
      break;
    }
    if (samples_.empty()) {
      channels_ = inner_->channels();
      rate_ = inner_->sample_rate();
    }
    samples_.insert(samples_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return index < samples_.size();
}

SourcePtr skip_source(SourcePtr inner, std::int64_t ms) { return std::make_unique<SkipSource>(std::move(inner), ms); }
SourcePtr take_source(SourcePtr inner, std::int64_t ms) { return std::make_unique<TakeSource>(std::move(inner), ms); }
SourcePtr repeat_source(std::function<SourcePtr()> make) { return std::make_unique<RepeatSource>(std::move(make)); }

// ---------------------------------------------------------------- player

Player::Player(std::uint16_t out_channels, std::uint32_t out_rate)
    : out_channels_(out_channels), out_rate_(out_rate), scratch_(player_chunk_samples) {}

// Defined here because the header only declares Resampler, and destroying the unique_ptr needs its
// full type.
Player::~Player() { reset_converter(); }

void Player::reset_converter() {
  converter_.reset();
  converter_channels_ = 0;
  converter_rate_ = 0;
}

void Player::append(SourcePtr source) {
  std::lock_guard lock(mutex_);
  // Checked under the lock: a source is either refused here or already in the queue when stop()
  // empties it, so none stays behind.
  if (stopped_.load()) return;
  queue_.push_back(std::move(source));
  empty_.store(false);
}

void Player::stop() {
  // Set before the lock is taken, so that mix_into sees the stop even while this thread still
  // waits for the mutex.
  stopped_.store(true);
  // Declared outside the locked block, so the sources are destroyed after the mutex is free and
  // the output thread does not wait for that.
  std::deque<SourcePtr> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(queue_);
    ready_.clear();
    ready_pos_ = 0;
    empty_.store(true);
  }
}

bool Player::empty() const { return empty_.load(); }

void Player::on_end(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_end_ = std::move(hook);
}

std::optional<std::string> Player::seek(std::chrono::milliseconds to) {
  // The output thread holds this lock while it takes samples: taking it here
  // waits until it is out of them.
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::string("nothing is playing");
  // A refused seek returns before anything is dropped, so playing goes on from where it was.
  if (auto error = queue_.front()->seek(to)) return error;
  // Samples already converted belong to the old position, and so does whatever the converter still
  // holds.
  ready_.clear();
  ready_pos_ = 0;
  reset_converter();
  return std::nullopt;
}

// Reads, and where needed converts, until enough unplayed samples lie in ready_. On false, ready_
// may still hold fewer than wanted, which the caller plays.
bool Player::fill(std::size_t samples_wanted) {
  while (ready_.size() - ready_pos_ < samples_wanted) {
    if (queue_.empty()) {
      // The converter's tail, then nothing more.
      if (converter_) {
        converter_->convert(nullptr, 0, ready_);
        // With the converter gone, the next turn either finds the tail long enough or returns
        // false; the tail is fetched only once.
        reset_converter();
        continue;
      }
      return false;
    }
    SampleSource& source = *queue_.front();
    const std::size_t n = source.read(scratch_.data(), scratch_.size());
    if (n == 0) {
      // The converter stays when a source ends, so a following source of the same format runs on
      // through it without a gap.
      queue_.pop_front();
      continue;
    }
    const std::uint16_t channels = std::max<std::uint16_t>(1, source.channels());
    const std::uint32_t rate = std::max<std::uint32_t>(1, source.sample_rate());
    // The converter counts frames, not samples: 4096 stereo samples are 2048 frames. The lower
    // bound of 1 on channels keeps this from dividing by zero.
    const std::size_t frames = n / channels;
    if (channels == out_channels_ && rate == out_rate_ && !converter_) {
      ready_.insert(ready_.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(frames * channels));
      continue;
    }
    if (!converter_ || converter_channels_ != channels || converter_rate_ != rate) {
      reset_converter();
      auto made = codecs::make_resampler(channels, rate, out_channels_, out_rate_);
      if (!made) {
        // A format nothing converts (or no converter to be had): that source ends.
        log_no_converter(made.error());
        queue_.pop_front();
        continue;
      }
      converter_ = std::move(*made);
      converter_channels_ = channels;
      converter_rate_ = rate;
    }
    converter_->convert(scratch_.data(), frames, ready_);
  }
  return true;
}

// Adds to what is in the buffer instead of overwriting it, so the buffer must be cleared before
// the first player. A paused player returns before touching its queue and later goes on from the
// same sample.
void Player::mix_into(float* out, std::size_t frames) {
  if (paused_.load() || stopped_.load()) return;
  std::function<void()> ended;
  std::unique_lock lock(mutex_);
  // A stop may have come while this thread waited for the lock.
  if (stopped_.load()) return;
  const std::size_t wanted = frames * out_channels_;
  fill(wanted);
  // When the queue runs dry there may be less than wanted. With 960 samples wanted and 100 ready,
  // 100 are added and the other 860 places stay as they were.
  const std::size_t have = std::min(wanted, ready_.size() - ready_pos_);
  const float volume = volume_.load();
  const float* from = ready_.data() + ready_pos_;
  for (std::size_t i = 0; i < have; ++i) out[i] += from[i] * volume;
  ready_pos_ += have;
  if (ready_pos_ == ready_.size()) {
    ready_.clear();
    ready_pos_ = 0;
  } else if (ready_pos_ > (1u << 16)) {
    // Played samples are cut off only after more than 65536 of them, so the rest is not moved down
    // in every period.
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(ready_pos_));
    ready_pos_ = 0;
  }
  // The end is reached only when the converter's tail has been played too. exchange answers the
  // old value, so the hook is taken on the change to empty and not again at each later period.
  if (queue_.empty() && !converter_ && ready_.empty() && !empty_.exchange(true)) ended = std::move(on_end_);
  // The hook may call append, stop or seek on this player, which would deadlock if the mutex were
  // still held.
  lock.unlock();
  // Told outside the lock, and not when a stop came meanwhile.
  if (ended && !stopped_.load()) ended();
}

// ---------------------------------------------------------------- mixer

std::shared_ptr<Player> Mixer::add_player() {
  auto player = std::make_shared<Player>(channels_, rate_);
  std::lock_guard lock(mutex_);
  // Only a weak reference is kept: the caller owns the player, and letting go of it is what
  // removes it from the mix.
  players_.push_back(player);
  return player;
}

std::size_t Mixer::live_players() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(players_.begin(), players_.end(), [](const auto& w) { return !w.expired(); }));
}

void Mixer::mix(float* out, std::size_t frames) {
  std::fill_n(out, frames * channels_, 0.0f);
  // The strong references keep the players alive through the mixing, which runs outside the
  // mixer's lock. An end hook can therefore add a player, and slow decoding does not hold up
  // add_player.
  std::vector<std::shared_ptr<Player>> live;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(players_, [](const auto& w) { return w.expired(); });
    for (auto& w : players_)
      if (auto p = w.lock()) live.push_back(std::move(p));
  }
  for (auto& p : live) p->mix_into(out, frames);
}

// ---------------------------------------------------------------- memory output

core_wasm::Result<std::shared_ptr<Player>> MemoryOutput::make_player() {
  if (gone_.load()) return core_wasm::Error{"NoDevice"};
  // Counts only the players handed out, not requests refused after go_away().
  players_made_ += 1;
  return mixer_.add_player();
}

// Mixes on the calling thread, so end hooks run before this returns.
std::vector<float> MemoryOutput::pull(std::size_t frames) {
  std::vector<float> out(frames * mixer_.channels());
  mixer_.mix(out.data(), frames);
  return out;
}

// ---------------------------------------------------------------- ALSA output

namespace {

// A device may be a pipe (ALSA's "file" plugin writes to a FIFO or a program):
// a write after its reader went would raise SIGPIPE and end the whole process.
// While this lives, the thread has SIGPIPE blocked, so such a write fails with
// EPIPE instead; threads started meanwhile (the writer, a plugin's own) keep it
// blocked. A SIGPIPE raised in the scope is taken off the thread before its
// mask is restored, so it is not delivered then.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // A SIGPIPE that was already waiting is not this scope's, so the destructor must leave it
    // pending.
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &before_);
  }
  ~PipeSignalBlocked() {
    // If SIGPIPE was blocked before, as in a nested scope, restoring the mask delivers nothing and
    // there is no need to take it off. The mask is per thread, so the scope must end on the thread
    // that began it.
    if (sigismember(&before_, SIGPIPE) != 1 && !was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{0, 0};
        // The zero timeout takes a pending signal without waiting for one.
        while (::sigtimedwait(&pipe_only_, nullptr, &none) == SIGPIPE) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

 private:
  sigset_t pipe_only_;
  sigset_t before_;
  bool was_pending_ = false;
};

// Owns the PCM handle and the thread that feeds it. The mixer's 2 channels and 48000 Hz must match
// what open_alsa_output sets on the device.
class AlsaOutput final : public Output {
 public:
  AlsaOutput(snd_pcm_t* pcm, std::size_t period_frames)
      : pcm_(pcm), period_frames_(period_frames), mixer_(2, 48000) {
    PipeSignalBlocked quiet;  // the writer starts with SIGPIPE blocked
    writer_ = std::thread([this] { write_loop(); });
  }
  // The writer stops and is joined before the device closes; the close may
  // still write what the plugin holds.
  ~AlsaOutput() override {
    {
      // Set under the mutex, so the writer cannot miss the wake-up between testing stop_ and going
      // to sleep.
      std::lock_guard lock(stop_mutex_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    if (writer_.joinable()) writer_.join();
    PipeSignalBlocked quiet;
    snd_pcm_close(pcm_);
  }
  core_wasm::Result<std::shared_ptr<Player>> make_player() override {
    if (gone_.load()) return core_wasm::Error{"NoDevice"};
    return mixer_.add_player();
  }
  std::uint16_t channels() const override { return mixer_.channels(); }
  std::uint32_t rate() const override { return mixer_.rate(); }

 private:
  void write_loop() {
    ::pthread_setname_np(::pthread_self(), "bx-audio-out");
    std::vector<float> period(period_frames_ * mixer_.channels());
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    std::uint64_t written = 0;
    // A device that takes data at once (ALSA's "null") is paced by the clock:
    // never more than a few periods ahead of real time.
    const std::uint64_t ahead_limit = period_frames_ * 4;
    for (;;) {
      {
        std::unique_lock lock(stop_mutex_);
        if (stop_) return;
        const auto elapsed = clock::now() - started;
        const auto due = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() * mixer_.rate() / 1'000'000);
        // With 480-frame periods the limit is 1920 frames, or 40 ms. If 48000 frames are due and
        // 50400 written, 480 are too many and the wait is 10000 microseconds. A device that blocks
        // in snd_pcm_writei sets the pace itself.
        if (written > due + ahead_limit) {
          const auto wait_us = (written - due - ahead_limit) * 1'000'000 / mixer_.rate();
          if (stop_cv_.wait_for(lock, std::chrono::microseconds(wait_us), [this] { return stop_; })) return;
          continue;
        }
      }
      mixer_.mix(period.data(), period_frames_);
      std::size_t done = 0;
      while (done < period_frames_) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm_, period.data() + done * mixer_.channels(), period_frames_ - done);
        // Recovers from an underrun or a suspend. Success gives 0, so done stays put and the same
        // frames are written again.
        if (n < 0) n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
        if (n < 0) {
          bx_player::log::warn(output_log_target, std::string("audio: output failed (") + snd_strerror(int(n)) + ")");
          // make_player refuses from here on, and with this thread ended nothing pulls the
          // existing players any more.
          gone_.store(true);
          return;
        }
        done += static_cast<std::size_t>(n);
      }
      written += period_frames_;
    }
  }

  snd_pcm_t* pcm_;
  std::size_t period_frames_;
  Mixer mixer_;
  std::atomic<bool> gone_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace

// ALSA's own messages (a machine without a card has several) stay out of the
// program's output: the open's failure text is logged instead.
namespace {
void alsa_quiet_errors(const char*, int, const char*, int, const char*, ...) {}
}  // namespace

core_wasm::Result<OutputPtr> open_alsa_output(const std::string& device) {
  static std::once_flag quiet;
  // The handler is global to the ALSA library, so setting it once per process is enough.
  std::call_once(quiet, [] { snd_lib_error_set_handler(alsa_quiet_errors); });
  // A plugin may write (and start threads) as the device opens.
  PipeSignalBlocked no_pipe_signal;
  snd_pcm_t* pcm = nullptr;
  int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
  if (rc < 0) return core_wasm::Error{snd_strerror(rc)};
  // 48 kHz stereo float, about 40 ms of buffer written in 10 ms periods.
  rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 1, 40000);
  if (rc < 0) {
    // No AlsaOutput owns the handle yet, so it has to be closed here.
    snd_pcm_close(pcm);
    return core_wasm::Error{snd_strerror(rc)};
  }
  snd_pcm_uframes_t buffer = 0, period = 0;
  if (snd_pcm_get_params(pcm, &buffer, &period) < 0 || period == 0) period = 480;
  // Keeps a period between 10 and 20 ms at 48 kHz: 256 frames become 480, and 1024 become 960.
  period = std::clamp<snd_pcm_uframes_t>(period, 480, 960);
  return OutputPtr(std::make_shared<AlsaOutput>(pcm, static_cast<std::size_t>(period)));
}

}  // namespace brastelline_desktop::audio
