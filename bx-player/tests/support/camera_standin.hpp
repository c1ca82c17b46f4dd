#pragma once
// The camera program stand-in (support/camera/ffmpeg over the system's ffmpeg,
// streaming a still photo): its environment and a folder of its own per test.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace bx_player::camera {

struct CameraStandIn {
  std::filesystem::path script, dir;

  // Sets the environment for the running test; false (nothing set) when the
  // system's ffmpeg, the photos or the stand-in are missing.
  bool prepare(const std::string& stem) {
    namespace fs = std::filesystem;
    const char* src = std::getenv("BX_SOURCE_DIR");
    script = fs::path(src ? src : ".") / "bx-player/tests/support/camera/ffmpeg";
    if (!fs::exists("/usr/bin/ffmpeg") || !fs::exists("/usr/share/doc/opencv-doc/opencv4/html/handSrc.jpg") ||
        !fs::exists(script))
      return false;
    dir = fs::temp_directory_path() / (stem + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "run");
    ::setenv("BX_FFMPEG", script.c_str(), 1);
    ::setenv("BX_STANDIN_DIR", dir.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::unsetenv("BX_STANDIN_MODE");
    return true;
  }
  static constexpr const char* missing = "needs ffmpeg, opencv-doc and the stand-in (scripts/install-deps)";
};

}  // namespace bx_player::camera
