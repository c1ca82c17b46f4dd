#pragma once
// Camera sources and camera programs: which source a setting names, network
// camera descriptions, the concat file that hands a network camera's address
// to ffmpeg, the programs' command lines, and the readers of their output.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bx_player/audience/camera/capture.hpp"
#include "bx_player/audience/camera/shared.hpp"

namespace bx_player::camera {

namespace kind {
struct V4l2 { std::string device; bool operator==(const V4l2&) const = default; };
struct Rpicam { bool operator==(const Rpicam&) const = default; };
struct Web { std::string device; bool operator==(const Web&) const = default; };
struct Native { std::uint32_t index = 0; bool operator==(const Native&) const = default; };
struct Network { NetworkCamera camera; bool operator==(const Network&) const = default; };
}  // namespace kind
using SourceKind = std::variant<kind::V4l2, kind::Rpicam, kind::Web, kind::Native, kind::Network>;

// "v4l2", "rpicam", "web", "native" or "network".
std::string kind_name(const SourceKind& kind);

// The kind a `BX_CAMERA` value names; none when unset.
std::optional<SourceKind> kind_from_setting(std::optional<std::string_view> value);
// `BX_CAMERA` read from the environment.
std::optional<SourceKind> kind_from_environment();

// A network camera description {"type": "network", "url", "user", "password"};
// none unless the url is rtsp or rtsps with a host and no credentials.
std::optional<NetworkCamera> source_url(const nlohmann::json& value);

// The address written into the concat file: the url with the user and
// password percent-encoded into it.
std::string camera_address(const NetworkCamera& camera);
// The four lines of the concat file.
std::string concat_text(const NetworkCamera& camera);

// The concat file on disk, removed when the guard goes (or earlier by `remove`).
class ConcatFile {
 public:
  explicit ConcatFile(std::filesystem::path path) : path_(std::move(path)) {}
  ConcatFile(const ConcatFile&) = delete;
  ConcatFile& operator=(const ConcatFile&) = delete;
  ~ConcatFile() { remove(); }
  const std::filesystem::path& path() const { return path_; }
  void remove();

 private:
  std::filesystem::path path_;
  bool removed_ = false;
};

// Writes the concat file ("bx-cam-<32 hex>.ffconcat", mode 0600, never over
// an existing name or a link) in `dir`. Answers the system's error text.
std::variant<std::unique_ptr<ConcatFile>, std::string> write_concat_file(const std::filesystem::path& dir,
                                                                        const NetworkCamera& camera);
// $XDG_RUNTIME_DIR when set, else the system's temporary directory.
std::filesystem::path concat_dir();

std::string video_filter(const CaptureRequest& request, bool stills);
// The program and its arguments; `program` is the ffmpeg to run for the
// network kind, `file` the concat file's path.
std::vector<std::string> command_line(const SourceKind& kind, const CaptureRequest& request, bool stills,
                                      const std::string& ffmpeg, const std::string& file);

std::string ffmpeg_path();
// Reads `model_file` (the device tree's model) for a Raspberry Pi 4 class board.
bool is_raspberry_pi(const std::filesystem::path& model_file = "/proc/device-tree/model");

// One line of ffmpeg's error output: the output stream's picture size once
// the output section has begun (`in_output` carries that across lines).
std::optional<std::pair<std::uint64_t, std::uint64_t>> camera_output_size(bool& in_output, std::string_view line);

// What `spawn_source` answers when a source cannot be opened.
struct OpenFailure {
  std::string status;  // "error" or "unsupported"
  std::string detail;
  std::chrono::milliseconds delay;
};

// The size the size thread learns; shared between it and the reader.
struct SizeSlot {
  std::mutex lock;
  std::condition_variable cv;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
  bool closed = false;
};

// Reads a camera program's error output until it closes, for the size.
void child_stderr_thread(std::shared_ptr<SizeSlot> slot, int err_fd);

// A camera program's output: fixed frames of the request (stills false) or
// full-size YUV 4:2:0 frames whose size comes from the log (stills true).
struct PipeReader {
  int fd = -1;
  bool sized = false;  // full-size frames
  std::size_t frame_len = 0;
  bool yuv420 = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
  std::shared_ptr<SizeSlot> size_slot;
  Bytes buffer;
  std::unique_ptr<ConcatFile> concat;
  PipeReader() = default;
  // The pipe end goes with the move: only one reader ever closes it.
  PipeReader(PipeReader&& other) noexcept;
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();
};

using Reader = std::variant<PipeReader, NativeReader>;
using OpenResult = std::variant<PipeReader, NativeReader, OpenFailure>;

// Opens a camera program for the kind (and stores the child in the state),
// or starts the capture thread of a native camera.
OpenResult spawn_source(Shared& shared, const SourceKind& kind, const CaptureRequest& request, bool stills);

}  // namespace bx_player::camera

namespace bx_player::interaction {

struct CameraChoice {
  std::optional<std::string> device_id;
  std::optional<std::string> label;
};
struct DeviceRecord {
  std::string id;
  std::string name;
};

// Lower-cased, trimmed display name without a trailing "(vvvv:pppp)".
std::optional<std::string> device_name_base(std::string_view text);
std::optional<std::size_t> camera_device_index(const CameraChoice& choice, const std::vector<DeviceRecord>& devices);

}  // namespace bx_player::interaction
