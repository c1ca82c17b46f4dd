#pragma once
// Input as a person makes it, made with XTest over a connection of its own
// (any thread): the display server routes it as it routes a person's. And a
// display server held up, as a busy one is.

#include <string>
#include <vector>

namespace bx_test {

// A click of the first button where the X server's pointer is moved to, at
// (x, y) of the root window; false when the display or its XTest extension is
// missing. The display is DISPLAY's unless named.
bool x_click(int x, int y, const std::string& display = {});

// The keys (X key symbol names: "Control_L", "q") pressed together, then let
// go, with the pointer at (x, y) first: where no window manager runs, the
// window under the pointer has the keyboard.
bool x_keys(int x, int y, const std::vector<std::string>& keys, const std::string& display = {});

// While it is held, the display server serves a connection of this one's
// alone (a server grab): every other client's drawing and round trips wait,
// as they do on a display server that is behind. Empty when the display
// cannot be opened. Let go by `release()` or at its end.
class XServerHold {
 public:
  explicit XServerHold(const std::string& display = {});
  ~XServerHold();
  XServerHold(const XServerHold&) = delete;
  XServerHold& operator=(const XServerHold&) = delete;
  explicit operator bool() const { return display_ != nullptr; }
  void release();

 private:
  void* display_ = nullptr;  // Xlib's Display, kept out of this header
};

}  // namespace bx_test
