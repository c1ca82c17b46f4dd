// Xlib's macros stay in this file of its own.
#include "x_click.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace bx_test {

bool x_click(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  bool made = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  if (made) {
    // Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    // Xlib buffers requests; this sends them and waits until the server has processed them, so the
    // click is done before the connection closes.
    XSync(display, False);
  }
  XCloseDisplay(display);
  return made;
}

}  // namespace bx_test
