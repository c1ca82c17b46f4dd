// Xlib's macros stay in this file of its own.
#include "support/x_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <functional>

namespace bx_test {
namespace {

bool with_xtest(const std::string& name, const std::function<void(Display*)>& act) {
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  bool made = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  if (made) {
    act(display);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return made;
}

}  // namespace

bool x_click(int x, int y, const std::string& display) {
  return with_xtest(display, [&](Display* d) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
  });
}

bool x_keys(int x, int y, const std::vector<std::string>& keys, const std::string& display) {
  bool known = true;
  const bool made = with_xtest(display, [&](Display* d) {
    std::vector<KeyCode> codes;
    for (const auto& name : keys) {
      const KeySym sym = XStringToKeysym(name.c_str());
      const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
      if (code == 0) known = false;
      codes.push_back(code);
    }
    if (!known) return;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    for (KeyCode code : codes) XTestFakeKeyEvent(d, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  });
  return made && known;
}

XServerHold::XServerHold(const std::string& name) {
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) return;
  XGrabServer(display);
  XSync(display, False);
  display_ = display;
}

XServerHold::~XServerHold() { release(); }

void XServerHold::release() {
  if (display_ == nullptr) return;
  auto* display = static_cast<Display*>(display_);
  XUngrabServer(display);
  XCloseDisplay(display);
  display_ = nullptr;
}

}  // namespace bx_test
