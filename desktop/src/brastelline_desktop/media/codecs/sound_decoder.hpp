#pragma once
// Sounds decoded with FFmpeg: the container probed from the bytes alone (no
// file name), the first audio track with a known codec, gapless (encoder delay
// and padding left out), samples handed out as interleaved 32-bit float. Part
// of the media module; the shell opens it through codecs::open_decoder.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brastelline_desktop/media/audio_decode.hpp"
#include "core_wasm/base/result.hpp"

struct AVFormatContext;
struct AVIOContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace brastelline_desktop::audio {

class SoundDecoder final : public SampleSource {
 public:
  // A decoder whose first samples are already decoded, or the reason it cannot be.
  static core_wasm::Result<std::unique_ptr<SoundDecoder>> open(StreamPtr stream, bool looping);
  ~SoundDecoder() override;
  SoundDecoder(const SoundDecoder&) = delete;
  SoundDecoder& operator=(const SoundDecoder&) = delete;

  // Decodes the next packet of the track; false at the end of the sound or on
  // a failure that ends it.
  bool refill();

  std::size_t read(float* out, std::size_t max) override;
  std::uint16_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<std::chrono::milliseconds> total_duration() const override { return total_; }
  // Seeks back to the nearest point before the time, then decodes up to it.
  std::optional<std::string> seek(std::chrono::milliseconds to) override;

 private:
  SoundDecoder() = default;
  // Takes the decoded frame into the buffer (after the part before a seek target); false when nothing is left of it.
  bool take_frame();

  StreamPtr stream_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int track_ = -1;
  std::vector<float> samples_;
  std::size_t position_ = 0;
  std::uint16_t channels_ = 2;
  std::uint32_t rate_ = 44100;
  std::optional<std::chrono::milliseconds> total_;
  bool looping_ = false;
  bool draining_ = false;  // the end was reached: the codec gives what it still holds
  // After a seek: samples before this time (in the track's time base) are dropped.
  std::optional<std::int64_t> seek_target_;
};

// The text of an FFmpeg error code.
std::string av_error_text(int code);

}  // namespace brastelline_desktop::audio
