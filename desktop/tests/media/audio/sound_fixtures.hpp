#pragma once
// Sounds for the audio tests: WAV files written here (one whose samples hold
// their own index) and files of every format made by the ffmpeg program.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brastelline_desktop/media/audio.hpp"

namespace bx_sound_test {

namespace audio = brastelline_desktop::audio;

inline void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A 32-bit PCM WAV file's bytes.
inline std::vector<std::uint8_t> wav_s32(const std::vector<std::int32_t>& samples, std::uint32_t rate,
                                         std::uint16_t channels = 1) {
  std::vector<std::uint8_t> out;
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 4);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put_le(out, 36 + data, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, rate * channels * 4, 4);
  put_le(out, channels * 4, 2);
  put_le(out, 32, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_le(out, data, 4);
  for (std::int32_t s : samples) put_le(out, static_cast<std::uint32_t>(s), 4);
  return out;
}

// Mono at 1000 Hz, so one sample is one millisecond: sample i holds i + 1
// (as (i + 1) × 256, which reads back as (i + 1) / 2^23 exactly; 0 is silence).
inline std::vector<std::uint8_t> index_wav(int count) {
  std::vector<std::int32_t> samples(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = (i + 1) * 256;
  return wav_s32(samples, 1000);
}
// The value of sample i of the index sound.
inline float index_value(long i) { return static_cast<float>(i + 1) / 8388608.0f; }
// The index a pulled sample holds (-1 for silence).
inline long index_of(float sample) { return std::lround(static_cast<double>(sample) * 8388608.0) - 1; }

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

inline bool have_ffmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

// Runs ffmpeg quietly with these arguments; whether it made the file.
inline bool ffmpeg_make(const std::string& args, const std::filesystem::path& out) {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args + " '" + out.string() + "' </dev/null";
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(out);
}

// A one-second 1 kHz tone at 48 kHz at half scale (the source gives 1/8), of
// the given channel count, as ffmpeg's input.
inline std::string tone_input(int channels = 2, double seconds = 1.0) {
  return "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=" + std::to_string(seconds) +
         " -af 'volume=4" + (channels == 2 ? std::string(",pan=stereo|c0=c0|c1=c0") : std::string()) + "'";
}

// Every sample the source gives.
inline std::vector<float> drain(audio::SampleSource& source) {
  std::vector<float> all, chunk(4096);
  while (std::size_t n = source.read(chunk.data(), chunk.size())) all.insert(all.end(), chunk.begin(), chunk.begin() + n);
  return all;
}

inline double rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * double(s);
  return std::sqrt(sum / double(samples.size()));
}

}  // namespace bx_sound_test
