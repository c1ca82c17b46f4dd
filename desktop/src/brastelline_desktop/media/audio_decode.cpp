/*
 * Turns a sound source into one readable byte stream, so whoever reads it need not know whether
 * the bytes lie on disk or in memory. open_source picks the stream class by what the variant holds
 * and hands over sole ownership. Both streams keep a position that read moves on and seek sets,
 * and asking for the size leaves it where it was.
 */
#include "brastelline_desktop/media/audio_decode.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brastelline_desktop::audio {

std::string debug_text(const LoopSection& section) {
  return "LoopSection { from_ms: " + std::to_string(section.from_ms) + ", len_ms: " + std::to_string(section.len_ms) +
         " }";
}

std::string debug_text(const std::optional<LoopSection>& section) {
  return section ? "Some(" + debug_text(*section) + ")" : std::string("None");
}

// ---------------------------------------------------------------- byte streams

namespace {

class FileStream final : public ByteStream {
 public:
  explicit FileStream(std::FILE* file) : file_(file) {}
  ~FileStream() override { std::fclose(file_); }
  std::int64_t read(std::uint8_t* out, std::size_t max) override {
    const std::size_t n = std::fread(out, 1, max, file_);
    // An error after some bytes still gives those bytes; -1 comes only when nothing was read.
    if (n == 0 && std::ferror(file_)) return -1;
    return static_cast<std::int64_t>(n);
  }
  bool seek(std::int64_t offset) override { return fseeko(file_, offset, SEEK_SET) == 0; }
  std::optional<std::int64_t> size() override {
    const off_t here = ftello(file_);
    if (here < 0 || fseeko(file_, 0, SEEK_END) != 0) return std::nullopt;
    const off_t end = ftello(file_);
    // Back to where the reader was, since the end was only visited to learn its offset.
    fseeko(file_, here, SEEK_SET);
    return end < 0 ? std::nullopt : std::optional<std::int64_t>(end);
  }

 private:
  std::FILE* file_;
};

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::int64_t read(std::uint8_t* out, std::size_t max) override {
    // seek keeps pos_ at or below the size, so the subtraction cannot wrap; at the end it gives 0.
    const std::size_t n = std::min(max, bytes_.size() - pos_);
    std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<std::int64_t>(n);
  }
  bool seek(std::int64_t offset) override {
    if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes_.size()) return false;
    pos_ = static_cast<std::size_t>(offset);
    return true;
  }
  std::optional<std::int64_t> size() override { return static_cast<std::int64_t>(bytes_.size()); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

core_wasm::Result<StreamPtr> open_source(SoundSource source) {
  if (auto* file = std::get_if<SoundFile>(&source)) {
    // The "e" is glibc's close-on-exec flag: programs started by this process do not inherit the
    // descriptor.
    std::FILE* f = std::fopen(file->path.c_str(), "rbe");
    if (!f) return core_wasm::Error{std::strerror(errno)};
    return StreamPtr(std::make_unique<FileStream>(f));
  }
  return StreamPtr(std::make_unique<MemoryStream>(std::move(std::get<SoundData>(source).bytes)));
}

}  // namespace brastelline_desktop::audio
