#pragma once
// Input as a person makes it, made with XTest over a connection of its own
// (any thread): the display server routes it as it routes a person's.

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

}  // namespace bx_test
