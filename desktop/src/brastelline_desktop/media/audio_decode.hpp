#pragma once
// Sounds to decode: where their bytes come from (a file, or bytes in memory)
// and the part of a sound that repeats. The decoder itself is the media
// module's (media/codecs.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brastelline_desktop/media/audio_output.hpp"
#include "core_wasm/base/result.hpp"

namespace brastelline_desktop::audio {

// A part of a sound that repeats without end.
struct LoopSection {
  std::int64_t from_ms = 0;
  std::int64_t len_ms = 0;
  bool operator==(const LoopSection&) const = default;
};
// "LoopSection { from_ms: 2000, len_ms: 8000 }".
std::string debug_text(const LoopSection& section);
// "None", or "Some(" the section's text ")".
std::string debug_text(const std::optional<LoopSection>& section);

// Where a sound comes from: the cached file of an asset, or downloaded bytes.
struct SoundFile {
  std::filesystem::path path;
};
struct SoundData {
  std::vector<std::uint8_t> bytes;
};
using SoundSource = std::variant<SoundFile, SoundData>;

// A readable byte stream; seek answers false when it cannot.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Bytes read, 0 at the end, -1 on a failure.
  virtual std::int64_t read(std::uint8_t* out, std::size_t max) = 0;
  virtual bool seek(std::int64_t offset) = 0;
  virtual std::optional<std::int64_t> size() = 0;
};
using StreamPtr = std::unique_ptr<ByteStream>;

// The file opened for reading, or the bytes in memory; fails only for a file,
// with the system's text.
core_wasm::Result<StreamPtr> open_source(SoundSource source);

// The decoder over a stream lies in the media module: codecs::open_decoder.

}  // namespace brastelline_desktop::audio
