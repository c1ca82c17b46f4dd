// The sound decoder of the media module (see media/codecs.hpp): FFmpeg reads
// the container and decodes its first audio track.
#include "brastelline_desktop/media/codecs/sound_decoder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace brastelline_desktop::audio {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
  return text;
}

namespace {

int stream_read_packet(void* opaque, std::uint8_t* buffer, int size) {
  const std::int64_t n = static_cast<ByteStream*>(opaque)->read(buffer, static_cast<std::size_t>(size));
  if (n < 0) return AVERROR(EIO);
  if (n == 0) return AVERROR_EOF;
  return static_cast<int>(n);
}

std::int64_t stream_seek(void* opaque, std::int64_t offset, int whence) {
  auto* stream = static_cast<ByteStream*>(opaque);
  if (whence & AVSEEK_SIZE) return stream->size().value_or(-1);
  if ((whence & ~AVSEEK_FORCE) != SEEK_SET) return -1;
  return stream->seek(offset) ? offset : -1;
}

// One sample of a decoded frame as a float.
template <class T>
float decoder_sample_value(const T v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) return (static_cast<float>(v) - 128.0f) / 128.0f;
  else if constexpr (std::is_same_v<T, std::int16_t>) return static_cast<float>(v) / 32768.0f;
  else if constexpr (std::is_same_v<T, std::int32_t>) return static_cast<float>(v) / 2147483648.0f;
  else if constexpr (std::is_same_v<T, std::int64_t>) return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
  else return static_cast<float>(v);
}

template <class T>
void decoder_interleave(const AVFrame& frame, int channels, bool planar, std::size_t first, std::vector<float>& out) {
  const std::size_t frames = static_cast<std::size_t>(frame.nb_samples);
  out.resize((frames - first) * static_cast<std::size_t>(channels));
  float* to = out.data();
  if (planar) {
    for (std::size_t i = first; i < frames; ++i)
      for (int c = 0; c < channels; ++c) *to++ = decoder_sample_value(reinterpret_cast<const T*>(frame.extended_data[c])[i]);
  } else {
    const T* from = reinterpret_cast<const T*>(frame.extended_data[0]) + first * static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < (frames - first) * static_cast<std::size_t>(channels); ++i)
      *to++ = decoder_sample_value(from[i]);
  }
}

}  // namespace

// ---------------------------------------------------------------- the decoder

SoundDecoder::~SoundDecoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  avformat_close_input(&format_);
  if (io_) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

core_wasm::Result<std::unique_ptr<SoundDecoder>> SoundDecoder::open(StreamPtr stream, bool looping) {
  // FFmpeg's own messages stay out of the program's output: failures come back as texts.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  std::unique_ptr<SoundDecoder> d(new SoundDecoder());
  d->stream_ = std::move(stream);
  d->looping_ = looping;
  // 1. The stream behind a 64 KiB read buffer.
  constexpr int buffer_size = 64 * 1024;
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(buffer_size));
  if (!buffer) throw std::bad_alloc();
  d->io_ = avio_alloc_context(buffer, buffer_size, 0, d->stream_.get(), stream_read_packet, nullptr, stream_seek);
  if (!d->io_) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  // 2. Probe without a name; gapless is FFmpeg's default (skip samples and edit lists).
  d->format_ = avformat_alloc_context();
  if (!d->format_) throw std::bad_alloc();
  d->format_->pb = d->io_;
  d->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  int rc = avformat_open_input(&d->format_, nullptr, nullptr, nullptr);
  if (rc < 0) return core_wasm::Error{"not a sound this player reads (" + av_error_text(rc) + ")"};
  rc = avformat_find_stream_info(d->format_, nullptr);
  if (rc < 0) return core_wasm::Error{"not a sound this player reads (" + av_error_text(rc) + ")"};
  // 3. The first audio track with a known codec.
  AVStream* track = nullptr;
  for (unsigned i = 0; i < d->format_->nb_streams; ++i) {
    AVStream* s = d->format_->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->codecpar->codec_id != AV_CODEC_ID_NONE) {
      track = s;
      break;
    }
  }
  if (!track) return core_wasm::Error{"no sound track"};
  d->track_ = track->index;
  for (unsigned i = 0; i < d->format_->nb_streams; ++i)
    if (static_cast<int>(i) != d->track_) d->format_->streams[i]->discard = AVDISCARD_ALL;
  // 4. Its decoder.
  const AVCodec* codec = avcodec_find_decoder(track->codecpar->codec_id);
  if (!codec) return core_wasm::Error{"no decoder for it (" + av_error_text(AVERROR_DECODER_NOT_FOUND) + ")"};
  d->codec_ = avcodec_alloc_context3(codec);
  if (!d->codec_) throw std::bad_alloc();
  rc = avcodec_parameters_to_context(d->codec_, track->codecpar);
  if (rc >= 0) {
    d->codec_->pkt_timebase = track->time_base;
    rc = avcodec_open2(d->codec_, codec, nullptr);
  }
  if (rc < 0) return core_wasm::Error{"no decoder for it (" + av_error_text(rc) + ")"};
  // 5. Channels, rate, length.
  const int channels = track->codecpar->ch_layout.nb_channels;
  d->channels_ = channels > 0 ? static_cast<std::uint16_t>(channels) : 2;
  d->rate_ = track->codecpar->sample_rate > 0 ? static_cast<std::uint32_t>(track->codecpar->sample_rate) : 44100;
  if (track->duration != AV_NOPTS_VALUE && track->time_base.den != 0)
    d->total_ = std::chrono::milliseconds(av_rescale_q(track->duration, track->time_base, AVRational{1, 1000}));
  d->packet_ = av_packet_alloc();
  d->frame_ = av_frame_alloc();
  if (!d->packet_ || !d->frame_) throw std::bad_alloc();
  // 6. The first samples.
  if (!d->refill()) return core_wasm::Error{"no sound in it"};
  return d;
}

bool SoundDecoder::take_frame() {
  const AVFrame& f = *frame_;
  if (f.nb_samples <= 0) return false;
  std::size_t first = 0;
  if (seek_target_) {
    const std::int64_t pts = f.best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE) {
      const AVRational tb = format_->streams[track_]->time_base;
      const std::int64_t end = pts + av_rescale_q(f.nb_samples, AVRational{1, f.sample_rate > 0 ? f.sample_rate : 1}, tb);
      if (end <= *seek_target_) return false;  // wholly before the target
      if (pts < *seek_target_)
        first = static_cast<std::size_t>(
            av_rescale_q(*seek_target_ - pts, tb, AVRational{1, f.sample_rate > 0 ? f.sample_rate : 1}));
    }
    seek_target_.reset();
    if (first >= static_cast<std::size_t>(f.nb_samples)) return false;
  }
  const int channels = std::max(1, f.ch_layout.nb_channels);
  const auto format = static_cast<AVSampleFormat>(f.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: decoder_interleave<std::uint8_t>(f, channels, planar, first, samples_); break;
    case AV_SAMPLE_FMT_S16: decoder_interleave<std::int16_t>(f, channels, planar, first, samples_); break;
    case AV_SAMPLE_FMT_S32: decoder_interleave<std::int32_t>(f, channels, planar, first, samples_); break;
    case AV_SAMPLE_FMT_S64: decoder_interleave<std::int64_t>(f, channels, planar, first, samples_); break;
    case AV_SAMPLE_FMT_FLT: decoder_interleave<float>(f, channels, planar, first, samples_); break;
    case AV_SAMPLE_FMT_DBL: decoder_interleave<double>(f, channels, planar, first, samples_); break;
    default: return false;
  }
  position_ = 0;
  channels_ = static_cast<std::uint16_t>(channels);
  if (f.sample_rate > 0) rate_ = static_cast<std::uint32_t>(f.sample_rate);
  return !samples_.empty();
}

bool SoundDecoder::refill() {
  bool rewound = false;
  for (;;) {
    // Frames the codec already holds come first.
    int rc = avcodec_receive_frame(codec_, frame_);
    if (rc >= 0) {
      const bool got = take_frame();
      av_frame_unref(frame_);
      if (got) return true;
      continue;
    }
    if (rc == AVERROR_EOF) {
      // The codec gave all it held after the end of the stream.
      if (!looping_ || rewound) return false;
      if (av_seek_frame(format_, track_, format_->streams[track_]->start_time == AV_NOPTS_VALUE
                                              ? 0
                                              : format_->streams[track_]->start_time,
                        AVSEEK_FLAG_BACKWARD) < 0)
        return false;
      avcodec_flush_buffers(codec_);
      draining_ = false;
      rewound = true;
      continue;
    }
    if (rc != AVERROR(EAGAIN)) {
      if (rc == AVERROR_INVALIDDATA) continue;
      return false;
    }
    if (draining_) return false;
    // 1. The next packet.
    rc = av_read_frame(format_, packet_);
    if (rc < 0) {
      if (rc != AVERROR_EOF && !avio_feof(format_->pb)) return false;
      // 2. The end: let the codec give what it still holds, then rewind or end.
      draining_ = true;
      if (avcodec_send_packet(codec_, nullptr) < 0) return false;
      continue;
    }
    // 3. Packets of other tracks are passed over.
    if (packet_->stream_index != track_) {
      av_packet_unref(packet_);
      continue;
    }
    // 4. Damaged data drops the packet; other failures end the sound.
    rc = avcodec_send_packet(codec_, packet_);
    av_packet_unref(packet_);
    if (rc == AVERROR_INVALIDDATA) continue;
    if (rc < 0 && rc != AVERROR(EAGAIN)) return false;
  }
}

std::size_t SoundDecoder::read(float* out, std::size_t max) {
  if (position_ >= samples_.size()) {
    samples_.clear();
    position_ = 0;
    if (!refill()) return 0;
  }
  std::size_t n = std::min(max, samples_.size() - position_);
  n -= n % channels_;
  if (n == 0) n = std::min(max, samples_.size() - position_);
  std::copy_n(samples_.data() + position_, n, out);
  position_ += n;
  return n;
}

std::optional<std::string> SoundDecoder::seek(std::chrono::milliseconds to) {
  AVStream* track = format_->streams[track_];
  std::int64_t target = av_rescale_q(to.count(), AVRational{1, 1000}, track->time_base);
  if (track->start_time != AV_NOPTS_VALUE) target += track->start_time;
  const int rc = av_seek_frame(format_, track_, target, AVSEEK_FLAG_BACKWARD);
  if (rc < 0) return av_error_text(rc);
  avcodec_flush_buffers(codec_);
  draining_ = false;
  samples_.clear();
  position_ = 0;
  seek_target_ = target;
  return std::nullopt;
}

}  // namespace brastelline_desktop::audio
