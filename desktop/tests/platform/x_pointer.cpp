// The pointer as the X server shows it, read with XFixes over a connection of
// its own (off the GTK thread).
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <optional>
#include <thread>

#include "harness.hpp"

namespace bx_test {

std::optional<bool> x_pointer_shown(bool until) {
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return std::nullopt;
  int event_base = 0, error_base = 0;
  std::optional<bool> shown;
  if (XFixesQueryExtension(x, &event_base, &error_base)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      XFixesCursorImage* image = XFixesGetCursorImage(x);
      if (image == nullptr) break;
      bool any = false;
      const unsigned long count = static_cast<unsigned long>(image->width) * image->height;
      for (unsigned long i = 0; i < count && !any; ++i) any = (image->pixels[i] >> 24) != 0;
      XFree(image);
      shown = any;
      if (any == until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
  }
  XCloseDisplay(x);
  return shown;
}

}  // namespace bx_test
