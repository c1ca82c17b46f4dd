#include "bx_player/audience/camera/sources.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "bx_player/api/web_url.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/store/read_file.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::camera {

namespace {

using core_wasm::text::trim_white_space;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (core_wasm::text::valid_utf8(s) != s) return std::nullopt;  // not valid Unicode
  return s;
}

using api::AuthorityUrl;
using api::encode_userinfo;

std::optional<AuthorityUrl> parse_camera_url(std::string_view text) { return api::parse_authority_url(text); }

bool usable_camera_url(const AuthorityUrl& u) {
  return (u.scheme == "rtsp" || u.scheme == "rtsps") && !u.host.empty() && u.username.empty() && !u.password;
}

}  // namespace

std::string kind_name(const SourceKind& kind) {
  static constexpr const char* names[] = {"v4l2", "rpicam", "web", "native", "network"};
  return names[kind.index()];
}

std::optional<SourceKind> kind_from_setting(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string t(trim_white_space(*value));
  if (t == "rpicam") return kind::Rpicam{};
  constexpr std::string_view av = "avfoundation:";
  if (t.size() >= av.size() && t.starts_with(av)) return kind::Web{t.substr(av.size())};
  return kind::V4l2{t};
}

std::optional<SourceKind> kind_from_environment() {
  const auto v = env("BX_CAMERA");
  if (!v) return std::nullopt;
  return kind_from_setting(*v);
}

std::optional<NetworkCamera> source_url(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string() || type->get<std::string>() != "network") return std::nullopt;
  const auto url = value.find("url");
  if (url == value.end() || !url->is_string()) return std::nullopt;
  const auto parsed = parse_camera_url(url->get<std::string>());
  if (!parsed || !usable_camera_url(*parsed)) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  return NetworkCamera{parsed->href(false), text("user"), text("password")};
}

std::string camera_address(const NetworkCamera& camera) {
  auto parsed = parse_camera_url(camera.url);
  if (!parsed) return camera.url;  // never written: spawn_source refuses such a url first
  parsed->username.clear();
  parsed->password.reset();
  if (camera.user) {
    parsed->username = encode_userinfo(*camera.user);
    if (camera.password && !camera.password->empty()) parsed->password = encode_userinfo(*camera.password);
  }
  return parsed->href(true);
}

std::string concat_text(const NetworkCamera& camera) {
  std::string quoted;
  for (const char c : camera_address(camera)) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return "ffconcat version 1.0\nfile '" + quoted + "'\noption rtsp_transport tcp\noption timeout 5000000\n";
}

void ConcatFile::remove() {
  if (removed_) return;
  removed_ = true;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::filesystem::path concat_dir() {
  if (const auto xdg = env("XDG_RUNTIME_DIR"); xdg && !xdg->empty()) return *xdg;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

std::variant<std::unique_ptr<ConcatFile>, std::string> write_concat_file(const std::filesystem::path& dir,
                                                                        const NetworkCamera& camera) {
  unsigned char r[16];
  if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return std::string(std::strerror(errno));
  r[6] = static_cast<unsigned char>((r[6] & 0x0F) | 0x40);  // version 4
  r[8] = static_cast<unsigned char>((r[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string name = "bx-cam-" + hex_lower(std::string_view(reinterpret_cast<const char*>(r), sizeof r)) + ".ffconcat";
  const auto path = dir / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  auto guard = std::make_unique<ConcatFile>(path);
  const std::string text = concat_text(camera);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string e = n < 0 ? std::strerror(errno) : "short write";
      ::close(fd);
      return e;  // the guard removes the file
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::string(std::strerror(errno));
  return guard;
}

std::string video_filter(const CaptureRequest& r, bool stills) {
  if (stills)
    return "fps=15,scale='min(iw,2048)':'min(ih,2048)':force_original_aspect_ratio=decrease:force_divisible_by=2";
  const std::string w = std::to_string(r.width), h = std::to_string(r.height);
  if (r.cover)
    return "fps=" + std::to_string(r.fps) + ",scale=" + w + ":" + h + ":force_original_aspect_ratio=increase,crop=" +
           w + ":" + h;
  return "fps=" + std::to_string(r.fps) + ",scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w +
         ":" + h + ":(ow-iw)/2:(oh-ih)/2";
}

std::vector<std::string> command_line(const SourceKind& k, const CaptureRequest& r, bool stills,
                                      const std::string& ffmpeg, const std::string& file) {
  if (std::holds_alternative<kind::Rpicam>(k)) {
    if (stills)
      return {"rpicam-vid", "-t", "0", "-n", "--codec", "yuv420", "--width", "1920", "--height", "1080",
              "--framerate", "15", "-o", "-"};
    return {"rpicam-vid", "-t", "0", "-n", "--codec", "yuv420", "--width", std::to_string(r.width), "--height",
            std::to_string(r.height), "--framerate", std::to_string(r.fps), "-o", "-"};
  }
  std::vector<std::string> a;
  const bool network = std::holds_alternative<kind::Network>(k);
  a.push_back(network ? ffmpeg : "ffmpeg");
  if (stills)
    a.insert(a.end(), {"-hide_banner", "-nostats", "-loglevel", "info", "-nostdin"});
  else
    a.insert(a.end(), {"-hide_banner", "-loglevel", "error", "-nostdin"});
  if (const auto* v = std::get_if<kind::V4l2>(&k)) {
    a.insert(a.end(), {"-f", "v4l2", "-video_size", stills ? "1920x1080" : "640x480", "-i", v->device});
  } else if (const auto* w = std::get_if<kind::Web>(&k)) {
    a.insert(a.end(), {"-f", "avfoundation", "-framerate", "30", "-i", w->device});
  } else {
    a.insert(a.end(), {"-fflags", "nobuffer", "-flags", "low_delay", "-f", "concat", "-safe", "0",
                       "-protocol_whitelist", "file,rtsp,rtsps,rtp,tcp,udp,tls", "-i", file});
  }
  if (stills || network) a.push_back("-an");
  a.insert(a.end(), {"-vf", video_filter(r, stills), "-pix_fmt", stills ? "yuv420p" : "rgb24", "-f", "rawvideo", "-"});
  return a;
}

std::string ffmpeg_path() {
  if (const auto v = env("BX_FFMPEG"); v && !trim_white_space(*v).empty()) return *v;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = exe.parent_path() / "ffmpeg";
    if (std::filesystem::is_regular_file(beside, ec) && std::filesystem::file_size(beside, ec) > 0 && !ec)
      return core_wasm::text::valid_utf8(beside.string());
  }
  return "ffmpeg";
}

bool is_raspberry_pi(const std::filesystem::path& model_file) {
  const std::string model = store::read_file(model_file).value_or("");
  for (const char* needle : {"Raspberry Pi 4", "Raspberry Pi 400", "Compute Module 4"})
    if (model.find(needle) != std::string::npos) return true;
  return false;
}

namespace {

// A decimal with an optional leading "+" and at least one digit, fitting 64 bits.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> camera_output_size(bool& in_output, std::string_view line) {
  const auto t = trim_white_space(line);
  if (t.starts_with("Output #0")) {
    in_output = true;
    return std::nullopt;
  }
  if (!in_output || !t.starts_with("Stream #0:") || t.find("Video:") == std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= t.size()) {
    const std::size_t comma = t.find(',', start);
    const auto raw = t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? t.size() + 1 : comma + 1;
    auto part = trim_white_space(raw);
    // ffmpeg writes an aspect note after the size ("1280x720 [SAR 1:1 DAR
    // 16:9]"): the size is the part's first word.
    if (const auto sp = part.find_first_of(" \t"); sp != std::string_view::npos) part = part.substr(0, sp);
    const auto x = part.find('x');
    if (x == std::string_view::npos) continue;
    const auto w = decimal(part.substr(0, x));
    const auto h = decimal(part.substr(x + 1));
    if (!w || !h) continue;
    if (*w != 0 && *h != 0 && *w % 2 == 0 && *h % 2 == 0 && *w <= 8192 && *h <= 8192) return std::make_pair(*w, *h);
  }
  return std::nullopt;
}

void child_stderr_thread(std::shared_ptr<SizeSlot> slot, int err_fd) {
  bool in_output = false;
  bool found = false;
  std::string line;
  char buf[8192];
  auto end_line = [&] {
    if (!found) {
      if (auto size = camera_output_size(in_output, core_wasm::text::valid_utf8(line))) {
        found = true;
        {
          std::lock_guard lock(slot->lock);
          slot->size = size;
        }
        slot->cv.notify_all();
      }
    }
    line.clear();
  };
  for (;;) {
    const ssize_t n = ::read(err_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\r' || c == '\n')
        end_line();
      else if (line.size() < 1024)
        line += c;
    }
  }
  ::close(err_fd);
  {
    std::lock_guard lock(slot->lock);
    slot->closed = true;
  }
  slot->cv.notify_all();
}

PipeReader::PipeReader(PipeReader&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      sized(other.sized),
      frame_len(other.frame_len),
      yuv420(other.yuv420),
      size(other.size),
      size_slot(std::move(other.size_slot)),
      buffer(std::move(other.buffer)),
      concat(std::move(other.concat)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    sized = other.sized;
    frame_len = other.frame_len;
    yuv420 = other.yuv420;
    size = other.size;
    size_slot = std::move(other.size_slot);
    buffer = std::move(other.buffer);
    concat = std::move(other.concat);
  }
  return *this;
}

PipeReader::~PipeReader() {
  if (fd >= 0) ::close(fd);
}

OpenResult spawn_source(Shared& shared, const SourceKind& k, const CaptureRequest& r, bool stills) {
  using namespace std::chrono_literals;
  if (const auto* native = std::get_if<kind::Native>(&k)) {
    auto opened = open_native(capture_backend(), native->index, stills);
    if (auto* e = std::get_if<std::string>(&opened)) return OpenFailure{"error", *e, 5s};
    return std::move(std::get<NativeReader>(opened));
  }
  std::unique_ptr<ConcatFile> concat;
  std::string ffmpeg = "ffmpeg";
  if (const auto* net = std::get_if<kind::Network>(&k)) {
    // Only an address that reads as a camera address reaches the concat file:
    // ffmpeg reads that file with every directive allowed.
    const auto parsed = parse_camera_url(net->camera.url);
    if (!parsed || !usable_camera_url(*parsed) || net->camera.url.find_first_of("\r\n") != std::string::npos)
      return OpenFailure{"error", "the network camera address is not usable", 5s};
    auto written = write_concat_file(concat_dir(), net->camera);
    if (auto* e = std::get_if<std::string>(&written))
      return OpenFailure{"error", "cannot hand the camera address to ffmpeg: " + *e, 5s};
    concat = std::move(std::get<std::unique_ptr<ConcatFile>>(written));
    ffmpeg = ffmpeg_path();
  }
  const bool rpicam = std::holds_alternative<kind::Rpicam>(k);
  const auto argv = command_line(k, r, stills, ffmpeg, concat ? concat->path().string() : std::string());
  const bool pipe_err = stills && !rpicam;
  auto started = spawn_child(argv, pipe_err);
  if (auto* e = std::get_if<SpawnError>(&started)) {
    if (concat) concat->remove();
    if (e->not_found) return OpenFailure{"unsupported", std::string(rpicam ? "rpicam-vid" : "ffmpeg") + " is not installed", 30s};
    return OpenFailure{"error", e->text, 5s};
  }
  auto child = std::get<ChildProcess>(started);
  PipeReader reader;
  reader.fd = child.out_fd;
  child.out_fd = -1;
  const int err_fd = child.err_fd;
  child.err_fd = -1;
  shared.put_camera_program(child);
  reader.concat = std::move(concat);
  if (!stills) {
    reader.yuv420 = rpicam;
    reader.frame_len = rpicam ? (r.width * r.height * 3) / 2 : r.width * r.height * 3;
    reader.buffer.assign(reader.frame_len, 0);
    return reader;
  }
  reader.sized = true;
  reader.yuv420 = true;
  if (rpicam) {
    reader.size = std::make_pair<std::uint64_t, std::uint64_t>(1920, 1080);
    return reader;
  }
  reader.size_slot = std::make_shared<SizeSlot>();
  try {
    std::thread([slot = reader.size_slot, err_fd] {
      pthread_setname_np(pthread_self(), "bx-camera-size");
      child_stderr_thread(slot, err_fd);
    }).detach();
  } catch (const std::system_error&) {
    ::close(err_fd);
    log::warn(log_target, "camera: cannot start the size reader");
  }
  return reader;
}

}  // namespace bx_player::camera

namespace bx_player::interaction {

namespace {
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

std::optional<std::string> device_name_base(std::string_view text) {
  using core_wasm::text::trim_white_space;
  std::string s = core_wasm::text::to_lower(trim_white_space(text));
  if (s.ends_with(')')) {
    const auto open = s.rfind('(');
    if (open != std::string::npos) {
      const std::string_view inner = std::string_view(s).substr(open + 1, s.size() - open - 2);
      bool pair = inner.size() == 9 && inner[4] == ':';
      for (std::size_t i = 0; pair && i < 9; ++i)
        if (i != 4 && !is_hex(inner[i])) pair = false;
      if (pair) s = std::string(trim_white_space(std::string_view(s).substr(0, open)));
    }
  }
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::size_t> camera_device_index(const CameraChoice& choice, const std::vector<DeviceRecord>& devices) {
  if (choice.device_id && !devices.empty())
    for (std::size_t i = 0; i < devices.size(); ++i)
      if (devices[i].id == *choice.device_id) return i;
  if (!choice.label) return std::nullopt;
  const auto key = device_name_base(*choice.label);
  if (!key) return std::nullopt;
  std::vector<std::optional<std::string>> bases;
  for (const auto& d : devices) bases.push_back(device_name_base(d.name));
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (bases[i] == key) return i;
  if (key->size() >= 3)
    for (std::size_t i = 0; i < devices.size(); ++i)
      if (bases[i] && bases[i]->size() >= 3 &&
          (bases[i]->find(*key) != std::string::npos || key->find(*bases[i]) != std::string::npos))
        return i;
  return std::nullopt;
}

}  // namespace bx_player::interaction
