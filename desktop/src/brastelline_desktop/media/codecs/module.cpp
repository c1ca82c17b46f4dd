// The media module's table (see media/codecs.hpp): FFmpeg's decoding, its
// sample-rate converter and its picture scaler.
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/pixfmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "brastelline_desktop/media/codecs.hpp"
#include "brastelline_desktop/media/codecs/sound_decoder.hpp"

namespace brastelline_desktop::codecs {
namespace {

class SwrResampler final : public Resampler {
 public:
  SwrResampler(SwrContext* swr, std::uint16_t out_channels) : swr_(swr), out_channels_(out_channels) {}
  ~SwrResampler() override { swr_free(&swr_); }
  SwrResampler(const SwrResampler&) = delete;
  SwrResampler& operator=(const SwrResampler&) = delete;

  void convert(const float* in, std::size_t frames, std::vector<float>& out) override {
    const int capacity = swr_get_out_samples(swr_, static_cast<int>(frames));
    if (capacity <= 0) return;
    const std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>(capacity) * out_channels_);
    auto* out_ptr = reinterpret_cast<std::uint8_t*>(out.data() + base);
    const auto* in_ptr = reinterpret_cast<const std::uint8_t*>(in);
    const int got = swr_convert(swr_, &out_ptr, capacity, in != nullptr ? &in_ptr : nullptr,
                                in != nullptr ? static_cast<int>(frames) : 0);
    out.resize(base + static_cast<std::size_t>(std::max(got, 0)) * out_channels_);
  }

 private:
  SwrContext* swr_;
  const std::uint16_t out_channels_;
};

core_wasm::Result<audio::SourcePtr> open_decoder(audio::StreamPtr stream, bool looping) {
  auto opened = audio::SoundDecoder::open(std::move(stream), looping);
  if (!opened) return core_wasm::Error{opened.error()};
  return audio::SourcePtr(std::move(*opened));
}

core_wasm::Result<std::unique_ptr<Resampler>> make_resampler(std::uint16_t in_channels, std::uint32_t in_rate,
                                                             std::uint16_t out_channels, std::uint32_t out_rate) {
  AVChannelLayout in_layout, out_layout;
  av_channel_layout_default(&in_layout, in_channels);
  av_channel_layout_default(&out_layout, out_channels);
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(out_rate), &in_layout,
                          AV_SAMPLE_FMT_FLT, static_cast<int>(in_rate), 0, nullptr) < 0 ||
      swr_init(swr) < 0) {
    swr_free(&swr);
    return core_wasm::Error{"no conversion from " + std::to_string(in_channels) + " channels at " +
                            std::to_string(in_rate) + " Hz"};
  }
  return std::unique_ptr<Resampler>(std::make_unique<SwrResampler>(swr, out_channels));
}

core_wasm::Result<std::string> scale_rgba(const std::string& rgba, std::uint32_t w, std::uint32_t h,
                                          std::uint32_t to_w, std::uint32_t to_h) {
  if (rgba.size() < static_cast<std::size_t>(w) * h * 4) return core_wasm::Error{"the picture is shorter than its size"};
  SwsContext* sws = sws_getContext(static_cast<int>(w), static_cast<int>(h), AV_PIX_FMT_RGBA, static_cast<int>(to_w),
                                   static_cast<int>(to_h), AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws == nullptr) return core_wasm::Error{"the picture cannot be scaled"};
  std::string pixels(static_cast<std::size_t>(to_w) * to_h * 4, '\0');
  const std::uint8_t* src[4] = {reinterpret_cast<const std::uint8_t*>(rgba.data()), nullptr, nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(w * 4), 0, 0, 0};
  std::uint8_t* dst[4] = {reinterpret_cast<std::uint8_t*>(pixels.data()), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(to_w * 4), 0, 0, 0};
  const int rows = sws_scale(sws, src, src_stride, 0, static_cast<int>(h), dst, dst_stride);
  sws_freeContext(sws);
  if (rows <= 0) return core_wasm::Error{"the picture cannot be scaled"};
  return pixels;
}

const Entries table{open_decoder, make_resampler, scale_rgba};

}  // namespace
}  // namespace brastelline_desktop::codecs

extern "C" __attribute__((visibility("default"))) const brastelline_desktop::codecs::Entries*
brastelline_desktop_media_entries() {
  return &brastelline_desktop::codecs::table;
}

// The entry's type is the one the shell calls it by.
static_assert(std::is_same_v<decltype(&brastelline_desktop_media_entries), brastelline_desktop::codecs::EntriesFn>);
