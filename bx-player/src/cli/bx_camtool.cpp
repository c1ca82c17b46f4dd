// bx-camtool: tries the player's native capture on a real camera by hand.
//   bx-camtool list                       the capture devices (index, id, name)
//   bx-camtool grab [INDEX] [--stills] [--frames N] [--out FILE.jpg]
//                                         opens the camera as the player does
//                                         (NV12, else YUYV), takes N pictures,
//                                         tells their size and rate and keeps
//                                         the last one as a JPEG
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bx_player/audience/camera/capture.hpp"
#include "bx_player/audience/camera/frames.hpp"

namespace {

using namespace bx_player::camera;

// Exit status 2 marks a wrong command line; failures of the camera or the encoder give 1.
int usage() {
  std::fprintf(stderr,
               "usage: bx-camtool list\n"
               "       bx-camtool grab [INDEX] [--stills] [--frames N] [--out FILE.jpg]\n");
  return 2;
}

// Prints one tab-separated line per device; its first column is the INDEX that grab takes. Finding
// no device counts as failure, so a script can test the exit status.
int list() {
  const auto cameras = capture_backend()->list_cameras();
  if (cameras.empty()) {
    std::printf("no capture device\n");
    return 1;
  }
  for (const auto& c : cameras) std::printf("%u\t%s\t%s\n", c.index, c.id.c_str(), c.name.c_str());
  return 0;
}

// The arguments start after the word "grab", so the loop begins at 0. Options and the index may
// come in any order, and a later value replaces an earlier one.
int grab(int argc, char** argv) {
  std::uint32_t index = 0;
  bool stills = false;
  int frames = 30;
  std::string out;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--stills") {
      stills = true;
    } else if (a == "--frames" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, and max raises it to 1. At least one picture
      // is thus taken, which the use of `last` after the loop relies on.
      frames = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (!a.empty() && a[0] != '-') {
      index = static_cast<std::uint32_t>(std::strtoul(a.c_str(), nullptr, 10));
    } else {
      // An option that lacks its value also ends here: with "--out" as the last word, the test for
      // a following argument fails and the leading "-" keeps it from being read as an index.
      return usage();
    }
  }
  auto backend = capture_backend();
  auto opened = choose_format(*backend, index, stills);
  // The result holds either an error text or the opened device.
  if (auto* e = std::get_if<std::string>(&opened)) {
    std::fprintf(stderr, "bx-camtool: %s\n", e->c_str());
    return 1;
  }
  auto& device = std::get<std::unique_ptr<CaptureDevice>>(opened);
  // next_frame needs a stop flag, but nothing sets it here; the loop ends by its count or at the
  // first take without a picture.
  std::atomic<bool> stop{false};
  std::optional<RgbFrame> last;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    auto take = device->next_frame(stop);
    if (!take.frame) {
      std::fprintf(stderr, "bx-camtool: %s\n", take.error.value_or("stopped").c_str());
      return 1;
    }
    // Only the newest picture is kept, so memory use does not grow with the number of frames.
    last = std::move(take.frame);
  }
  // Read before the stream is stopped, so the rate leaves out the shutdown but includes the wait
  // for the first picture.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  device->stop_stream();
  std::printf("%d pictures of %ux%u in %.2f s (%.1f per second)\n", frames, last->width, last->height, seconds,
              seconds > 0 ? frames / seconds : 0.0);
  if (!out.empty()) {
    static constexpr int q[] = {92, 85, 75};
    const auto jpeg = encode_jpeg(last->rgb, last->width, last->height, 2048, q, std::nullopt);
    // Encoding comes before the file is opened, so a failed encoding leaves an existing file
    // untouched.
    if (!jpeg) {
      std::fprintf(stderr, "bx-camtool: the picture could not be encoded\n");
      return 1;
    }
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()),
                                                static_cast<std::streamsize>(jpeg->size()));
    std::printf("kept the last picture in %s\n", out.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "list") return list();
  // Skips the program name and the command word.
  if (command == "grab") return grab(argc - 2, argv + 2);
  return usage();
}
