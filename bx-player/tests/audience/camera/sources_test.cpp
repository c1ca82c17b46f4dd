// Camera sources: settings, network camera descriptions, the concat file,
// command lines, the output size of ffmpeg's log, device matching.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "bx_player/audience/camera/sources.hpp"

namespace bx_player::camera {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string source_dir() {
  const char* d = std::getenv("BX_SOURCE_DIR");
  return d ? d : ".";
}

// A reader handed on by a move keeps its pipe: only the last owner closes it
// (the moved-from reader used to close the pipe the camera thread then read).
TEST(PipeReader, AMovedReaderKeepsItsPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::optional<PipeReader> first;
  first.emplace();
  first->fd = p[0];
  PipeReader second = std::move(*first);
  first.reset();
  OpenResult answered = std::move(second);
  ASSERT_NE(::fcntl(std::get<PipeReader>(answered).fd, F_GETFD), -1);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(std::get<PipeReader>(answered).fd, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(p[1]);
}

TEST(KindFromSetting, Table) {
  EXPECT_EQ(kind_from_setting(std::nullopt), std::nullopt);
  EXPECT_EQ(kind_from_setting("  rpicam \n"), SourceKind(kind::Rpicam{}));
  EXPECT_EQ(kind_from_setting("avfoundation:"), SourceKind(kind::Web{""}));
  EXPECT_EQ(kind_from_setting("avfoundation:0:none"), SourceKind(kind::Web{"0:none"}));
  EXPECT_EQ(kind_from_setting("avfoundatio"), SourceKind(kind::V4l2{"avfoundatio"}));
  EXPECT_EQ(kind_from_setting(" /dev/video2 "), SourceKind(kind::V4l2{"/dev/video2"}));
  EXPECT_EQ(kind_from_setting(""), SourceKind(kind::V4l2{""}));
  EXPECT_EQ(kind_name(kind::Network{}), "network");
}

TEST(SourceUrl, Table) {
  const std::pair<json, std::optional<NetworkCamera>> cases[] = {
      {json{{"type", "network"}, {"url", "rtsp://Cam.local:554/live"}},
       NetworkCamera{"rtsp://Cam.local:554/live", std::nullopt, std::nullopt}},
      {json{{"type", "network"}, {"url", "rtsps://10.0.0.5/s"}, {"user", "admin"}, {"password", ""}},
       NetworkCamera{"rtsps://10.0.0.5/s", "admin", std::nullopt}},
      {json{{"type", "network"}, {"url", "rtsp://u@cam/live"}}, std::nullopt},
      {json{{"type", "network"}, {"url", "rtsp://u:p@cam/live"}}, std::nullopt},
      {json{{"type", "network"}, {"url", "http://cam/live"}}, std::nullopt},
      {json{{"type", "network"}, {"url", "not a url"}}, std::nullopt},
      {json{{"type", "local"}, {"url", "rtsp://cam/live"}}, std::nullopt},
      {json{{"type", "network"}, {"url", 5}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(source_url(in), want) << in.dump();
}

TEST(ConcatText, CredentialsAndQuoting) {
  const auto line2 = [](const NetworkCamera& c) {
    std::istringstream in(concat_text(c));
    std::string l;
    std::getline(in, l);
    std::getline(in, l);
    return l;
  };
  EXPECT_EQ(concat_text({"rtsp://cam/live", std::nullopt, std::nullopt}),
            "ffconcat version 1.0\nfile 'rtsp://cam/live'\noption rtsp_transport tcp\noption timeout 5000000\n");
  EXPECT_EQ(line2({"rtsp://cam/live", "ad min", "p@ss:w/rd"}), "file 'rtsp://ad%20min:p%40ss%3Aw%2Frd@cam/live'");
  EXPECT_EQ(line2({"rtsp://cam/live", std::nullopt, "secret"}), "file 'rtsp://cam/live'");
  EXPECT_EQ(line2({"rtsp://cam/live", "u", "it's"}), "file 'rtsp://u:it'\\''s@cam/live'");
}

TEST(WriteConcatFile, PrivateNewFileRemovedByItsGuard) {
  const fs::path dir = fs::temp_directory_path() / ("bx-concat-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto written = write_concat_file(dir, {"rtsp://cam/live", "u", "pw"});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ConcatFile>>(written));
  auto guard = std::move(std::get<std::unique_ptr<ConcatFile>>(written));
  const auto name = guard->path().filename().string();
  EXPECT_TRUE(name.starts_with("bx-cam-") && name.ends_with(".ffconcat") && name.size() == 7 + 32 + 9) << name;
  EXPECT_EQ(name[7 + 12], '4');  // version 4
  struct stat st {};
  ASSERT_EQ(::stat(guard->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(guard->path());
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("rtsp://u:pw@cam/live"), std::string::npos);
  const auto path = guard->path();
  guard.reset();
  EXPECT_FALSE(fs::exists(path));
  // A directory that does not exist answers the system's error text.
  auto failed = write_concat_file(dir / "missing", {"rtsp://cam/live", std::nullopt, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_FALSE(std::get<std::string>(failed).empty());
  fs::remove_all(dir);
}

TEST(VideoFilter, Table) {
  EXPECT_EQ(video_filter({640, 480, 30, true}, false), "fps=30,scale=640:480:force_original_aspect_ratio=increase,crop=640:480");
  EXPECT_EQ(video_filter({320, 240, 4, false}, false),
            "fps=4,scale=320:240:force_original_aspect_ratio=decrease,pad=320:240:(ow-iw)/2:(oh-ih)/2");
  EXPECT_EQ(video_filter({320, 240, 4, false}, true),
            "fps=15,scale='min(iw,2048)':'min(ih,2048)':force_original_aspect_ratio=decrease:force_divisible_by=2");
}

TEST(CommandLine, EightRows) {
  const CaptureRequest r{640, 480, 30, true};
  const std::string vf = video_filter(r, false), vs = video_filter(r, true);
  using V = std::vector<std::string>;
  const std::string wl = "file,rtsp,rtsps,rtp,tcp,udp,tls";
  struct Row {
    SourceKind k;
    bool stills;
    V want;
  } rows[] = {
      {kind::V4l2{"/dev/video0"}, true,
       V{"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-nostdin", "-f", "v4l2", "-video_size", "1920x1080",
         "-i", "/dev/video0", "-an", "-vf", vs, "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"}},
      {kind::V4l2{"/dev/video0"}, false,
       V{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "v4l2", "-video_size", "640x480", "-i",
         "/dev/video0", "-vf", vf, "-pix_fmt", "rgb24", "-f", "rawvideo", "-"}},
      {kind::Web{"0"}, true,
       V{"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-nostdin", "-f", "avfoundation", "-framerate", "30",
         "-i", "0", "-an", "-vf", vs, "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"}},
      {kind::Web{"0"}, false,
       V{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "avfoundation", "-framerate", "30", "-i", "0",
         "-vf", vf, "-pix_fmt", "rgb24", "-f", "rawvideo", "-"}},
      {kind::Network{}, true,
       V{"/opt/ff", "-hide_banner", "-nostats", "-loglevel", "info", "-nostdin", "-fflags", "nobuffer", "-flags",
         "low_delay", "-f", "concat", "-safe", "0", "-protocol_whitelist", wl, "-i", "/run/x.ffconcat", "-an", "-vf", vs,
         "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"}},
      {kind::Network{}, false,
       V{"/opt/ff", "-hide_banner", "-loglevel", "error", "-nostdin", "-fflags", "nobuffer", "-flags", "low_delay", "-f",
         "concat", "-safe", "0", "-protocol_whitelist", wl, "-i", "/run/x.ffconcat", "-an", "-vf", vf, "-pix_fmt",
         "rgb24", "-f", "rawvideo", "-"}},
      {kind::Rpicam{}, true,
       V{"rpicam-vid", "-t", "0", "-n", "--codec", "yuv420", "--width", "1920", "--height", "1080", "--framerate", "15",
         "-o", "-"}},
      {kind::Rpicam{}, false,
       V{"rpicam-vid", "-t", "0", "-n", "--codec", "yuv420", "--width", "640", "--height", "480", "--framerate", "30",
         "-o", "-"}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(command_line(row.k, r, row.stills, "/opt/ff", "/run/x.ffconcat"), row.want)
        << kind_name(row.k) << " stills " << row.stills;
}

TEST(CameraOutputSize, Table) {
  const std::string out = "  Stream #0:0: Video: rawvideo (I420 / 0x30323449), yuv420p, ";
  struct Case {
    bool before;  // an "Output #0" line first
    std::string line;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  } cases[] = {
      {true, out + "1280x720, q=2-31, 15 fps", std::make_pair(1280, 720)},
      {false, out + "1280x720, q=2-31, 15 fps", std::nullopt},
      {true, out + "1281x720, 15 fps", std::nullopt},
      {true, out + "9000x720, 15 fps", std::nullopt},
      {true, out + "8192x8192, 15 fps", std::make_pair(8192, 8192)},
      {true, out + "+640x+480, 15 fps", std::make_pair(640, 480)},
      // ffmpeg's aspect note after the size still gives the size.
      {true, out + "1280x720 [SAR 1:1 DAR 16:9], q=2-31", std::make_pair(1280, 720)},
      {true, out + "0x720, 15 fps", std::nullopt},
      {true, "  Stream #0:1: Audio: pcm_s16le, 48000 Hz", std::nullopt},
  };
  for (const auto& c : cases) {
    bool in_output = false;
    if (c.before) {
      EXPECT_EQ(camera_output_size(in_output, "Output #0, rawvideo, to 'pipe:':"), std::nullopt);
    }
    EXPECT_EQ(in_output, c.before);
    EXPECT_EQ(camera_output_size(in_output, c.line), c.want) << c.line;
  }
}

TEST(CameraOutputSize, RealFfmpegLog) {
  std::ifstream in(source_dir() + "/bx-player/tests/fixtures/camera/ffmpeg51_stills_log.txt");
  ASSERT_TRUE(in);
  bool in_output = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
  for (std::string line; std::getline(in, line);)
    if (auto s = camera_output_size(in_output, line)) sizes.push_back(*s);
  // The input's stream line (before "Output #0") gives nothing; the output's gives 640 × 480.
  EXPECT_EQ(sizes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{640, 480}}));
}

TEST(ChildStderrThread, SendsTheFirstSizeOnceAndCutsLongLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "  Stream #0:0: Video: rawvideo, 320x240\n" + std::string(2000, 'a') + "\r" +
                           "Output #0, rawvideo\n  Stream #0:0: Video: rawvideo, " + std::string(1100, ' ') +
                           "\n  Stream #0:0: Video: rawvideo, 640x480\n  Stream #0:0: Video: rawvideo, 320x240\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  auto slot = std::make_shared<SizeSlot>();
  child_stderr_thread(slot, fds[0]);
  EXPECT_TRUE(slot->closed);
  EXPECT_EQ(slot->size, (std::pair<std::uint64_t, std::uint64_t>(640, 480)));
}

TEST(FfmpegPath, SettingOrBareName) {
  ::setenv("BX_FFMPEG", "  ", 1);
  EXPECT_EQ(ffmpeg_path(), "ffmpeg");  // no ffmpeg beside the test program either
  ::setenv("BX_FFMPEG", " /opt/ff ", 1);
  EXPECT_EQ(ffmpeg_path(), " /opt/ff ");
  ::unsetenv("BX_FFMPEG");
  EXPECT_EQ(ffmpeg_path(), "ffmpeg");
}

TEST(IsRaspberryPi, ModelTexts) {
  const fs::path f = fs::temp_directory_path() / ("bx-model-" + std::to_string(::getpid()));
  const std::pair<std::string, bool> cases[] = {
      {std::string("Raspberry Pi 400 Rev 1.0\0", 25), true},
      {"Raspberry Pi Compute Module 4 Rev 1.1", true},
      {"Raspberry Pi 3 Model B Rev 1.2", false},
  };
  for (const auto& [model, want] : cases) {
    std::ofstream(f, std::ios::binary) << model;
    EXPECT_EQ(is_raspberry_pi(f), want) << model;
  }
  fs::remove(f);
  EXPECT_FALSE(is_raspberry_pi(f));
}

}  // namespace
}  // namespace bx_player::camera

namespace bx_player::interaction {
namespace {

TEST(DeviceNameBase, Table) {
  EXPECT_EQ(device_name_base("  HD WEBCAM (046d:0825)  "), "hd webcam");
  EXPECT_EQ(device_name_base("HD Webcam (46d:825)"), "hd webcam (46d:825)");
  EXPECT_EQ(device_name_base("   "), std::nullopt);
  EXPECT_EQ(device_name_base("(046D:0825)"), std::nullopt);
}

TEST(CameraDeviceIndex, Table) {
  const std::vector<DeviceRecord> devices = {{"usb-1", "Integrated Camera"}, {"usb-2", "HD Webcam (046d:0825)"}};
  EXPECT_EQ(camera_device_index({"usb-2", std::nullopt}, devices), 1u);
  EXPECT_EQ(camera_device_index({"nope", "hd webcam"}, devices), 1u);
  EXPECT_EQ(camera_device_index({std::nullopt, "Webcam"}, devices), 1u);  // second pass: contained
  EXPECT_EQ(camera_device_index({std::nullopt, "HD"}, devices), std::nullopt);  // under 3 bytes: exact only
  EXPECT_EQ(camera_device_index({std::nullopt, "  "}, devices), std::nullopt);
  EXPECT_EQ(camera_device_index({"nope", std::nullopt}, devices), std::nullopt);
  EXPECT_EQ(camera_device_index({std::nullopt, "hd"}, {{"a", "HD"}}), 0u);
}

}  // namespace
}  // namespace bx_player::interaction
