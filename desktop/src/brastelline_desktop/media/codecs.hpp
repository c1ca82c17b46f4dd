#pragma once
// The shell's sound decoding, sample-rate conversion and picture scaling.
// They run on FFmpeg, which lies in a module of its own
// (lib/libbrastelline_desktop_media.so, made from codecs/): the player loads
// it with the first sound it decodes or converts, or the first monitor frame it
// scales, so that FFmpeg and its many libraries are not loaded at start.
// Without the module each of them fails with the loader's reason.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brastelline_desktop/media/audio_decode.hpp"
#include "brastelline_desktop/media/audio_output.hpp"
#include "core_wasm/base/result.hpp"

namespace brastelline_desktop::codecs {

// Converts interleaved float samples from one channel count and rate to another.
class Resampler {
 public:
  virtual ~Resampler() = default;
  // Appends to `out` what `frames` input frames give; with no input (nullptr,
  // 0), what the converter still holds.
  virtual void convert(const float* in, std::size_t frames, std::vector<float>& out) = 0;
};

// What the module offers, in one table.
struct Entries {
  // A decoder over the stream: its first audio track, as interleaved floats.
  core_wasm::Result<audio::SourcePtr> (*open_decoder)(audio::StreamPtr stream, bool looping);
  // A converter; the reason when the two formats cannot be converted.
  core_wasm::Result<std::unique_ptr<Resampler>> (*make_resampler)(std::uint16_t in_channels, std::uint32_t in_rate,
                                                                  std::uint16_t out_channels, std::uint32_t out_rate);
  // An RGBA picture of w x h (rows of w * 4 bytes) scaled to to_w x to_h, bilinear.
  core_wasm::Result<std::string> (*scale_rgba)(const std::string& rgba, std::uint32_t w, std::uint32_t h,
                                               std::uint32_t to_w, std::uint32_t to_h);
};

inline constexpr std::string_view module_name = "libbrastelline_desktop_media.so";
inline constexpr const char* module_entry = "brastelline_desktop_media_entries";
using EntriesFn = const Entries* (*)();

// The module's table, loaded once; the loader's reason when it cannot be.
core_wasm::Result<const Entries*> entries();

// The module's entries, each failing with the loader's reason without it.
core_wasm::Result<audio::SourcePtr> open_decoder(audio::StreamPtr stream, bool looping);
core_wasm::Result<std::unique_ptr<Resampler>> make_resampler(std::uint16_t in_channels, std::uint32_t in_rate,
                                                             std::uint16_t out_channels, std::uint32_t out_rate);
core_wasm::Result<std::string> scale_rgba(const std::string& rgba, std::uint32_t w, std::uint32_t h,
                                          std::uint32_t to_w, std::uint32_t to_h);

}  // namespace brastelline_desktop::codecs
