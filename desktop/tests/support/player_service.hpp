#pragma once
// What the fake cloud service offers a whole player for the end-to-end runs:
// the renderer bundle (a small renderer page of the tests' own that speaks
// the render protocol), stage files with byte ranges, a stage whose programme
// plays an image and then a video all day, and a route where the test's
// renderer page reports what it shows ("/e2e/report?what=…").

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"

namespace bd_test {

// The renderer page of the tests: it says hello through window.__bxHost,
// plays the shots of each load and play message (an image, then a video),
// tells the runtime of each shot, sends one "error" message after the first
// frame, and reports to `report_url` (hello, load, frame, video with its
// currentTime, video_error).
std::string e2e_renderer_page(const std::string& report_url, const std::string& version);

// One report of the renderer page: its members as sent (what, instance, at, src, t, …).
using PageReport = std::map<std::string, std::string>;

class PlayerService {
 public:
  // Registers the routes on the cloud. `image` and `video` are the bytes of
  // the programme's two files.
  PlayerService(bx_player::testing::FakeCloud& cloud, std::string image, std::string video);

  // The renderer bundle's version ("e2e-1").
  static constexpr const char* renderer_version = "e2e-1";
  // The reports the renderer pages sent so far, in order; or those of one kind.
  std::vector<PageReport> reports() const;
  std::vector<PageReport> reports(const std::string& what) const;

 private:
  bx_player::testing::FakeCloud& cloud_;
};

// Serves each file at "/files/<name>" (GET), with one byte range when asked
// ("bytes=a-b", "bytes=a-"; 206 with Content-Range, 416 past the end).
void serve_ranged_files(bx_player::testing::FakeCloud& cloud, std::map<std::string, std::string> files);

}  // namespace bd_test
